#include "core/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/JsonFwd.h"

extern char** environ;

#ifdef __GLIBC__
// The library's own entry point: the thread sanitizer intercepts clone() and
// treats it as a fork, running its after-fork bookkeeping inside a child that
// shares our memory.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#define KELVOX_CLONE __clone
#else
#define KELVOX_CLONE ::clone
#endif

namespace kelvox {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// The child between clone and exec.
//
// It shares this process's memory and runs on a borrowed stack while the
// thread that cloned it is suspended, so it allocates nothing, takes no lock
// and calls no library function that a sanitizer intercepts or that keeps
// state: only raw system calls. Everything it needs is prepared in ChildPlan
// beforehand; a failed step is written back into the plan.

struct ChildPlan {
    const char* const* candidates = nullptr;  // paths to try in order, null-terminated
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    char** shellArgv = nullptr;  // {"sh", <candidate>, argv[1..], null} for a script without "#!"
    const char* cwd = nullptr;   // null: stay
    int stdinFd = kSpawnDevNull;
    int stdoutFd = kSpawnDevNull;
    int stderrFd = kSpawnDevNull;
    bool newProcessGroup = true;
    long maxFd = 65536;   // for closing descriptors one by one when close_range is missing
    pid_t parentPid = 0;  // the process that must be alive while the child starts

    // Written by the child when a step fails; the parent reads them after clone returns.
    int error = 0;
    const char* failedStep = nullptr;
};

#define KELVOX_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

#if defined(__x86_64__) || defined(__aarch64__)
// The kernel's own layout of struct sigaction on these machines.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
#endif

KELVOX_CHILD_CODE [[noreturn]] void childExit(int status) {
    for (;;) ::syscall(SYS_exit_group, status);
}

KELVOX_CHILD_CODE [[noreturn]] void childFail(ChildPlan* plan, const char* step, int error) {
    plan->error = error != 0 ? error : EINVAL;
    plan->failedStep = step;
    childExit(127);
}

// Every signal with a handler goes back to its default action (a handler
// would run on shared memory here); SIGPIPE too, so that pipelines in the
// child end as usual. Other ignored signals stay ignored.
KELVOX_CHILD_CODE void childResetSignals() {
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
#if defined(__x86_64__) || defined(__aarch64__)
        KernelSigaction current{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof(unsigned long)) != 0) continue;
        if (current.handler == SIG_DFL || (current.handler == SIG_IGN && sig != SIGPIPE)) continue;
        KernelSigaction dfl{};
        dfl.handler = SIG_DFL;
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
#else
        // Kernel layout unknown here: the library call (not sanitizer-safe).
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_DFL || (current.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
#endif
    }
}

// Turns one of the request's descriptor choices into an open descriptor >= 3
// (so that the final dup3 calls cannot overwrite a source), or -1 to keep.
KELVOX_CHILD_CODE int childSource(ChildPlan* plan, int choice, int openFlags) {
    if (choice == kSpawnInherit) return -1;
    int fd = choice;
    if (choice == kSpawnDevNull) {
        fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", openFlags | O_CLOEXEC));
        if (fd < 0) childFail(plan, "open /dev/null", errno);
    }
    if (fd < 3) {
        fd = static_cast<int>(::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3));
        if (fd < 0) childFail(plan, "dup", errno);
    }
    return fd;
}

KELVOX_CHILD_CODE void childInstall(ChildPlan* plan, int source, int target) {
    if (source >= 0 && ::syscall(SYS_dup3, source, target, 0) < 0) childFail(plan, "dup", errno);
}

KELVOX_CHILD_CODE int childMain(void* arg) {
    auto* plan = static_cast<ChildPlan*>(arg);

    // Die with kelvox. The signal is tied to the thread that cloned us, which
    // lives as long as the process; if the process is already gone we have
    // been handed to another parent and must not start at all.
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (static_cast<pid_t>(::syscall(SYS_getppid)) != plan->parentPid) childExit(127);

    if (plan->newProcessGroup && ::syscall(SYS_setpgid, 0, 0) != 0) childFail(plan, "setpgid", errno);
    childResetSignals();

    const int in = childSource(plan, plan->stdinFd, O_RDONLY);
    const int out = childSource(plan, plan->stdoutFd, O_WRONLY);
    const int err = childSource(plan, plan->stderrFd, O_WRONLY);
    childInstall(plan, in, STDIN_FILENO);
    childInstall(plan, out, STDOUT_FILENO);
    childInstall(plan, err, STDERR_FILENO);
    // Nothing but the three standard descriptors reaches the new program,
    // whatever other threads opened without close-on-exec.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (long fd = 3; fd < plan->maxFd; ++fd) ::syscall(SYS_close, fd);
    }

    if (plan->cwd != nullptr && ::syscall(SYS_chdir, plan->cwd) != 0) childFail(plan, "chdir", errno);

    unsigned long emptyMask = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &emptyMask, nullptr, sizeof emptyMask);

    // As the shell looks a program up: a missing or unusable candidate lets
    // the search go on; a permission problem is reported when nothing ran.
    int error = ENOENT;
    bool sawAccess = false;
    for (const char* const* c = plan->candidates; *c != nullptr; ++c) {
        ::syscall(SYS_execve, *c, plan->argv, plan->envp);
        error = errno;
        if (error == ENOEXEC) {
            plan->shellArgv[1] = const_cast<char*>(*c);
            ::syscall(SYS_execve, "/bin/sh", plan->shellArgv, plan->envp);
            error = ENOEXEC;
            break;
        }
        if (error == EACCES) {
            sawAccess = true;
            continue;
        }
        if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ELOOP &&
            error != ENAMETOOLONG && error != ENODEV && error != ETIMEDOUT)
            break;
    }
    childFail(plan, "exec", sawAccess && error != ENOEXEC ? EACCES : error);
}

// ---------------------------------------------------------------------------
// Registry of children that have not been collected yet.

struct Registry {
    // Guards `children`. Held around each clone (so terminateRunningChildren
    // cannot miss a child being born) and around each final waitpid (so no
    // pid is signalled after it may have been reused). Never held together
    // with Spawner::mutex_.
    std::mutex mutex;
    struct Child {
        pid_t pid;
        bool ownGroup;
    };
    std::vector<Child> children;

    void remove(pid_t pid) {
        std::erase_if(children, [pid](const Child& c) { return c.pid == pid; });
    }
};

Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: detached threads may use it at exit
    return *instance;
}

// Clones and starts the child on the calling thread, which is suspended until
// the child has executed its program or failed. Returns the pid, or -1 with
// errno when the clone itself failed. A child that failed is reaped here.
pid_t cloneChild(ChildPlan& plan, bool ownGroup) {
    constexpr std::size_t kChildStack = 32 * 1024;
    alignas(64) char stack[kChildStack];

    // No handler may run in the child while it shares our memory: it starts
    // with every signal blocked and unblocks them just before exec.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    plan.parentPid = ::getpid();
    pid_t pid;
    int cloneError = 0;
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        pid = KELVOX_CLONE(childMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
        if (pid < 0)
            cloneError = errno;
        else if (plan.error == 0)
            reg.children.push_back({pid, ownGroup});
    }
    if (pid > 0 && plan.error != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = cloneError;
    return pid;
}

// ---------------------------------------------------------------------------
// The spawner thread.
//
// The parent-death signal fires when the thread that cloned the child ends,
// not the process. So every child is cloned by this one thread, started on
// first use and kept until the process ends; callers hand it a plan and wait.

class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner;  // never destroyed, like its thread
        return *spawner;
    }

    // Returns the pid, or -1 with `cloneError` set.
    pid_t spawn(ChildPlan& plan, bool ownGroup, int& cloneError) {
        // In a process forked from ours the thread does not exist: clone here.
        if (!started_ || ::getpid() != ownerPid_) {
            pid_t pid = cloneChild(plan, ownGroup);
            cloneError = errno;
            return pid;
        }
        Job job{&plan, ownGroup};
        std::unique_lock lock(mutex_);
        queue_.push_back(&job);
        wake_.notify_one();
        done_.wait(lock, [&] { return job.done; });
        cloneError = job.cloneError;
        return job.pid;
    }

private:
    struct Job {
        ChildPlan* plan;
        bool ownGroup;
        pid_t pid = -1;
        int cloneError = 0;
        bool done = false;
    };

    Spawner() : ownerPid_(::getpid()) {
        try {
            std::thread([this] { loop(); }).detach();
            started_ = true;
        } catch (const std::system_error&) {
            started_ = false;  // clone on the callers' threads instead
        }
    }

    void loop() {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);  // process signals go to other threads
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            Job* job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            const pid_t pid = cloneChild(*job->plan, job->ownGroup);
            const int cloneError = errno;
            lock.lock();
            job->pid = pid;
            job->cloneError = cloneError;
            job->done = true;
            done_.notify_all();
        }
    }

    const pid_t ownerPid_;
    bool started_ = false;  // set once in the constructor
    std::mutex mutex_;      // guards queue_ and every Job's results
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> queue_;
};

std::string errorText(int error) {
    return std::generic_category().message(error);
}

// ---------------------------------------------------------------------------
// Running a command to its end.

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
            std::size_t take = std::min(size, kShellOutputCap - out_.size());
            // Cut before a character that would not fit whole.
            if (take < size)
                while (take > 0 && (static_cast<unsigned char>(data[take]) & 0xC0) == 0x80) --take;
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

ShellResult run(const std::string& cwd, std::vector<std::string> args, std::string program, bool searchPath,
                int timeoutSeconds, bool textOutput, const std::atomic<bool>* cancel = nullptr) {
    ShellResult result;
    OutputSink sink(result.output);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    SpawnRequest request;
    request.argv = std::move(args);
    request.program = std::move(program);
    request.searchPath = searchPath;
    request.cwd = cwd;
    request.stdoutFd = fds[1];
    request.stderrFd = fds[1];
    const SpawnResult spawned = spawnProcess(request);
    ::close(fds[1]);
    const int readFd = fds[0];
    if (spawned.pid < 0) {
        ::close(readFd);
        if (spawned.childFailed) result.exitCode = 127;
        return result;
    }
    const pid_t pid = spawned.pid;
    const int pidFd = openPidfd(pid);
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds <= 0 ? 1 : timeoutSeconds);
    // A cancel is looked at after every wait, so the waits stay short then.
    const int slice = pidFd >= 0 && !cancel ? kSliceMs : kShortSliceMs;

    bool pipeOpen = true;
    ChildState state = ChildState::Running;
    int status = 0;
    char buf[kReadChunk];

    while (Clock::now() < deadline) {
        if (cancel && cancel->load()) {
            result.cancelled = true;
            break;
        }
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
            signalChild(pid, SIGKILL);
            collectChild(pid, status, true);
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
        state = collectChild(pid, status, false);
        if (state != ChildState::Running) break;
    }

    // A stop raised while the child ran counts, even when the child was
    // killed by someone else first (a shutdown kills every group).
    const bool exitedByItself = state == ChildState::Ended && WIFEXITED(status);
    if (cancel && cancel->load() && !exitedByItself) result.cancelled = true;
    if (state == ChildState::Running) {
        signalChild(pid, SIGKILL);
        state = collectChild(pid, status, true);
        result.timedOut = !result.cancelled;
    }
    if (pipeOpen) drain(readFd, sink);
    ::close(readFd);
    if (pidFd >= 0) ::close(pidFd);
    if (!result.timedOut && !result.cancelled && state == ChildState::Ended && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    if (textOutput && !isValidUtf8(result.output)) result.output = sanitizeUtf8(result.output);
    return result;
}

bool isChildSecret(std::string_view entry) {
    for (const char* name : kChildSecretVariables) {
        const std::string_view n(name);
        if (entry.size() > n.size() && entry.substr(0, n.size()) == n && entry[n.size()] == '=') return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> inheritedEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!isChildSecret(*e)) out.emplace_back(*e);
    }
    return out;
}

ShellResult runShellCommand(const std::string& cwd, const std::string& command, int timeoutSeconds,
                            const std::atomic<bool>* cancel) {
    return run(cwd, {"sh", "-c", command}, "/bin/sh", false, timeoutSeconds, true, cancel);
}

ShellResult runProgram(const std::string& cwd, const std::vector<std::string>& argv, int timeoutSeconds) {
    if (argv.empty()) return {};
    return run(cwd, argv, {}, true, timeoutSeconds, false);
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

SpawnResult spawnProcess(const SpawnRequest& request) {
    SpawnResult result;
    if (request.argv.empty()) {
        result.error = EINVAL;
        result.what = "spawn: empty argument vector";
        return result;
    }
    const std::string& program = request.program.empty() ? request.argv[0] : request.program;

    // Everything the child needs is built here, before the clone.
    std::vector<std::string> candidates;
    if (!request.searchPath || program.find('/') != std::string::npos) {
        candidates.push_back(program);
    } else {
        const char* pathVar = std::getenv("PATH");
        const std::string path = pathVar != nullptr ? pathVar : "/bin:/usr/bin";
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = std::min(path.find(':', start), path.size());
            const std::string dir = path.substr(start, end - start);
            candidates.push_back(dir.empty() ? program : dir + "/" + program);
            if (end == path.size()) break;
            start = end + 1;
        }
    }
    std::vector<const char*> candidatePtrs;
    for (const auto& c : candidates) candidatePtrs.push_back(c.c_str());
    candidatePtrs.push_back(nullptr);

    std::vector<char*> argv;
    for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> shellArgv = {const_cast<char*>("sh"), nullptr};
    shellArgv.insert(shellArgv.end(), argv.begin() + 1, argv.end());

    const std::vector<std::string> inherited = request.replaceEnv ? std::vector<std::string>{} : inheritedEnvironment();
    std::vector<char*> env;
    for (const auto& e : request.replaceEnv ? request.env : inherited) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    char* const* envp = env.data();

    ChildPlan plan;
    plan.candidates = candidatePtrs.data();
    plan.argv = argv.data();
    plan.envp = envp;
    plan.shellArgv = shellArgv.data();
    plan.cwd = request.cwd.empty() ? nullptr : request.cwd.c_str();
    plan.stdinFd = request.stdinFd;
    plan.stdoutFd = request.stdoutFd;
    plan.stderrFd = request.stderrFd;
    plan.newProcessGroup = request.newProcessGroup;
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    plan.maxFd = openMax < 0 || openMax > 65536 ? 65536 : openMax;

    int cloneError = 0;
    const pid_t pid = Spawner::instance().spawn(plan, request.newProcessGroup, cloneError);
    if (pid < 0) {
        result.error = cloneError;
        result.what = "clone: " + errorText(cloneError);
    } else if (plan.error != 0) {
        result.error = plan.error;
        result.childFailed = true;
        result.what = std::string(plan.failedStep) + ": " + errorText(plan.error);
    } else {
        result.pid = pid;
    }
    return result;
}

ChildState collectChild(pid_t pid, int& status, bool block, int groupSignal) {
    // Wait without reaping first: the pid stays taken (a zombie) until it has
    // left the registry, so signalChild can never reach a stranger.
    for (;;) {
        siginfo_t info{};
        const int r =
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (r == 0 && info.si_pid == 0) return ChildState::Running;
        if (r == 0) break;
        if (errno == EINTR) continue;
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.remove(pid);
        return ChildState::Lost;
    }
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (groupSignal != 0) {
        for (const auto& c : reg.children)
            if (c.pid == pid && c.ownGroup) ::kill(-pid, groupSignal);
    }
    reg.remove(pid);
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return ChildState::Ended;
        if (r < 0 && errno == EINTR) continue;
        return ChildState::Lost;
    }
}

bool signalChild(pid_t pid, int signal) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& c : reg.children) {
        if (c.pid != pid) continue;
        if (c.ownGroup && ::kill(-pid, signal) == 0) return true;
        return ::kill(pid, signal) == 0;
    }
    return false;
}

int terminateRunningChildren() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    int signalled = 0;
    for (const auto& c : reg.children) {
        if ((c.ownGroup && ::kill(-c.pid, SIGKILL) == 0) || ::kill(c.pid, SIGKILL) == 0) ++signalled;
    }
    return signalled;
}

}  // namespace kelvox
