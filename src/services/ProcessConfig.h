#pragma once
// The configuration of a "process" service (the JSON object in its row's
// `config`), parsed into a plain record, and its translation into the
// description of the child to start.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/JsonFwd.h"
#include "services/ChildProcess.h"

namespace kelvox {

struct ProcessConfig {
    std::string runtime;     // "python", "node" or "bin"
    std::string entrypoint;  // the script, or the executable for "bin"
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // "vault:<name>" values are resolved by the supervisor
    std::string working_dir;                 // empty: the service folder; relative: below it
    bool auto_install = true;
    std::string requirements_file = "requirements.txt";
    std::string policy = "always";  // "always", "on_failure"; anything else never restarts
    std::int32_t backoff_initial_ms = 1000;
    std::int32_t backoff_max_ms = 60000;
    std::int32_t max_restarts_per_hour = 20;
    std::int32_t log_tail_bytes = 65536;
};

// Throws json::type_error for a config that is not an object or a present
// key of the wrong type; values themselves are not checked.
ProcessConfig parseProcessConfig(const json& config);

// The child to start in `cwd` with exactly `env` over the inherited
// environment; nothing, with the reason in `error`, when the runtime is
// unknown or missing.
std::optional<SpawnSpec> buildSpawnSpec(const ProcessConfig& config, const std::string& cwd,
                                        const std::string& serviceDir,
                                        const std::map<std::string, std::string>& env, std::string& error);

}  // namespace kelvox
