/*
 * Finds the Python, Node.js and npm commands by running each candidate with --version through the
 * shell, and builds invocations from the result. Detection runs once under a once_flag, and its
 * result sits in a mutex-guarded cache that every invocation builder copies, so a builder's first
 * call may block for the probes.
 */
#include "services/Runtimes.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

#include "core/ProcessRunner.h"

namespace kelvox {

namespace {

constexpr int kProbeSeconds = 5;

std::mutex g_mu;  // guards g_cached
RuntimePaths g_cached;
std::once_flag g_detectOnce;

bool versionProbe(const std::string& command, const std::string& needle) {
    const ShellResult r = runShellCommand("", command + " --version", kProbeSeconds);
    // A candidate counts only when it exits with 0 and, if a needle is given, its output contains
    // it; for Python the needle is "Python".
    return r.exitCode == 0 && (needle.empty() || r.output.find(needle) != std::string::npos);
}

std::string findCommand(const char* variable, const std::vector<std::string>& candidates,
                        const std::string& needle) {
    const char* configured = std::getenv(variable);
    // An empty variable counts as unset; a set one that fails the probe falls through to the
    // built-in candidates in their order.
    if (configured != nullptr && *configured != '\0') {
        if (versionProbe(configured, needle)) return configured;
        spdlog::warn("{}='{}' did not respond to --version; ignoring", variable, configured);
    }
    for (const std::string& candidate : candidates)
        if (versionProbe(candidate, needle)) return candidate;
    return {};
}

void doDetect() {
    RuntimePaths found;
    found.python = findCommand("ZAZUVIZODE_PYTHON", {"python3", "python"}, "Python");
    found.node = findCommand("ZAZUVIZODE_NODE", {"node", "nodejs"}, "");
    found.npm = findCommand("ZAZUVIZODE_NPM", {"npm"}, "");
    found.hasPython = !found.python.empty();
    found.hasNode = !found.node.empty();
    found.hasNpm = !found.npm.empty();
    auto shown = [](const std::string& c) { return c.empty() ? std::string("none") : c; };
    auto state = [](bool has) { return has ? "ok" : "missing"; };
    spdlog::info("Runtime detection: python={} ({}), node={} ({}), npm={} ({})", shown(found.python),
                 state(found.hasPython), shown(found.node), state(found.hasNode), shown(found.npm),
                 state(found.hasNpm));
    // The probes run unlocked and only the swap is locked, so a reader copies either the old or
    // the new result whole.
    std::lock_guard lock(g_mu);
    g_cached = std::move(found);
}

}  // namespace

RuntimePaths detectRuntimes() {
    std::call_once(g_detectOnce, doDetect);
    std::lock_guard lock(g_mu);
    return g_cached;
}

void refreshRuntimes() {
    // Marking the once_flag first keeps a later detectRuntimes from probing again over this fresh
    // result.
    std::call_once(g_detectOnce, [] {});
    doDetect();
}

RuntimeInvocation pythonInvocation(const std::string& script, const std::vector<std::string>& args) {
    const RuntimePaths rt = detectRuntimes();
    RuntimeInvocation inv;
    if (!rt.hasPython) return inv;
    // For a command such as "/usr/bin/env python3", the program is /usr/bin/env and python3
    // becomes the first argument; "a b c" keeps "b c" as one argument.
    const std::size_t blank = rt.python.find(' ');
    if (blank == std::string::npos) {
        inv.program = rt.python;
    } else {
        inv.program = rt.python.substr(0, blank);
        inv.args.push_back(rt.python.substr(blank + 1));
    }
    inv.args.push_back("-u");
    inv.args.push_back(script);
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    return inv;
}

RuntimeInvocation nodeInvocation(const std::string& script, const std::vector<std::string>& args) {
    const RuntimePaths rt = detectRuntimes();
    RuntimeInvocation inv;
    if (!rt.hasNode) return inv;
    inv.program = rt.node;
    inv.args.push_back(script);
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    return inv;
}

RuntimeInvocation npmInvocation(const std::vector<std::string>& args) {
    const RuntimePaths rt = detectRuntimes();
    RuntimeInvocation inv;
    if (!rt.hasNpm) return inv;
    inv.program = rt.npm;
    inv.args = args;
    return inv;
}

}  // namespace kelvox
