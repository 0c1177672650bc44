/*
 * Drives runAgent end to end against a fake xAI server, then checks what it leaves on disk through
 * SessionManager. The tests cover a second run refused while a session is in use, and a leftover
 * lock file that does not block. They also cover an exception thrown from the event sink that
 * still keeps finished turns, the removal of half-written temporary files at start, and how
 * forceMode chooses between the requested mode and the session's stored mode.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "agent/AgentRun.h"
#include "core/Json.h"
#include "session/SessionManager.h"
#include "tools/ToolRegistry.h"
#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class AgentRunTest : public test::KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        server.exportBaseUrl();
    }

    // A baseline request for one session and task, with a fixed model and key; tests change mode
    // and forceMode on the copy they get back.
    AgentRunRequest request(const std::string& session, const std::string& task) {
        AgentRunRequest r;
        r.workspace = workspace;
        r.session = session;
        r.mode = Mode::Agent;
        r.model = "veda-4-0709";
        r.task.content = task;
        r.apiKey = "test-key";
        return r;
    }

    test::FakeXaiServer server;
};

TEST_F(AgentRunTest, SecondRunOnABusySessionIsRefusedAndLosesNothing) {
    test::FakeTurn slow = test::textTurn({"first answer"});
    // The pause keeps the first run busy long enough for the second run to be started and refused
    // while the first one still holds the session.
    slow.pauseMs = 1500;
    server.pushTurn(slow);
    server.pushTurn(test::textTurn({"third answer"}));

    AgentRunControl c1;
    // The first run goes to another thread so that this thread can start the competing run while
    // the first waits on its slow reply.
    auto first = std::async(std::launch::async, [&] { return runAgent(request("shared", "one"), {}, c1); });
    // Wait (bounded) until the first run's request reached the model.
    for (int i = 0; i < 200 && server.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Once the first request has reached the fake, the first run is already under way.
    ASSERT_FALSE(server.requests().empty());

    std::vector<AgentEvent> events;
    AgentRunControl c2;
    // The refused run must report the exact error and emit a single event, a failed Done, without
    // sending any request.
    AgentRunResult second = runAgent(
        request("shared", "two"), [&](const AgentEvent& e) { events.push_back(e); }, c2);
    EXPECT_FALSE(second.success);
    EXPECT_EQ(second.error, "session 'shared' is in use by another run");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(std::get<event::Done>(events[0]).success);

    ASSERT_TRUE(first.get().success);
    // Once the first run is over, the session is free again and holds its work.
    AgentRunControl c3;
    ASSERT_TRUE(runAgent(request("shared", "three"), {}, c3).success);
    SessionData data;
    ASSERT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("shared", data));
    std::vector<std::string> contents;
    for (const auto& m : data.messages) contents.push_back(m.content);
    // The refused task "two" never reaches the stored session, while both successful runs keep
    // their task and answer in order.
    EXPECT_EQ(contents, (std::vector<std::string>{"one", "first answer", "three", "third answer"}));
}

TEST_F(AgentRunTest, LockFileLeftByADeadRunDoesNotBlock) {
    // A run killed with -9 leaves its lock file; the kernel dropped its lock.
    test::writeTextFile(dataDir() + "/sessions/left/session.lock", "");
    server.pushTurn(test::textTurn({"ok"}));
    AgentRunControl control;
    EXPECT_TRUE(runAgent(request("left", "go"), {}, control).success);

    SessionManager sessions(SessionManager::defaultSessionsDir());
    std::string error;
    // A held lock blocks a second lock on the same session. Moving it keeps the lock held by the
    // new owner, and assigning an empty SessionLock releases it.
    SessionLock held = sessions.lock("left", error);
    ASSERT_TRUE(held.held()) << error;
    EXPECT_FALSE(sessions.lock("left", error).held());
    SessionLock moved = std::move(held);
    EXPECT_FALSE(sessions.lock("left", error).held());
    moved = SessionLock();
    EXPECT_TRUE(sessions.lock("left", error).held());
}

// The sink throws on the second ToolStart, during the second turn. The run fails with the
// exception's message and still emits one Done event. The session stored on disk keeps the first
// turn's user, assistant and tool messages, and last_response_id stays empty.
TEST_F(AgentRunTest, RunEndedByAnExceptionKeepsTheTurnsThatFinished) {
    server.pushTurn(test::toolTurn("c1", "list_directory", "{}"));
    server.pushTurn(test::toolTurn("c2", "list_directory", "{}"));
    int starts = 0;
    std::vector<AgentEvent> ends;
    auto sink = [&](const AgentEvent& e) {
        if (std::holds_alternative<event::Done>(e)) ends.push_back(e);
        if (std::holds_alternative<event::ToolStart>(e) && ++starts == 2)
            throw std::runtime_error("sink broke");
    };
    AgentRunControl control;
    AgentRunResult result = runAgent(request("kept", "go"), sink, control);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "sink broke");
    ASSERT_EQ(ends.size(), 1u);
    SessionData data;
    ASSERT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("kept", data));
    std::vector<std::string> roles;
    for (const auto& m : data.messages) roles.push_back(m.role);
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool"}));
    EXPECT_TRUE(data.last_response_id.empty());
}

TEST_F(AgentRunTest, TemporariesOfKilledWritersAreRemovedAtStart) {
    const std::string stale = ".session.json.kelvox-tmp-999999999-0123456789abcdef";
    // Stale temporaries in three places: the data directory, a session directory and the
    // workspace. All must be gone after one successful run.
    const std::vector<std::string> paths = {
        dataDir() + "/.config.json.kelvox-tmp-999999999-0123456789abcdef",
        dataDir() + "/sessions/tidy/" + stale,
        workspace + "/.VEDA_TODOS.json.kelvox-tmp-999999999-0123456789abcdef"};
    for (const auto& p : paths) test::writeTextFile(p, "half written");
    server.pushTurn(test::textTurn({"ok"}));
    AgentRunControl control;
    ASSERT_TRUE(runAgent(request("tidy", "go"), {}, control).success);
    for (const auto& p : paths) EXPECT_FALSE(std::filesystem::exists(p)) << p;
}

TEST_F(AgentRunTest, ForcedModeRunsAsAskedWhileTheStoredModeStays) {
    // (requested mode, forced, tools the model is offered, stored mode after the run)
    struct Case {
        Mode requested;
        bool forced;
        Mode offered;
        Mode stored;
    };
    const std::vector<Case> cases = {
        {Mode::Plan, true, Mode::Plan, Mode::Plan},     // a new session takes the run's mode
        {Mode::Agent, true, Mode::Agent, Mode::Plan},   // a chat in another mode leaves it
        {Mode::Agent, false, Mode::Plan, Mode::Plan},   // a resumed headless run uses it
        {Mode::Question, true, Mode::Question, Mode::Plan},
    };
    // Every case reuses the session "moded", so the first case creates it in Plan mode and each
    // later case starts from that stored mode.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        server.pushTurn(test::textTurn({"ok"}));
        AgentRunRequest r = request("moded", "go");
        r.mode = c.requested;
        r.forceMode = c.forced;
        AgentRunControl control;
        const AgentRunResult result = runAgent(r, {}, control);
        ASSERT_TRUE(result.success) << result.error;
        EXPECT_EQ(result.mode, c.offered);

        const json body = server.requests().back().jsonBody();
        // A request with no "tools" key counts as zero offered tools, which keeps the comparison
        // valid for a mode that has none.
        std::size_t offered = body.contains("tools") ? body["tools"].size() : 0;
        EXPECT_EQ(offered, ToolRegistry::getToolsForMode(c.offered).size());
        SessionData data;
        ASSERT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("moded", data));
        EXPECT_EQ(data.mode, c.stored);
    }
}

}  // namespace
}  // namespace kelvox
