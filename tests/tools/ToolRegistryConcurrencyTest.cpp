// Listing and looking up tools while other threads register and remove
// custom tools. The threads also race for the first fill of the built-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Json.h"
#include "tools/ToolRegistry.h"

namespace kelvox {
namespace {

// The version only changes the description, so registering one name twice replaces its contents
// with different text.
json customTool(const std::string& name, int version) {
    return json{{"type", "function"},
                {"function",
                 {{"name", name},
                  {"description", "version " + std::to_string(version)},
                  {"parameters",
                   {{"type", "object"}, {"properties", json::object()}, {"required", json::array()}}}}}};
}

TEST(ToolCatalogueConcurrency, ListingWhileCustomToolsComeAndGo) {
    ToolRegistry::resetForTesting();
    // Taken once before the threads start. Custom tools never enter Question mode, so every later
    // read must give this same text.
    const std::string questionText = *ToolRegistry::chatToolsJson(Mode::Question);
    constexpr int kReaders = 4;
    constexpr int kWriters = 2;
    constexpr int kRounds = 60;
    // All threads spin until this flag is set, so they start together and their calls overlap.
    std::atomic<bool> go{false};
    // Threads count failures into one atomic, which the main thread checks after all have joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;

    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                const std::vector<json> agent = ToolRegistry::getToolsForMode(Mode::Agent);
                std::set<std::string> names;
                for (const json& t : agent) names.insert(t["function"]["name"].get<std::string>());
                // Built-ins hold positions 0 to 60, from read_file to cancel_batch, and custom
                // tools are appended after them. A snapshot taken mid-change must still show all
                // 61 in front.
                const bool builtinsFirst = agent.size() >= 61 &&
                                           agent[0]["function"]["name"] == "read_file" &&
                                           agent[60]["function"]["name"] == "cancel_batch";
                // A name seen twice, for example a replaced tool listed both old and new, makes
                // the set smaller than the list.
                if (names.size() != agent.size() || !builtinsFirst) ++failures;
                // Custom tools never reach the lower modes.
                if (ToolRegistry::getToolsForMode(Mode::Question).size() != 21) ++failures;
                if (!ToolRegistry::hasTool("read_file", Mode::Question)) ++failures;
                if (ToolRegistry::hasTool("custom_w0_0", Mode::Plan)) ++failures;
                (void)ToolRegistry::isCustomTool("custom_w1_1");
                // The conversion replaces two search functions with two server-side entries, so
                // the size must not change.
                if (ToolRegistry::toResponsesApiFormat(agent).size() != agent.size()) ++failures;
                // The printed lists: custom tools never reach Question mode; Agent
                // mode's text is always one whole array of distinct tools.
                if (*ToolRegistry::chatToolsJson(Mode::Question) != questionText) ++failures;
                const json printed = json::parse(*ToolRegistry::responsesToolsJson(Mode::Agent));
                std::set<std::string> printedNames;
                // The server-side entries have no name, so their type serves as the key.
                for (const json& t : printed) printedNames.insert(t.value("name", t.value("type", "")));
                if (printedNames.size() != printed.size() || printed.size() < 61) ++failures;
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                // Each writer cycles through three names, so names are re-registered and replaced.
                // Odd rounds also remove the name just added: round 0 registers custom_w0_0, round
                // 1 adds and removes custom_w0_1, and round 3 re-registers custom_w0_0 and removes
                // it.
                const std::string name = "custom_w" + std::to_string(w) + "_" + std::to_string(i % 3);
                ToolRegistry::registerCustomTool(customTool(name, i));
                if (i % 2 == 1) ToolRegistry::removeCustomTool(name);
            }
        });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    for (int w = 0; w < kWriters; ++w)
        for (int k = 0; k < 3; ++k)
            ToolRegistry::removeCustomTool("custom_w" + std::to_string(w) + "_" + std::to_string(k));
    // Removing every name the writers used leaves only the 61 built-ins; a second fill would have
    // left more.
    EXPECT_EQ(ToolRegistry::getAllTools().size(), 61u);  // the built-ins were filled exactly once
    // After all the changes, the cached Agent text still equals a fresh dump of the Agent list.
    EXPECT_EQ(*ToolRegistry::chatToolsJson(Mode::Agent),
              dumpJson(json(ToolRegistry::getToolsForMode(Mode::Agent))));
}

}  // namespace
}  // namespace kelvox
