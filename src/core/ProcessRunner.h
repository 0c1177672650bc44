#pragma once
// Runs short-lived outside commands and collects what they print.
//
// runShellCommand hands one command line to /bin/sh -c; runProgram starts a
// program with an argument vector and no shell. Both block the calling thread
// until the child has ended, was stopped at the deadline, or could not start,
// and may run on many threads at once (each call owns its pipe and child).
//
// The child leads its own process group, gets /dev/null as standard input and
// one pipe as standard output and error, and inherits no other descriptor. At
// the deadline the whole group is killed. Every child is reaped. After the
// child has ended, the pipe is read for a short bounded while only, so a
// background process that keeps it open cannot hold up the call. Output beyond
// kShellOutputCap bytes is dropped and a marker line is appended once.
// Failures never throw: they are in the result.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvox {

struct ShellResult {
    std::string output;  // standard output and standard error, merged, in pipe order
    int exitCode = -1;   // 0..255 when the child exited by itself; -1 otherwise
    bool timedOut = false;
};

// Largest amount of output kept from one run.
inline constexpr std::size_t kShellOutputCap = std::size_t{64} << 20;
// Appended once when output was dropped.
inline constexpr std::string_view kShellOutputTruncatedMarker = "\n[output truncated: more than 64 MiB]\n";

// Runs `command` through "/bin/sh -c" in `cwd` (empty: the current folder),
// for at most `timeoutSeconds` seconds (0 or less counts as 1). Exit code 127
// when the child cannot set up its output, enter `cwd` or start the shell.
// Never paste outside text into `command`; quote it with shellQuote or use
// runProgram.
ShellResult runShellCommand(const std::string& cwd, const std::string& command, int timeoutSeconds);

// Runs argv[0] (looked up in PATH when it holds no "/") with the arguments
// argv[1..], under the same rules as runShellCommand. An empty argv gives the
// initial record (exit code -1); a program that cannot be started gives 127.
ShellResult runProgram(const std::string& cwd, const std::vector<std::string>& argv, int timeoutSeconds);

// `text` as one POSIX shell word in single quotes ("it's" -> 'it'\''s').
std::string shellQuote(std::string_view text);

}  // namespace kelvox
