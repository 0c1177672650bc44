// Every state file lives in the one data folder of core/Paths, whatever HOME
// holds, and the path tools refuse that folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/ApiKeyStorage.h"
#include "core/Database.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/ServeSettings.h"
#include "security/AuthManager.h"
#include "security/MasterKeyManager.h"
#include "security/VaultStorage.h"
#include "session/ProjectNotes.h"
#include "session/SessionManager.h"
#include "support/TestEnv.h"
#include "tools/ToolExecutor.h"
#include "tools/ToolSupport.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

// The HOME values that give no usable home folder: the data folder is then
// the one under TMPDIR.
const std::optional<std::string> kUnusableHomes[] = {std::nullopt, "", "relative/home"};

// Builds a trace label that tells an unset HOME apart from an empty one.
std::string describe(const std::optional<std::string>& home) {
    return home ? "HOME=\"" + *home + "\"" : "HOME unset";
}

// Regular files below `dir`, relative to it.
std::set<std::string> filesBelow(const std::string& dir) {
    std::set<std::string> out;
    // The error_code overloads make a missing dir yield an empty set instead of throwing, and the
    // loop stops at the first error.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
    return out;
}

class DataFolderTest : public test::KelvoxTest {
protected:
    // Closes the Database singleton so that no open kelvox.db handle carries over into the next
    // test.
    void TearDown() override {
        Database::instance().close();
        KelvoxTest::TearDown();
    }
    // The data folder expected whenever HOME gives no usable home.
    std::string fallback() const { return root + "/tmp/.kelvox"; }
};

// For each unusable HOME value, every writer stores its file once. All the files must land in the
// fallback folder, with nothing in the workspace (the current folder) or in the fixture's home.
TEST_F(DataFolderTest, WithoutUsableHomeEveryStateFileSharesTheFallbackFolder) {
    test::ScopedChdir cwd(workspace);
    for (const auto& value : kUnusableHomes) {
        SCOPED_TRACE(describe(value));
        // The folder is cleared for each value, so files left by the previous value cannot satisfy
        // the checks.
        test::removeTree(fallback());
        if (value)
            ::setenv("HOME", value->c_str(), 1);
        else
            ::unsetenv("HOME");
        // ASSERT ends the run if the path helper picks another folder, since the file checks below
        // would then mean nothing.
        ASSERT_EQ(dataDirectory(), fallback());

        // Each writer stores its file the way the program does.
        SessionManager sessions(SessionManager::defaultSessionsDir());
        ASSERT_TRUE(sessions.save("s1", SessionData{}));
        MemoryEntry memory;
        memory.content = "remember";
        ASSERT_TRUE(addMemoryEntry("s1", memory));
        ASSERT_TRUE(ApiKeyStorage::save("k"));
        ASSERT_TRUE(MasterKeyManager::createAccount("guest", "", false));
        ASSERT_TRUE(AuthManager::save({"cluster"}));
        ASSERT_TRUE(VaultStorage::initialize("pass phrase"));
        ASSERT_TRUE(updateServeSettingsJson([](json& settings) {
            settings["theme"] = "dark";
            return true;
        }));
        saveUndoEntry(workspace + "/a.txt", "old");
        // Opening the database creates kelvox.db; closing it again keeps the next value's cleanup
        // from racing an open handle.
        Database::instance().init();
        Database::instance().close();

        const std::set<std::string> stored = filesBelow(fallback());
        for (const char* name :
             {"sessions/s1/session.json", "sessions/s1/memory.jsonl", "config.json", "accounts.json",
              "auth.json", "vault.json", "settings.json", "edit_undo_log.json", "kelvox.db"})
            EXPECT_EQ(stored.count(name), 1u) << name;
        EXPECT_TRUE(fs::is_empty(workspace)) << "something was written relative to the current folder";
        EXPECT_TRUE(fs::is_empty(home));
        EXPECT_EQ(test::fileMode(fallback()), 0700);
    }
}

// read_file must refuse the key file, the fallback folder itself and a folder below it, with an
// error naming the data folder. dataFolderRefusal must agree when called directly.
TEST_F(DataFolderTest, PathToolsRefuseTheFallbackFolder) {
    test::ScopedChdir cwd(workspace);
    for (const auto& value : kUnusableHomes) {
        SCOPED_TRACE(describe(value));
        if (value)
            ::setenv("HOME", value->c_str(), 1);
        else
            ::unsetenv("HOME");
        // Saving first makes sure the key file exists, so the refusal is not caused by a missing
        // file.
        ASSERT_TRUE(ApiKeyStorage::save("secret-key"));
        ToolExecutor tools(workspace, Mode::Agent, ToolExecutor::AskUserCallback{});
        for (const std::string& path : {ApiKeyStorage::configPath(), fallback(), fallback() + "/sessions"}) {
            const json result = parseJsonOrDiscarded(tools.execute("read_file", json{{"path", path}}.dump()));
            ASSERT_TRUE(result.contains("error")) << path << ": " << result;
            EXPECT_NE(result["error"].get<std::string>().find("kelvox data folder"), std::string::npos);
        }
        EXPECT_TRUE(dataFolderRefusal(ApiKeyStorage::configPath()).has_value());
    }
}

// The same placement is checked through the built program: two child runs set the key and the
// master key with HOME taken from each value and the workspace as the current folder.
TEST_F(DataFolderTest, BinaryKeepsKeyAndAccountsInFallbackFolder) {
    for (const auto& value : kUnusableHomes) {
        SCOPED_TRACE(describe(value));
        test::removeTree(fallback());
        test::ProcessOptions options;
        options.env["HOME"] = value;
        options.cwd = workspace;
        auto saved = test::runKelvox({"--set-api-key", "k"}, options);
        EXPECT_EQ(saved.exitCode, 0) << saved.err;
        auto admin = test::runKelvox({"--set-master-key", "password1"}, options);
        EXPECT_EQ(admin.exitCode, 0) << admin.err;
        const std::set<std::string> stored = filesBelow(fallback());
        EXPECT_EQ(stored.count("config.json"), 1u);
        EXPECT_EQ(stored.count("accounts.json"), 1u);
        EXPECT_TRUE(fs::is_empty(workspace));
    }
}

}  // namespace
}  // namespace kelvox
