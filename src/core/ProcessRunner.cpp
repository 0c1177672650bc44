#include "core/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kelvox {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest single wait, so the deadline is checked often while the child is silent.
constexpr int kSliceMs = 500;
// Used instead of kSliceMs when the kernel cannot tell us that the child ended.
constexpr int kShortSliceMs = 100;
// How long the pipe is still read once the child has ended (or was killed).
constexpr milliseconds kDrainWindow{250};
constexpr std::size_t kReadChunk = 65536;

class OutputSink {
public:
    explicit OutputSink(std::string& out) : out_(out) {}
    void append(const char* data, std::size_t size) {
        if (out_.size() < kShellOutputCap) {
            const std::size_t take = std::min(size, kShellOutputCap - out_.size());
            out_.append(data, take);
            if (take == size) return;
        }
        if (!truncated_) {
            out_.append(kShellOutputTruncatedMarker);
            truncated_ = true;
        }
    }

private:
    std::string& out_;
    bool truncated_ = false;
};

// A descriptor that becomes readable when `pid` ends, or -1 when unsupported.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

int remainingMs(Clock::time_point until) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Blocking wait that survives signals. Returns the status, or -1 when waiting failed.
int reap(pid_t pid, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return 0;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

void killGroup(pid_t pid) {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// Reads what is left in the pipe, for at most kDrainWindow: all of it when the
// writers are gone, otherwise whatever arrives before the window closes.
void drain(int fd, OutputSink& sink) {
    const auto until = Clock::now() + kDrainWindow;
    char buf[kReadChunk];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMs(until));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        sink.append(buf, static_cast<std::size_t>(n));
    }
}

// The forked child: only async-signal-safe calls from here on.
[[noreturn]] void execChild(int writeFd, const char* cwd, const char* path, char* const* argv,
                            bool searchPath) {
    ::setpgid(0, 0);
    if (writeFd < 3) {
        writeFd = ::fcntl(writeFd, F_DUPFD_CLOEXEC, 3);
        if (writeFd < 0) ::_exit(127);
    }
    if (::dup2(writeFd, STDOUT_FILENO) < 0 || ::dup2(writeFd, STDERR_FILENO) < 0) ::_exit(127);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0 && devNull != STDIN_FILENO) ::dup2(devNull, STDIN_FILENO);
    // Nothing but the three standard descriptors reaches the new program,
    // whatever other threads opened without close-on-exec.
    if (::close_range(3, ~0U, 0) != 0) {
        long maxFd = ::sysconf(_SC_OPEN_MAX);
        if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
        for (int fd = 3; fd < maxFd; ++fd) ::close(fd);
    }
    if (cwd[0] != '\0' && ::chdir(cwd) != 0) ::_exit(127);
    if (searchPath)
        ::execvp(path, argv);
    else
        ::execv(path, argv);
    ::_exit(127);
}

ShellResult run(const std::string& cwd, const std::vector<std::string>& args, const char* path,
                bool searchPath, int timeoutSeconds) {
    ShellResult result;
    OutputSink sink(result.output);

    // Everything the child needs is prepared before the fork.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (pid == 0) execChild(fds[1], cwd.c_str(), path, argv.data(), searchPath);

    ::close(fds[1]);
    int readFd = fds[0];
    ::setpgid(pid, pid);  // also done by the child; whichever runs first wins the race
    const int pidFd = openPidfd(pid);
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds <= 0 ? 1 : timeoutSeconds);
    const int slice = pidFd >= 0 ? kSliceMs : kShortSliceMs;

    bool pipeOpen = true;
    bool ended = false;
    bool waitFailed = false;
    int status = 0;
    char buf[kReadChunk];

    while (Clock::now() < deadline) {
        pollfd polled[2];
        nfds_t count = 0;
        int pipeIndex = -1;
        if (pipeOpen) {
            pipeIndex = static_cast<int>(count);
            polled[count++] = {readFd, POLLIN, 0};
        }
        if (pidFd >= 0) polled[count++] = {pidFd, POLLIN, 0};
        const int waitMs = std::clamp(remainingMs(deadline), 1, pipeOpen || pidFd >= 0 ? slice : 20);
        int r = ::poll(count ? polled : nullptr, count, waitMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            killGroup(pid);
            reap(pid, status);
            ::close(readFd);
            if (pidFd >= 0) ::close(pidFd);
            result.exitCode = -1;
            return result;
        }
        if (pipeIndex >= 0 && (polled[pipeIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(readFd, buf, sizeof buf);
            if (n > 0) {
                sink.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of output while the child may still run: from now on only its end is awaited.
                pipeOpen = false;
            }
        }
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            ended = true;
            break;
        }
        if (w < 0 && errno != EINTR) {
            ended = true;
            waitFailed = true;
            break;
        }
    }

    if (!ended) {
        killGroup(pid);
        waitFailed = reap(pid, status) != 0;
        result.timedOut = true;
    }
    if (pipeOpen) drain(readFd, sink);
    ::close(readFd);
    if (pidFd >= 0) ::close(pidFd);
    if (!result.timedOut && !waitFailed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace

ShellResult runShellCommand(const std::string& cwd, const std::string& command, int timeoutSeconds) {
    return run(cwd, {"sh", "-c", command}, "/bin/sh", false, timeoutSeconds);
}

ShellResult runProgram(const std::string& cwd, const std::vector<std::string>& argv, int timeoutSeconds) {
    if (argv.empty()) return {};
    return run(cwd, argv, argv[0].c_str(), true, timeoutSeconds);
}

std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

}  // namespace kelvox
