// Runs one shell command through the process runner, prints what it wrote and
// exits with its exit code (1 when it had none). The process-runner tests kill
// this program to check that the command does not outlive it.
//
//   process_runner_helper <command>
#include <cstdio>

#include "core/ProcessRunner.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: process_runner_helper <command>\n");
        return 2;
    }
    const kelvox::ShellResult r = kelvox::runShellCommand("", argv[1], 120);
    std::fwrite(r.output.data(), 1, r.output.size(), stdout);
    return r.exitCode < 0 ? 1 : r.exitCode;
}
