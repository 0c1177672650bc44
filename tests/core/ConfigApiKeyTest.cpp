/*
 * Checks how the API key is stored and found. ApiKeyStorage writes a one-member JSON object to
 * config.json in the data folder with owner-only modes, and loads back only a string api_key
 * member. Config prefers a non-empty XAI_API_KEY environment value over the stored key, accepts
 * only ports in range, canonicalizes existing workspace paths and starts with fixed defaults.
 * Assertions compare against the KelvoxTest fixture's dataDir, root, workspace and home. Most
 * cases sit in tables that are looped over, with the input streamed into the failure message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/ApiKeyStorage.h"
#include "core/Config.h"
#include "core/Endpoints.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;
using test::KelvoxTest;

class ApiKeyStorageTest : public KelvoxTest {
protected:
    // The path where the tests expect the key file; the first test also checks that
    // ApiKeyStorage::configPath agrees with it.
    std::string keyFile() const { return dataDir() + "/config.json"; }
};

TEST_F(ApiKeyStorageTest, SaveWritesExactBytesPrivately) {
    EXPECT_EQ(ApiKeyStorage::configPath(), keyFile());
    ASSERT_TRUE(ApiKeyStorage::save("xai-caf\xC3\xA9"));
    // The expected bytes are a two-space indented object with no trailing newline, and the key's
    // bytes are written as they are, not escaped.
    EXPECT_EQ(test::readTextFile(keyFile()), "{\n  \"api_key\": \"xai-caf\xC3\xA9\"\n}");
    // The key file is 0600 and its folder is 0700, so only the owner can read or list them.
    EXPECT_EQ(test::fileMode(keyFile()), 0600);
    EXPECT_EQ(test::fileMode(dataDir()), 0700);
    EXPECT_EQ(ApiKeyStorage::load(), "xai-caf\xC3\xA9");

    // A fresh object replaces whatever else the file held; an old loose mode is tightened.
    test::writeTextFile(keyFile(), R"({"api_key": "k", "other": 1})");
    ::chmod(keyFile().c_str(), 0644);
    // Members other than api_key are ignored on load.
    EXPECT_EQ(ApiKeyStorage::load(), "k");
    // Saving writes a fresh object, so the extra member is dropped and the earlier 0644 mode goes
    // back to 0600.
    ASSERT_TRUE(ApiKeyStorage::save("k2"));
    EXPECT_EQ(test::readTextFile(keyFile()), "{\n  \"api_key\": \"k2\"\n}");
    EXPECT_EQ(test::fileMode(keyFile()), 0600);

    // An empty key is still stored as a string member instead of removing the file, and it loads
    // back as empty.
    ASSERT_TRUE(ApiKeyStorage::save(""));
    EXPECT_EQ(test::readTextFile(keyFile()), "{\n  \"api_key\": \"\"\n}");
    EXPECT_EQ(ApiKeyStorage::load(), "");
}

// A file without a string api_key member loads as an empty string rather than failing: a missing
// file, a number value, a missing member, a top-level array, an empty file and truncated JSON all
// give "".
TEST_F(ApiKeyStorageTest, LoadGivesOnlyAStringMember) {
    struct Case {
        std::optional<std::string> file;  // nullopt: no file
        std::string key;
    } cases[] = {
        {std::nullopt, ""},
        {R"({"api_key": "k", "other": 1})", "k"},
        {R"({"api_key": ""})", ""},
        {R"({"api_key": 5})", ""},
        {R"({"other": "k"})", ""},
        {R"(["k"])", ""},
        {"", ""},
        {R"({"api_key": "unterminated)", ""},
    };
    for (const auto& c : cases) {
        // Removing the file first keeps one case's file from leaking into the next; fs::remove on
        // a missing file just returns false.
        fs::remove(keyFile());
        if (c.file) test::writeTextFile(keyFile(), *c.file);
        EXPECT_EQ(ApiKeyStorage::load(), c.key) << (c.file ? *c.file : "(no file)");
    }
}

// With HOME unset, the storage must not fall back to the current folder. Changing into the
// workspace makes such a stray write detectable, and the expected place is .kelvox under root/tmp.
TEST_F(ApiKeyStorageTest, WithoutHomeUsesFallbackDataFolderNotCurrentFolder) {
    ::unsetenv("HOME");
    test::ScopedChdir cwd(workspace);
    const std::string fallback = root + "/tmp/.kelvox";
    EXPECT_EQ(ApiKeyStorage::configPath(), fallback + "/config.json");
    ASSERT_TRUE(ApiKeyStorage::save("k"));
    EXPECT_EQ(test::readTextFile(fallback + "/config.json"), "{\n  \"api_key\": \"k\"\n}");
    EXPECT_EQ(test::fileMode(fallback + "/config.json"), 0600);
    EXPECT_EQ(test::fileMode(fallback), 0700);
    EXPECT_EQ(ApiKeyStorage::load(), "k");
    // Neither the current folder nor the fixture's home gains a .kelvox folder.
    EXPECT_FALSE(fs::exists(workspace + "/.kelvox"));
    EXPECT_FALSE(fs::exists(home + "/.kelvox"));
}

TEST_F(ApiKeyStorageTest, FailedSaveKeepsOldFile) {
    ASSERT_TRUE(ApiKeyStorage::save("good"));
    const std::string before = test::readTextFile(keyFile());
    // A key with a stray 0xFF byte is refused, and save reports false.
    EXPECT_FALSE(ApiKeyStorage::save("bad\xFF"));
    EXPECT_EQ(test::readTextFile(keyFile()), before);
    EXPECT_EQ(ApiKeyStorage::load(), "good");
    // Only config.json remains in the data folder, so a failed save leaves no second file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dataDir()), fs::directory_iterator()), 1);

    // The data folder's place is taken by a plain file.
    fs::remove_all(dataDir());
    // A plain file sits where the folder should be; save must fail and leave that file's content
    // untouched.
    test::writeTextFile(dataDir(), "not a folder");
    EXPECT_FALSE(ApiKeyStorage::save("k"));
    EXPECT_EQ(test::readTextFile(dataDir()), "not a folder");
}

class ConfigTest : public KelvoxTest {};

// A set but empty XAI_API_KEY counts as absent and falls back to the stored key. A non-empty one
// wins even over an empty stored key.
TEST_F(ConfigTest, KeyFromEnvironmentBeforeStoredKey) {
    struct Case {
        std::optional<std::string> env;     // nullopt: unset
        std::optional<std::string> stored;  // nullopt: no config.json
        std::string key;
    } cases[] = {
        {std::nullopt, std::nullopt, ""},
        {std::nullopt, "stored", "stored"},
        {"", std::nullopt, ""},
        {"", "stored", "stored"},
        {"env", std::nullopt, "env"},
        {"env", "stored", "env"},
        {"env", "", "env"},
        {std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        if (c.env)
            ::setenv("XAI_API_KEY", c.env->c_str(), 1);
        else
            ::unsetenv("XAI_API_KEY");
        // Clearing through configPath removes whatever the storage would read, so only this case's
        // stored value is seen.
        fs::remove(ApiKeyStorage::configPath());
        if (c.stored) {
            ASSERT_TRUE(ApiKeyStorage::save(*c.stored));
        }
        Config config;
        EXPECT_EQ(config.xaiApiKey(), c.key)
            << c.env.value_or("(unset)") << " / " << c.stored.value_or("(none)");
        // validate is true exactly when a key was found.
        EXPECT_EQ(config.validate(), !c.key.empty());
    }
}

// Valid ports run from 1 to 65535 inclusive; 0, negative values and 65536 are refused.
TEST_F(ConfigTest, ServePortRange) {
    struct Case {
        int port;
        bool ok;
    } cases[] = {{0, false}, {-1, false}, {65536, false}, {1, true}, {65535, true}, {8080, true}};
    for (const auto& c : cases) {
        Config config;
        config.port = c.port;
        EXPECT_EQ(config.validateServe(), c.ok) << c.port;
    }
}

// Existing paths become canonical: dots are resolved, symlinks followed and trailing slashes
// dropped. A missing path is only made absolute against the current folder, keeping its .. parts.
TEST_F(ConfigTest, ResolveWorkspace) {
    fs::create_directories(root + "/real/inner");
    fs::create_directory_symlink(root + "/real", root + "/link");
    test::ScopedChdir cwd(root);
    const std::string here = fs::current_path().string();
    // canonicalRoot also resolves any symlink inside root itself, which is why existing paths are
    // compared with it rather than with here.
    const std::string canonicalRoot = fs::canonical(root).string();
    struct Case {
        std::string in, out;
    } cases[] = {
        {".", canonicalRoot},
        {"", canonicalRoot},
        {"real/../real/./inner", canonicalRoot + "/real/inner"},
        {"link", canonicalRoot + "/real"},
        {root + "/link/inner/", canonicalRoot + "/real/inner"},
        {"a/../b", here + "/a/../b"},  // missing: made absolute, nothing more
        {"/no/such/../x", "/no/such/../x"},
    };
    for (const auto& c : cases) {
        Config config;
        config.workspace = c.in;
        config.resolveWorkspace();
        EXPECT_EQ(config.workspace, c.out) << c.in;
    }
    // Resolving the missing a/../b created nothing on disk.
    EXPECT_FALSE(fs::exists(root + "/b"));
}

// These are the values a Config and a ServeConfig hold before any option is applied; both share
// the same port, host and model.
TEST_F(ConfigTest, RecordsStartWithRunDefaults) {
    Config config;
    EXPECT_EQ(config.model, "veda-4-1-reasoning");
    EXPECT_EQ(config.mode, Mode::Question);
    EXPECT_TRUE(config.verbose);
    EXPECT_EQ(config.format, "text");
    EXPECT_EQ(config.port, 8080);
    EXPECT_EQ(config.host, "0.0.0.0");

    ServeConfig serve;
    EXPECT_EQ(serve.port, 8080);
    EXPECT_EQ(serve.host, "0.0.0.0");
    EXPECT_EQ(serve.model, "veda-4-1-reasoning");
    EXPECT_EQ(serve.workspace, ".");
    EXPECT_EQ(serve.node_role, "standalone");
    // The default API URL comes from xaiUrl for the chat completions path; the next check pins
    // what that gives in this environment.
    EXPECT_EQ(serve.xai_api_url, xaiUrl("/v1/chat/completions"));
    EXPECT_EQ(serve.xai_api_url, "http://127.0.0.1:9/v1/chat/completions");
    EXPECT_TRUE(serve.xai_api_key.empty());
}

}  // namespace
}  // namespace kelvox
