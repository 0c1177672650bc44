/*
 * Tests the account store that MasterKeyManager keeps in accounts.json under the test data folder.
 * The tests check the file's exact form and permissions, and check its password hash against an
 * independent PBKDF2 computation in Python. Most tests call the static manager directly, but one
 * runs the program's command line. Damaged files must fail closed: every check answers no, every
 * write is refused, and the file stays byte for byte. Further tests cover the sign-in rules, the
 * cached answers, name and length limits, the master key, folding in the legacy master.json, and
 * the data folder used when HOME is unset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/Json.h"
#include "core/StopToken.h"
#include "security/MasterKeyManager.h"
#include "support/LogCapture.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::fileMode;
using test::LogCapture;
using test::readTextFile;
using test::writeTextFile;

// accountsFile gives the path inside this test's data folder, and accounts parses that file fresh
// on every call.
class AccountsTest : public test::KelvoxTest {
protected:
    std::string accountsFile() { return dataDir() + "/accounts.json"; }
    json accounts() { return json::parse(readTextFile(accountsFile())); }
};

// True only for exactly 64 lowercase hex digits, which is the hex form of 32 bytes; uppercase or
// any other length fails.
bool isLowerHex64(const std::string& text) {
    return std::regex_match(text, std::regex("[0-9a-f]{64}"));
}

TEST_F(AccountsTest, FileFormAndHashCheckedIndependently) {
    const std::string password = "p\xc3\xa4ssw0rd ";  // 9 bytes, non-ASCII, trailing blank kept
    ASSERT_TRUE(MasterKeyManager::createAccount("root", password, true));

    const std::string text = readTextFile(accountsFile());
    json list = json::parse(text);
    // The file must equal its own re-serialisation with two-space indent and non-ASCII left
    // unescaped, so it is written pretty-printed with no extra text.
    EXPECT_EQ(text, list.dump(2, ' ', false));
    // Only the owner may read or write the file.
    EXPECT_EQ(fileMode(accountsFile()), 0600);
    ASSERT_EQ(list.size(), 1u);
    const json& record = list[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    // A parsed object iterates its keys in sorted order, so this checks the exact set of five
    // members, with none missing and none extra.
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "hash", "is_admin", "salt", "username"}));
    EXPECT_TRUE(isLowerHex64(record["hash"])) << record["hash"];
    EXPECT_TRUE(isLowerHex64(record["salt"])) << record["salt"];
    // created_at must be a real time stamp above a fixed floor, so a zero or missing value fails.
    EXPECT_GT(record["created_at"].get<std::int64_t>(), 1700000000);
    EXPECT_EQ(record["is_admin"], true);
    // The plaintext password must never appear in the file.
    EXPECT_EQ(text.find(password), std::string::npos);

    // The password goes through the environment and is read with os.environb as raw bytes, so the
    // non-ASCII bytes and the trailing blank reach Python unchanged. The hex salt is decoded to
    // bytes, hashed with 100000 rounds of PBKDF2-HMAC-SHA256, and the hex result is printed
    // without a newline so it can be compared to the stored hash.
    test::ProcessOptions options;
    options.env["PW"] = password;
    auto result = test::runProcess("/usr/bin/python3",
                                   {"-c",
                                    "import hashlib, os, sys\n"
                                    "print(hashlib.pbkdf2_hmac('sha256', os.environb[b'PW'], "
                                    "bytes.fromhex(sys.argv[1]), 100000).hex(), end='')",
                                    record["salt"].get<std::string>()},
                                   options);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, record["hash"].get<std::string>());

    EXPECT_TRUE(MasterKeyManager::verify(password));
    // Without the trailing blank the password fails, so passwords are not trimmed.
    EXPECT_FALSE(MasterKeyManager::verify("p\xc3\xa4ssw0rd"));
}

// When the file is missing, deleting an account still reports success, and no file is created
// (fileMode -1).
TEST_F(AccountsTest, NoFileMeansNoAccounts) {
    EXPECT_FALSE(MasterKeyManager::isConfigured());
    EXPECT_FALSE(MasterKeyManager::hasAnyPasswordSet());
    EXPECT_TRUE(MasterKeyManager::listAccounts().empty());
    EXPECT_EQ(MasterKeyManager::authenticateUser("", "whatever1"), std::nullopt);
    EXPECT_TRUE(MasterKeyManager::deleteAccount("anyone"));
    EXPECT_EQ(fileMode(accountsFile()), -1);
}

// The file's shapes that cannot be read as a list of accounts, with a fragment
// of the reason logged for them.
const struct DamagedAccounts {
    // The text written as the accounts file.
    const char* content;
    // A fragment that must appear in the log for that file.
    const char* reason;
} kDamagedAccounts[] = {
    {"[{\"username\": \"admin\", ", "is not valid JSON"},
    {"", "is not valid JSON"},
    {"{}", "does not hold a list of accounts"},
    {"\"admin\"", "does not hold a list of accounts"},
    // Records that are not accounts, also behind a good one.
    {"[1]", "not a well-formed account"},
    {"[null]", "not a well-formed account"},
    {"[{\"username\": \"admin\", \"salt\": \"\", \"hash\": \"\"}, 7]", "not a well-formed account"},
    {"[[\"admin\"]]", "not a well-formed account"},
    // Members of another type than the file is written with.
    {"[{\"username\": 5}]", "not a well-formed account"},
    {"[{\"username\": \"admin\", \"is_admin\": 1}]", "not a well-formed account"},
    {"[{\"username\": \"admin\", \"hash\": null}]", "not a well-formed account"},
    {"[{\"username\": \"admin\", \"created_at\": \"today\"}]", "not a well-formed account"},
};

// For every damaged file, the "is configured" and "has a password" answers stay true, so sign-in
// is still required. Every other check answers no, and every change is refused. LogCapture is made
// inside the loop, so each case's log check sees only its own messages.
TEST_F(AccountsTest, DamagedFileFailsClosedAndIsKept) {
    const std::string legacy = dataDir() + "/master.json";
    for (const auto& c : kDamagedAccounts) {
        SCOPED_TRACE(c.content);
        writeTextFile(accountsFile(), c.content);
        LogCapture log;
        EXPECT_TRUE(MasterKeyManager::isConfigured());
        EXPECT_TRUE(MasterKeyManager::hasAnyPasswordSet());
        EXPECT_FALSE(MasterKeyManager::verify("password1"));
        EXPECT_FALSE(MasterKeyManager::verifyCredentials("admin", "password1"));
        EXPECT_FALSE(MasterKeyManager::isUserAdmin("admin"));
        EXPECT_FALSE(MasterKeyManager::accountExists("admin"));
        EXPECT_FALSE(MasterKeyManager::accountHasPassword("admin"));
        EXPECT_TRUE(MasterKeyManager::listAccounts().empty());
        EXPECT_FALSE(MasterKeyManager::createAccount("new", "password1", true));
        EXPECT_FALSE(MasterKeyManager::setMasterKey("password1"));
        EXPECT_EQ(MasterKeyManager::generateMasterKey(), "");
        EXPECT_FALSE(MasterKeyManager::updateAccountPassword("admin", "password1"));
        EXPECT_FALSE(MasterKeyManager::updateAccountRole("admin", false));
        EXPECT_FALSE(MasterKeyManager::renameAccount("admin", "root"));
        EXPECT_FALSE(MasterKeyManager::deleteAccount("admin"));
        // A legacy file is written each time so migration has something to fold in. It must leave
        // that file in place and leave the damaged accounts file unchanged.
        writeTextFile(legacy, json{{"salt", "aa"}, {"hash", "bb"}}.dump());
        MasterKeyManager::migrateFromLegacy();
        EXPECT_NE(fileMode(legacy), -1);
        EXPECT_EQ(readTextFile(accountsFile()), c.content);
        EXPECT_TRUE(log.contains(c.reason)) << "no clear reason logged";
    }
}

// The command line must refuse in the same way: login and the two master-key options exit with 1,
// while logout still exits with 0. Standard error must name the damage, and both files must be
// left as they were.
TEST_F(AccountsTest, CommandLineFailsClosedOnDamagedFile) {
    const std::string legacy = dataDir() + "/master.json";
    struct Action {
        std::vector<std::string> args;
        int exitCode;
    } actions[] = {
        {{"login"}, 1},
        {{"logout"}, 0},
        {{"--set-master-key", "password1"}, 1},
        {{"--generate-master-key"}, 1},
    };
    // Two cases: a bad record alone, and a bad record after a good one.
    for (const char* content : {"[1]", "[{\"username\": \"admin\", \"salt\": \"\", \"hash\": \"\"}, 7]"}) {
        writeTextFile(accountsFile(), content);
        // A legacy file makes every start read the account list too.
        writeTextFile(legacy, json{{"salt", "aa"}, {"hash", "bb"}}.dump());
        for (const auto& a : actions) {
            SCOPED_TRACE(std::string(content) + " " + a.args[0]);
            test::ProcessOptions options;
            // Supplies a nine-character password to any prompt, so the length rule cannot be the
            // reason a command fails.
            options.stdinText = "password1\n";
            auto r = test::runKelvox(a.args, options);
            EXPECT_EQ(r.exitCode, a.exitCode) << r.err;
            EXPECT_NE(r.err.find("not a well-formed account"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("minimum 8 characters"), std::string::npos) << r.err;  // not the cause
            EXPECT_EQ(readTextFile(accountsFile()), content);
            EXPECT_NE(fileMode(legacy), -1);
        }
    }
}

TEST_F(AccountsTest, AuthenticationRules) {
    ASSERT_TRUE(MasterKeyManager::createAccount("alice", "alice-pass", true));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-password", false));
    ASSERT_TRUE(MasterKeyManager::createAccount("guest", "", false));
    // A record whose salt does not decode to 32 bytes never matches.
    json list = accounts();
    // carol and dave are copies of bob's record, with bob's salt and hash, each changed in one
    // way.
    json shortSalt = list[1];
    shortSalt["username"] = "carol";
    // Cutting 64 hex digits to 62 leaves a 31-byte salt.
    shortSalt["salt"] = shortSalt["salt"].get<std::string>().substr(0, 62);
    list.push_back(shortSalt);
    json upper = list[1];
    upper["username"] = "dave";
    // The hash still encodes the same bytes but in uppercase hex, and dave must still never match.
    for (auto& c : upper["hash"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
    list.push_back(upper);
    writeTextFile(accountsFile(), list.dump(2));

    struct Case {
        const char* user;
        const char* password;
        const char* expected;  // nullptr: no match
    } cases[] = {
        {"", "bob-password", "bob"},        {"", "alice-pass", "alice"},
        {"alice", "bob-password", nullptr}, {"Alice", "alice-pass", nullptr},
        {"bob", "bob-password", "bob"},     {"guest", "", nullptr},
        {"guest", "anything1", nullptr},    {"carol", "bob-password", nullptr},
        {"dave", "bob-password", nullptr},  {"nobody", "alice-pass", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        auto result = MasterKeyManager::authenticateUser(c.user, c.password);
        if (!c.expected) {
            EXPECT_EQ(result, std::nullopt);
            continue;
        }
        ASSERT_TRUE(result);
        EXPECT_EQ(result->username, c.expected);
        // Only alice was created as an admin.
        EXPECT_EQ(result->isAdmin, std::string(c.expected) == "alice");
    }
    EXPECT_TRUE(MasterKeyManager::isUserAdmin("alice"));
    EXPECT_FALSE(MasterKeyManager::isUserAdmin("bob"));
    EXPECT_FALSE(MasterKeyManager::isUserAdmin(""));
    EXPECT_FALSE(MasterKeyManager::accountHasPassword("guest"));
}

// The sign-in gate's answers from memory: this process's writes count at
// once, another process's edits (written here behind the manager's back)
// within the recheck interval, which the loop time scale shortens.
TEST_F(AccountsTest, CachedPasswordAnswerFollowsOwnWritesAndOutsideEdits) {
    // Restores the scale when the test returns, including an early return from a failed ASSERT.
    struct ScaleGuard {
        ~ScaleGuard() { setLoopTimeScaleForTesting(0); }
    } restore;
    // The first half uses only this process's own writes, which the cached answers must reflect
    // immediately without polling.
    setLoopTimeScaleForTesting(1);
    EXPECT_FALSE(MasterKeyManager::hasAnyPasswordSetCached());
    EXPECT_FALSE(MasterKeyManager::isConfiguredCached());
    ASSERT_TRUE(MasterKeyManager::createAccount("guest", "", false));
    // An account with no password makes the store configured, but not password-protected.
    EXPECT_FALSE(MasterKeyManager::hasAnyPasswordSetCached());
    EXPECT_TRUE(MasterKeyManager::isConfiguredCached());
    ASSERT_TRUE(MasterKeyManager::createAccount("admin", "password1", true));
    EXPECT_TRUE(MasterKeyManager::hasAnyPasswordSetCached());
    ASSERT_TRUE(MasterKeyManager::updateAccountPassword("admin", "password2"));
    ASSERT_TRUE(MasterKeyManager::deleteAccount("admin"));
    ASSERT_TRUE(MasterKeyManager::deleteAccount("guest"));
    EXPECT_FALSE(MasterKeyManager::hasAnyPasswordSetCached());
    EXPECT_FALSE(MasterKeyManager::isConfiguredCached());

    // The scale shortens the recheck of outside edits. settles polls every 5 ms, up to 200 times,
    // until the cached answer equals the expected value.
    setLoopTimeScaleForTesting(1000);
    auto settles = [](bool expected) {
        for (int i = 0; i < 200 && MasterKeyManager::hasAnyPasswordSetCached() != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return MasterKeyManager::hasAnyPasswordSetCached() == expected;
    };
    const json withPassword = json::array({{{"username", "ops"}, {"salt", "aa"}, {"hash", "bb"}}});
    const json withoutPassword = json::array({{{"username", "ops"}, {"salt", ""}, {"hash", ""}}});
    writeTextFile(accountsFile(), withPassword.dump());
    EXPECT_TRUE(settles(true));
    // Same size, edited in place at once: still seen.
    std::string text = withPassword.dump();
    // Replaces the four characters "bb" with four characters, so the file keeps its size and an
    // edit must be noticed even when the size does not change.
    text.replace(text.find("\"bb\""), 4, "\"\"  ");
    writeTextFile(accountsFile(), text);
    EXPECT_TRUE(settles(false));
    // An unreadable file counts as having a password, which keeps sign-in required.
    writeTextFile(accountsFile(), "[1]");  // unreadable: closed
    EXPECT_TRUE(settles(true));
    EXPECT_TRUE(MasterKeyManager::isConfiguredCached());
    writeTextFile(accountsFile(), withoutPassword.dump());
    EXPECT_TRUE(settles(false));
    // Deleting the file and writing a new one must also be noticed.
    std::filesystem::remove(accountsFile());
    writeTextFile(accountsFile(), withPassword.dump());
    EXPECT_TRUE(settles(true));
}

TEST_F(AccountsTest, PasswordLengthAndNameRules) {
    // An empty name is refused, and so is a 7-character password, while 8 characters pass.
    EXPECT_FALSE(MasterKeyManager::createAccount("", "password1", true));
    EXPECT_FALSE(MasterKeyManager::createAccount("u", "1234567", false));
    ASSERT_TRUE(MasterKeyManager::createAccount("guest", "", false));
    EXPECT_FALSE(MasterKeyManager::hasAnyPasswordSet());
    EXPECT_TRUE(MasterKeyManager::isConfigured());
    // An account without a password stores an empty salt and an empty hash.
    EXPECT_EQ(accounts()[0]["salt"], "");
    EXPECT_EQ(accounts()[0]["hash"], "");
    EXPECT_TRUE(MasterKeyManager::createAccount("u", "12345678", false));
    EXPECT_TRUE(MasterKeyManager::hasAnyPasswordSet());
    EXPECT_FALSE(MasterKeyManager::createAccount("u", "12345678", false));  // exists
    // An existing password cannot be cleared through updateAccountPassword.
    EXPECT_FALSE(MasterKeyManager::updateAccountPassword("u", ""));
    EXPECT_FALSE(MasterKeyManager::updateAccountPassword("nobody", "12345678"));
    EXPECT_FALSE(MasterKeyManager::setMasterKey("1234567"));
    // A master key that is too short is refused without creating the admin account.
    EXPECT_FALSE(MasterKeyManager::accountExists("admin"));
}

TEST_F(AccountsTest, MasterKeyRenameRoleAndDelete) {
    // setMasterKey creates an account named admin with the admin role.
    ASSERT_TRUE(MasterKeyManager::setMasterKey("first-password"));
    ASSERT_TRUE(MasterKeyManager::isUserAdmin("admin"));
    ASSERT_TRUE(MasterKeyManager::updateAccountRole("admin", false));
    const std::int64_t created = accounts()[0]["created_at"];
    // A second setMasterKey only replaces the password: it keeps the demoted role and the original
    // created_at, and the first password stops working.
    ASSERT_TRUE(MasterKeyManager::setMasterKey("second-password"));
    EXPECT_FALSE(MasterKeyManager::isUserAdmin("admin"));  // a demoted admin stays demoted
    EXPECT_EQ(accounts()[0]["created_at"], created);
    EXPECT_FALSE(MasterKeyManager::verify("first-password"));

    // The generated key is 64 lowercase hex characters. It signs in as admin, but only its hash is
    // stored.
    const std::string generated = MasterKeyManager::generateMasterKey();
    EXPECT_TRUE(isLowerHex64(generated));
    EXPECT_TRUE(MasterKeyManager::authenticateUser("admin", generated));
    EXPECT_EQ(readTextFile(accountsFile()).find(generated), std::string::npos);

    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-password", false));
    const std::string before = readTextFile(accountsFile());
    // Renaming to the same name succeeds. Renaming to a taken name, from an unknown name, or to an
    // empty name fails, and none of these change a byte of the file.
    EXPECT_TRUE(MasterKeyManager::renameAccount("bob", "bob"));
    EXPECT_FALSE(MasterKeyManager::renameAccount("bob", "admin"));
    EXPECT_FALSE(MasterKeyManager::renameAccount("nobody", "x"));
    EXPECT_FALSE(MasterKeyManager::renameAccount("bob", ""));
    EXPECT_EQ(readTextFile(accountsFile()), before);
    ASSERT_TRUE(MasterKeyManager::renameAccount("bob", "robert"));
    EXPECT_TRUE(MasterKeyManager::authenticateUser("robert", "bob-password"));

    ASSERT_TRUE(MasterKeyManager::deleteAccount("admin"));
    auto listed = MasterKeyManager::listAccounts();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].username, "robert");
    EXPECT_TRUE(listed[0].hasPassword);
    ASSERT_TRUE(MasterKeyManager::deleteAccount("robert"));
    // Deleting the last account leaves an empty list instead of removing the file, and the store
    // then reads as unconfigured.
    EXPECT_EQ(readTextFile(accountsFile()), "[]");
    EXPECT_FALSE(MasterKeyManager::isConfigured());
}

TEST_F(AccountsTest, LegacyMasterFileIsFoldedIn) {
    // Make a legacy record with a known password by borrowing a real hash.
    ASSERT_TRUE(MasterKeyManager::createAccount("tmp", "legacy-password", true));
    // Copies a real salt and hash from a throwaway account, so the legacy record's password is
    // known.
    json borrowed = accounts()[0];
    ASSERT_TRUE(MasterKeyManager::deleteAccount("tmp"));
    ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-password", false));

    const std::string legacy = dataDir() + "/master.json";
    writeTextFile(legacy,
                  json{{"salt", borrowed["salt"]}, {"hash", borrowed["hash"]}, {"created_at", 1234}}.dump());
    MasterKeyManager::migrateFromLegacy();
    json list = accounts();
    ASSERT_EQ(list.size(), 2u);
    // A legacy record without a username becomes admin with the admin role and its own created_at.
    // It is placed ahead of existing accounts. The old file is renamed with .migrated, and the
    // accounts file stays at mode 0600.
    EXPECT_EQ(list[0]["username"], "admin");
    EXPECT_EQ(list[0]["is_admin"], true);
    EXPECT_EQ(list[0]["created_at"], 1234);
    EXPECT_EQ(list[1]["username"], "bob");
    EXPECT_EQ(fileMode(legacy), -1);
    EXPECT_NE(fileMode(legacy + ".migrated"), -1);
    EXPECT_EQ(fileMode(accountsFile()), 0600);
    EXPECT_TRUE(MasterKeyManager::authenticateUser("admin", "legacy-password"));

    // Same name again: skipped, file renamed; no credentials: file kept.
    writeTextFile(legacy, json{{"username", "bob"}, {"salt", "aa"}, {"hash", "bb"}}.dump());
    MasterKeyManager::migrateFromLegacy();
    EXPECT_EQ(accounts().size(), 2u);
    EXPECT_EQ(fileMode(legacy), -1);
    writeTextFile(legacy, json{{"username", "carol"}, {"salt", "aa"}}.dump());
    MasterKeyManager::migrateFromLegacy();
    EXPECT_EQ(accounts().size(), 2u);
    EXPECT_NE(fileMode(legacy), -1);
    // Unparsable legacy file or unreadable account list: nothing changes.
    writeTextFile(legacy, "{oops");
    MasterKeyManager::migrateFromLegacy();
    EXPECT_NE(fileMode(legacy), -1);
    writeTextFile(legacy, json{{"username", "carol"}, {"salt", "aa"}, {"hash", "bb"}}.dump());
    writeTextFile(accountsFile(), "not json");
    MasterKeyManager::migrateFromLegacy();
    EXPECT_EQ(readTextFile(accountsFile()), "not json");
    EXPECT_NE(fileMode(legacy), -1);
}

TEST_F(AccountsTest, HomeUnsetUsesFallbackDataFolder) {
    ::unsetenv("HOME");
    // With HOME unset, the data folder falls back under root + "/tmp". Once TMPDIR is also unset,
    // it is "/tmp". The sessions file shares the same folder.
    EXPECT_EQ(MasterKeyManager::accountsFilePath(), root + "/tmp/.kelvox/accounts.json");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(MasterKeyManager::accountsFilePath(), "/tmp/.kelvox/accounts.json");
    EXPECT_EQ(MasterKeyManager::sessionsFilePath(), "/tmp/.kelvox/sessions.json");
}

}  // namespace
}  // namespace kelvox
