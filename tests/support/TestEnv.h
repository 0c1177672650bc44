#pragma once
// Test fixture and helpers. Each test gets a fresh temporary HOME and
// workspace, real keys are unset, and outside base URLs point at loopback.
#include <gtest/gtest.h>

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

// Makes a fresh temporary folder (mkdtemp under /tmp).
std::string makeTempDir(const std::string& prefix = "kelvox-test");
void removeTree(const std::string& path);
void writeTextFile(const std::string& path, const std::string& text);
std::string readTextFile(const std::string& path);
// Permission bits of a path, or -1 when it does not exist.
int fileMode(const std::string& path);

struct ProcessResult {
    int exitCode = -1;   // exit status, or 128+signal
    std::string out;
    std::string err;
    bool timedOut = false;
};

struct ProcessOptions {
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    std::optional<std::string> stdinText;                    // nullopt: /dev/null
    std::string cwd;
    int timeoutSeconds = 60;
};

// Runs `program` with `args`, inheriting this process's environment with the
// changes in `options.env`, and captures standard output and error.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});
// Runs the real kelvox binary.
ProcessResult runKelvox(const std::vector<std::string>& args, const ProcessOptions& options = {});

// Path of the kelvox binary under test.
std::string kelvoxBinary();
// A loopback TCP port that was free a moment ago.
int freeLoopbackPort();

}  // namespace kelvox::test
