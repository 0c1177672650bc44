// The service routes, the live log stream, shutdown and the agent's service
// tools through the real binary.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "server/ChatTestUtil.h"
#include "services/ServiceTestUtil.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Runs the real server binary against the test home and workspace and talks to it over HTTP, so
// routes, streaming, shutdown and agent tools are checked end to end.
class ServiceRoutesEndToEndTest : public test::KelvoxTest {
protected:
    test::ServerOptions options() {
        test::ServerOptions o;
        o.home = home;
        o.workspace = workspace;
        // Both variables reach the server and its children; with PYTHONUNBUFFERED, Python's print
        // output arrives at once instead of when the child exits.
        o.env["KELVOX_LOOP_TIME_SCALE"] = "10";
        o.env["PYTHONUNBUFFERED"] = "1";
        return o;
    }

    // A failed request yields null json instead of throwing, so assertions on fields just fail.
    static json body(const httplib::Result& r) { return r ? parseJsonOrDiscarded(r->body) : json(); }

    // Expects a 200 and returns the new id, or an empty string when the reply has none.
    std::string create(test::ServerLauncher& srv, const json& service) {
        auto r = srv.post("/api/services", service);
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
        return body(r).value("id", std::string());
    }

    // A Python service that prints a line every 50 ms for ever.
    std::string createTalker(test::ServerLauncher& srv) {
        const std::string id =
            create(srv, json{{"name", "talker"},
                             {"type", "process"},
                             {"config", {{"runtime", "python"}, {"entrypoint", "main.py"}}}});
        const std::string dir = home + "/.kelvox/services/" + id;
        std::filesystem::create_directories(dir);
        test::writeTextFile(
            dir + "/main.py",
            "import time\ni = 0\nwhile True:\n    print('tick', i)\n    i += 1\n    time.sleep(0.05)\n");
        return id;
    }

    json status(test::ServerLauncher& srv, const std::string& id) {
        return body(srv.get("/api/services/" + id + "/status"));
    }

    // Queries the server's database file through the sqlite3 command-line tool and returns its raw
    // stdout, for example "0\n" for a count of zero.
    std::string sqlite(const std::string& sql) {
        const test::ProcessResult r =
            test::runProcess("/usr/bin/sqlite3", {home + "/.kelvox/kelvox.db", sql});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
};

TEST_F(ServiceRoutesEndToEndTest, FullLifecycle) {
    test::ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    EXPECT_EQ(body(srv.get("/api/services")), json::parse(R"({"services":[]})"));
    const std::string id = createTalker(srv);
    // Ids are 16 digits followed by "-0".
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]{16}-0"))) << id;
    EXPECT_EQ(body(srv.get("/api/services/" + id))["status"], "stopped");

    EXPECT_EQ(body(srv.post("/api/services/" + id + "/start", json::object())),
              json::parse(R"({"started":true})"));
    json s;
    ASSERT_TRUE(eventually([&] {
        s = status(srv, id);
        // The status route only contains "process" while a child is tracked; the wait ends once
        // that child is alive.
        return s.contains("process") && s["process"]["alive"] == true;
    }));
    EXPECT_EQ(s["live"], true);
    EXPECT_EQ(s["status"], "running");
    const long first = s["process"]["pid"].get<long>();
    EXPECT_GT(first, 0);

    EXPECT_EQ(body(srv.post("/api/services/" + id + "/signal", json{{"signal", "restart"}})),
              json::parse(R"({"delivered":true,"signal":"restart"})"));
    ASSERT_TRUE(eventually([&] {
        s = status(srv, id);
        return s["process"]["alive"] == true && s["process"]["pid"].get<long>() != first &&
               s["process"]["restart_count"] == 1;
    })) << s;
    const long second = s["process"]["pid"].get<long>();
    // Once restarted, no member of the first child's process group remains alive.
    EXPECT_EQ(test::liveMembersOfGroup(first), 0);

    EXPECT_EQ(body(srv.post("/api/services/" + id + "/stop", json::object())),
              json::parse(R"({"stopped":true})"));
    s = status(srv, id);
    // After the stop, the stored pid is 0 and the process section is gone.
    EXPECT_EQ(s["pid"], 0);
    EXPECT_EQ(s["live"], false);
    EXPECT_FALSE(s.contains("process"));
    EXPECT_EQ(test::liveMembersOfGroup(second), 0);
    EXPECT_EQ(test::processState(second), 0);
    // A limit with trailing junk, "5x", still yields five entries, newest first, so entry 0 is the
    // stop line.
    const json logs = body(srv.get("/api/services/" + id + "/logs?limit=5x"));
    EXPECT_EQ(logs["logs"].size(), 5u);
    EXPECT_EQ(logs["logs"][0]["message"], "Service stopped");

    EXPECT_EQ(body(srv.del("/api/services/" + id)), json::parse(R"({"deleted":true})"));
    EXPECT_EQ(srv.get("/api/services/" + id)->status, 404);
    // Deleting the service also deletes its log rows.
    EXPECT_EQ(sqlite("SELECT count(*) FROM service_logs WHERE service_id = '" + id + "'"), "0\n");
}

TEST_F(ServiceRoutesEndToEndTest, BadRequestsAndRefusedStarts) {
    test::ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    // No type is given, so the service takes the route's default type with a 60-second interval.
    const std::string ticker = create(srv, json{{"name", "ticker"}, {"config", {{"interval_seconds", 60}}}});
    const std::string prompt = create(srv, json{{"name", "p"}, {"type", "scheduled_prompt"}});
    const std::string script =
        create(srv, json{{"name", "s"}, {"type", "custom_script"}, {"config", {{"x", 1}}}});
    struct Case {
        std::string method, path, body;
        int status;
        std::string error;
    };
    // Each case is a request with its expected status and exact error body; start and restart of
    // an invalid config both give 400, and signals go only to running process services, 409
    // otherwise, even for an unknown id.
    const std::vector<Case> cases = {
        {"POST", "/api/services", "not json", 400, "invalid JSON"},
        {"POST", "/api/services", "[1]", 400, "request body must be a JSON object"},
        {"POST", "/api/services", R"({"name":""})", 400, "name required"},
        {"POST", "/api/services", R"({"name":5})", 400, "name must be a string"},
        {"PUT", "/api/services/" + ticker, R"({"name":"x","type":5})", 400, "type must be a string"},
        {"POST", "/api/services/" + ticker + "/signal", R"({"signal":"TERM"})", 400,
         "signal must be one of: term, kill, restart"},
        {"POST", "/api/services/" + ticker + "/signal", R"({"signal":"term"})", 409,
         "service is not a running process-type service"},
        {"POST", "/api/services/nope/signal", R"({"signal":"kill"})", 409,
         "service is not a running process-type service"},
        {"POST", "/api/services/nope/start", "", 404, "service not found"},
        {"POST", "/api/services/" + prompt + "/start", "", 400,
         "Cannot start: scheduled_prompt requires 'prompt' in config"},
        {"POST", "/api/services/" + script + "/start", "", 400,
         "Refused to start: custom_script requires 'script' in config"},
        {"POST", "/api/services/" + script + "/restart", "", 400,
         "Refused to start: custom_script requires 'script' in config"},
    };
    auto client = srv.client();
    for (const Case& c : cases) {
        // Only PUT and POST are needed; an empty body is sent as-is for the start routes.
        auto r = c.method == "PUT" ? client->Put(c.path, c.body, "application/json")
                                   : client->Post(c.path, c.body, "application/json");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(body(r), json({{"error", c.error}})) << c.path << " " << c.body;
    }
    // The rejected PUT left the name unchanged.
    EXPECT_EQ(body(srv.get("/api/services/" + ticker))["name"], "ticker");
    // Refused starts leave both the stored and the live status at stopped.
    for (const std::string& id : {prompt, script}) {
        const json row = body(srv.get("/api/services/" + id));
        EXPECT_EQ(row["status"], "stopped") << id;
        EXPECT_EQ(row["live_status"], "stopped") << id;
    }
}

TEST_F(ServiceRoutesEndToEndTest, LogStreamSendsBacklogThenLiveLinesUntilDeleted) {
    test::ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    const std::string id = create(srv, json{{"name", "ticker"}, {"config", {{"interval_seconds", 60}}}});
    // Three start/stop pairs log more than five lines, so the tail=5 backlog has to trim.
    for (int i = 0; i < 3; ++i) {
        srv.post("/api/services/" + id + "/start", json::object());
        srv.post("/api/services/" + id + "/stop", json::object());
    }
    EXPECT_EQ(srv.get("/api/services/nope/logs/stream")->status, 404);

    std::mutex mutex;
    std::string received;
    std::atomic<bool> ended{false};
    // The reader thread keeps the streaming GET open and appends every chunk under the mutex until
    // the server ends the stream.
    std::thread reader([&] {
        auto client = srv.client();
        client->Get("/api/services/" + id + "/logs/stream?tail=5", [&](const char* data, std::size_t size) {
            std::lock_guard lock(mutex);
            received.append(data, size);
            return true;
        });
        ended = true;
    });
    auto text = [&] {
        std::lock_guard lock(mutex);
        return received;
    };
    // However the checks below end, the stream ends with its service.
    struct EndStream {
        std::function<void()> end;
        ~EndStream() { end(); }
    } endStream{[&] {
        srv.del("/api/services/" + id);
        if (reader.joinable()) reader.join();
    }};
    // The {"type":"live"} event marks the end of the backlog and the start of live lines.
    ASSERT_TRUE(eventually([&] { return text().find(R"({"type":"live"})") != std::string::npos; }))
        << text() << srv.stderrText();
    std::vector<json> backlog;
    {
        const std::string t = text();
        // Walks each "data: " frame up to its blank-line end; only events with a message are log
        // entries, so the live and gone markers are skipped.
        for (std::size_t at = 0; (at = t.find("data: ", at)) != std::string::npos; at += 6) {
            const json e = parseJsonOrDiscarded(t.substr(at + 6, t.find("\n\n", at) - at - 6));
            if (e.contains("message")) backlog.push_back(e);
        }
    }
    ASSERT_EQ(backlog.size(), 5u) << text();
    // Backlog ids rise strictly, so entries arrive oldest first and end at the latest stop.
    for (std::size_t i = 1; i < backlog.size(); ++i) EXPECT_LT(backlog[i - 1]["id"], backlog[i]["id"]);
    EXPECT_EQ(backlog.back()["message"], "Service stopped");

    const auto before = std::chrono::steady_clock::now();
    srv.post("/api/services/" + id + "/start", json::object());
    ASSERT_TRUE(eventually([&] {
        const std::string t = text();
        return t.find("Service started", t.find(R"({"type":"live"})")) != std::string::npos;
    }));
    // A live line has to arrive within a second of the start.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);

    srv.del("/api/services/" + id);
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    reader.join();
    // Deleting the service sends a final "gone" event before the stream closes.
    EXPECT_NE(text().find(R"(data: {"type":"gone"})"), std::string::npos);
}

TEST_F(ServiceRoutesEndToEndTest, ClientThatLeavesEndsOnlyItsStream) {
    test::ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    const std::string id = createTalker(srv);
    srv.post("/api/services/" + id + "/start", json::object());
    for (int round = 0; round < 3; ++round) {
        int chunks = 0;
        auto client = srv.client();
        client->Get("/api/services/" + id + "/logs/stream",
                    [&](const char*, std::size_t) { return ++chunks < 3; });
    }
    // The dropped streams must not hang the server or stop the service they were reading.
    EXPECT_EQ(srv.get("/api/health")->status, 200);
    EXPECT_EQ(status(srv, id)["live"], true);
}

TEST_F(ServiceRoutesEndToEndTest, ShutdownStopsEveryServiceAndARestartShowsThemStopped) {
    long pid = 0;
    std::string id;
    {
        test::ServerLauncher srv(options());
        ASSERT_TRUE(srv.ready()) << srv.stderrText();
        id = createTalker(srv);
        srv.post("/api/services/" + id + "/start", json::object());
        ASSERT_TRUE(eventually([&] { return status(srv, id).value("pid", 0L) > 0; }));
        pid = status(srv, id)["pid"].get<long>();
        // A log stream left open does not hold the stop up, and it ends.
        std::atomic<bool> live{false};
        std::atomic<bool> ended{false};
        std::thread reader([&] {
            auto client = srv.client();
            client->Get("/api/services/" + id + "/logs/stream", [&](const char* data, std::size_t size) {
                if (std::string(data, size).find(R"({"type":"live"})") != std::string::npos) live = true;
                return true;
            });
            ended = true;
        });
        // Records whether the stream went live before the shutdown, and checks it only after the
        // reader is joined.
        const bool streaming = eventually([&] { return live.load(); });
        // The graceful stop exits 0 even with a stream still open, and it ends that stream.
        EXPECT_EQ(srv.stop(), 0) << srv.stderrText();
        EXPECT_TRUE(eventually([&] { return ended.load(); }));
        reader.join();
        EXPECT_TRUE(streaming);
        EXPECT_EQ(test::liveMembersOfGroup(pid), 0);
    }
    // A fresh server on the same home must show the service stopped with pid 0.
    test::ServerLauncher again(options());
    ASSERT_TRUE(again.ready()) << again.stderrText();
    const json row = body(again.get("/api/services/" + id));
    EXPECT_EQ(row["status"], "stopped");
    EXPECT_EQ(row["live_status"], "stopped");
    EXPECT_EQ(row["pid"], 0);

    // A server that is killed outright takes its services with it.
    again.post("/api/services/" + id + "/start", json::object());
    ASSERT_TRUE(eventually([&] { return status(again, id).value("pid", 0L) > 0; }));
    pid = status(again, id)["pid"].get<long>();
    // Even when the server is killed outright, its service's group must empty within five seconds.
    again.signal(SIGKILL);
    EXPECT_TRUE(eventually([&] { return test::liveMembersOfGroup(pid) == 0; }, 5s));
}

TEST_F(ServiceRoutesEndToEndTest, AgentToolsManageServicesInAHeadlessRun) {
    // Rows made beforehand, so the scripted model knows their ids.
    Database::instance().close();
    Database::instance().init();
    Database::instance().exec(
        "INSERT INTO services (id, name, type, config, created_at, updated_at) VALUES "
        "('known', 'sleeper', 'process', "
        "'{\"runtime\":\"bin\",\"entrypoint\":\"sleep\",\"args\":[\"300\"]}', 1, 1),"
        "('broken', 'broken', 'process', '{\"runtime\":\"python\"}', 1, 1)");
    Database::instance().close();

    test::FakeXaiServer model;
    // Each pushed turn is one scripted model reply; the tool calls run in this order, and "done"
    // ends the run.
    model.pushTurn(test::toolTurn("c1", "create_service",
                                  R"({"name":"ticker","type":"custom","config":{"interval_seconds":60}})"));
    model.pushTurn(test::toolTurn("c2", "manage_service", R"({"id":"known","action":"start"})"));
    // The child is spawned by the service's own thread, a moment after the start.
    model.pushTurn(test::toolTurn("c2b", "run_shell", R"({"command":"sleep 1"})"));
    model.pushTurn(test::toolTurn("c3", "tail_service_logs", R"({"id":"known"})"));
    model.pushTurn(test::toolTurn("c4", "manage_service", R"({"id":"broken","action":"start"})"));
    model.pushTurn(test::toolTurn("c5", "manage_service", R"({"id":"known","action":"stop"})"));
    model.pushTurn(test::toolTurn("c6", "list_services", "{}"));
    model.pushTurn(test::textTurn({"done"}));
    test::ProcessOptions o;
    o.env["KELVOX_XAI_BASE_URL"] = model.baseUrl();
    o.env["XAI_API_KEY"] = "test-key";
    o.cwd = workspace;
    // A headless agent run of the binary, pointed at the fake model.
    const test::ProcessResult run = test::runKelvox({"-t", "services", "--mode", "agent"}, o);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::map<std::string, json> results = model.toolResults();
    // Seven tool calls, c1 to c6 plus c2b, each with a recorded result.
    ASSERT_EQ(results.size(), 7u);
    EXPECT_EQ(results["c1"]["status"], "ok");
    EXPECT_EQ(results["c2"], json::parse(R"({"action":"start","service_id":"known","status":"ok"})"));
    EXPECT_EQ(results["c3"]["live_status"], "running");
    const long pid = results["c3"]["process"]["pid"].get<long>();
    ASSERT_GT(pid, 0) << results["c3"];
    // A refused start comes back to the model as an error carrying the manager's reason.
    EXPECT_EQ(results["c4"]["error"],
              "Service did not start: Refused to start: process service requires 'runtime' and 'entrypoint' "
              "in config");
    EXPECT_EQ(results["c5"]["status"], "ok");
    // Three rows: the ticker made by c1 plus the two inserted beforehand.
    EXPECT_EQ(results["c6"]["count"], 3);
    EXPECT_EQ(test::liveMembersOfGroup(pid), 0);
    // The created id begins with digits, which sort before letters, so it comes first; every
    // service ends stopped after the run.
    EXPECT_EQ(sqlite("SELECT id || ' ' || status FROM services ORDER BY id"),
              results["c1"]["id"].get<std::string>() + " stopped\nbroken stopped\nknown stopped\n");
}

TEST_F(ServiceRoutesEndToEndTest, ChatToolsReportWhatReallyHappened) {
    test::FakeXaiServer model;
    model.exportBaseUrl();
    test::ServerOptions o = options();
    o.env["XAI_API_KEY"] = "xai-e2e-key";
    test::ServerLauncher srv(o);
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    const std::string id = createTalker(srv);
    const std::string refused =
        create(srv, json{{"name", "s"}, {"type", "custom_script"}, {"config", {{"x", 1}}}});

    model.pushTurn(test::toolTurn("c1", "manage_service", json{{"id", id}, {"action", "start"}}.dump()));
    // "lines" is sent as the string "3".
    model.pushTurn(test::toolTurn("c2", "tail_service_logs", json{{"id", id}, {"lines", "3"}}.dump()));
    model.pushTurn(
        test::toolTurn("c3", "manage_service", json{{"id", refused}, {"action", "restart"}}.dump()));
    model.pushTurn(test::toolTurn("c4", "delete_service", json{{"id", id}}.dump()));
    model.pushTurn(test::textTurn({"done"}));
    auto client = srv.client();
    const test::ChatStreamReply reply =
        test::postChat(*client, json{{"message", "services"}, {"session", "svc"}, {"mode", "agent"}});
    ASSERT_EQ(reply.status, 200) << reply.raw;

    std::map<std::string, json> done;
    for (const std::string& frame : reply.frames) {
        const json e = parseJsonOrDiscarded(frame);
        if (e.value("type", "") == "tool_done") done[e["tool_call_id"]] = e;
    }
    // Only tool_done frames are kept, one per call, four here.
    ASSERT_EQ(done.size(), 4u) << reply.raw;
    EXPECT_EQ(done["c1"]["success"], true);
    EXPECT_EQ(done["c2"]["success"], true);
    // A refused restart must be reported to the chat as a failure, not a success.
    EXPECT_EQ(done["c3"]["success"], false) << done["c3"];
    EXPECT_EQ(done["c4"]["success"], true);
    EXPECT_EQ(srv.get("/api/services/" + id)->status, 404);
    EXPECT_EQ(body(srv.get("/api/services/" + refused))["status"], "stopped");
}

TEST_F(ServiceRoutesEndToEndTest, RoutesStandBehindTheGate) {
    test::ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    // A request carrying a foreign Origin is rejected with 403.
    EXPECT_EQ(srv.get("/api/services", "", {{"Origin", "http://elsewhere.example"}})->status, 403);
    // The first account is created with an empty password, and a password is set next with its
    // token.
    auto first = srv.post("/api/auth/accounts", json{{"username", "ann"}, {"password", ""}});
    ASSERT_TRUE(first && first->status == 200);
    const std::string token = body(first)["token"];
    srv.post("/api/auth/accounts/update", json{{"username", "ann"}, {"password", "ann-secret-1"}}, token);

    // Once the account has a password, unauthenticated requests get 401.
    EXPECT_EQ(srv.get("/api/services")->status, 401);
    EXPECT_EQ(srv.post("/api/services", json{{"name", "x"}})->status, 401);
    auto made = srv.post("/api/services", json{{"name", "mine"}}, token);
    ASSERT_TRUE(made && made->status == 200);
    // A service created with the token records that account's username as created_by.
    EXPECT_EQ(body(srv.get("/api/services/" + body(made)["id"].get<std::string>(), token))["created_by"],
              "ann");
}

}  // namespace
}  // namespace kelvox
