#include "agent/AgentRun.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "agent/AgentEngine.h"
#include "agent/XAIClient.h"
#include "core/Endpoints.h"
#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "session/ProjectNotes.h"
#include "session/SessionManager.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace {

void addUsage(Usage& total, const Usage& u) {
    total.prompt_tokens += u.prompt_tokens;
    total.completion_tokens += u.completion_tokens;
    total.cached_tokens += u.cached_tokens;
    total.reasoning_tokens += u.reasoning_tokens;
}

// The session record, loaded or fresh. A fresh record takes the requested
// mode; a loaded one keeps its stored mode (the run's own mode is chosen by
// the caller, see runMode).
SessionData openSession(SessionManager& sessions, const AgentRunRequest& request) {
    SessionData data;
    data.mode = request.mode;
    if (!request.session.empty() && sessions.exists(request.session)) {
        // A file that cannot be read is moved aside by load(), which then
        // leaves `data` as it is: a fresh session in the requested mode.
        sessions.load(request.session, data);
    }
    const char* shownName = request.session.empty() ? "<ephemeral>" : request.session.c_str();
    if (data.conv_id.empty()) {
        data.conv_id = SessionManager::generateConvId();
        spdlog::info("[Session] Minted conv_id {} for session '{}'", data.conv_id, shownName);
    } else {
        spdlog::info("[Session] Reusing conv_id {} for session '{}'", data.conv_id, shownName);
    }
    if (!request.useHistory) {
        data.messages.clear();
        data.last_response_id.clear();
        data.last_submitted_count = 0;
    }
    return data;
}

// The last event of every run; a failing sink is only logged.
void endStream(const EventSink& sink, const AgentRunResult& result) {
    try {
        event::Done done;
        done.success = result.success;
        done.error = result.error;
        if (sink) sink(done);
    } catch (const std::exception& e) {
        spdlog::error("[Agent] Event sink failed: {}", e.what());
    } catch (...) {
        spdlog::error("[Agent] Event sink failed");
    }
}

}  // namespace

AgentRunResult runAgent(const AgentRunRequest& request, const EventSink& sink, AgentRunControl& control) {
    AgentRunResult result;
    SessionManager sessions(SessionManager::defaultSessionsDir());
    SessionData data;
    std::uint64_t storedPrompt = 0;
    std::uint64_t storedCompletion = 0;
    bool loaded = false;
    std::optional<std::vector<Message>> progress;  // the conversation after the last finished turn

    // Keeps the work of the finished turns: `progress` stands in for the
    // messages and the chain is left out, without copying the record.
    // (SessionManager::save reports failure by its result, never throws.)
    auto saveProgress = [&]() {
        if (request.session.empty()) return true;
        std::swap(data.messages, *progress);
        std::string chainId = std::exchange(data.last_response_id, {});
        const std::uint64_t chainCount = std::exchange(data.last_submitted_count, 0);
        const bool saved = sessions.save(request.session, data);
        std::swap(data.messages, *progress);
        data.last_response_id = std::move(chainId);
        data.last_submitted_count = chainCount;
        return saved;
    };

    SessionLock held;
    if (!request.session.empty()) {
        std::string error;
        held = sessions.lock(request.session, error);
        if (!held.held()) {
            result.error = error;
            spdlog::error("[Session] {}", error);
            endStream(sink, result);
            return result;
        }
    }

    // Temporaries of writers that were killed: the data folder's, the
    // session's and the workspace's own state files.
    removeStaleTemporaries(dataDirectory());
    removeStaleTemporaries(request.workspace);
    if (!request.session.empty()) removeStaleTemporaries(sessionStorageDir(request.session));

    try {
        data = openSession(sessions, request);
        loaded = true;
        storedPrompt = data.total_prompt_tokens;
        storedCompletion = data.total_completion_tokens;
        ensureProjectNotesExist(request.workspace);
        ensureTodosExist(request.workspace);
        if (!request.session.empty()) ensureSessionStorage(request.session);

        Message task = request.task;
        task.role = "user";
        task.content = sanitizeUtf8(task.content);
        data.messages.push_back(std::move(task));

        ToolRegistry::registerAll();
        // The run's mode: the requested one when the caller forces it (the
        // stored mode then stays as it is), else the session's.
        Mode runMode = request.forceMode ? request.mode : data.mode;
        ToolExecutor executor(request.workspace, runMode, request.askUser);
        executor.sessionId = request.session;
        executor.searchModel = request.model;
        executor.parentConvId = data.conv_id;
        executor.onModeChange = [&control](Mode m) { control.setMode(m); };
        executor.cancelFlag = &control.cancelFlag();

        // Usage is totalled and mode switches are applied here, on the run's
        // thread, before the caller's sink sees the event.
        AgentEngine engine(request.workspace, runMode, &executor, [&](const AgentEvent& ev) {
            if (const auto* u = std::get_if<event::UsageReport>(&ev)) addUsage(result.usage, u->usage);
            if (std::holds_alternative<event::ToolStart>(ev)) {
                const int requested = control.takeRequestedMode();
                if (requested >= 0) {
                    const Mode m = static_cast<Mode>(requested);
                    runMode = m;
                    if (!request.forceMode) data.mode = m;
                    executor.mode = m;
                    engine.mode = m;
                    spdlog::info("[Mode] Switched to {}", modeDisplayName(m));
                }
            }
            if (sink) sink(ev);
        });
        engine.cancelFlag = &control.cancelFlag();
        engine.maxTokens = request.maxTokens;
        engine.reasoningEffort = request.reasoningEffort;
        engine.conversationId = data.conv_id;
        engine.lastResponseId = data.last_response_id;
        engine.chainedMessageCount = data.last_submitted_count;
        // The work of every finished turn is kept, so a run that dies later
        // loses at most the turn under way. The chain is not trusted across
        // such a save: a resumed run sends the whole conversation.
        engine.onCheckpoint = [&](const std::vector<Message>& conversation) {
            progress = conversation;
            data.total_prompt_tokens = storedPrompt + result.usage.prompt_tokens;
            data.total_completion_tokens = storedCompletion + result.usage.completion_tokens;
            if (!saveProgress()) spdlog::warn("[Session] Progress of '{}' not saved", request.session);
        };

        XAIClient client(request.apiKey,
                         request.chatUrl.empty() ? xaiUrl("/v1/chat/completions") : request.chatUrl);
        result.success = engine.run(client, request.model, data.messages, ToolList::forMode(runMode));
        result.mode = runMode;
        data.last_response_id = engine.lastResponseId;
        data.last_submitted_count = engine.chainedMessageCount;
        if (!result.success)
            result.error = client.lastError().empty() && control.cancelled() ? "Cancelled" : client.lastError();
    } catch (const std::exception& e) {
        result.success = false;
        result.error = e.what();
        spdlog::error("[Agent] Run failed: {}", result.error);
    } catch (...) {
        result.success = false;
        result.error = "unexpected failure";
        spdlog::error("[Agent] Run failed with an unknown error");
    }

    if (!result.success && progress) {
        // The turns that finished stay in the conversation, also when the
        // run ended in an exception: their tools have already changed the
        // workspace.
        data.messages = std::move(*progress);
        data.last_response_id.clear();
        data.last_submitted_count = 0;
    }

    result.promptTotal = storedPrompt + result.usage.prompt_tokens;
    result.completionTotal = storedCompletion + result.usage.completion_tokens;
    result.convId = data.conv_id;

    if (loaded && !request.session.empty()) {
        data.total_prompt_tokens = result.promptTotal;
        data.total_completion_tokens = result.completionTotal;
        try {
            loadTodosFromFile(request.workspace, data.todos);
            if (sessions.save(request.session, data)) {
                spdlog::info("Session saved: {}", request.session);
            } else {
                const std::string failure = "the session '" + request.session + "' could not be saved";
                result.error = result.success ? failure : result.error + "; " + failure;
                result.success = false;
            }
        } catch (const std::exception& e) {
            result.error = std::string("the session could not be saved: ") + e.what();
            result.success = false;
        }
    }

    endStream(sink, result);
    return result;
}

}  // namespace kelvox
