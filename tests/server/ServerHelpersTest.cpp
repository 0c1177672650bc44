/*
 * Unit tests for the server helper functions, each run in the fixture's own HOME, workspace and
 * data folder. The tests set and unset process environment variables directly, so each checks only
 * what holds for its own settings rather than for any earlier state. The usage tests share one
 * file: appendUsageRecord writes to the path usageFilePath() returns, and loadUsageHistory reads
 * it back, so both are driven through that single file. Other groups cover port probing, the
 * Python command, capability detection, session names, key resolution order, bearer-token parsing
 * and the settings overlay.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "core/ApiKeyStorage.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "security/MasterKeyManager.h"
#include "security/VaultStorage.h"
#include "server/ServerHelpers.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;
using test::readTextFile;
using test::writeTextFile;

// Tests in this fixture read and write the settings file inside the test's data folder.
class ServerHelpersTest : public test::KelvoxTest {
protected:
    std::string settingsFile() { return dataDir() + "/settings.json"; }
};

// A listening socket on 0.0.0.0:port, closed on destruction; fd -1 when the bind failed.
struct PortHolder {
    // Stays -1 when either bind or listen failed.
    int fd = -1;
    explicit PortHolder(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // The wildcard bind also takes the port for loopback, where the probe looks.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~PortHolder() {
        if (fd >= 0) ::close(fd);
    }
};

TEST_F(ServerHelpersTest, PortProbeSkipsTakenPortsAndFallsBackToTheFirst) {
    // Three consecutive ports that are free now, then the first two taken.
    int start = 0;
    // The candidate is mapped into 20000–49999, so candidate + 2 stays a valid port; for example,
    // a probed 45123 gives 20000 + 15123 = 35123.
    for (int attempt = 0; attempt < 50 && start == 0; ++attempt) {
        int candidate = 20000 + (test::freeLoopbackPort() % 30000);
        // The three holders close at the end of each iteration, so all three ports are free again
        // once start is chosen.
        PortHolder a(candidate), b(candidate + 1), c(candidate + 2);
        if (a.fd >= 0 && b.fd >= 0 && c.fd >= 0) start = candidate;
    }
    ASSERT_NE(start, 0);
    {
        PortHolder a(start), b(start + 1);
        ASSERT_GE(a.fd, 0);
        ASSERT_GE(b.fd, 0);
        // Probing starts at start; start and start + 1 are held, so the first free one is start +
        // 2.
        EXPECT_EQ(findAvailablePort(start, 20), start + 2);
        // A count of 2 probes only the two held ports, so the first port is returned.
        EXPECT_EQ(findAvailablePort(start, 2), start);  // none free: the first port
        EXPECT_EQ(findAvailablePort(start, 0), start);  // no probing at all
    }
    // After the holders close, start itself is free again.
    EXPECT_EQ(findAvailablePort(start, 20), start);
}

TEST_F(ServerHelpersTest, PythonCommandHonoursTheSettingAndProbesOnlyWithoutIt) {
    ::setenv("KELVOX_PYTHON", "/opt/py/bin/python3", 1);
    // A set variable is returned as it is, without checking that the path exists.
    EXPECT_EQ(findPythonCmd(), "/opt/py/bin/python3");
    ::setenv("KELVOX_PYTHON", "", 1);
    std::string probed = findPythonCmd();
    // An empty value counts as unset, so the probe picks one of the two usual names.
    EXPECT_TRUE(probed == "python3" || probed == "python") << probed;
    // getPyCmd keeps its first answer for the life of the process.
    ::setenv("KELVOX_PYTHON", "first-choice", 1);
    // getPyCmd may already have been called earlier in this process, so only stability is checked,
    // not the value.
    std::string first = getPyCmd();
    ::setenv("KELVOX_PYTHON", "second-choice", 1);
    EXPECT_EQ(getPyCmd(), first);
}

TEST_F(ServerHelpersTest, UsageFileLivesUnderHomeOrTheCurrentFolder) {
    EXPECT_EQ(usageFilePath(), home + "/.kelvox/usage.json");
    ::unsetenv("HOME");
    // With HOME unset or empty, the path falls back to the current folder.
    EXPECT_EQ(usageFilePath(), "./.kelvox/usage.json");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(usageFilePath(), "./.kelvox/usage.json");
}

TEST_F(ServerHelpersTest, CapabilitiesComeFromTopLevelEntriesSortedAndUnique) {
    writeTextFile(workspace + "/Dockerfile", "");
    writeTextFile(workspace + "/package.json", "{}");
    fs::create_directories(workspace + "/node_modules");
    fs::create_directories(workspace + "/sub");
    writeTextFile(workspace + "/sub/Cargo.toml", "");  // not top level: ignored
    // The result is sorted and has no repeats, and chat and file_ops are always present.
    EXPECT_EQ(autoDetectCapabilities(workspace),
              (std::vector<std::string>{"chat", "docker", "file_ops", "nodejs"}));

    // A top-level file whose name contains the marker word in mixed case is still matched.
    writeTextFile(workspace + "/My-PolyMarket-bot", "");
    writeTextFile(workspace + "/pyproject.toml", "");
    writeTextFile(workspace + "/composer.json", "");
    EXPECT_EQ(autoDetectCapabilities(workspace),
              (std::vector<std::string>{"chat", "docker", "file_ops", "nodejs", "php", "polymarket", "python"}));

    // A missing folder still yields the two base entries.
    EXPECT_EQ(autoDetectCapabilities(root + "/missing"), (std::vector<std::string>{"chat", "file_ops"}));
}

TEST_F(ServerHelpersTest, ChatSessionNamesCarryTheTimeAndSixHexDigits) {
    std::string a = generateChatSessionName();
    std::string b = generateChatSessionName();
    // Ten decimal digits of seconds, then six lowercase hex digits.
    std::regex form("chat_([0-9]{10})_[0-9a-f]{6}");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(a, m, form)) << a;
    ASSERT_TRUE(std::regex_match(b, form)) << b;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The embedded time must be within 2 seconds of now.
    EXPECT_LE(std::abs(std::stoll(m[1].str()) - now), 2);
    // Two names made back to back must differ.
    EXPECT_NE(a, b);
}

TEST_F(ServerHelpersTest, XaiAuthTakesSettingsThenEnvironmentThenStoredKey) {
    ServeConfig config;
    // An empty URL is replaced by the environment's default endpoint.
    config.xai_api_url = "";
    std::string key = "unset", url = "unset";
    resolveXaiAuth(config, key, url);
    EXPECT_EQ(key, "");
    // With no key in settings, environment or storage, the key comes back empty rather than
    // keeping its old value.
    EXPECT_EQ(url, "http://127.0.0.1:9/v1/chat/completions");

    // A stored key is used when neither settings nor environment supply one.
    ASSERT_TRUE(ApiKeyStorage::save("stored-key"));
    resolveXaiAuth(config, key, url);
    EXPECT_EQ(key, "stored-key");
    ::setenv("XAI_API_KEY", "env-key", 1);
    resolveXaiAuth(config, key, url);
    EXPECT_EQ(key, "env-key");
    // A key in settings beats both, and a non-empty URL in settings is kept as given.
    config.xai_api_key = "settings-key";
    config.xai_api_url = "http://127.0.0.1:1/custom";
    resolveXaiAuth(config, key, url);
    EXPECT_EQ(key, "settings-key");
    EXPECT_EQ(url, "http://127.0.0.1:1/custom");
}

// An empty argument leaves the header out altogether, which is how the "no header" cases are
// built.
httplib::Request requestWith(const std::string& authorization) {
    httplib::Request req;
    if (!authorization.empty()) req.headers.emplace("Authorization", authorization);
    return req;
}

TEST_F(ServerHelpersTest, AdminRightAndUserFollowTheStrictBearerForm) {
    MasterKeyManager manager;
    // Without accounts (or without a manager) everyone is the administrator.
    EXPECT_TRUE(isAdminRequest(requestWith(""), &manager));
    EXPECT_TRUE(isAdminRequest(requestWith(""), nullptr));
    // No accounts, so no user name either.
    EXPECT_EQ(getRequestUser(requestWith(""), &manager), "");

    // An account without a password already closes the administrator check.
    ASSERT_TRUE(MasterKeyManager::createAccount("root", "", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-password", false));
    std::string admin = manager.createSession("root");
    std::string user = manager.createSession("bob");
    ASSERT_FALSE(admin.empty());

    struct Case {
        std::string header;
        bool isAdmin;
        std::string user;
    };
    // The header must be exactly "Bearer", one space, then a known token: lowercase, a double
    // space, an empty token or an unknown token all fail, and a non-admin token yields its user
    // but not the admin right.
    const Case cases[] = {
        {"", false, ""},
        {"Bearer ", false, ""},
        {"bearer " + admin, false, ""},
        {"Bearer  " + admin, false, ""},
        {"Bearer unknown-token", false, ""},
        {"Bearer " + user, false, "bob"},
        {"Bearer " + admin, true, "root"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAdminRequest(requestWith(c.header), &manager), c.isAdmin) << c.header;
        EXPECT_EQ(getRequestUser(requestWith(c.header), &manager), c.user) << c.header;
    }
    // With no manager, no user is resolved even from a valid token.
    EXPECT_EQ(getRequestUser(requestWith("Bearer " + admin), nullptr), "");
}

TEST_F(ServerHelpersTest, SettingsFileOverlaysOnlyItsListedKeys) {
    ServeConfig base;
    base.port = 9000;
    base.host = "127.0.0.1";
    base.model = "cli-model";
    base.xai_api_key = "cli-key";
    base.node_role = "server";
    base.ui_dir = "/ui";

    // The file's values, each a text unless stated; other keys are ignored.
    writeTextFile(settingsFile(), R"({
        "model": "", "workspace": "/ws", "xai_api_key": "", "extra_model": "x",
        "media_model": "m", "node_role": "relay", "relay_server": "r.example",
        "relay_token": "t", "ui_theme": "dark", "port": 1, "host": "0.0.0.0",
        "ui_dir": "/other", "session": "s", "xai_api_url": "http://evil"})");
    // Each block starts from a fresh copy of base, so earlier overlays do not leak into it.
    ServeConfig config = base;
    mergeServeDiskIntoConfig(config);
    // An empty model text from the file overwrites the command line's value, whereas an empty key
    // (503) leaves cli-key in place.
    EXPECT_EQ(config.model, "");
    EXPECT_EQ(config.workspace, "/ws");
    EXPECT_EQ(config.xai_api_key, "cli-key");
    EXPECT_EQ(config.extra_model, "x");
    EXPECT_EQ(config.media_model, "m");
    // The file's "relay" is not taken, yet "client" is taken in the next block, so the value
    // itself decides.
    EXPECT_EQ(config.node_role, "server");
    EXPECT_EQ(config.relay_server, "r.example");
    EXPECT_EQ(config.relay_token, "t");
    EXPECT_EQ(config.ui_theme, "dark");
    // port, host, ui_dir, session and the URL are never taken from the file.
    EXPECT_EQ(config.port, 9000);
    EXPECT_EQ(config.host, "127.0.0.1");
    EXPECT_EQ(config.ui_dir, "/ui");
    EXPECT_EQ(config.session, "");
    EXPECT_EQ(config.xai_api_url, base.xai_api_url);

    writeTextFile(settingsFile(), R"({"xai_api_key":"file-key","node_role":"client","ui_theme":"dark","model":5})");
    config = base;
    config.ui_theme = "light";
    mergeServeDiskIntoConfig(config);
    EXPECT_EQ(config.xai_api_key, "file-key");
    EXPECT_EQ(config.node_role, "client");
    // A non-default theme already set is kept over the file's.
    EXPECT_EQ(config.ui_theme, "light");  // the command line's theme wins
    EXPECT_EQ(config.model, "cli-model");  // not a text: unchanged

    // An unparseable file leaves every field as it was.
    writeTextFile(settingsFile(), "not json");
    config = base;
    mergeServeDiskIntoConfig(config);
    EXPECT_EQ(config.model, "cli-model");
}

TEST_F(ServerHelpersTest, VultrKeyComesFromEnvironmentSettingsThenVault) {
    // Nothing configured in any source gives an empty key.
    EXPECT_EQ(getVultrApiKey(), "");

    ::setenv("KELVOX_VAULT_PASSPHRASE", "vault-pass", 1);
    ASSERT_TRUE(VaultStorage::store("vault-pass", "vultr_api_key", "vultr", "from-vault"));
    // An empty settings value does not count, so the lookup falls through to the vault.
    writeTextFile(settingsFile(), R"({"vultr_api_key":""})");
    EXPECT_EQ(getVultrApiKey(), "from-vault");

    // Without the configured pass phrase the vault is not consulted.
    ::unsetenv("KELVOX_VAULT_PASSPHRASE");
    // The stored entry is still there; without the pass phrase it simply is not read.
    EXPECT_EQ(getVultrApiKey(), "");

    writeTextFile(settingsFile(), R"({"vultr_api_key":"from-settings"})");
    EXPECT_EQ(getVultrApiKey(), "from-settings");
    ::setenv("VULTR_API_KEY", "from-env", 1);
    // The environment beats a settings value.
    EXPECT_EQ(getVultrApiKey(), "from-env");
}

// ---- usage records ----

json usageRecord(std::int64_t timestamp, const std::string& session = "s") {
    // A full record as the usage file holds it; tests vary only its timestamp and session.
    return json{{"billing", "xai_direct"}, {"cached_tokens", 0},   {"completion_tokens", 7},
                {"model", "m"},            {"prompt_tokens", 11},  {"reasoning_tokens", 0},
                {"session", session},      {"timestamp", timestamp}};
}

// Wall-clock seconds since the epoch, the unit the usage timestamps use.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(ServerHelpersTest, FirstUsageRecordCreatesACompactFileAndLogsAnEvent) {
    // Cleared so that the single-entry check counts only this append.
    LogBuffer::instance().clear();
    json record = usageRecord(1700000000);
    appendUsageRecord(record);
    // Serialized compactly, with no spaces: a one-element array holding the record.
    EXPECT_EQ(readTextFile(usageFilePath()), "[" + record.dump() + "]");
    EXPECT_EQ(test::fileMode(usageFilePath()), 0600);

    json entries = LogBuffer::instance().getEntries(10, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["category"], "usage");
    EXPECT_EQ(entries[0]["message"], "Token usage recorded");
    // The event's details keep only billing, completion_tokens, model, prompt_tokens and session;
    // cached and reasoning tokens and the timestamp are left out.
    EXPECT_EQ(entries[0]["details"], (json{{"billing", "xai_direct"},
                                           {"completion_tokens", 7},
                                           {"model", "m"},
                                           {"prompt_tokens", 11},
                                           {"session", "s"}}));
}

TEST_F(ServerHelpersTest, UsageFileKeepsTheNewestTenThousandInOrder) {
    json list = json::array();
    // Exactly at the cap of 10000 before the append.
    for (int i = 0; i < 10000; ++i) list.push_back(json{{"timestamp", i}});
    writeTextFile(usageFilePath(), list.dump());
    appendUsageRecord(json{{"timestamp", 10000}});
    json stored = json::parse(readTextFile(usageFilePath()));
    ASSERT_EQ(stored.size(), 10000u);
    // The oldest record, timestamp 0, is dropped and the rest keep their order, so slot i now
    // holds i + 1.
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(stored[i]["timestamp"], i + 1);
}

TEST_F(ServerHelpersTest, DamagedUsageFileIsMovedAsideAndOtherValuesAreNotOverwritten) {
    // Unparseable content is moved aside to a file named usage.json.corrupt-..., and a new list is
    // started.
    writeTextFile(usageFilePath(), "{broken");
    appendUsageRecord(usageRecord(5));
    EXPECT_EQ(json::parse(readTextFile(usageFilePath())), json::array({usageRecord(5)}));
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(dataDir())) {
        if (entry.path().filename().string().rfind("usage.json.corrupt-", 0) == 0) {
            ++aside;
            EXPECT_EQ(readTextFile(entry.path().string()), "{broken");
        }
    }
    EXPECT_EQ(aside, 1);

    writeTextFile(usageFilePath(), R"({"not":"a list"})");
    appendUsageRecord(usageRecord(6));
    // Valid JSON that is not a list is left untouched, and the new record is not written.
    EXPECT_EQ(readTextFile(usageFilePath()), R"({"not":"a list"})");

    writeTextFile(usageFilePath(), "null");
    appendUsageRecord(usageRecord(7));
    // A stored null is treated as an empty list.
    EXPECT_EQ(json::parse(readTextFile(usageFilePath())), json::array({usageRecord(7)}));
}

TEST_F(ServerHelpersTest, UsageHistoryFiltersByHoursOrDays) {
    // No file at all gives an empty array.
    EXPECT_EQ(loadUsageHistory(30, 0), json::array());  // no file

    std::int64_t now = nowSeconds();
    // 90000 s is over one day, 7300 s just over two hours and 7190 s just under; entries without a
    // numeric timestamp, or that are not objects, drop out whenever a period filters the list.
    json file = json::array({
        usageRecord(now - 90000, "old"),
        usageRecord(now - 7300, "three-hours"),
        usageRecord(now - 7190, "two-hours"),
        json{{"session", "no-time"}},
        usageRecord(now, "now"),
        json("not an object"),
        json{{"timestamp", "12"}, {"session", "text-time"}},
    });
    writeTextFile(usageFilePath(), file.dump());

    auto sessions = [](const json& records) {
        std::vector<std::string> names;
        for (const json& r : records) names.push_back(r.value("session", ""));
        return names;
    };
    // Hours only: within 7200 s, so two-hours and now.
    EXPECT_EQ(sessions(loadUsageHistory(0, 2)), (std::vector<std::string>{"two-hours", "now"}));
    // One day only: within 86400 s, which excludes old at 90000 s.
    EXPECT_EQ(sessions(loadUsageHistory(1, 0)), (std::vector<std::string>{"three-hours", "two-hours", "now"}));
    // When both are given, the hours limit decides.
    EXPECT_EQ(sessions(loadUsageHistory(30, 2)), (std::vector<std::string>{"two-hours", "now"}));
    // With neither, the file is returned untouched, malformed entries included.
    EXPECT_EQ(loadUsageHistory(0, 0), file);  // no period: the file as it is

    writeTextFile(usageFilePath(), "garbage");
    // An unreadable file gives an empty array.
    EXPECT_EQ(loadUsageHistory(0, 0), json::array());
}

}  // namespace
}  // namespace kelvox
