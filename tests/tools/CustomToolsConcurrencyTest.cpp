// Several runs create, modify and delete custom tools at once (one shared
// name among them) while others read the catalogue: every tool ends either
// registered with both files or gone with both files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/Json.h"
#include "support/TestEnv.h"
#include "tools/ToolExecutor.h"
#include "tools/ToolRegistry.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class CustomToolsConcurrencyTest : public test::KelvoxTest {};

TEST_F(CustomToolsConcurrencyTest, ConcurrencyCreateModifyDeleteKeepFilesAndCatalogueInStep) {
    // The registry is cleared before and after, so tools from other tests neither show in the
    // catalogue nor outlive this one.
    ToolRegistry::resetForTesting();
    constexpr int kWriters = 4;
    constexpr int kRounds = 6;
    // go releases all threads at once so that their work overlaps; writing keeps the reader
    // polling until every writer has joined.
    std::atomic<bool> go{false};
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;

    for (int w = 0; w < kWriters; ++w) {
        // Each writer has its own executor and, through w captured by value, its own tool own_w
        // besides the shared one.
        threads.emplace_back([&, w] {
            ToolExecutor ex(workspace, Mode::Agent, {});
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                for (const std::string& name : {std::string("shared"), "own_" + std::to_string(w)}) {
                    const json create = {{"name", name}, {"script", "print(" + std::to_string(i) + ")"}};
                    // Only create must succeed; the results of modify and delete are ignored,
                    // because another writer may have just deleted the shared tool.
                    if (parseJsonOrDiscarded(ex.execute("create_tool", create.dump())).value("status", "") !=
                        "ok")
                        ++failures;
                    ex.execute("modify_tool", json{{"name", "custom_" + name}, {"description", "v"}}.dump());
                    // Deletes run on the odd rounds 1, 3 and 5, so each own_ tool's last step is a
                    // delete, while the shared tool's end depends on how the writers interleave.
                    if (i % 2 == 1) ex.execute("delete_tool", json{{"name", "custom_" + name}}.dump());
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        while (writing.load()) {
            // An entry without a string name means the reader saw a half-built catalogue.
            for (const json& tool : ToolRegistry::getToolsForMode(Mode::Agent))
                if (!tool["function"]["name"].is_string()) ++failures;
            ToolRegistry::chatToolsJson(Mode::Agent);
        }
    });
    go = true;
    // The writers are threads[0] to threads[kWriters-1]; the reader was pushed last and is stopped
    // only after all of them finish.
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    writing = false;
    threads.back().join();

    EXPECT_EQ(failures.load(), 0);
    const std::string dir = dataDir() + "/custom_tools/";
    std::vector<std::string> names = {"custom_shared"};
    for (int w = 0; w < kWriters; ++w) names.push_back("custom_own_" + std::to_string(w));
    // For each name, both files must exist exactly when the registry lists the tool.
    for (const std::string& name : names) {
        const bool registered = ToolRegistry::isCustomTool(name);
        EXPECT_EQ(fs::exists(dir + name + ".py"), registered) << name;
        EXPECT_EQ(fs::exists(dir + name + ".json"), registered) << name;
    }
    ToolRegistry::resetForTesting();
}

}  // namespace
}  // namespace kelvox
