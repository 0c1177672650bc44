#pragma once
// The commands that start Python, Node.js and npm on this machine, found once
// per process, and the program and arguments that run a service's script.
//
// detectRuntimes() probes on first use (any thread; concurrent first callers
// wait for the one detection) and caches the result; later calls probe
// nothing. ZAZUVIZODE_PYTHON, ZAZUVIZODE_NODE and ZAZUVIZODE_NPM name a
// command to try first; one that does not answer "--version" is ignored with
// a warning. The detection writes one summary line on the process logger.
// Missing runtimes are not errors: their command is empty.
#include <string>
#include <vector>

namespace kelvox {

struct RuntimePaths {
    std::string python;  // as probed: a name, a path, or a variable's text with arguments
    std::string node;
    std::string npm;
    bool hasPython = false;
    bool hasNode = false;
    bool hasNpm = false;
};

struct RuntimeInvocation {
    std::string program;  // empty when the runtime is missing
    std::vector<std::string> args;
};

// A copy of the cached detection (made on first use).
RuntimePaths detectRuntimes();
// Detects again and replaces the cache (tests; nothing else calls it).
void refreshRuntimes();

// Python command split at its first blank (the rest is one argument), then
// "-u", `script` and `args`.
RuntimeInvocation pythonInvocation(const std::string& script, const std::vector<std::string>& args);
// The whole Node.js command, then `script` and `args`.
RuntimeInvocation nodeInvocation(const std::string& script, const std::vector<std::string>& args);
// The whole npm command, then `args`.
RuntimeInvocation npmInvocation(const std::vector<std::string>& args);

}  // namespace kelvox
