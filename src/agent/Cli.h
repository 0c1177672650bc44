#pragma once
// The process entry: logger, start-up migration, command-line parsing and the
// one action that runs. Returns the process exit code.
namespace kelvox {

int runCommandLine(int argc, char** argv);

}  // namespace kelvox
