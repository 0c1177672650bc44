/*
 * Runs one sub-agent task to completion on the calling thread. It resolves the API key, builds a
 * scoped tool executor limited to the task's paths and tools, seeds the history with the goal as a
 * single user message, and drives an Agent-mode engine with a system prompt written for the
 * sub-agent. The engine's event callback fills the caller's output record and transcript: text
 * deltas become the summary, tool starts and finishes become transcript entries, and usage reports
 * are summed. makeSubAgentRunner hands this function out as the manager's runner.
 */
#include "agent/SubAgentRunner.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/AgentEngine.h"
#include "agent/XAIClient.h"
#include "core/Json.h"
#include "server/ServerHelpers.h"
#include "session/ScopedToolExecutor.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace {

// Set in the executor's scope as the lease lifetime for the sub-agent's writes.
constexpr int kLeaseTtlSeconds = 300;
constexpr std::size_t kTranscriptResultBytes = 4000;

std::string buildSubAgentPrompt(const SubAgentManager::SpawnOptions& options, const std::string& workspace,
                                int depth, int maxDepth) {
    std::string p;
    p += "You are a focused sub-agent spawned by a parent agent. Your entire job is the goal below \u2014 finish "
         "it, then stop.\n\n";
    p += "GOAL:\n" + options.goal + "\n\n";
    p += "SCOPE:\n";
    p += "- Workspace: " + workspace + "\n";
    p += "- Depth: " + std::to_string(depth) + " / " + std::to_string(maxDepth);
    // At the last allowed depth the prompt tells the model it may not spawn further; e.g. depth 3
    // of 3 adds the MAX note.
    if (depth >= maxDepth) p += "  (MAX \u2014 you may NOT spawn further sub-agents)";
    p += "\n";
    // An empty path list is described as an unrestricted workspace; an empty tool list adds no
    // tool line at all.
    if (options.allowed_paths.empty()) {
        p += "- No path restriction (full workspace writable).\n";
    } else {
        p += "- Write access restricted to the following paths (your writes outside these return "
             "path_not_allowed):\n";
        for (const auto& path : options.allowed_paths) p += "  - " + path + "\n";
    }
    if (!options.allowed_tools.empty()) {
        p += "- You may ONLY call these tools: ";
        for (std::size_t i = 0; i < options.allowed_tools.size(); ++i) {
            if (i > 0) p += ", ";
            p += options.allowed_tools[i];
        }
        p += " (others return tool_not_allowed)\n";
    }
    p += "\n";
    p += "COORDINATION:\n";
    p += "- Another sub-agent may be working in parallel. If you get resource_locked when writing, either (a) "
         "wait briefly and retry once, (b) write to a different file, or (c) use wait_subagent if you know the "
         "holder's task id.\n";
    p += "- When the goal is complete, produce a final assistant message that summarises what you did. Do NOT "
         "keep calling tools after that.\n";
    return p;
}

// A tool result as kept in the transcript: whole up to 4000 bytes, else cut
// on a character boundary and marked.
std::string transcriptResult(const std::string& text) {
    // E.g. a 5000-byte result keeps at most its first 4000 bytes, cut on a character boundary,
    // followed by "...(truncated)".
    if (text.size() <= kTranscriptResultBytes) return text;
    return utf8Truncate(text, kTranscriptResultBytes) + "...(truncated)";
}

void runSubAgent(const SubAgentManager::RunJob& job, json& transcript, SubAgentManager::RunOutput& out) {
    const SubAgentManager::SpawnOptions& options = job.options;
    const ServeConfig& settings = job.settings;
    std::string apiKey;
    std::string apiUrl;
    resolveXaiAuth(settings, apiKey, apiUrl);
    // Without a key nothing else runs: no executor, no engine and no transcript entries.
    if (apiKey.empty()) {
        out.no_key = true;
        return;
    }
    const std::string& workspace = settings.workspace;
    const std::string model = options.model.empty() ? settings.model : options.model;
    // Task "t7" under conversation "c1" gets "c1:t7"; with no parent conversation it is just "t7".
    const std::string convId =
        options.parent_conv_id.empty() ? job.task_id : options.parent_conv_id + ":" + job.task_id;

    ScopedToolExecutor::Scope scope;
    scope.task_id = job.task_id;
    scope.depth = job.depth;
    scope.allowed_paths = options.allowed_paths;
    scope.allowed_tools = options.allowed_tools;
    scope.lease_ttl_seconds = kLeaseTtlSeconds;

    // Tools are registered before the executor and the tool list are built.
    ToolRegistry::registerAll();
    // The empty ask-user callback is passed in place of a way to question a user.
    ScopedToolExecutor executor(workspace, Mode::Agent, std::move(scope), ToolExecutor::AskUserCallback{});
    executor.sessionId = job.task_id;
    executor.searchModel = model;
    executor.parentTaskId = job.task_id;
    executor.depth = job.depth;
    executor.parentConvId = convId;

    Message goal;
    goal.role = "user";
    goal.content = options.goal;
    std::vector<Message> history{std::move(goal)};

    // The callback writes straight into `out` and `transcript` by reference; the engine is local
    // and run() returns before this function does, so both outlive every call.
    AgentEngine engine(workspace, Mode::Agent, &executor, [&](const AgentEvent& ev) {
        // Text deltas from every turn are concatenated, so the summary holds all text the model
        // produced, not only its last message.
        if (const auto* text = std::get_if<event::TextDelta>(&ev)) {
            out.summary += text->text;
        } else if (const auto* start = std::get_if<event::ToolStart>(&ev)) {
            json args = parseJsonBoundedOrDiscarded(start->arguments);
            // Arguments that are not valid JSON are kept as their raw string.
            if (args.is_discarded()) args = start->arguments;
            transcript.push_back(json{{"arguments", std::move(args)},
                                      {"event", "tool_start"},
                                      {"name", start->name},
                                      {"tool_call_id", start->id}});
        } else if (const auto* done = std::get_if<event::ToolDone>(&ev)) {
            transcript.push_back(json{{"event", "tool_done"},
                                      {"name", done->name},
                                      {"result", transcriptResult(done->outcome.text)},
                                      {"success", done->outcome.success},
                                      {"tool_call_id", done->id}});
        } else if (const auto* report = std::get_if<event::UsageReport>(&ev)) {
            // Each report is added to the running totals, so the output carries the sum over every
            // usage report of the run.
            out.usage.prompt_tokens += report->usage.prompt_tokens;
            out.usage.completion_tokens += report->usage.completion_tokens;
            out.usage.cached_tokens += report->usage.cached_tokens;
            out.usage.reasoning_tokens += report->usage.reasoning_tokens;
        }
    });
    // The engine and the executor both take the job's cancel flag.
    engine.cancelFlag = job.cancel;
    executor.cancelFlag = job.cancel;
    engine.conversationId = convId;
    engine.systemPrompt = buildSubAgentPrompt(options, workspace, job.depth, job.max_depth);

    XAIClient client(apiKey, apiUrl);
    out.finished = engine.run(client, model, history, ToolList::forMode(Mode::Agent));
    // The client's last error is recorded only when the run did not finish.
    if (!out.finished) out.error = client.lastError();
}

}  // namespace

SubAgentManager::Runner makeSubAgentRunner() {
    return runSubAgent;
}

}  // namespace kelvox
