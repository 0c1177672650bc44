#include "agent/Application.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "agent/HeadlessOutput.h"
#include "agent/XAIClient.h"
#include "core/Endpoints.h"
#include "core/Json.h"
#include "session/ProjectNotes.h"
#include "tools/ToolExecutor.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace {

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void writeErr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Standard input to its end, lines joined by "\n" with leading empty lines dropped.
std::string readTaskFromStdin() {
    std::string task;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!task.empty()) task += "\n";
        task += line;
    }
    return task;
}

}  // namespace

Application::Application(Config config)
    : config_(std::move(config)), sessions_(SessionManager::defaultSessionsDir()) {
    config_.resolveWorkspace();  // an empty workspace counts as "."
    if (config_.nonInteractive) config_.verbose = false;

    if (!config_.session.empty() && sessions_.exists(config_.session)) {
        sessions_.load(config_.session, sessionData_);
    } else {
        sessionData_.mode = config_.mode;
    }

    const char* shownName = config_.session.empty() ? "<ephemeral>" : config_.session.c_str();
    if (sessionData_.conv_id.empty()) {
        sessionData_.conv_id = SessionManager::generateConvId();
        spdlog::info("[Session] Minted conv_id {} for session '{}'", sessionData_.conv_id, shownName);
    } else {
        spdlog::info("[Session] Reusing conv_id {} for session '{}'", sessionData_.conv_id, shownName);
    }
    promptTokens_ += sessionData_.total_prompt_tokens;
    completionTokens_ += sessionData_.total_completion_tokens;

    ensureProjectNotesExist(config_.workspace);
    ensureTodosExist(config_.workspace);
    if (!config_.session.empty()) ensureSessionStorage(config_.session);

    ToolRegistry::registerAll();

    executor_ =
        std::make_unique<ToolExecutor>(config_.workspace, sessionData_.mode, ToolExecutor::AskUserCallback());
    executor_->sessionId = config_.session;
    executor_->searchModel = config_.model;
    executor_->parentConvId = sessionData_.conv_id;
    executor_->onModeChange = [this](Mode m) { switchMode(m); };
}

Application::~Application() {
    engine_.reset();
    executor_.reset();
}

void Application::switchMode(Mode m) {
    sessionData_.mode = m;
    if (executor_) executor_->mode = m;
    if (engine_) engine_->mode = m;
    spdlog::info("[Mode] Switched to {}", modeDisplayName(m));
}

int Application::run() {
    if (config_.serve) return runServe();
    if (config_.validate()) return runHeadless();
    spdlog::error("No API key. Set XAI_API_KEY or run: kelvox --set-api-key <key>");
    return 1;
}

int Application::runServe() {
    if (!config_.validateServe()) {
        spdlog::error("Invalid serve configuration. Need valid port.");
        return 1;
    }
    writeErr("Error: serving the web UI is not available in this build yet\n");
    return 1;
}

int Application::runHeadless() {
    std::string task = config_.task;
    if (task.empty() && !::isatty(STDIN_FILENO)) task = readTaskFromStdin();
    if (task.empty()) {
        writeErr("Error: --non-interactive requires -t <task> or piped stdin\n");
        return 1;
    }

    Message user;
    user.role = "user";
    user.content = sanitizeUtf8(task);
    sessionData_.messages.push_back(std::move(user));

    const bool streamJson = config_.format == "stream-json";
    std::shared_ptr<StreamJsonEmitter> emitter;
    bool ok = false;
    bool threw = false;
    std::string failure;
    try {
        executor_->askUser = nullptr;
        if (streamJson) emitter = std::make_shared<StreamJsonEmitter>();

        AgentEngine::OutputCallback output;
        AgentEngine::TranscriptCallback transcript;
        if (streamJson) {
            output = [emitter](const std::string& piece) { emitter->onOutput(piece); };
            transcript = [](TranscriptChannel, const std::string&) {};
        } else {
            output = writeOut;
            transcript = [](TranscriptChannel, const std::string& line) { writeErr(line + "\n"); };
        }
        engine_ = std::make_unique<AgentEngine>(
            config_.workspace, sessionData_.mode, executor_.get(), std::move(output), std::move(transcript),
            AgentEngine::AskUserCallback(), [this](Mode m) { switchMode(m); });
        engine_->verbose = config_.verbose;
        engine_->conversationId = sessionData_.conv_id;
        engine_->lastResponseId = sessionData_.last_response_id;
        engine_->chainedMessageCount = sessionData_.last_submitted_count;
        if (streamJson) {
            engine_->onToolStart = [emitter](const std::string& id, const std::string& name,
                                             const std::string& args) {
                emitter->onToolStart(id, name, args);
            };
            engine_->onToolResult = [emitter](const std::string& id, const std::string& name, bool success,
                                              const std::string& result) {
                emitter->onToolResult(id, name, success, result);
            };
        }

        XAIClient client(config_.xaiApiKey(), xaiUrl("/v1/chat/completions"));
        std::vector<json> tools = ToolRegistry::getToolsForMode(sessionData_.mode);
        auto onUsage = [this, emitter](const Usage& u) {
            promptTokens_ += u.prompt_tokens;
            completionTokens_ += u.completion_tokens;
            cachedTokens_ += u.cached_tokens;
            reasoningTokens_ += u.reasoning_tokens;
            if (emitter) emitter->onUsage(u);
        };
        ok = engine_->run(client, config_.model, sessionData_.messages, tools, onUsage);
        if (!ok) failure = client.lastError();
    } catch (const std::exception& e) {
        ok = false;
        threw = true;
        failure = e.what();
    } catch (...) {
        ok = false;
        threw = true;
        failure = "unexpected failure";
    }

    if (emitter) {
        emitter->finish(ok);
    } else {
        writeOut("\n");
        if (!ok) writeErr("Error: " + failure + "\n");
    }
    if (emitter && threw) writeErr("Error: " + failure + "\n");

    try {
        saveSession();
    } catch (const std::exception& e) {
        writeErr(std::string("Error: the session could not be saved: ") + e.what() + "\n");
        ok = false;
    }

    if (config_.format == "json") {
        HeadlessTotals totals{promptTokens_.load(), completionTokens_.load(), cachedTokens_.load(),
                              reasoningTokens_.load()};
        writeErr(dumpJson(headlessSummary(totals, config_.session, ok), 2) + "\n");
    }
    return ok ? 0 : 1;
}

void Application::saveSession() {
    if (config_.session.empty()) return;
    sessionData_.total_prompt_tokens = promptTokens_.load();
    sessionData_.total_completion_tokens = completionTokens_.load();
    loadTodosFromFile(config_.workspace, sessionData_.todos);
    if (engine_) {
        sessionData_.last_response_id = engine_->lastResponseId;
        sessionData_.last_submitted_count = engine_->chainedMessageCount;
    }
    sessions_.save(config_.session, sessionData_);
    spdlog::info("Session saved: {}", config_.session);
}

}  // namespace kelvox
