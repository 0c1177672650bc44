/*
 * Implements spawnChild on POSIX. A close-on-exec pipe is made and the SpawnSpec is translated
 * into a SpawnRequest for spawnProcess. The read end is made non-blocking and handed to a
 * PosixChildProcess, which tracks the child through reaped_ and exitStatus_. A child that ended
 * before its program ran is represented by a FailedChildProcess that replays a fixed line, or
 * nothing, with exit 127. collectChild and signalChild do the waiting and signalling, with SIGKILL
 * as collectChild's last argument only when the child has its own group.
 */
#include "services/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/ProcessRunner.h"

namespace kelvox {

namespace {

// Example: exit 3 gives 3, and death by signal 9 gives 137. Any other status gives -1.
int encodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

class PosixChildProcess final : public ChildProcess {
public:
    PosixChildProcess(pid_t pid, int outputFd, bool ownGroup)
        : pid_(pid), fd_(outputFd), ownGroup_(ownGroup) {}

    // The pipe is closed first. A child not yet seen to end is collected without waiting (third
    // argument false), and the result is ignored.
    ~PosixChildProcess() override {
        if (fd_ >= 0) ::close(fd_);
        if (!reaped_) {
            int status = 0;
            collectChild(pid_, status, false, ownGroup_ ? SIGKILL : 0);
        }
    }

    // Any state other than Running ends tracking. Ended records the encoded status, while Lost
    // leaves exitStatus_ at -1. Both set reaped_, so later calls return false without touching the
    // pid again.
    bool alive() override {
        if (reaped_) return false;
        int status = 0;
        switch (collectChild(pid_, status, false, ownGroup_ ? SIGKILL : 0)) {
            case ChildState::Running:
                return true;
            case ChildState::Ended:
                exitStatus_ = encodeStatus(status);
                break;
            case ChildState::Lost:
                break;
        }
        reaped_ = true;
        return false;
    }

    int exitCode() const override { return exitStatus_; }

    void sendTerm() override {
        if (!reaped_) signalChild(pid_, SIGTERM);
    }

    // After SIGKILL it waits (third argument true). reaped_ is set even when the result is not
    // Ended, so a second kill does nothing.
    void kill() override {
        if (reaped_) return;
        signalChild(pid_, SIGKILL);
        int status = 0;
        if (collectChild(pid_, status, true, ownGroup_ ? SIGKILL : 0) == ChildState::Ended)
            exitStatus_ = encodeStatus(status);
        reaped_ = true;
    }

    std::int64_t pid() const override { return pid_; }

    // The string is grown by maxBytes and trimmed back to what read returned. EINTR is retried;
    // EAGAIN on the empty non-blocking pipe, end of file and other errors all give 0 with out
    // unchanged.
    std::size_t readAvailable(std::string& out, std::size_t maxBytes) override {
        if (fd_ < 0 || maxBytes == 0) return 0;
        const std::size_t before = out.size();
        out.resize(before + maxBytes);
        ssize_t n;
        do {
            n = ::read(fd_, out.data() + before, maxBytes);
        } while (n < 0 && errno == EINTR);
        out.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
    pid_t pid_;
    int fd_;
    bool ownGroup_;
    // Once set, no further signal, wait or collection touches pid_.
    bool reaped_ = false;
    int exitStatus_ = -1;
};

// A child that ended before its program ran (its folder or its program was
// unusable): it has been reaped already, and what it would have written is
// kept here.
class FailedChildProcess final : public ChildProcess {
public:
    explicit FailedChildProcess(std::string output) : output_(std::move(output)) {}
    bool alive() override { return false; }
    int exitCode() const override { return 127; }
    void sendTerm() override {}
    void kill() override {}
    std::int64_t pid() const override { return 0; }
    std::size_t readAvailable(std::string& out, std::size_t maxBytes) override {
        // read_ marks how much has been handed out. Example: 10 bytes read with maxBytes 4 give 4,
        // 4, 2, then 0 on every later call.
        const std::size_t take = std::min(maxBytes, output_.size() - read_);
        out.append(output_, read_, take);
        read_ += take;
        return take;
    }

private:
    std::string output_;
    std::size_t read_ = 0;
};

// Inherited entries without '=', or with an empty name, are dropped, and spec.env overrides
// same-named ones. The map keeps one entry per name, sorted by name. Example: inherited PATH=/bin
// with spec PATH=/opt gives PATH=/opt.
std::vector<std::string> childEnvironment(const SpawnSpec& spec) {
    std::map<std::string, std::string> env;
    if (spec.inheritEnv) {
        for (const std::string& entry : inheritedEnvironment()) {
            const std::size_t eq = entry.find('=');
            if (eq == std::string::npos || eq == 0) continue;
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : spec.env) env[name] = value;
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

// Example: with PATH "/usr/bin::/bin" and program "ls", /usr/bin/ls is tried, the empty piece is
// skipped, then /bin/ls. The first with execute permission is returned.
std::string resolveProgram(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) return program;
    const char* pathVar = std::getenv("PATH");
    if (pathVar == nullptr || *pathVar == '\0') return program;
    const std::string path = pathVar;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        if (end > start) {
            const std::string candidate = path.substr(start, end - start) + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == path.size()) break;
        start = end + 1;
    }
    return program;
}

std::unique_ptr<ChildProcess> spawnChild(const SpawnSpec& spec) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of other spawned programs. The write end is closed here after
    // spawning, so the read end reaches end of file once every other holder has closed it.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe() failed: " + std::generic_category().message(errno));

    SpawnRequest request;
    request.program = resolveProgram(spec.program);
    // The program is already resolved, so the runner does no PATH search of its own and argv[0] is
    // the resolved path.
    request.searchPath = false;
    request.argv.push_back(request.program);
    request.argv.insert(request.argv.end(), spec.args.begin(), spec.args.end());
    request.cwd = spec.cwd;
    request.env = childEnvironment(spec);
    request.replaceEnv = true;
    request.stdinFd = kSpawnDevNull;
    request.stdoutFd = fds[1];
    request.stderrFd = spec.mergeStderr ? fds[1] : kSpawnInherit;
    request.newProcessGroup = spec.newProcessGroup;
    if (request.program.empty()) request.program = "/";  // nothing to execute: fails as exec

    const SpawnResult spawned = spawnProcess(request);
    ::close(fds[1]);
    if (spawned.pid < 0) {
        ::close(fds[0]);
        // A failure in the parent, where no child was made, throws. A child that failed before
        // running its program gets kExecFailedLine only when the failed step's name begins with
        // "exec"; a working folder that could not be entered gives no output.
        if (!spawned.childFailed)
            throw std::runtime_error("fork() failed: " + std::generic_category().message(spawned.error));
        const bool execFailed = spawned.what.rfind("exec", 0) == 0;
        return std::make_unique<FailedChildProcess>(execFailed ? kExecFailedLine : "");
    }
    const int flags = ::fcntl(fds[0], F_GETFL);
    // The non-blocking read end is what lets readAvailable return 0 at once when nothing is
    // waiting.
    if (flags >= 0) ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    return std::make_unique<PosixChildProcess>(spawned.pid, fds[0], spec.newProcessGroup);
}

}  // namespace kelvox
