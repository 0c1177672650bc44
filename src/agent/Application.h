#pragma once
// Application: one run of the program as the command line chose it. The
// constructor prepares the ground for serving and headless runs alike: the
// workspace is made absolute, the named session is loaded (or a fresh one is
// started), the project notes, the to-do file and the session folder are
// created when missing, the built-in tools are registered and one tool
// executor is made. run() then serves or answers the one task headless.
//
// Only the main thread uses the object. The token totals are atomics so that
// usage reports can be added without a lock. The constructor may throw when
// the workspace files cannot be created; run() reports every failure of a
// headless run as exit code 1 and never throws.
#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/AgentEngine.h"
#include "core/Config.h"
#include "session/SessionManager.h"

namespace kelvox {

class ToolExecutor;

class Application {
public:
    explicit Application(Config config);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The process exit code.
    int run();
    int runServe();
    int runHeadless();
    // Stores the named session (totals, to-dos, chaining state); no-op without a name.
    void saveSession();

    const Config& config() const { return config_; }
    const SessionData& sessionData() const { return sessionData_; }

private:
    void switchMode(Mode mode);

    Config config_;
    SessionManager sessions_;
    SessionData sessionData_;
    std::atomic<std::uint64_t> promptTokens_{0};
    std::atomic<std::uint64_t> completionTokens_{0};
    std::atomic<std::uint64_t> cachedTokens_{0};
    std::atomic<std::uint64_t> reasoningTokens_{0};
    std::unique_ptr<ToolExecutor> executor_;
    std::unique_ptr<AgentEngine> engine_;
};

}  // namespace kelvox
