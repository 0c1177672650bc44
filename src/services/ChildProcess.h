#pragma once
// A long-running child program of a process service, and the handle through
// which its owner watches, reads and stops it.
//
// spawnChild starts the program described by a SpawnSpec through the one
// process runner (core/ProcessRunner.h): in a process group of its own, with
// /dev/null as standard input, standard output (and by default standard
// error) in one non-blocking pipe, only its three standard descriptors, a
// name-sorted environment built from this process's (without the server's
// secrets) plus the spec's variables, and SIGKILL when kelvox dies.
//
// A ChildProcess has no lock: its owner serialises every call on it. alive()
// notices the end of the child; before the child is reaped, whatever it left
// running in its group is killed, so nothing of it outlives it. kill() sends
// SIGKILL to the group and waits for the child. Destroying the handle closes
// the pipe and collects a child that has ended, without signalling one that
// still runs. Exit codes are encoded as shells do: 0..255 for an exit, 128 + N
// for death by signal N, -1 until the end has been seen.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvox {

struct SpawnSpec {
    std::string program;                     // a path, or a bare name looked up on this process's PATH
    std::vector<std::string> args;           // after argv[0], which is the resolved program
    std::string cwd;                         // empty: this process's current folder
    std::map<std::string, std::string> env;  // set in the child, over inherited ones
    bool inheritEnv = true;
    bool mergeStderr = true;  // false: standard error goes to /dev/null
    bool newProcessGroup = true;
};

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // True while the child runs; the call that sees its end records the exit code.
    virtual bool alive() = 0;
    virtual int exitCode() const = 0;
    // SIGTERM to the group; nothing once the end has been seen.
    virtual void sendTerm() = 0;
    // SIGKILL to the group, then waits for the child.
    virtual void kill() = 0;
    // 0 for a child that could not run its program at all.
    virtual std::int64_t pid() const = 0;
    // Appends at most `maxBytes` waiting bytes to `out`; never blocks; 0 when
    // nothing is waiting or the stream has ended.
    virtual std::size_t readAvailable(std::string& out, std::size_t maxBytes) = 0;
};

// Line written into the pipe when the program cannot be executed (exit 127).
inline constexpr const char* kExecFailedLine = "kelvox-supervisor: execve failed\n";

// Never null. Throws std::runtime_error ("pipe() failed: ..." or
// "fork() failed: ...") when the child cannot be made. A working folder that
// cannot be entered gives a child that ended with 127 and no output; a
// program that cannot be executed one that ended with 127 and kExecFailedLine.
std::unique_ptr<ChildProcess> spawnChild(const SpawnSpec& spec);

// The program as spawnChild runs it: `program` unchanged when empty or holding
// a '/', else the first executable PATH entry (empty pieces skipped), else unchanged.
std::string resolveProgram(const std::string& program);

}  // namespace kelvox
