/*
 * Runs four executors on separate threads, each with its own session and file, each making ten
 * chained edits. It then checks that the shared undo log in the data folder kept every entry and
 * that every file reached its final value. Each thread owns its ToolExecutor; only the workspace
 * and the undo log are shared between them.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tools/ToolSupport.h"
#include "tools/ToolTestUtil.h"

namespace kelvox {
namespace {

class ToolExecutorConcurrencyTest : public test::ToolTest {};

// Runs of the same user edit files at the same time: every undo entry must
// survive the shared log's read-modify-write cycles.
TEST_F(ToolExecutorConcurrencyTest, ParallelRunsKeepEveryUndoEntry) {
    // 4 runs of 10 edits each must leave 40 undo entries.
    constexpr int kRuns = 4, kEdits = 10;
    std::vector<std::thread> runs;
    for (int r = 0; r < kRuns; ++r) {
        runs.emplace_back([&, r] {
            ToolExecutor run(workspace, Mode::Agent, {});
            run.sessionId = "s" + std::to_string(r);
            const std::string file = "f" + std::to_string(r);
            // Edit k replaces "k" with "k+1", so each edit needs the one before it to have landed.
            // After ten edits the file reads "10".
            test::writeTextFile(ws(file), "0");
            for (int k = 0; k < kEdits; ++k) {
                json args = {
                    {"path", file},
                    {"edits", {{{"search", std::to_string(k)}, {"replace", std::to_string(k + 1)}}}}};
                run.execute("edit_file", args.dump());
                generateUuid();
            }
        });
    }
    for (auto& t : runs) t.join();

    // An unparsable log is discarded rather than thrown, so a torn write fails the is_array check
    // instead of crashing the test.
    json log = parseJsonOrDiscarded(test::readTextFile(dataDir() + "/edit_undo_log.json"));
    ASSERT_TRUE(log.is_array());
    EXPECT_EQ(log.size(), static_cast<std::size_t>(kRuns * kEdits));
    for (int r = 0; r < kRuns; ++r)
        EXPECT_EQ(test::readTextFile(ws("f" + std::to_string(r))), std::to_string(kEdits));
}

}  // namespace
}  // namespace kelvox
