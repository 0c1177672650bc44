/*
 * Drives the process-wide ServiceManager singleton directly against the fixture's database and
 * service home, one behaviour per test. Each test adds a row through addService, starts it, then
 * checks three things: the StartOutcome, the log lines read back through waitForLine, hasLine and
 * logLines, and the row's columns through row. The tests cover timer services, refused starts,
 * auto-stop after repeated failures, crashing processes with a restart budget, group-wide stop,
 * signals, vault-backed environment with a one-time dependency install, and the reset of stale
 * rows. Every running service is stopped, or left to stop itself, before its test ends.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/ProcessRunner.h"
#include "security/VaultStorage.h"
#include "services/InstallFixtures.h"
#include "services/Runtimes.h"
#include "services/ServiceFixture.h"
#include "services/ServiceManager.h"

namespace kelvox {
namespace {

using namespace std::chrono_literals;
using Outcome = ServiceManager::StartOutcome;
using test::eventually;

class ServiceManagerTest : public test::ServiceFixture {
protected:
    // The manager is shared process-wide, so each test must leave its services stopped for the
    // next one.
    ServiceManager& manager = ServiceManager::instance();
};

TEST_F(ServiceManagerTest, TimerServiceTicksAndStopsPromptly) {
    // With a 60-second interval the tick never repeats during the test, so at most one tick is
    // observed.
    const std::string id = addService("custom", json{{"interval_seconds", 60}});
    // Wall-clock milliseconds taken before the start, so that last_run from this run's tick must
    // be at or after it.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_EQ(manager.startService(id).outcome, Outcome::Started);
    // A second start of a live service reports AlreadyRunning rather than spawning a second loop.
    EXPECT_EQ(manager.startService(id).outcome, Outcome::AlreadyRunning);
    ASSERT_TRUE(waitForLine(id, "debug Service tick (type: custom)"));
    // The tick's line comes first, then its times.
    ASSERT_TRUE(eventually([&] { return row(id)["last_run"].get<std::int64_t>() >= before; }));
    // The loop may log its first tick before the start line.
    EXPECT_TRUE(hasLine(id, "info Service started"));
    const json r = row(id);
    EXPECT_GE(r["last_run"].get<std::int64_t>(), before);
    // next_run is scheduled one interval after last_run, with the interval passed through the
    // fixture's scaledInterval rather than the raw 60 seconds.
    EXPECT_EQ(r["next_run"].get<std::int64_t>() - r["last_run"].get<std::int64_t>(),
              scaledInterval(std::chrono::seconds(60)).count());

    const auto start = std::chrono::steady_clock::now();
    manager.stopService(id);
    // The stop must interrupt the loop's wait instead of sleeping out the remaining interval.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    // The stop line must be the very last log entry, so nothing from the loop is logged after it.
    EXPECT_EQ(logLines(id).back(), "info Service stopped");
    EXPECT_FALSE(manager.isRunning(id));
}

TEST_F(ServiceManagerTest, StartsRefusedForMissingKeys) {
    struct Case {
        std::string type;
        json config;
        std::string refusal;
    };
    // Each case lacks, or empties, a key its type needs: an empty url counts as missing, and a
    // config that is a JSON string rather than an object fails before any key check.
    const std::vector<Case> cases = {
        {"scheduled_prompt", json::object(),
         "Refused to start: scheduled_prompt requires 'prompt' in config"},
        {"rss_feed", json{{"url", ""}}, "Refused to start: rss_feed requires 'url' in config"},
        {"custom_script", json::object(), "Refused to start: custom_script requires 'script' in config"},
        {"process", json{{"runtime", "python"}},
         "Refused to start: process service requires 'runtime' and 'entrypoint' in config"},
        {"process", json("not json"), "Cannot validate service config: "},
    };
    for (const Case& c : cases) {
        const std::string id = addService(c.type, c.config);
        const ServiceManager::StartResult r = manager.startService(id);
        EXPECT_EQ(r.outcome, Outcome::Refused) << c.type;
        // rfind at position 0 is a prefix test, so the last case matches any reason that begins
        // "Cannot validate service config: " whatever parser detail follows.
        EXPECT_EQ(r.reason.rfind(c.refusal, 0), 0u) << r.reason;
        EXPECT_FALSE(manager.isRunning(id));
    }
    // An id with no row gives NotFound, not Refused.
    EXPECT_EQ(manager.startService("no-such-id").outcome, Outcome::NotFound);
}

TEST_F(ServiceManagerTest, RepeatedFailuresStopTheServiceAndAStartRunsItAgain) {
    struct Case {
        std::string type;
        json config;
        std::string lastLine;
    };
    // interval_seconds 0 makes ticks follow one another at once, so five failures arrive quickly;
    // the custom case fails by throwing on its non-object config instead.
    const std::vector<Case> cases = {
        {"custom_script", json{{"script", "run.sh"}, {"interval_seconds", 0}},
         "error Auto-stopped after 5 consecutive failures. Fix the service config and restart."},
        {"custom", json("{not json"), "error Auto-stopped after 5 consecutive exceptions."},
    };
    for (const Case& c : cases) {
        const std::string id = addService(c.type, c.config);
        ASSERT_EQ(manager.startService(id).outcome, Outcome::Started);
        // The script goes away after the start: every tick fails from now on.
        if (c.type == "custom_script")
            Database::instance().execute(
                "UPDATE services SET config = '{\"interval_seconds\":0}' WHERE id = ?1", {id});
        // The loop stops itself after five consecutive failures; ten seconds bounds the wait.
        ASSERT_TRUE(eventually([&] { return !manager.isRunning(id); }, 10s)) << c.type;
        EXPECT_EQ(logLines(id).back(), c.lastLine);
        // A self-stopped service leaves status "error" rather than "stopped".
        EXPECT_EQ(row(id)["status"], "error");
        if (c.type == "custom")
            EXPECT_TRUE(hasLine(id, "error Service error: ")) << ::testing::PrintToString(logLines(id));

        // A valid script and interval are written back and next_run is zeroed before the second
        // start.
        Database::instance().execute(
            "UPDATE services SET config = '{\"script\":\"x\",\"interval_seconds\":60}', next_run = 0 WHERE "
            "id = ?1",
            {id});
        // A service that auto-stopped can be started again without any reset call.
        EXPECT_EQ(manager.startService(id).outcome, Outcome::Started);
        EXPECT_TRUE(manager.isRunning(id));
        manager.stopService(id);
    }
}

TEST_F(ServiceManagerTest, CrashingProcessRestartsWithinItsBudget) {
    const std::string id =
        addService("process", json{{"runtime", "python"},
                                   {"entrypoint", "main.py"},
                                   {"restart", {{"policy", "on_failure"}, {"max_restarts_per_hour", 3}}}});
    // The service's working directory lives under the fixture home, keyed by the service id.
    const std::string dir = home + "/.kelvox/services/" + id;
    std::filesystem::create_directories(dir);
    // The script prints two lines and exits with 1, so every run fails the same way.
    test::writeTextFile(dir + "/main.py",
                        "import sys\nprint('first line')\nprint('second line')\nsys.exit(1)\n");

    ASSERT_EQ(manager.startService(id).outcome, Outcome::Started);
    ASSERT_TRUE(eventually([&] { return !manager.isRunning(id); }, 30s));
    const std::vector<std::string> lines = logLines(id);
    std::vector<std::string> expected = {"info Service started"};
    // Four runs, the first plus three restarts; only the first three are followed by a restart
    // warning, giving 1 + 4×4 + 3 + 1 = 21 lines.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        // The pid varies, so only this prefix is compared.
        expected.push_back("info Spawned python main.py (pid=");
        expected.push_back("info first line");
        expected.push_back("info second line");
        expected.push_back("info Process exited with code 1");
        if (attempt <= 3)
            expected.push_back("warn Restarting in 1000ms (attempt #" + std::to_string(attempt) + ")");
    }
    expected.push_back("error Restart budget exhausted (>3/hr); stopping");
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    // Each line is compared by prefix against its expected entry, in order.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
    const json r = row(id);
    EXPECT_EQ(r["status"], "error");
    // restart_count counts restarts, 3, not runs, 4.
    EXPECT_EQ(r["restart_count"], 3);
    EXPECT_EQ(r["last_exit_code"], 1);
    // The service directory is expected to be owner-only, mode 0700, after the run.
    EXPECT_EQ(test::fileMode(dir), 0700);
}

TEST_F(ServiceManagerTest, StopEndsTheServerAndEveryProcessOfItsGroup) {
    const int port = test::freeLoopbackPort();
    // A real HTTP server on a free loopback port, so the stop can be checked by its port going
    // dark.
    const std::string web = addService(
        "process", json{{"runtime", "bin"},
                        {"entrypoint", "python3"},
                        {"args", {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"}}});
    // The shell ignores SIGTERM and has a background sleep, so the stop has to reach every group
    // member, not just the leader, and cannot rely on TERM alone.
    const std::string stubborn = addService(
        "process", json{{"runtime", "bin"},
                        {"entrypoint", "sh"},
                        {"args", {"-c", "trap '' TERM; sleep 300 & echo ready; sleep 300; sleep 300"}}});
    ASSERT_EQ(manager.startService(web).outcome, Outcome::Started);
    ASSERT_EQ(manager.startService(stubborn).outcome, Outcome::Started);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1s);
    // Polls until the server answers, up to 20 seconds, since Python needs a moment to bind.
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(client.Get("/")); }, 20s));
    // "ready" is echoed only after the trap is set and the background sleep started.
    ASSERT_TRUE(waitForLine(stubborn, "info ready"));

    for (const std::string& id : {web, stubborn}) {
        const json status = manager.processStatus(id);
        ASSERT_TRUE(status.is_object());
        EXPECT_TRUE(status["alive"].get<bool>());
        // The child's pid is also its process group id, which the group check below relies on.
        const long pid = status["pid"].get<long>();
        EXPECT_EQ(row(id)["pid"].get<long>(), pid);
        manager.stopService(id);
        // Directly after stopService returns, no live process may remain in the group and the
        // leader must already be reaped, with processState returning 0 for a missing pid.
        EXPECT_EQ(test::liveMembersOfGroup(pid), 0) << id;
        EXPECT_EQ(test::processState(pid), 0) << id;
        EXPECT_EQ(row(id)["pid"], 0);
        // processStatus gives null once no child is tracked.
        EXPECT_TRUE(manager.processStatus(id).is_null());
    }
    EXPECT_FALSE(static_cast<bool>(client.Get("/")));
}

TEST_F(ServiceManagerTest, SignalsReachTheRunningChild) {
    const std::string id = addService("process", json{{"runtime", "bin"},
                                                      {"entrypoint", "sleep"},
                                                      {"args", {"300"}},
                                                      {"restart", {{"policy", "never"}}}});
    ASSERT_EQ(manager.startService(id).outcome, Outcome::Started);
    ASSERT_TRUE(waitForLine(id, "Spawned bin sleep"));
    const long first = manager.processStatus(id)["pid"].get<long>();
    // Signal names are lowercase only: "TERM" is rejected and nothing is sent.
    EXPECT_FALSE(manager.signalProcess(id, "TERM"));
    // "restart" ends the child and spawns a new one even though the policy is never.
    EXPECT_TRUE(manager.signalProcess(id, "restart"));
    ASSERT_TRUE(eventually([&] {
        const json s = manager.processStatus(id);
        return s["restart_count"] == 1 && s["alive"] == true && s["pid"].get<long>() != first;
    }));
    // Exit code 143 is 128 + SIGTERM: the restart ends the old child with TERM.
    EXPECT_TRUE(hasLine(id, "info Process exited with code 143"));
    EXPECT_TRUE(manager.signalProcess(id, "kill"));
    // A kill, 128 + SIGKILL = 137, is an ordinary exit, so the never policy applies and the loop
    // ends.
    ASSERT_TRUE(waitForLine(id, "info Not restarting (policy=never, exit=137)"));
    // The loop ends just after its last line and the status it writes.
    EXPECT_TRUE(eventually([&] { return !manager.isRunning(id); }));
    EXPECT_EQ(row(id)["status"], "stopped");
}

TEST_F(ServiceManagerTest, EnvironmentTakesVaultValuesAndDependenciesInstallOnce) {
    ::setenv("KELVOX_VAULT_PASSPHRASE", "service-phrase", 1);
    // The stored secret is 16 characters long, which the script reports back as "token length 16".
    ASSERT_TRUE(VaultStorage::store("service-phrase", "token", "test", "0123456789abcdef"));
    // Points package installs at local wheel and npm cache directories, so the install runs
    // without the network.
    test::setOfflineInstallEnvironment(root + "/wheels", root + "/npm-cache");
    ASSERT_TRUE(test::makeWheel(root + "/wheels", "tinypkg"));
    refreshRuntimes();

    const std::string id = addService(
        "process", json{{"runtime", "python"},
                        {"entrypoint", "main.py"},
                        {"env", {{"TOKEN", "vault:token"}, {"GONE", "vault:nope"}, {"PLAIN", 8080}}},
                        {"restart", {{"policy", "never"}}}});
    const std::string dir = home + "/.kelvox/services/" + id;
    std::filesystem::create_directories(dir);
    // requirements.txt makes the first start create a venv and install tinypkg into it.
    test::writeTextFile(dir + "/requirements.txt", "tinypkg\n");
    test::writeTextFile(
        dir + "/main.py",
        "import os, tinypkg\nprint('token length', len(os.environ.get('TOKEN', '')))\n"
        "print('gone', os.environ.get('GONE', 'unset'), os.environ['PLAIN'], tinypkg.VALUE)\n");

    ASSERT_EQ(manager.startService(id).outcome, Outcome::Started);
    // Up to 60 seconds, since the first start has to build the venv and install before the script
    // runs.
    ASSERT_TRUE(waitForLine(id, "Not restarting", 60s)) << ::testing::PrintToString(logLines(id));
    EXPECT_TRUE(hasLine(id, "warn env[GONE] = vault:nope \u2014 not found in vault; skipping"));
    EXPECT_TRUE(hasLine(id, "info creating python venv at " + dir + "/venv"));
    EXPECT_TRUE(hasLine(id, "info token length 16"));
    EXPECT_TRUE(hasLine(id, "info gone unset 8080 42"));
    // The resolved secret may never appear in any log line.
    for (const std::string& line : logLines(id)) EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos);
    const json config = parseJsonOrDiscarded(row(id)["config"].get<std::string>());
    // After the install the config stores a 64-character _deps_hash of the dependencies.
    EXPECT_EQ(config.value("_deps_hash", std::string()).size(), 64u);
    // The stored config keeps the vault reference, never the resolved value.
    EXPECT_EQ(config["env"]["TOKEN"], "vault:token");

    manager.stopService(id);
    // Clearing the logs makes the second run's lines the only ones checked.
    Database::instance().execute("DELETE FROM service_logs WHERE service_id = ?1", {id});
    ASSERT_EQ(manager.startService(id).outcome, Outcome::Started);
    ASSERT_TRUE(waitForLine(id, "Not restarting", 30s));
    // The unchanged dependencies must not be installed a second time.
    EXPECT_FALSE(hasLine(id, "pip install"));
    EXPECT_TRUE(hasLine(id, "info gone unset 8080 42"));
}

TEST_F(ServiceManagerTest, RowsLeftRunningAreResetAtStartUp) {
    const std::string id = addService("custom", json::object());
    // Simulates a row left running by an earlier process, with a pid that is not tracked.
    Database::instance().execute("UPDATE services SET status = 'running', pid = 4242 WHERE id = ?1", {id});
    // The return value counts rows reset, one here.
    EXPECT_EQ(manager.resetStaleRows(), 1);
    EXPECT_EQ(row(id)["status"], "stopped");
    EXPECT_EQ(row(id)["pid"], 0);
}

}  // namespace
}  // namespace kelvox
