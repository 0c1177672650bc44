/*
 * Turns a service's JSON config into a ProcessConfig, and that record into the program and
 * arguments of the child to start. parseProcessConfig starts from the struct's defaults and
 * overwrites only the members present, so a missing key, or a nested member that is not an object,
 * keeps its default. buildSpawnSpec then picks the command by runtime, preferring a venv in the
 * service folder over the Python found on the machine.
 */
#include "services/ProcessConfig.h"

#include "core/Json.h"
#include "services/DepInstaller.h"
#include "services/Runtimes.h"

namespace kelvox {

namespace {

// Member `key` read with the library's conversion (throws on a wrong type).
template <typename T>
void read(const json& obj, const char* key, T& into) {
    // The current value of `into` is the fallback, so an absent key leaves the default in place; a
    // present key is converted to T, and a mismatched type throws.
    into = obj.value(key, into);
}

}  // namespace

ProcessConfig parseProcessConfig(const json& config) {
    ProcessConfig c;
    read(config, "runtime", c.runtime);  // throws "cannot use value() with ..." for a non-object
    read(config, "entrypoint", c.entrypoint);
    // Only string elements are kept: ["a", 1, "b"] gives the args a and b.
    if (auto it = config.find("args"); it != config.end() && it->is_array()) {
        for (const json& a : *it)
            if (a.is_string()) c.args.push_back(a.get<std::string>());
    }
    if (auto it = config.find("env"); it != config.end() && it->is_object()) {
        for (const auto& [name, value] : it->items()) {
            if (value.is_null()) continue;
            // Non-string values keep their JSON text: 8080 becomes "8080" and true becomes "true";
            // null entries are left out entirely.
            c.env[name] = value.is_string() ? value.get<std::string>() : value.dump();
        }
    }
    read(config, "working_dir", c.working_dir);
    // A restart or deps member that is not an object is ignored and the defaults stay.
    if (auto it = config.find("restart"); it != config.end() && it->is_object()) {
        read(*it, "policy", c.policy);
        read(*it, "backoff_initial_ms", c.backoff_initial_ms);
        read(*it, "backoff_max_ms", c.backoff_max_ms);
        read(*it, "max_restarts_per_hour", c.max_restarts_per_hour);
    }
    if (auto it = config.find("deps"); it != config.end() && it->is_object()) {
        read(*it, "auto_install", c.auto_install);
        read(*it, "requirements_file", c.requirements_file);
    }
    read(config, "log_tail_bytes", c.log_tail_bytes);
    return c;
}

std::optional<SpawnSpec> buildSpawnSpec(const ProcessConfig& config, const std::string& cwd,
                                        const std::string& serviceDir,
                                        const std::map<std::string, std::string>& env, std::string& error) {
    SpawnSpec spec;
    spec.cwd = cwd;
    spec.env = env;
    if (config.runtime == "python") {
        // A venv made by the dependency installer wins over the detected interpreter; the
        // arguments take the same shape pythonInvocation builds, with -u for unbuffered output.
        const std::string venv = DepInstaller::venvPython(serviceDir);
        if (!venv.empty()) {
            spec.program = venv;
            spec.args = {"-u", config.entrypoint};
            spec.args.insert(spec.args.end(), config.args.begin(), config.args.end());
        } else {
            RuntimeInvocation inv = pythonInvocation(config.entrypoint, config.args);
            if (inv.program.empty()) {
                error = "python runtime not found on PATH \u2014 install python3 or set ZAZUVIZODE_PYTHON";
                return std::nullopt;
            }
            spec.program = std::move(inv.program);
            spec.args = std::move(inv.args);
        }
    } else if (config.runtime == "node") {
        RuntimeInvocation inv = nodeInvocation(config.entrypoint, config.args);
        if (inv.program.empty()) {
            error = "node runtime not found on PATH \u2014 install nodejs or set ZAZUVIZODE_NODE";
            return std::nullopt;
        }
        spec.program = std::move(inv.program);
        spec.args = std::move(inv.args);
    } else if (config.runtime == "bin") {
        if (config.entrypoint.empty()) {
            error = "runtime=bin requires 'entrypoint' to be an executable path";
            return std::nullopt;
        }
        spec.program = config.entrypoint;
        spec.args = config.args;
    } else {
        // An empty or misspelled runtime lands here too.
        error = "unknown runtime '" + config.runtime + "' (expected python | node | bin)";
        return std::nullopt;
    }
    return spec;
}

}  // namespace kelvox
