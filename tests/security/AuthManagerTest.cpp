/*
 * Checks AuthManager, which keeps a cluster key in auth.json in the data folder. save writes the
 * key as a pretty-printed object with mode 0600, load reads it back or gives nullopt, and clear
 * deletes the file. load accepts any JSON object without a cluster_key, but not one whose
 * cluster_key is not text.
 */
#include <gtest/gtest.h>

#include "security/AuthManager.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using test::fileMode;
using test::readTextFile;
using test::writeTextFile;

class AuthManagerTest : public test::KelvoxTest {
protected:
    std::string authFile() { return dataDir() + "/auth.json"; }
};

TEST_F(AuthManagerTest, SaveLoadClear) {
    EXPECT_EQ(AuthManager::load(), std::nullopt);
    EXPECT_NE(fileMode(dataDir()), -1);  // the folder exists once the path is worked out
    EXPECT_EQ(AuthManager::authFilePath(), authFile());

    ASSERT_TRUE(AuthManager::save({"cluster-k\xc3\xa9y"}));
    // The file uses a two-space indent, keeps the non-ASCII bytes unescaped and has no trailing
    // newline.
    EXPECT_EQ(readTextFile(authFile()), "{\n  \"cluster_key\": \"cluster-k\xc3\xa9y\"\n}");
    EXPECT_EQ(fileMode(authFile()), 0600);
    auto loaded = AuthManager::load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->clusterKey, "cluster-k\xc3\xa9y");

    EXPECT_TRUE(AuthManager::clear());
    EXPECT_EQ(fileMode(authFile()), -1);
    // Clearing a file that is already gone still reports success.
    EXPECT_TRUE(AuthManager::clear());
    EXPECT_EQ(AuthManager::load(), std::nullopt);
}

TEST_F(AuthManagerTest, UnusableFilesLoadNothing) {
    // Each case holds the file text, whether load gives a value, and the key expected then. An
    // object without cluster_key loads with an empty key, while a non-text cluster_key loads
    // nothing.
    struct Case {
        const char* content;
        bool loads;
        const char* key;
    } cases[] = {
        {"[1, 2]", false, ""},
        {"{not json", false, ""},
        {"{\"cluster_key\": 5}", false, ""},
        {"{\"other\": 1}", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Called for its side effect of creating the data folder before the file is written into
        // it.
        AuthManager::authFilePath();
        writeTextFile(authFile(), c.content);
        auto loaded = AuthManager::load();
        ASSERT_EQ(loaded.has_value(), c.loads);
        if (loaded) {
            EXPECT_EQ(loaded->clusterKey, c.key);
        }
    }
}

}  // namespace
}  // namespace kelvox
