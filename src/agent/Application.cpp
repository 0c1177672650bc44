#include "agent/Application.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>

#include "agent/AgentRun.h"
#include "agent/HeadlessOutput.h"
#include "core/Json.h"
#include "core/ProcessRunner.h"
#include "core/TerminationWatch.h"
#include "server/HttpServer.h"
#include "tools/ToolRegistry.h"

namespace kelvox {

namespace {

// How long a stop signal waits for open requests before the process ends anyway.
constexpr std::chrono::seconds kServeStopBound{10};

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

Application::Application(Config config) : config_(std::move(config)) {
    config_.resolveWorkspace();  // an empty workspace counts as "."
    if (config_.nonInteractive) config_.verbose = false;
    ToolRegistry::registerAll();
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
    ServeConfig serve;
    serve.port = config_.port;
    serve.host = config_.host;
    serve.model = config_.model;
    serve.workspace = config_.workspace;
    serve.session = config_.session;
    serve.xai_api_key = config_.xaiApiKey();
    serve.xai_api_url = ServeConfig::defaultChatCompletionsUrl();
    serve.ui_dir = config_.uiDir;
    serve.ui_embedded = config_.uiEmbedded;
    serve.ui_theme = config_.uiTheme;

    HttpServer server(std::move(serve));
    bool served = false;
    std::promise<void> finished;
    std::shared_future<void> done = finished.get_future().share();
    {
        // SIGINT and SIGTERM end serving in order: open streams are told to
        // stop, running tool processes are killed, the listening socket
        // closes and the workers finish their replies. A reply that does not
        // end within the bound is cut off; state files are replaced
        // atomically, so none is left half-written.
        TerminationWatch watch([&server, done](int) {
            server.stop();
            terminateRunningChildren();
            if (done.wait_for(kServeStopBound) == std::future_status::timeout) {
                spdlog::warn("Open requests did not end within {} seconds; exiting", kServeStopBound.count());
                std::fflush(stdout);
                std::_Exit(0);
            }
        });
        served = server.start();
        finished.set_value();
    }
    return served ? 0 : 1;
}

int Application::runHeadless() {
    std::string task = config_.task;
    if (task.empty() && !::isatty(STDIN_FILENO)) task = readTaskFromStdin();
    if (task.empty()) {
        writeErr("Error: --non-interactive requires -t <task> or piped stdin\n");
        return 1;
    }

    AgentRunRequest request;
    request.workspace = config_.workspace;
    request.session = config_.session;
    request.mode = config_.mode;
    request.model = config_.model;
    request.task.role = "user";
    request.task.content = std::move(task);
    request.apiKey = config_.xaiApiKey();

    EventSink sink;
    if (config_.format == "stream-json") {
        sink = [renderer = std::make_shared<StreamJsonRenderer>()](const AgentEvent& e) { (*renderer)(e); };
    } else {
        sink = [renderer = std::make_shared<TextRenderer>(config_.verbose)](const AgentEvent& e) {
            (*renderer)(e);
        };
    }

    // SIGINT and SIGTERM stop the run instead of killing it: the model
    // request is cancelled, the running tool's processes are killed, the
    // session is saved, and the exit status tells which signal came.
    AgentRunControl control;
    AgentRunResult result;
    int signal = 0;
    {
        TerminationWatch watch([&control](int) {
            control.cancel();
            terminateRunningChildren();
        });
        result = runAgent(request, sink, control);
        signal = watch.received();
    }

    if (config_.format == "json") {
        HeadlessTotals totals{result.promptTotal, result.completionTotal, result.usage.cached_tokens,
                              result.usage.reasoning_tokens};
        writeErr(dumpJson(headlessSummary(totals, config_.session, result.success), 2) + "\n");
    }
    if (signal != 0) return 128 + signal;
    return result.success ? 0 : 1;
}

}  // namespace kelvox
