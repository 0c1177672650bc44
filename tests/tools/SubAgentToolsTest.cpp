// The sub-agent tools: their arguments and results with the server's
// sub-agent manager attached, and what they answer in a run without the
// server (in-process and through the real binary, headless).
#include <gtest/gtest.h>

#include "core/Database.h"
#include "core/Json.h"
#include "session/SubAgentManager.h"
#include "support/FakeXaiServer.h"
#include "support/SubAgentFixture.h"
#include "support/TestEnv.h"
#include "tools/ToolExecutor.h"

namespace kelvox {
namespace {

using test::FakeTurn;
using test::textTurn;
using test::toolTurn;

// Runs one tool through the executor and parses its reply; json::parse throws on a reply that is
// not valid JSON, so a malformed reply fails the test instead of being compared.
json call(ToolExecutor& ex, const std::string& name, const json& args) {
    return json::parse(ex.execute(name, args.dump()));
}

// Each test gets a fresh Agent-mode executor over the fixture's workspace. sessionId and
// parentConvId are set before any call, so tasks spawned through it record that session, as the
// stored row check below shows.
class SubAgentToolsTest : public test::SubAgentFixture {
protected:
    void SetUp() override {
        SubAgentFixture::SetUp();
        // An empty ask-user callback; none of these tests calls ask_user.
        ex = std::make_unique<ToolExecutor>(workspace, Mode::Agent, ToolExecutor::AskUserCallback{});
        ex->sessionId = "chat-1";
        ex->parentConvId = "conv-1";
    }
    std::unique_ptr<ToolExecutor> ex;
};

TEST_F(SubAgentToolsTest, SpawnWaitListAndCancel) {
    FakeTurn slow = textTurn({"summary text"});
    slow.usage = test::FakeUsage{7, 3, 0, 0};
    // The 700 ms pause keeps the child unfinished long enough for the 50 ms wait below to return
    // before the task ends.
    slow.pauseMs = 700;
    fake->pushTurn(slow);

    // allowed_paths is given as a plain string rather than an array, and allowed_tools mixes in
    // the integer 7, to show what is stored for each.
    const json spawned = call(*ex, "spawn_subagent",
                              {{"goal", "do it"},
                               {"allowed_paths", "src"},
                               {"allowed_tools", {"read_file", 7, "search_files"}}});
    ASSERT_TRUE(spawned.contains("task_id")) << spawned;
    const std::string id = spawned["task_id"];
    // The spawn reply holds exactly these four keys: depth 1 for a spawn from a top-level session,
    // the reported max_depth, and status pending.
    EXPECT_EQ(spawned, (json{{"depth", 1}, {"max_depth", 2}, {"status", "pending"}, {"task_id", id}}));
    // The stored row keeps its lists as JSON text. The string "src" became an empty list, and the
    // non-string 7 was dropped while the two names kept their order.
    const json row = taskRow(id);
    EXPECT_EQ(row["allowed_paths"], "[]");
    EXPECT_EQ(row["allowed_tools"], R"(["read_file","search_files"])");
    EXPECT_EQ(row["session_id"], "chat-1");

    // A short wait comes back while the task runs; a text count is read too.
    json waited = call(*ex, "wait_subagent", {{"task_id", id}, {"timeout_ms", "50"}});
    // Either state is accepted, because whether the child has started within 50 ms depends on
    // timing.
    EXPECT_TRUE(waited["status"] == "running" || waited["status"] == "pending") << waited;
    // Before the task finishes, usage is all zeros and no result key is present.
    EXPECT_EQ(waited["usage"], (json{{"completion_tokens", 0}, {"prompt_tokens", 0}}));
    EXPECT_FALSE(waited.contains("result"));

    // Only max_depth is checked, since whether the task still counts as running here depends on
    // timing.
    const json running = call(*ex, "list_subagents", {{"status", "running"}});
    EXPECT_EQ(running["max_depth"], 2);

    // With timeout_ms 0 the call returns only once the task has ended, as the succeeded status
    // expected right after it shows.
    waited = call(*ex, "wait_subagent", {{"task_id", id}, {"timeout_ms", 0}});
    EXPECT_EQ(waited["status"], "succeeded") << waited;
    EXPECT_EQ(waited["result"]["summary"], "summary text");
    // Once the task is finished, the top-level usage mirrors the usage inside the result.
    EXPECT_EQ(waited["usage"], waited["result"]["usage"]);
    EXPECT_EQ(waited["goal"], "do it");
    EXPECT_FALSE(waited.contains("error"));

    // Cancelling a task that has already finished signals nothing and is not an error.
    EXPECT_EQ(call(*ex, "cancel_subagent", {{"task_id", id}}), (json{{"signalled", false}, {"task_id", id}}));

    // List entries carry the task's record without usage or result. Their timestamps equal those
    // the wait returned.
    const json listed = call(*ex, "list_subagents", {{"limit", 1000}});
    ASSERT_EQ(listed["count"], 1);
    EXPECT_EQ(listed["subagents"][0], (json{{"cancel_requested", false},
                                            {"created_at", waited["created_at"]},
                                            {"depth", 1},
                                            {"finished_at", waited["finished_at"]},
                                            {"goal", "do it"},
                                            {"parent_task_id", ""},
                                            {"started_at", waited["started_at"]},
                                            {"status", "succeeded"},
                                            {"task_id", id}}));
    // No task is counted under the filter "done"; a succeeded task matches only "succeeded".
    EXPECT_EQ(call(*ex, "list_subagents", {{"status", "done"}})["count"], 0);
}

TEST_F(SubAgentToolsTest, ArgumentErrors) {
    // Raw execute is used here so the exact error text, spacing included, is compared.
    EXPECT_EQ(ex->execute("spawn_subagent", "{}"), R"({"error": "goal required"})");
    EXPECT_EQ(ex->execute("wait_subagent", "{}"), R"({"error": "task_id required"})");
    // A numeric task_id counts as missing, the same as an absent one.
    EXPECT_EQ(ex->execute("cancel_subagent", R"({"task_id": 5})"), R"({"error": "task_id required"})");
    // A timeout string that is not a number surfaces std::stoi's exception message, "stoi", as the
    // error.
    EXPECT_EQ(call(*ex, "wait_subagent", {{"task_id", "sa-x"}, {"timeout_ms", "soon"}}), (json{{"error", "stoi"}}));
    // A number beyond int range makes std::stoi throw out_of_range, whose message is again "stoi".
    EXPECT_EQ(call(*ex, "list_subagents", {{"limit", "99999999999"}}), (json{{"error", "stoi"}}));
    // std::stoi skips the leading space and stops at the first non-digit, so " 3abc" reads as
    // limit 3. The count is 0 because no task exists.
    EXPECT_EQ(call(*ex, "list_subagents", {{"limit", " 3abc"}})["count"], 0);

    // An unknown id is not an error: it answers with a zeroed record whose status is "unknown".
    const json unknown = call(*ex, "wait_subagent", {{"task_id", "sa-never"}});
    EXPECT_EQ(unknown, (json{{"cancel_requested", false},
                             {"created_at", 0},
                             {"depth", 0},
                             {"finished_at", 0},
                             {"goal", ""},
                             {"parent_task_id", ""},
                             {"started_at", 0},
                             {"status", "unknown"},
                             {"task_id", "sa-never"},
                             {"usage", {{"completion_tokens", 0}, {"prompt_tokens", 0}}}}));
}

// A run without the server: nothing attached, no database open.
class SubAgentToolsWithoutServerTest : public test::KelvoxTest {};

TEST_F(SubAgentToolsWithoutServerTest, AnswersAsARunWithoutTheServer) {
    // Detaching the serve config leaves the manager with nothing attached. With no settings file,
    // max_depth is 0 and the spawn reports the depth it would have reached, which is 1.
    SubAgentManager::instance().setServeConfig(nullptr);
    ToolExecutor ex(workspace, Mode::Agent, {});
    json r = call(ex, "spawn_subagent", {{"goal", "x"}});
    EXPECT_EQ(r["error"], "subagents_disabled");
    EXPECT_EQ(r["max_depth"], 0);
    EXPECT_EQ(r["attempted_depth"], 1);

    // The same executor now reads depth 3, so settings are read on each call. Spawning is then
    // refused as not_configured rather than disabled, since no server is attached.
    test::writeTextFile(dataDir() + "/settings.json", R"({"subagents_max_depth": 3})");
    EXPECT_EQ(call(ex, "spawn_subagent", {{"goal", "x"}})["error"], "not_configured");
    EXPECT_EQ(call(ex, "list_subagents", json::object()),
              (json{{"count", 0}, {"max_depth", 3}, {"subagents", json::array()}}));
    // wait and cancel still answer as for an unknown task rather than failing.
    EXPECT_EQ(call(ex, "wait_subagent", {{"task_id", "sa-1"}})["status"], "unknown");
    EXPECT_EQ(call(ex, "cancel_subagent", {{"task_id", "sa-1"}})["signalled"], false);
}

class SubAgentHeadlessTest : public test::KelvoxTest {
protected:
    // Runs the binary headless on a task whose model calls `tool` once;
    // returns the tool's result as the model received it.
    json runWithToolCall(const std::string& tool, const std::string& args) {
        // The fake model is scripted with two turns: first it calls the tool, then it answers with
        // plain text, ending the run.
        test::FakeXaiServer server;
        server.pushTurn(toolTurn("c1", tool, args));
        server.pushTurn(textTurn({"ok"}));
        test::ProcessOptions options;
        options.env["KELVOX_XAI_BASE_URL"] = server.baseUrl();
        options.env["XAI_API_KEY"] = "test-key";
        options.cwd = workspace;
        // -t gives the task text and --mode agent offers the sub-agent tools, so the binary runs
        // headless against the fake server.
        const auto r = test::runKelvox({"-t", "split the work", "--mode", "agent"}, options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Only POST requests are model calls; other requests are ignored.
        std::vector<json> bodies;
        for (const auto& req : server.requests())
            if (req.method == "POST") bodies.push_back(req.jsonBody());
        if (bodies.size() != 2) {
            ADD_FAILURE() << "expected two model requests, got " << bodies.size();
            return {};
        }
        // The second model request ends with the tool-result message, whose content is the tool's
        // JSON reply as text.
        return json::parse(bodies[1]["messages"].back()["content"].get<std::string>());
    }
};

TEST_F(SubAgentHeadlessTest, HeadlessRunsCannotSpawn) {
    // With no settings file the headless run reports depth 0 and the full human-readable message.
    json r = runWithToolCall("spawn_subagent", R"({"goal":"child"})");
    EXPECT_EQ(r, (json{{"attempted_depth", 1},
                       {"error", "subagents_disabled"},
                       {"max_depth", 0},
                       {"message", "sub-agents are disabled (subagents_max_depth=0 in platform settings)"}}));

    // Even with depth 2 configured, a headless run has no manager attached, so spawn answers
    // not_configured and the listing is empty while still reporting the configured depth.
    test::writeTextFile(dataDir() + "/settings.json", R"({"subagents_max_depth": 2})");
    r = runWithToolCall("spawn_subagent", R"({"goal":"child"})");
    EXPECT_EQ(r["error"], "not_configured");
    EXPECT_EQ(r["max_depth"], 2);
    r = runWithToolCall("list_subagents", "{}");
    EXPECT_EQ(r, (json{{"count", 0}, {"max_depth", 2}, {"subagents", json::array()}}));
}

}  // namespace
}  // namespace kelvox
