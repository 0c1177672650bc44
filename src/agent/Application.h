#pragma once
// Application: one run of the program as the command line chose it. The
// constructor makes the workspace absolute and registers the built-in tools;
// run() then serves or answers the one task headless through runAgent
// (agent/AgentRun.h), rendering its events in the chosen output format.
//
// Only the main thread uses the object. run() reports every failure of a
// headless run as exit code 1 and never throws.
#include "core/Config.h"

namespace kelvox {

class Application {
public:
    explicit Application(Config config);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The process exit code.
    int run();
    int runServe();
    int runHeadless();

    const Config& config() const { return config_; }

private:
    Config config_;
};

}  // namespace kelvox
