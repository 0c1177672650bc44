// Sub-agents on many threads: racing lease takers, parallel writers of one
// file, and waiters and cancellers racing the end of runs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "session/LeaseManager.h"
#include "session/ScopedToolExecutor.h"
#include "session/SubAgentManager.h"
#include "support/SubAgentFixture.h"

namespace kelvox {
namespace {

using test::FakeReply;
using test::FakeTurn;
using test::textTurn;
using test::toolTurn;

// Tests for threads racing over the same lease, file or task.
class SubAgentConcurrencyTest : public test::SubAgentFixture {
protected:
    // One connection at a time: the HTTP library is not built for the
    // thread sanitizer, so its server must not run on two threads at once.
    // A kept connection holds the server up to a second while another waits.
    SubAgentConcurrencyTest() {
        fakeOptions.threads = 1;
        fakeOptions.keepAliveSeconds = 1;
    }

    // Tags a scripted turn with a marker so that concurrent runs each get their own replies, not
    // whichever reply is next in the queue.
    void pushFor(const std::string& marker, FakeTurn turn) {
        FakeReply r = FakeReply::fromTurn(std::move(turn));
        r.match = marker;
        fake->push(std::move(r));
    }
};

TEST_F(SubAgentConcurrencyTest, LeaseConcurrencyOneWinnerForAFreeOrExpiredKey) {
    constexpr int kThreads = 4;
    // A fresh key each round keeps leases from one round out of the next.
    for (int round = 0; round < 20; ++round) {
        const std::string key = "path:/w/f" + std::to_string(round);
        // Odd rounds start with an expired lease held by "sa-dead" (expires_at 2), so those rounds
        // race to take over a stale row rather than a free key.
        if (round % 2 == 1) {
            Database::instance().execute(
                "INSERT INTO agent_leases (task_id, resource_key, acquired_at, expires_at) VALUES ('sa-dead', ?1, 1, 2)",
                {key});
        }
        // Threads spin until all have been created, so their acquire calls overlap as much as
        // possible.
        std::atomic<bool> go{false};
        std::vector<LeaseAcquireResult> results(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                results[t] = LeaseManager::acquire("sa-" + std::to_string(t), key, 60);
            });
        }
        go = true;
        for (auto& th : threads) th.join();

        int winners = 0;
        std::string winner;
        for (int t = 0; t < kThreads; ++t) {
            if (results[t].acquired) {
                ++winners;
                winner = "sa-" + std::to_string(t);
            }
        }
        // Exactly one thread wins, and every loser names that winner as holder, never the expired
        // "sa-dead".
        ASSERT_EQ(winners, 1) << "round " << round;
        for (const auto& r : results) {
            if (!r.acquired) {
                EXPECT_EQ(r.holder, winner) << "round " << round;
            }
        }
        // The table's row for the key belongs to the winner, so the stale row was replaced.
        EXPECT_EQ(Database::instance().queryOne("SELECT task_id FROM agent_leases WHERE resource_key = ?1",
                                                {key})["task_id"],
                  winner);
    }
}

TEST_F(SubAgentConcurrencyTest, SubAgentConcurrencyParallelWritersOfOneFile) {
    constexpr int kWrites = 60;
    std::vector<std::vector<json>> results(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own executor and task id, but both scopes allow the same
            // "shared" directory.
            ScopedToolExecutor::Scope scope;
            scope.task_id = "sa-w" + std::to_string(t);
            scope.allowed_paths = {"shared"};
            ScopedToolExecutor ex(workspace, Mode::Agent, scope, {});
            for (int i = 0; i < kWrites; ++i) {
                const json args{{"path", "shared/f.txt"}, {"content", "writer " + std::to_string(t)}};
                results[t].push_back(json::parse(ex.execute("write_file", args.dump())));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 2; ++t) {
        for (const auto& r : results[t]) {
            // A write either succeeds or is refused as resource_locked naming the other writer; no
            // other error is accepted.
            if (r.contains("status")) {
                EXPECT_EQ(r["status"], "ok");
            } else {
                EXPECT_EQ(r["error"], "resource_locked") << r;
                EXPECT_EQ(r["holder"], "sa-w" + std::to_string(1 - t));
            }
        }
    }
    const std::string content = test::readTextFile(workspace + "/shared/f.txt");
    // The file holds one writer's whole text, never a mix of the two.
    EXPECT_TRUE(content == "writer 0" || content == "writer 1") << content;
    // No lease is left once both writers are done.
    EXPECT_TRUE(LeaseManager::list().empty());
}

TEST_F(SubAgentConcurrencyTest, SubAgentConcurrencyChildrenWritingOnePath) {
    // Child A is held at its start while it holds the file's lease; child
    // B, writing the same file, is refused naming A.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    // Only the first run, A, parks in the hook; later runs see false and pass straight through.
    auto first = std::make_shared<std::atomic<bool>>(true);
    SubAgentManager::setRunStartHookForTesting([gate, first, entered](const std::string&) {
        if (!first->exchange(false)) return;
        entered->set_value();
        gate.wait();
    });
    const std::string a = spawn("marker-a-end");
    // Waiting here guarantees that A is the run that is parked, before the test takes its lease.
    entered->get_future().wait();  // A's run is the one held
    // Built the way a write's lease key is expected to look, so that B's write of the same file
    // collides with it.
    const std::string key = "path:" + ScopedToolExecutor::canonicalTarget(workspace, "shared.txt");
    // Taken in A's name by the test, since A is parked and does nothing itself.
    ASSERT_TRUE(LeaseManager::acquire(a, key, 300).acquired);

    pushFor("marker-b-end", toolTurn("b1", "write_file", R"({"path":"shared.txt","content":"from b"})"));
    pushFor("marker-b-end", textTurn({"b gave up"}));
    const std::string b = spawn("marker-b-end");
    // A limit of 0 waits until the run ends.
    auto rec = SubAgentManager::instance().waitFor(b, 0);
    ASSERT_EQ(rec.status, "succeeded") << rec.error;
    // Entry 1 of the transcript is the write's result, a JSON string that is parsed again.
    const json refusal = json::parse(rec.resultValue()["transcript"][1]["result"].get<std::string>());
    EXPECT_EQ(refusal["error"], "resource_locked");
    EXPECT_EQ(refusal["holder"], a);
    EXPECT_FALSE(std::filesystem::exists(workspace + "/shared.txt"));

    // A's end releases its leases; then the file is free again.
    EXPECT_TRUE(SubAgentManager::instance().cancel(a));
    release.set_value();
    EXPECT_EQ(SubAgentManager::instance().waitFor(a, 0).status, "cancelled");
    EXPECT_TRUE(LeaseManager::list().empty());
    pushFor("marker-c-end", toolTurn("c1", "write_file", R"({"path":"shared.txt","content":"from c"})"));
    pushFor("marker-c-end", textTurn({"c wrote"}));
    rec = SubAgentManager::instance().waitFor(spawn("marker-c-end"), 0);
    EXPECT_EQ(rec.status, "succeeded");
    EXPECT_EQ(test::readTextFile(workspace + "/shared.txt"), "from c");
}

TEST_F(SubAgentConcurrencyTest, SubAgentConcurrencyWaitersAndCancelRaceTheEnd) {
    constexpr int kTasks = 8;
    std::vector<std::string> ids;
    for (int i = 0; i < kTasks; ++i) {
        const std::string marker = "race-" + std::to_string(i) + "-end";
        FakeTurn t = textTurn({"finished " + std::to_string(i)});
        // Runs end after 0, 3, ..., 21 ms and cancellers fire after 0, 2, ..., 14 ms, so cancels
        // land before, during or after each end.
        t.pauseMs = i * 3;
        pushFor(marker, t);
        ids.push_back(spawn(marker));
    }
    std::vector<std::string> finalStatus(kTasks);
    std::vector<int> signalled(kTasks, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTasks; ++i) {
        // Waiters without and with a limit, and one canceller, per task.
        threads.emplace_back([&, i] { finalStatus[i] = SubAgentManager::instance().waitFor(ids[i], 0).status; });
        threads.emplace_back([&, i] { SubAgentManager::instance().waitFor(ids[i], 1 + i); });
        threads.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i * 2));
            signalled[i] = SubAgentManager::instance().cancel(ids[i]) ? 1 : 0;
        });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < kTasks; ++i) {
        SCOPED_TRACE(i);
        // The unlimited waiter must see the final row status; a cancel that reported a signal must
        // end as cancelled, and any other task must have succeeded.
        const std::string status = taskRow(ids[i])["status"];
        EXPECT_EQ(finalStatus[i], status);
        if (signalled[i]) {
            EXPECT_EQ(status, "cancelled");
        } else {
            EXPECT_EQ(status, "succeeded");
        }
    }
}

}  // namespace
}  // namespace kelvox
