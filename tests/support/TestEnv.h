#pragma once
// Test fixture and helpers. Each test gets a fresh temporary HOME and
// workspace, real keys are unset, and outside base URLs point at loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvox::test {

// A fixture owning its process environment: HOME and TMPDIR under a fresh
// temporary folder, XAI_API_KEY / VULTR_API_KEY / KELVOX_VAULT_PASSPHRASE
// unset, KELVOX_XAI_BASE_URL and KELVOX_VULTR_BASE_URL pointing at a closed
// loopback port. Everything is removed afterwards. CTest runs each test in its
// own process, so changing the environment here touches no other test.
class KelvoxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string root;       // the temporary folder
    std::string home;       // $HOME
    std::string workspace;  // an empty workspace folder
    std::string dataDir() const { return home + "/.kelvox"; }
};

// Runs the rest of a scope in `dir` and returns to the old folder afterwards.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& dir);
    ~ScopedChdir();
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
    std::string old_;
};

// Makes a fresh temporary folder (mkdtemp under /tmp).
std::string makeTempDir(const std::string& prefix = "kelvox-test");
void removeTree(const std::string& path);
void writeTextFile(const std::string& path, const std::string& text);
std::string readTextFile(const std::string& path);
// Permission bits of a path, or -1 when it does not exist.
int fileMode(const std::string& path);

struct ProcessResult {
    int exitCode = -1;  // exit status, or 128+signal
    std::string out;
    std::string err;
    bool timedOut = false;
};

struct ProcessOptions {
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    std::optional<std::string> stdinText;                   // nullopt: /dev/null
    std::string cwd;
    int timeoutSeconds = 60;
};

// A child process started by the helpers below, in a process group of its
// own. The guard owns it: when the guard goes (a failing assertion included),
// the whole group is killed and the child reaped. The child is also killed if
// the test process dies first. Move-only; use from one thread.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(int pid) : pid_(pid) {}
    ~ChildProcess() { kill(); }
    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), exitCode_(other.exitCode_) {
        other.pid_ = -1;
    }
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    // True while the child has not been reaped.
    bool running() const { return pid_ > 0; }
    // Sends `signal` to the child's process group; false when it is gone.
    bool signal(int signal) const;
    // Waits up to `timeout` for the child to end, then kills what is left of
    // its group and reaps it. The exit status (or 128+signal); nullopt when it
    // is still running after the time-out (it is left running).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Kills the process group and reaps the child; its status as in wait().
    int kill();

private:
    int pid_ = -1;
    int exitCode_ = -1;
};

// Starts `program` with `args` (environment and working folder as in
// `options`; its standard input is /dev/null). Standard output goes to
// `stdoutPath` (created or truncated) or to /dev/null when empty; standard
// error goes to `stderrPath` likewise, or is inherited when empty. Throws
// std::runtime_error when it cannot start.
ChildProcess startProcess(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {}, const std::string& stdoutPath = {},
                          const std::string& stderrPath = {});

// Runs `program` with `args`, inheriting this process's environment with the
// changes in `options.env`, and captures standard output and error. After
// `options.timeoutSeconds` the child's process group is killed (timedOut).
// Returns only once the child is reaped; what it left in its group is killed.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});
// Runs the real kelvox binary.
ProcessResult runKelvox(const std::vector<std::string>& args, const ProcessOptions& options = {});

// Path of the kelvox binary under test.
std::string kelvoxBinary();
// A loopback TCP port that was free a moment ago.
int freeLoopbackPort();

}  // namespace kelvox::test
