/*
 * Checks the bearer sessions that MasterKeyManager keeps in memory and mirrors to sessions.json.
 * createSession returns a 64-character hex token and stores only its SHA-256 digest mapped to the
 * user name. A new manager knows no sessions until loadSessionsFromDisk is called. Admin rights
 * follow the account, so renames and role changes go through the account calls and the matching
 * session calls. The tests also cover token-array and damaged file forms, failed writes and use
 * from several threads at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "core/Hash.h"
#include "core/Json.h"
#include "security/MasterKeyManager.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::fileMode;
using test::readTextFile;
using test::writeTextFile;

class BearerSessionsTest : public test::KelvoxTest {
protected:
    // Every test starts with an admin, alice, and a non-admin, bob.
    void SetUp() override {
        KelvoxTest::SetUp();
        ASSERT_TRUE(MasterKeyManager::createAccount("alice", "alice-pass", true));
        ASSERT_TRUE(MasterKeyManager::createAccount("bob", "bob-password", false));
    }
    std::string sessionsFile() { return dataDir() + "/sessions.json"; }
};

TEST_F(BearerSessionsTest, TokensAreStoredHashedAndSurviveRestart) {
    std::string a1, a2, b1;
    {
        MasterKeyManager server;
        a1 = server.createSession("alice");
        a2 = server.createSession("alice");
        b1 = server.createSession("bob");
        for (const auto& token : {a1, a2, b1})
            EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
        EXPECT_NE(a1, a2);

        const std::string text = readTextFile(sessionsFile());
        EXPECT_EQ(fileMode(sessionsFile()), 0600);
        // Keys are digests of the tokens, so the raw tokens never reach the disk, which the loop
        // below checks.
        json expected = {{sha256Hex(a1), "alice"}, {sha256Hex(a2), "alice"}, {sha256Hex(b1), "bob"}};
        EXPECT_EQ(text, expected.dump());  // compact, keys in byte order
        for (const auto& token : {a1, a2, b1}) EXPECT_EQ(text.find(token), std::string::npos);
    }

    MasterKeyManager restarted;
    // Sessions live in memory per manager; the restarted one sees none until it loads the file.
    EXPECT_FALSE(restarted.validateSession(a1));
    restarted.loadSessionsFromDisk();
    EXPECT_TRUE(restarted.validateSession(a1));
    EXPECT_EQ(restarted.getSessionUser(a2), "alice");
    EXPECT_EQ(restarted.getSessionUser(b1), "bob");
    EXPECT_TRUE(restarted.isSessionAdmin(a1));
    EXPECT_FALSE(restarted.isSessionAdmin(b1));
    // The stored digest is not itself a token.
    EXPECT_FALSE(restarted.validateSession(sha256Hex(a1)));
    EXPECT_FALSE(restarted.validateSession(""));
    // An unknown token gives an empty user name rather than failing.
    EXPECT_EQ(restarted.getSessionUser("unknown"), "");
    EXPECT_FALSE(restarted.isSessionAdmin("unknown"));
}

TEST_F(BearerSessionsTest, EndingSessions) {
    MasterKeyManager server;
    const std::string a1 = server.createSession("alice");
    const std::string a2 = server.createSession("alice");
    const std::string b1 = server.createSession("bob");

    EXPECT_TRUE(server.invalidateSession(a1));
    EXPECT_FALSE(server.validateSession(a1));
    EXPECT_TRUE(server.validateSession(a2));
    // Invalidating an unknown token returns true, unlike the failed write in
    // FailedWriteIsReported.
    EXPECT_TRUE(server.invalidateSession("unknown"));

    ASSERT_TRUE(MasterKeyManager::renameAccount("alice", "alicia"));
    // Sessions keep the old name until updateSessionUsername moves them; only then does a2 resolve
    // to the renamed account.
    EXPECT_TRUE(server.updateSessionUsername("alice", "alicia"));
    EXPECT_EQ(server.getSessionUser(a2), "alicia");
    EXPECT_TRUE(server.isSessionAdmin(a2));
    ASSERT_TRUE(MasterKeyManager::updateAccountRole("alicia", false));
    EXPECT_FALSE(server.isSessionAdmin(a2));  // rights follow the account file

    ASSERT_TRUE(MasterKeyManager::deleteAccount("alicia"));
    // invalidateUserSessions ends every session of that user and none of bob's.
    EXPECT_TRUE(server.invalidateUserSessions("alicia"));
    EXPECT_FALSE(server.validateSession(a2));
    EXPECT_TRUE(server.validateSession(b1));

    MasterKeyManager restarted;
    // The restarted manager confirms that each ending was written to disk, not only made in
    // memory.
    restarted.loadSessionsFromDisk();
    EXPECT_FALSE(restarted.validateSession(a1));
    EXPECT_FALSE(restarted.validateSession(a2));
    EXPECT_TRUE(restarted.validateSession(b1));

    EXPECT_TRUE(server.invalidateAllSessions());
    EXPECT_FALSE(server.validateSession(b1));
    // invalidateAllSessions leaves an empty object in the file.
    EXPECT_EQ(readTextFile(sessionsFile()), "{}");
}

TEST_F(BearerSessionsTest, LoadingSavedForms) {
    // Two 64-character tokens of repeated digits serve as test tokens; the loader does not check
    // where they came from.
    const std::string t1(64, '1'), t2(64, '2');
    struct Case {
        std::string content;
        std::vector<std::pair<std::string, std::string>> valid;  // token -> user
        std::vector<std::string> invalid;
    } cases[] = {
        // Older form: the tokens themselves, all of "admin"; other elements skipped.
        {json::array({t1, t2, 7}).dump(), {{t1, "admin"}, {t2, "admin"}}, {}},
        // A non-text user stops the load; members before it stay.
        {json{{sha256Hex(t1), "alice"}, {sha256Hex(t2), 5}}.dump(), {{t1, "alice"}}, {t2}},
        {"null", {}, {t1}},
        {"\"text\"", {}, {t1}},
        {"{broken", {}, {t1}},
    };
    // Each case writes one file form, loads it into a fresh manager and checks which tokens
    // resolve to which user.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeTextFile(sessionsFile(), c.content);
        MasterKeyManager server;
        server.loadSessionsFromDisk();
        for (const auto& [token, user] : c.valid) EXPECT_EQ(server.getSessionUser(token), user);
        for (const auto& token : c.invalid) EXPECT_FALSE(server.validateSession(token));
        EXPECT_EQ(readTextFile(sessionsFile()), c.content);  // a load never rewrites
    }
}

TEST_F(BearerSessionsTest, FailedWriteIsReported) {
    MasterKeyManager server;
    const std::string token = server.createSession("alice");
    ASSERT_FALSE(token.empty());
    // A folder where the session file belongs: it cannot be replaced.
    test::removeTree(sessionsFile());
    // A directory at the session file's path, made non-empty by the nested folder, cannot be
    // replaced by a file.
    ASSERT_EQ(::mkdir(sessionsFile().c_str(), 0700), 0);
    ::mkdir((sessionsFile() + "/keep").c_str(), 0700);
    // createSession reports the failed write by returning an empty token.
    EXPECT_EQ(server.createSession("bob"), "");
    EXPECT_FALSE(server.invalidateSession(token));
    EXPECT_FALSE(server.validateSession(token));  // ended in memory all the same
}

TEST_F(BearerSessionsTest, ConcurrencySignInsAndChecks) {
    MasterKeyManager server;
    const std::string kept = server.createSession("bob");
    std::vector<std::thread> threads;
    std::vector<std::string> tokens(8);
    // Eight threads share one manager. Each signs alice in, checks bob's session 50 times, and
    // ends its own session if its index is even.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            tokens[i] = server.createSession("alice");
            for (int n = 0; n < 50; ++n) EXPECT_TRUE(server.validateSession(kept));
            if (i % 2 == 0) server.invalidateSession(tokens[i]);
        });
    for (auto& t : threads) t.join();

    MasterKeyManager restarted;
    restarted.loadSessionsFromDisk();
    // After a restart only the odd-indexed sessions exist, so no thread's write lost another's
    // change.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(restarted.validateSession(tokens[i]), i % 2 == 1) << i;
    EXPECT_TRUE(restarted.validateSession(kept));
}

}  // namespace
}  // namespace kelvox
