#pragma once
// Starts outside programs and runs short-lived commands to their end.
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
//
// Every child, of the runner or of spawnProcess, is started without copying
// this process's memory (the child shares it until it executes the program),
// so the cost does not grow with the size of a long-running server. All
// children are created by one process-wide spawner thread that lives as long
// as the process: each child gets SIGKILL when kelvox ends, however it ends
// (kill -9 included), and never earlier, whichever thread asked for it. Only
// the child itself gets that signal; the processes it starts in turn do not.
// They are reached through the process group: at a time-out, through
// terminateRunningChildren, or by the owner of a spawned child.
//
// A child that inherits the environment never gets the server's own secrets
// (kChildSecretVariables); a caller that passes an environment of its own
// (replaceEnv) decides for itself, starting from inheritedEnvironment().
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvox {

// Variables of the server that no child inherits.
inline constexpr const char* kChildSecretVariables[] = {"XAI_API_KEY", "VULTR_API_KEY", "KELVOX_VAULT_PASSPHRASE"};

// This process's environment ("NAME=value" entries, in its order) without
// kChildSecretVariables: what a child that inherits the environment gets.
std::vector<std::string> inheritedEnvironment();

struct ShellResult {
    // Standard output and standard error, merged, in pipe order. For
    // runShellCommand valid UTF-8 (invalid bytes replaced, the cap cut on a
    // character boundary); runProgram keeps the bytes as they came.
    std::string output;
    int exitCode = -1;   // 0..255 when the child exited by itself; -1 otherwise
    bool timedOut = false;
    bool cancelled = false;  // the caller's cancel flag ended it (its group was killed)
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
// When `cancel` is given, raising it kills the child's group within about a
// tenth of a second and the result says `cancelled`.
ShellResult runShellCommand(const std::string& cwd, const std::string& command, int timeoutSeconds,
                            const std::atomic<bool>* cancel = nullptr);

// Runs argv[0] (looked up in PATH when it holds no "/") with the arguments
// argv[1..], under the same rules as runShellCommand. An empty argv gives the
// initial record (exit code -1); a program that cannot be started gives 127.
ShellResult runProgram(const std::string& cwd, const std::vector<std::string>& argv, int timeoutSeconds);

// `text` as one POSIX shell word in single quotes ("it's" -> 'it'\''s').
std::string shellQuote(std::string_view text);

// ---- Starting a child that outlives the call (services, helpers) ----

// Values for the standard descriptors of SpawnRequest besides an open descriptor.
inline constexpr int kSpawnDevNull = -1;  // /dev/null (read-only for input, write-only for output)
inline constexpr int kSpawnInherit = -2;  // this process's own descriptor of the same number

struct SpawnRequest {
    std::vector<std::string> argv;  // must not be empty
    std::string program;            // what to execute; empty: argv[0]
    // Looked up in PATH (as the shell does; a missing PATH means /bin:/usr/bin)
    // when it holds no "/"; otherwise used as a path, relative to `cwd`.
    bool searchPath = true;
    std::string cwd;               // empty: this process's current folder
    std::vector<std::string> env;  // "NAME=value" entries, used when replaceEnv is set
    bool replaceEnv = false;       // false: the child gets inheritedEnvironment()
    int stdinFd = kSpawnDevNull;   // an open descriptor, kSpawnDevNull or kSpawnInherit
    int stdoutFd = kSpawnDevNull;
    int stderrFd = kSpawnDevNull;
    bool newProcessGroup = true;  // lead a group of its own; signals go to the whole group
};

struct SpawnResult {
    pid_t pid = -1;            // > 0: the child runs (or has already ended) and must be collected
    int error = 0;             // errno of the failed step when pid is -1
    std::string what;          // the failed step ("chdir", "exec", ...) with the error text
    bool childFailed = false;  // pid -1 because a step in the child failed (it has been reaped)
};

// Starts one child as described. The child gets an empty signal mask and
// default handling of every signal (ignored ones stay ignored, except SIGPIPE,
// which is reset too), no descriptor but its three standard ones, and SIGKILL
// when kelvox ends. When a step in the child fails before the program runs
// (folder, descriptors, program not found or not executable), nothing is left
// running or unreaped and pid is -1. The descriptors passed in stay open in
// this process: the caller closes them. Safe on any thread; never throws
// except for a failure to allocate.
//
// The owner of a returned pid must collect it with collectChild, which also
// takes it out of the registry below; signalChild reaches it until then.
SpawnResult spawnProcess(const SpawnRequest& request);

enum class ChildState {
    Running,  // still runs (only without `block`)
    Ended,    // ended and reaped; `status` holds the waitpid status
    Lost,     // waiting failed (already collected elsewhere); the registry entry is gone
};

// Looks at a child from spawnProcess: without `block`, returns at once.
// Interrupted waits are retried. When `groupSignal` is not 0 and the child
// has ended, that signal goes to its process group before the child is
// reaped (the leader's pid still holds the group id then, so no stranger is
// hit): what the child left running in its group ends with it.
ChildState collectChild(pid_t pid, int& status, bool block, int groupSignal = 0);

// Sends `signal` to the child's process group (to the child alone when it
// leads none), only while it is registered, so a reused pid is never hit.
// False when it was not registered or the signal could not be sent.
bool signalChild(pid_t pid, int signal);

// Sends SIGKILL to the process group of every child that is running now (or
// has ended but is not yet collected), and returns how many were signalled.
// The owners of those children see them end as killed. Meant for shutdown:
// callable from any thread, such as the one that watches SIGINT and SIGTERM,
// but not from inside a signal handler (it takes a lock). Children started
// after it returns are not affected.
int terminateRunningChildren();

}  // namespace kelvox
