/*
 * Checks runtime detection and command building, using fake python3, node and npm scripts on PATH
 * and the ZAZUVIZODE_ override variables. Detection is called several times but must log its
 * summary only once, so each test calls refreshRuntimes first to pick up its own environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "services/Runtimes.h"
#include "support/LogCapture.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::KelvoxTest;

class RuntimesTest : public KelvoxTest {
protected:
    // A folder of fake commands that becomes the whole PATH.
    std::string fakeBin() {
        const std::string bin = root + "/fakebin";
        std::filesystem::create_directories(bin);
        auto script = [&](const std::string& name, const std::string& body) {
            test::writeTextFile(bin + "/" + name, "#!/bin/sh\n" + body + "\n");
            ::chmod((bin + "/" + name).c_str(), 0755);
        };
        // The fake python3 prints its version only on standard error, npm fails and node prints
        // nothing. The test expects python3 and node to count as found and npm as missing.
        script("python3", "echo 'Python 3.99.0' >&2");  // the version on standard error only
        script("npm", "exit 1");
        script("node", "exit 0");  // prints nothing
        return bin;
    }
};

TEST_F(RuntimesTest, DetectionFallsBackAndWarnsAsConfigured) {
    ::setenv("PATH", fakeBin().c_str(), 1);
    ::setenv("ZAZUVIZODE_PYTHON", "/missing/python", 1);
    ::setenv("ZAZUVIZODE_NODE", "/missing/node", 1);
    ::setenv("ZAZUVIZODE_NPM", "/missing/npm", 1);
    test::LogCapture log;
    refreshRuntimes();
    detectRuntimes();
    detectRuntimes();

    const RuntimePaths rt = detectRuntimes();
    EXPECT_EQ(rt.python, "python3");
    EXPECT_EQ(rt.node, "node");
    EXPECT_EQ(rt.npm, "");
    EXPECT_TRUE(rt.hasPython && rt.hasNode && !rt.hasNpm);
    // Each override points at a missing file, so each gets its own warning and the plain name
    // found on PATH is used instead.
    for (const char* warning : {"ZAZUVIZODE_PYTHON='/missing/python'", "ZAZUVIZODE_NODE='/missing/node'",
                                "ZAZUVIZODE_NPM='/missing/npm'"})
        EXPECT_TRUE(
            log.contains(std::string("warning ") + warning + " did not respond to --version; ignoring"))
            << warning;
    int summaries = 0;
    for (const std::string& line : log.lines()) {
        if (line.find("Runtime detection:") == std::string::npos) continue;
        ++summaries;
        EXPECT_EQ(line, "info Runtime detection: python=python3 (ok), node=node (ok), npm=none (missing)");
    }
    // Three detectRuntimes calls after one refresh must yield exactly one summary line.
    EXPECT_EQ(summaries, 1);
}

TEST_F(RuntimesTest, InvocationsSplitTheConfiguredCommand) {
    ::setenv("PATH", (fakeBin() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("ZAZUVIZODE_PYTHON", "/usr/bin/env python3", 1);
    ::setenv("ZAZUVIZODE_NODE", "node", 1);
    ::unsetenv("ZAZUVIZODE_NPM");
    refreshRuntimes();
    RuntimeInvocation py = pythonInvocation("main.py", {"--port", "8000"});
    // The configured python command is split on its space. The first word becomes the program, and
    // the rest leads the arguments, followed by -u, the script and the caller's arguments.
    EXPECT_EQ(py.program, "/usr/bin/env");
    EXPECT_EQ(py.args, (std::vector<std::string>{"python3", "-u", "main.py", "--port", "8000"}));
    RuntimeInvocation node = nodeInvocation("index.js", {});
    EXPECT_EQ(node.program, "node");
    EXPECT_EQ(node.args, (std::vector<std::string>{"index.js"}));
    RuntimeInvocation npm = npmInvocation({"ci"});
    // With no npm override and the fake npm failing, npm counts as absent and its invocation comes
    // back empty.
    EXPECT_TRUE(npm.program.empty() && npm.args.empty());
}

}  // namespace
}  // namespace kelvox
