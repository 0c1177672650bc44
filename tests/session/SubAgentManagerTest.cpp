// Sub-agent tasks: spawn refusals, the run against the fake xAI server and
// its recorded outcome, wait and cancel, listing, and the clean-up of tasks
// an earlier process left unfinished.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/Json.h"
#include "session/LeaseManager.h"
#include "session/SubAgentManager.h"
#include "support/SubAgentFixture.h"

namespace kelvox {
namespace {

using test::FakeReply;
using test::FakeTurn;
using test::FakeUsage;
using test::textTurn;
using test::toolTurn;
using Options = SubAgentManager::SpawnOptions;

// Sets only the goal and parent depth; every other spawn option keeps its default.
Options opts(std::string goal, int parentDepth = 0) {
    Options o;
    o.goal = std::move(goal);
    o.parent_depth = parentDepth;
    return o;
}

class SubAgentManagerTest : public test::SubAgentFixture {
protected:
    SubAgentManager& mgr() { return SubAgentManager::instance(); }

    // A scripted reply that only the run whose request holds `marker` takes.
    void pushFor(const std::string& marker, FakeTurn turn) {
        FakeReply r = FakeReply::fromTurn(std::move(turn));
        r.match = marker;
        fake->push(std::move(r));
    }
};

// Each refused spawn reports a code, a message, the attempted depth and the limit, and leaves
// neither a task row nor a model request.
TEST_F(SubAgentManagerTest, SpawnRefusalsCarryCodeDepthsAndWriteNothing) {
    struct Case {
        int maxDepth;
        Options options;
        bool configured;
        const char* error;
        const char* message;
        int depth;
    };
    // Depth is reported as parent_depth + 1 even when out of range (-1 gives 0, 17 gives 18). The
    // empty goal is refused first, even with sub-agents disabled, and parent depth must lie in
    // 0..16.
    const Case cases[] = {
        {0, opts(""), true, "invalid_goal", "goal is required", 1},
        {0, opts("x"), true, "subagents_disabled",
         "sub-agents are disabled (subagents_max_depth=0 in platform settings)", 1},
        {2, opts("x", 2), true, "max_depth_exceeded",
         "spawning at depth 3 would exceed subagents_max_depth=2", 3},
        {2, opts("x", -1), true, "invalid_parent_depth",
         "parent_depth must be between 0 and 16", 0},
        {16, opts("x", 17), true, "invalid_parent_depth",
         "parent_depth must be between 0 and 16", 18},
        {2, opts("x", 1), false, "not_configured",
         "SubAgentManager has no ServeConfig; call setServeConfig() during server init", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        setMaxDepth(c.maxDepth);
        // Passing nullptr leaves the manager without settings, which gives not_configured.
        mgr().setServeConfig(c.configured ? settings.get() : nullptr);
        const auto r = mgr().spawn(c.options);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.depth, c.depth);
        EXPECT_EQ(r.max_depth, c.maxDepth);
        EXPECT_TRUE(r.task_id.empty());
    }
    EXPECT_EQ(countRows("agent_tasks"), 0);
    EXPECT_TRUE(fake->requests().empty());
}

TEST_F(SubAgentManagerTest, RunWritesInScopeAndRecordsResultUsageAndTranscript) {
    FakeTurn write = toolTurn("call_1", "write_file", R"({"path":"src/a.txt","content":"hello"})");
    // Field order, as the totals below show: prompt, completion, cached, reasoning.
    write.usage = FakeUsage{100, 10, 40, 3};
    // The text chunks are joined into the summary "Wrote src/a.txt".
    FakeTurn answer = textTurn({"Wrote ", "src/a.txt"});
    answer.usage = FakeUsage{120, 5, 100, 0};
    fake->pushTurn(write);
    fake->pushTurn(answer);

    Options o;
    o.goal = "write the greeting";
    o.allowed_paths = {"src"};
    o.allowed_tools = {"write_file", "read_file"};
    o.parent_conv_id = "conv-abc";
    o.session_id = "sess-1";
    const auto spawned = mgr().spawn(o);
    ASSERT_TRUE(spawned.ok) << spawned.message;
    EXPECT_TRUE(spawned.task_id.starts_with("sa-"));
    // "sa-" plus at most 16 more characters.
    EXPECT_LE(spawned.task_id.size(), 19u);
    EXPECT_EQ(spawned.depth, 1);

    const auto rec = mgr().waitFor(spawned.task_id, 0);
    EXPECT_EQ(rec.status, "succeeded") << rec.error;
    EXPECT_EQ(test::readTextFile(workspace + "/src/a.txt"), "hello");
    EXPECT_EQ(rec.session_id, "sess-1");
    EXPECT_EQ(rec.allowed_paths, std::vector<std::string>{"src"});
    // Usage is summed over both turns: prompt 100+120=220 and completion 10+5=15.
    EXPECT_EQ(rec.prompt_tokens, 220);
    EXPECT_EQ(rec.completion_tokens, 15);
    EXPECT_GT(rec.started_at, 0);
    EXPECT_GE(rec.finished_at, rec.started_at);

    const json result = rec.resultValue();
    EXPECT_EQ(result["summary"], "Wrote src/a.txt");
    // cached 40+100=140, billable 220-140=80, cache hit 140*100/220=63.6 cut to 63, reasoning
    // 3+0=3.
    EXPECT_EQ(result["usage"], (json{{"billable_prompt_tokens", 80},
                                     {"cache_hit_percent", 63},
                                     {"cached_tokens", 140},
                                     {"completion_tokens", 15},
                                     {"prompt_tokens", 220},
                                     {"reasoning_tokens", 3}}));
    ASSERT_EQ(result["transcript"].size(), 2u);
    // The tool_start event holds the call's arguments parsed into an object, not the raw string.
    EXPECT_EQ(result["transcript"][0],
              (json{{"arguments", {{"content", "hello"}, {"path", "src/a.txt"}}},
                    {"event", "tool_start"},
                    {"name", "write_file"},
                    {"tool_call_id", "call_1"}}));
    EXPECT_EQ(result["transcript"][1]["success"], true);
    // The run's leases are released by the time it ends.
    EXPECT_EQ(LeaseManager::list().size(), 0u);

    // The model saw the sub-agent's own instructions, and the conversation id
    // derived from the parent's.
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    const json body = requests[0].jsonBody();
    const std::string system = body["messages"][0]["content"];
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_TRUE(system.starts_with("You are a focused sub-agent spawned by a parent agent."));
    EXPECT_NE(system.find("GOAL:\nwrite the greeting\n\n"), std::string::npos);
    // In this fixture the maximum depth is 2, as the expected "1 / 2" shows.
    EXPECT_NE(system.find("- Depth: 1 / 2\n"), std::string::npos);
    EXPECT_NE(system.find("path_not_allowed):\n  - src\n"), std::string::npos);
    EXPECT_NE(system.find("- You may ONLY call these tools: write_file, read_file (others return"),
              std::string::npos);
    // After the system prompt, the last message sent is the goal itself.
    EXPECT_EQ(body["messages"].back()["content"], "write the greeting");
    // The conversation id header is the parent's id, a colon and the task id.
    EXPECT_EQ(requests[0].header("x-veda-conv-id"), "conv-abc:" + spawned.task_id);
}

TEST_F(SubAgentManagerTest, FailuresEndTheTaskFailed) {
    // No key anywhere: failed at once, no model call.
    settings->update([](ServeConfig& c) { c.xai_api_key.clear(); });
    auto id = spawn("no key");
    auto rec = mgr().waitFor(id, 0);
    EXPECT_EQ(rec.status, "failed");
    EXPECT_EQ(rec.error, "XAI_API_KEY not configured");
    EXPECT_EQ(rec.resultValue(), (json{{"summary", "no xAI API key"}}));
    EXPECT_TRUE(fake->requests().empty());

    // The model call fails: the client's error is the task's error.
    settings->update([](ServeConfig& c) { c.xai_api_key = "test-key"; });
    // A 503 from upstream: the client's error text, which includes "overloaded", becomes the
    // task's error, and the result still carries usage.
    fake->push(FakeReply::json(503, {{"error", {{"message", "overloaded"}}}}));
    id = spawn("upstream down");
    rec = mgr().waitFor(id, 0);
    EXPECT_EQ(rec.status, "failed");
    EXPECT_NE(rec.error.find("overloaded"), std::string::npos) << rec.error;
    EXPECT_TRUE(rec.resultValue().contains("usage"));
}

TEST_F(SubAgentManagerTest, LongToolResultIsCutOnACharacterBoundaryAndTheTaskStillEnds) {
    // read_file answers with the file's text; a two-byte character sits
    // across the 4000-byte cut.
    std::string text(3990, 'a');
    for (int i = 0; i < 20; ++i) text += "\xc3\xa9";
    test::writeTextFile(workspace + "/big.txt", text);
    fake->pushTurn(toolTurn("c1", "read_file", R"({"path":"big.txt"})"));
    fake->pushTurn(textTurn({"done"}));
    const auto id = spawn("read it");
    const auto rec = mgr().waitFor(id, 0);
    ASSERT_EQ(rec.status, "succeeded") << rec.error;
    const std::string stored = taskRow(id)["result"];
    // The stored result must stay valid UTF-8, so the cut may not split a character.
    EXPECT_TRUE(isValidUtf8(stored));
    const std::string cut = rec.resultValue()["transcript"][1]["result"];
    EXPECT_TRUE(cut.ends_with("...(truncated)"));
    // At most 4000 bytes of text plus the 14-byte "...(truncated)" marker.
    EXPECT_LE(cut.size(), 4000u + 14u);
}

TEST_F(SubAgentManagerTest, WaitTimesOutWhileRunningAndCancelEndsTheRun) {
    FakeTurn slow = textTurn({"never", " finished"});
    // The reply pauses for 20 s, far longer than this test waits.
    slow.pauseMs = 20000;
    fake->pushTurn(slow);
    const auto id = spawn("slow work");
    // Ensures the run has reached the model call before the timed wait starts.
    ASSERT_TRUE(fake->waitForRequests(1));

    const auto before = std::chrono::steady_clock::now();
    // A limited wait returns the current state, still running, after at least 100 ms.
    auto rec = mgr().waitFor(id, 100);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(rec.status, "running");
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::seconds(5));

    // Cancel ends the run well before the 20 s pause is over; the record shows cancelled with no
    // error.
    EXPECT_TRUE(mgr().cancel(id));
    rec = mgr().waitFor(id, 0);
    EXPECT_EQ(rec.status, "cancelled");
    EXPECT_TRUE(rec.cancel_requested);
    EXPECT_EQ(rec.resultValue()["cancelled"], true);
    EXPECT_EQ(rec.error, "");

    // Over: a second cancel signals nothing and changes nothing.
    const json row = taskRow(id);
    // A second cancel returns false and leaves the row unchanged.
    EXPECT_FALSE(mgr().cancel(id));
    EXPECT_EQ(taskRow(id), row);
    // Waiting on a finished run returns at once.
    EXPECT_EQ(mgr().waitFor(id, 0).status, "cancelled");
}

TEST_F(SubAgentManagerTest, CancelBeforeStartSendsNothing) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Every run parks at its start until release, so the task stays pending while it is cancelled.
    SubAgentManager::setRunStartHookForTesting([gate](const std::string&) { gate.wait(); });
    const auto id = spawn("never starts");
    EXPECT_EQ(taskRow(id)["status"], "pending");
    EXPECT_TRUE(mgr().cancel(id));
    release.set_value();

    // The run sees the cancel before it starts: started_at stays 0, finished_at is set, and no
    // request is sent.
    const auto rec = mgr().waitFor(id, 0);
    EXPECT_EQ(rec.status, "cancelled");
    EXPECT_EQ(rec.resultValue(), (json{{"summary", "cancelled before start"}}));
    EXPECT_EQ(rec.started_at, 0);
    EXPECT_GT(rec.finished_at, 0);
    EXPECT_TRUE(rec.cancel_requested);
    EXPECT_TRUE(fake->requests().empty());
}

TEST_F(SubAgentManagerTest, UnknownIdsAndRowsOfEarlierProcesses) {
    EXPECT_FALSE(mgr().cancel("sa-nothere"));
    // An unknown id does not block; it returns status "unknown" with the id echoed.
    auto rec = mgr().waitFor("sa-nothere", 0);
    EXPECT_EQ(rec.status, "unknown");
    EXPECT_EQ(rec.id, "sa-nothere");
    EXPECT_FALSE(mgr().get("sa-nothere"));

    // Rows left unfinished by an earlier process: failed as interrupted at
    // server start, with their leases gone; finished rows stay as they are.
    auto& db = Database::instance();
    // Rows are written directly, as if left behind by an earlier process: one running, one pending
    // with a result that is not JSON, and one succeeded.
    db.execute("INSERT INTO agent_tasks (id, goal, status, created_at, result) VALUES "
               "('sa-old1','a','running',1,''), ('sa-old2','b','pending',2,'not json'), "
               "('sa-old3','c','succeeded',3,'{\"summary\":\"ok\"}')");
    ASSERT_TRUE(LeaseManager::acquire("sa-old1", "path:/w/x", 300).acquired);
    // Only the running and pending rows are failed as "interrupted"; the count is 2, and all
    // leases are removed.
    EXPECT_EQ(mgr().failInterruptedTasks(), 2);
    for (const char* id : {"sa-old1", "sa-old2"}) {
        EXPECT_EQ(taskRow(id)["status"], "failed");
        EXPECT_EQ(taskRow(id)["error"], "interrupted");
    }
    EXPECT_EQ(taskRow("sa-old3")["status"], "succeeded");
    EXPECT_EQ(countRows("agent_leases"), 0);

    // Waiting on them does not block; a result that is not JSON reads as null.
    rec = mgr().waitFor("sa-old2", 0);
    EXPECT_EQ(rec.status, "failed");
    // The pending row's "not json" result reads as null.
    EXPECT_TRUE(rec.resultValue().is_null());
    EXPECT_EQ(mgr().get("sa-old3")->resultValue()["summary"], "ok");
    EXPECT_FALSE(mgr().cancel("sa-old3"));
}

TEST_F(SubAgentManagerTest, ListIsNewestFirstFilteredAndLimited) {
    auto& db = Database::instance();
    for (int i = 1; i <= 120; ++i) {
        // created_at = i, so sa-120 is the newest; every third row, 40 in all, is running.
        db.execute("INSERT INTO agent_tasks (id, goal, status, created_at) VALUES (?1, 'g', ?2, ?3)",
                   {"sa-" + std::to_string(i), i % 3 == 0 ? "running" : "succeeded", std::to_string(i)});
    }
    // With limit 0 the list stops at 100 rows, newest first: sa-120 down to sa-21.
    auto all = mgr().list("", 0);
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.front().id, "sa-120");
    EXPECT_EQ(all.back().id, "sa-21");
    EXPECT_TRUE(all.front().allowed_paths.empty());

    // The status filter and the limit combine: 5 running rows, starting at sa-120.
    auto running = mgr().list("running", 5);
    ASSERT_EQ(running.size(), 5u);
    for (const auto& r : running) EXPECT_EQ(r.status, "running");
    EXPECT_EQ(running.front().id, "sa-120");
    // The status filter compares letter case exactly.
    EXPECT_TRUE(mgr().list("Running", 5).empty());
}

TEST_F(SubAgentManagerTest, ChildAtTheMaximumDepthCannotSpawnAgain) {
    // With a maximum of 1, a depth-1 child may not spawn.
    setMaxDepth(1);
    fake->pushTurn(toolTurn("c1", "spawn_subagent", R"({"goal":"grandchild"})"));
    fake->pushTurn(textTurn({"could not"}));
    const auto id = spawn("try to nest");
    const auto rec = mgr().waitFor(id, 0);
    ASSERT_EQ(rec.status, "succeeded") << rec.error;
    // The child's spawn_subagent call is refused with attempted depth 2, yet the child still ends
    // succeeded.
    const json done = json::parse(rec.resultValue()["transcript"][1]["result"].get<std::string>());
    EXPECT_EQ(done["error"], "max_depth_exceeded");
    EXPECT_EQ(done["attempted_depth"], 2);
    EXPECT_EQ(done["message"], "spawning at depth 2 would exceed subagents_max_depth=1");
    const std::string system = fake->requests()[0].jsonBody()["messages"][0]["content"];
    EXPECT_NE(system.find("- Depth: 1 / 1  (MAX \u2014 you may NOT spawn further sub-agents)\n"), std::string::npos);
    // Only the child's row exists, so no grandchild task was created.
    EXPECT_EQ(countRows("agent_tasks"), 1);
}

}  // namespace
}  // namespace kelvox
