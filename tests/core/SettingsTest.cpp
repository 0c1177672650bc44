/*
 * Checks the settings file in the data folder: how the platformSettings readers and
 * loadServeSettingsJson fall back to defaults, keep integers in range and expand a leading "~",
 * how the validators reject values with exact messages, and how updateServeSettingsJson rewrites
 * the file. Each test writes settings.json directly and then reads through the library, so readers
 * must see a rewrite at once. An update runs a callback on the parsed object and writes only when
 * it returns true; tests check formatting, file and folder modes, the old file surviving a failed
 * write, and that updates from many threads are not lost.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/Json.h"
#include "core/PlatformSettings.h"
#include "core/ServeSettings.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;
namespace ps = platformSettings;
using test::KelvoxTest;

// Runs `call` and expects std::invalid_argument with exactly `message`.
template <typename F>
void expectInvalidArgument(F call, const std::string& message) {
    // Any other exception type escapes and fails the test; no exception at all is reported as
    // "accepted".
    try {
        call();
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

class SettingsTest : public KelvoxTest {
protected:
    std::string settingsFile() const { return dataDir() + "/settings.json"; }
    void writeSettings(const std::string& text) const { test::writeTextFile(settingsFile(), text); }
};

TEST_F(SettingsTest, UnusableFileGivesDefaults) {
    // Missing, empty, unparsable, array and string files all read as an empty object, the same as
    // "{}".
    const std::optional<std::string> files[] = {std::nullopt, "", "not json", "[1, 2]", "\"text\"", "{}"};
    for (const auto& file : files) {
        fs::remove(settingsFile());
        if (file) writeSettings(*file);
        SCOPED_TRACE(file.value_or("(no file)"));
        EXPECT_EQ(serveSettingsFilePath(), settingsFile());
        EXPECT_EQ(loadServeSettingsJson(), json::object());
        // Without a usable value the cap is 256, the depth 0 and the workdir root sits under the
        // home's .kelvox folder.
        EXPECT_EQ(ps::appsDbSizeCapMb(), 256);
        EXPECT_EQ(ps::subagentsMaxDepth(), 0);
        EXPECT_EQ(ps::servicesWorkdirRoot(), home + "/.kelvox/services");
        EXPECT_EQ(ps::defaultServicesWorkdirRoot(), home + "/.kelvox/services");
        EXPECT_EQ(ps::currentValues().servicesWorkdirRoot, home + "/.kelvox/services");
    }
}

TEST_F(SettingsTest, IntegerReadersKeepToTheirRanges) {
    // Both keys get the same text: the cap keeps 16 to 16384 and the depth 0 to 16, anything else,
    // including floats, strings, booleans and null, gives the default; "4294967312" is 2^32 + 16,
    // which must not wrap to 16.
    struct Case {
        std::string value;  // JSON text of the member
        int cap, depth;
    } cases[] = {
        {"15", 256, 15},        {"16", 16, 16},
        {"0", 256, 0},          {"-1", 256, 0},
        {"17", 17, 0},          {"512", 512, 0},
        {"16384", 16384, 0},    {"16385", 256, 0},
        {"512.0", 256, 0},      {"\"512\"", 256, 0},
        {"true", 256, 0},       {"null", 256, 0},
        {"3", 256, 3},          {"18446744073709551615", 256, 0},
        {"4294967312", 256, 0},
    };
    for (const auto& c : cases) {
        // Builds e.g. {"apps_db_size_cap_mb": 15, "subagents_max_depth": 15}.
        writeSettings(R"({"apps_db_size_cap_mb": )" + c.value + R"(, "subagents_max_depth": )" + c.value +
                      "}");
        EXPECT_EQ(ps::appsDbSizeCapMb(), c.cap) << c.value;
        EXPECT_EQ(ps::subagentsMaxDepth(), c.depth) << c.value;
        // The kept values follow each rewrite, however quick.
        const ps::Values values = ps::currentValues();
        EXPECT_EQ(values.appsDbSizeCapMb, c.cap) << c.value;
        EXPECT_EQ(values.subagentsMaxDepth, c.depth) << c.value;
    }
}

TEST_F(SettingsTest, WorkdirRootReader) {
    const std::string fallback = home + "/.kelvox/services";
    // The reader expands only "~" and "~/…"; "~bob/x", relative paths and ".." pass through
    // unchanged, while empty or non-string values fall back.
    struct Case {
        std::string value, root;
    } cases[] = {
        {R"("~/svc")", home + "/svc"},
        {R"("~")", home},
        {R"("/srv/x/../y")", "/srv/x/../y"},
        {R"("svc")", "svc"},
        {R"("~bob/x")", "~bob/x"},
        {R"("")", fallback},
        {"5", fallback},
        {"null", fallback},
    };
    for (const auto& c : cases) {
        writeSettings(R"({"services_workdir_root": )" + c.value + "}");
        EXPECT_EQ(ps::servicesWorkdirRoot(), c.root) << c.value;
        EXPECT_EQ(ps::currentValues().servicesWorkdirRoot, c.root) << c.value;
    }
}

TEST_F(SettingsTest, ValidatorsAndTheirMessages) {
    fs::create_directories(root + "/target");
    fs::create_directory_symlink(root + "/target", root + "/link");
    // The link row resolves through links, so its expected value starts from the canonical root,
    // which may differ from `root` itself.
    const std::string realRoot = fs::canonical(root).string();
    struct Case {
        std::string in, out, error;
    } cases[] = {
        {"", "", "services_workdir_root cannot be empty"},
        {"svc", "", "services_workdir_root must be an absolute path"},
        {"~bob/svc", "", "services_workdir_root must be an absolute path"},
        {"/no/such/dir/x", "", "parent of services_workdir_root does not exist: /no/such/dir"},
        {root + "/./y", root + "/y", ""},
        {root + "/a/../y", "", "parent of services_workdir_root does not exist: " + root + "/a/.."},
        {root + "/link", realRoot + "/target", ""},
        {"~/svc", home + "/svc", ""},
        {"/", "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        if (c.error.empty())
            EXPECT_EQ(ps::validateWorkdirRoot(c.in), c.out);
        else
            expectInvalidArgument([&] { ps::validateWorkdirRoot(c.in); }, c.error);
    }

    struct Number {
        // Held as 64 bits so values past int reach the validators; 2^32 + 16 must be rejected
        // rather than cut down to 16.
        std::int64_t value;
        bool capOk, depthOk;
    } numbers[] = {
        {15, false, true},  {16, true, true}, {16384, true, false}, {16385, false, false},
        {-1, false, false}, {0, false, true}, {17, true, false},    {(1LL << 32) + 16, false, false}};
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.value);
        if (n.capOk)
            EXPECT_EQ(ps::validateAppsDbSizeCapMb(n.value), n.value);
        else
            expectInvalidArgument([&] { ps::validateAppsDbSizeCapMb(n.value); },
                                  "apps_db_size_cap_mb must be between 16 and 16384");
        if (n.depthOk)
            EXPECT_EQ(ps::validateSubagentsMaxDepth(n.value), n.value);
        else
            expectInvalidArgument([&] { ps::validateSubagentsMaxDepth(n.value); },
                                  "subagents_max_depth must be between 0 and 16");
    }
}

TEST_F(SettingsTest, UpdateKeepsOtherKeysAndWritesPrivately) {
    writeSettings(R"({"zeta": {"a": [1, 2]}, "model": "m", "vultr_api_key": "v"})");
    ::chmod(settingsFile().c_str(), 0644);
    ::chmod(dataDir().c_str(), 0755);
    ASSERT_TRUE(updateServeSettingsJson([](json& s) {
        s["port"] = 9000;
        // The multibyte value must come back unescaped in the written text.
        s["workspace"] = "/w/caf\xC3\xA9";
        s.erase("vultr_api_key");
        return true;
    }));
    // Keys come out sorted, indented by two spaces, with nested arrays spread over lines and no
    // final newline; the removed key is gone.
    EXPECT_EQ(test::readTextFile(settingsFile()),
              "{\n  \"model\": \"m\",\n  \"port\": 9000,\n  \"workspace\": \"/w/caf\xC3\xA9\",\n"
              "  \"zeta\": {\n    \"a\": [\n      1,\n      2\n    ]\n  }\n}");
    EXPECT_EQ(test::fileMode(settingsFile()), 0600);
    EXPECT_EQ(test::fileMode(dataDir()), 0700);

    // A change that decides not to write leaves the file alone.
    const std::string before = test::readTextFile(settingsFile());
    // Returning false skips the write yet still counts as success.
    ASSERT_TRUE(updateServeSettingsJson([](json& s) {
        s["model"] = "ignored";
        return false;
    }));
    EXPECT_EQ(test::readTextFile(settingsFile()), before);
}

TEST_F(SettingsTest, UpdateCreatesFolderAndReplacesNonObject) {
    // The data folder is made with mode 0700 when needed, and the reader sees the new depth at
    // once.
    ASSERT_TRUE(updateServeSettingsJson([](json& s) {
        s["subagents_max_depth"] = 4;
        return true;
    }));
    EXPECT_EQ(test::fileMode(dataDir()), 0700);
    EXPECT_EQ(ps::subagentsMaxDepth(), 4);

    writeSettings("[1, 2]");
    // A file holding something other than an object reaches the callback as an empty object and is
    // replaced by the result.
    ASSERT_TRUE(updateServeSettingsJson([](json& s) {
        EXPECT_EQ(s, json::object());
        s["apps_db_size_cap_mb"] = 1024;
        return true;
    }));
    EXPECT_EQ(test::readTextFile(settingsFile()), "{\n  \"apps_db_size_cap_mb\": 1024\n}");
    EXPECT_EQ(ps::appsDbSizeCapMb(), 1024);
}

TEST_F(SettingsTest, FailedUpdateKeepsOldFile) {
    writeSettings(R"({"model": "m",  "unknown": 1})");
    const std::string before = test::readTextFile(settingsFile());
    std::string error;
    EXPECT_FALSE(updateServeSettingsJson(
        [](json& s) {
            // This value cannot be written out, so the update must fail, report an error and leave
            // the file as it was.
            s["workspace"] = "/w/\xFF";
            return true;
        },
        &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(test::readTextFile(settingsFile()), before);
    // A failed write leaves no temporary ".tmp" file in the data folder.
    for (const auto& entry : fs::directory_iterator(dataDir()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

    // The data folder's place is taken by a plain file.
    fs::remove_all(dataDir());
    // With a plain file where the folder should be, the update fails and does not touch the file.
    test::writeTextFile(dataDir(), "not a folder");
    EXPECT_FALSE(updateServeSettingsJson([](json& s) { return true; }, &error));
    EXPECT_EQ(test::readTextFile(dataDir()), "not a folder");
}

TEST_F(SettingsTest, ConcurrencyUpdatesAreNotLost) {
    writeSettings(R"({"keep": "me"})");
    // 8 threads of 25 rounds make 200 increments; a final count of 200 means every
    // read-modify-write saw the one before it.
    constexpr int kThreads = 8, kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_TRUE(updateServeSettingsJson([t](json& s) {
                    s["count"] = jsonValue<int>(s, "count", 0) + 1;
                    s["thread_" + std::to_string(t)] = true;
                    return true;
                }));
                // Readers never meet a half-written file.
                EXPECT_EQ(jsonString(loadServeSettingsJson(), "keep"), "me");
            }
        });
    for (auto& th : threads) th.join();
    json settings = loadServeSettingsJson();
    EXPECT_EQ(settings["count"], kThreads * kRounds);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(settings["thread_" + std::to_string(t)], true);
}

}  // namespace
}  // namespace kelvox
