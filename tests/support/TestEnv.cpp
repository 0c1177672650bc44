#include "support/TestEnv.h"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvox::test {

namespace fs = std::filesystem;

std::string makeTempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return std::string(buf.data());
}

void removeTree(const std::string& path) {
    std::error_code ec;
    // Make everything writable first so read-only fixtures can be removed.
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path, ec);
}

void writeTextFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string readTextFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int fileMode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

void KelvoxTest::SetUp() {
    // The program creates its logger at start-up, before any thread; so do
    // the tests. (Its first creation happens inside the prebuilt logging
    // library, where the thread sanitizer cannot see the guard.)
    spdlog::default_logger_raw();
    root = makeTempDir();
    home = root + "/home";
    workspace = root + "/workspace";
    fs::create_directories(home);
    fs::create_directories(workspace);
    fs::create_directories(root + "/tmp");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    for (const char* name : {"XAI_API_KEY", "VULTR_API_KEY", "KELVOX_VAULT_PASSPHRASE", "KELVOX_PYTHON",
                             "ZAZUVIZODE_PYTHON", "ZAZUVIZODE_NODE", "ZAZUVIZODE_NPM"})
        ::unsetenv(name);
    // Port 9 (discard) on loopback is closed here: nothing reaches a real service.
    ::setenv("KELVOX_XAI_BASE_URL", "http://127.0.0.1:9", 1);
    ::setenv("KELVOX_VULTR_BASE_URL", "http://127.0.0.1:9", 1);
}

void KelvoxTest::TearDown() {
    if (!root.empty() && std::getenv("KELVOX_KEEP_TEST_DIRS") == nullptr) removeTree(root);
}

std::string kelvoxBinary() {
    return KELVOX_BIN;
}

int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

namespace {

// Everything the child needs, prepared before fork: a test may have threads
// running, so between fork and exec the child makes only async-signal-safe calls.
struct Launch {
    std::vector<std::string> strings;  // owns the text argv and envp point into
    std::vector<char*> argv;
    std::vector<char*> envp;
};

Launch prepareLaunch(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    Launch l;
    l.strings.reserve(1 + args.size() + env.size());
    l.strings.push_back(program);
    l.strings.insert(l.strings.end(), args.begin(), args.end());
    std::size_t argc = l.strings.size();
    for (const auto& [name, value] : env) l.strings.push_back(name + "=" + value);
    for (std::size_t i = 0; i < l.strings.size(); ++i)
        (i < argc ? l.argv : l.envp).push_back(l.strings[i].data());
    l.argv.push_back(nullptr);
    l.envp.push_back(nullptr);
    return l;
}

// Forks and executes `program` in a process group of its own, with standard
// input, output and error from `in`, `out` and `err` (-1: inherited).
ChildProcess spawn(const std::string& program, const std::vector<std::string>& args,
                   const ProcessOptions& options, int in, int out, int err) {
    Launch l = prepareLaunch(program, args, options.env);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        // Dies with the test (a crash or a CTest time-out skips every destructor).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);  // runProcess ignores it in the test process
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) ::dup2(out, 1);
        if (err >= 0) ::dup2(err, 2);
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
        ::execve(program.c_str(), l.argv.data(), l.envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // here too, so the group exists before any kill below
    return ChildProcess(pid);
}

int statusCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True once the child has ended. It stays a zombie (not reaped), so its pid,
// which is also its group's id, cannot be reused meanwhile.
bool hasEnded(int pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == pid;
}

struct Fd {
    int fd = -1;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill();
        pid_ = other.pid_;
        exitCode_ = other.exitCode_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::signal(int signal) const {
    return pid_ > 0 && ::kill(-pid_, signal) == 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!hasEnded(pid_)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return kill();
}

int ChildProcess::kill() {
    if (pid_ <= 0) return exitCode_;
    ::kill(-pid_, SIGKILL);  // the child, or what it left behind in its group
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    exitCode_ = r == pid_ ? statusCode(status) : -1;
    pid_ = -1;
    return exitCode_;
}

ChildProcess startProcess(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options, const std::string& stdoutPath,
                          const std::string& stderrPath) {
    Fd in, out, err;
    in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    out.fd = ::open(stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!stderrPath.empty()) err.fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in.fd < 0 || out.fd < 0 || (!stderrPath.empty() && err.fd < 0))
        throw std::runtime_error("cannot open the standard streams of " + program);
    return spawn(program, args, options, in.fd, out.fd, err.fd);
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    int p[3][2];
    for (auto& fds : p)
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    inRead.fd = p[0][0], inWrite.fd = p[0][1], outRead.fd = p[1][0], outWrite.fd = p[1][1];
    errRead.fd = p[2][0], errWrite.fd = p[2][1];
    Fd devnull;
    if (!options.stdinText) devnull.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // A child that stops reading must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ChildProcess child =
        spawn(program, args, options, options.stdinText ? inRead.fd : devnull.fd, outWrite.fd, errWrite.fd);
    inRead.close();
    outWrite.close();
    errWrite.close();
    if (!options.stdinText) inWrite.close();
    if (inWrite.fd >= 0) ::fcntl(inWrite.fd, F_SETFL, ::fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);

    // Input is written as the child takes it, while its output is read, so
    // neither side can block the other.
    ProcessResult result;
    const std::string input = options.stdinText.value_or("");
    std::size_t written = 0;
    if (inWrite.fd >= 0 && input.empty()) inWrite.close();
    bool ended = false;
    char buf[65536];
    while (outRead.fd >= 0 || errRead.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        // Once the child has ended, what it left in its group goes too, so
        // their copies of the pipes close.
        if (!ended && hasEnded(child.pid())) {
            ended = true;
            child.signal(SIGKILL);
        }
        pollfd fds[3] = {{outRead.fd, POLLIN, 0}, {errRead.fd, POLLIN, 0}, {inWrite.fd, POLLOUT, 0}};
        int n = ::poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 100)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t w = ::write(inWrite.fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inWrite.close();
        }
        Fd* readers[2] = {&outRead, &errRead};
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::read(readers[i]->fd, buf, sizeof buf);
            if (r > 0)
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || errno != EINTR)
                readers[i]->close();
        }
    }
    inWrite.close();
    if (!result.timedOut) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (auto code = child.wait(std::max(left, std::chrono::milliseconds(0)))) {
            result.exitCode = *code;
            return result;
        }
        result.timedOut = true;
    }
    result.exitCode = child.kill();
    return result;
}

ProcessResult runKelvox(const std::vector<std::string>& args, const ProcessOptions& options) {
    return runProcess(kelvoxBinary(), args, options);
}

ScopedChdir::ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

}  // namespace kelvox::test
