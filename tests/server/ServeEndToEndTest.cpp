// The real binary in serve mode: start-up order, port choice, gate, signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "core/Json.h"
#include "security/MasterKeyManager.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;
using test::ServerLauncher;
using test::ServerOptions;

// Fixture for tests that start the server binary as a child process against this test's HOME and
// workspace; options() builds the launch record and events() reads back what that run stored.
class ServeEndToEndTest : public test::KelvoxTest {
protected:
    // Only home, workspace and args are filled in; env and port keep their ServerOptions defaults
    // until the caller sets them.
    ServerOptions options(std::vector<std::string> args = {}) {
        ServerOptions o;
        o.home = home;
        o.workspace = workspace;
        o.args = std::move(args);
        return o;
    }

    // The stored event log of the server that ran with this HOME, oldest first.
    json events() {
        // An empty array is returned when the database cannot be opened, so a test that needs
        // events asserts non-empty itself.
        json rows = json::array();
        sqlite3* db = nullptr;
        // Read-only so inspecting the log cannot change it; sqlite3_open_v2 may hand back a handle
        // even on failure, hence the close before returning.
        if (sqlite3_open_v2((dataDir() + "/kelvox.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return rows;
        }
        sqlite3_stmt* stmt = nullptr;
        // If prepare fails, for example because event_log does not exist, stmt stays null, the
        // loop below never runs and the result is an empty array.
        sqlite3_prepare_v2(db, "SELECT level, category, message, details FROM event_log ORDER BY id", -1, &stmt,
                           nullptr);
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            // Every column is read as text, so details comes back as a JSON string that callers
            // parse themselves.
            auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))); };
            rows.push_back({{"level", text(0)}, {"category", text(1)}, {"message", text(2)}, {"details", text(3)}});
        }
        // Finalizing a null statement does nothing in sqlite, so this runs unchanged when prepare
        // failed.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return rows;
    }
};

// Holds a TCP port on all interfaces, as another program would.
struct HeldPort {
    // Stays -1 until a bind and listen both succeed.
    int fd = -1;
    // 0 means every attempt failed; tests assert it is positive before using it.
    int port = 0;
    HeldPort() {
        // Several tries because a port reported free can be taken by someone else before this
        // bind.
        for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
            int candidate = test::freeLoopbackPort();
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
            addr.sin_port = htons(static_cast<uint16_t>(candidate));
            // listen as well as bind, so the port is held the way a running program holds it.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) {
                port = candidate;
            } else {
                ::close(fd);
                // The failed candidate's socket is closed and fd reset, which keeps the loop
                // going.
                fd = -1;
            }
        }
    }
    // The port is released only when the object leaves scope.
    ~HeldPort() {
        if (fd >= 0) ::close(fd);
    }
};

TEST_F(ServeEndToEndTest, StartsInOrderAnnouncesItselfAndStopsCleanlyOnSigterm) {
    test::FakeXaiServer xai;
    ServerOptions o = options();
    // Any request for the model list lands on the in-process fake, so outgoing calls can be
    // counted afterwards.
    o.env["KELVOX_XAI_BASE_URL"] = xai.baseUrl();
    ServerLauncher srv(o);
    // On a failed start the child's stderr is printed to show the cause.
    ASSERT_TRUE(srv.ready()) << srv.stderrText();

    auto health = srv.get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // The body is compared as exact serialized text, so alphabetical key order and an uptime of 0
    // right after start are part of what is checked; the workspace is reported canonicalized, so a
    // symlinked temporary folder still matches.
    EXPECT_EQ(health->body, json({{"port", srv.port()},
                                  {"status", "ok"},
                                  {"uptime_s", 0},
                                  {"version", "2.3.3"},
                                  {"workspace", fs::canonical(workspace).string()}})
                                .dump());
    // The banner must carry the port actually bound, which the launcher reports as port().
    EXPECT_NE(srv.stdoutText().find("Kelvox running at http://127.0.0.1:" + std::to_string(srv.port()) +
                                    "  (Ctrl+C to stop)"),
              std::string::npos)
        << srv.stdoutText();
    // Octal modes: the database owner read/write only, the data folder owner-only.
    EXPECT_EQ(test::fileMode(dataDir() + "/kelvox.db"), 0600);
    EXPECT_EQ(test::fileMode(dataDir()), 0700);

    // Exit code 0 from stop() is the clean-shutdown check this test is named for.
    EXPECT_EQ(srv.stop(), 0) << srv.stderrText();
    // No key configured: the model list was not fetched.
    EXPECT_TRUE(xai.requests().empty());
    // Read after the server has stopped, so the log covers the whole run.
    json log = events();
    ASSERT_FALSE(log.empty());
    // Ordered by id, the first row must be the start event: nothing is logged before it.
    EXPECT_EQ(log[0]["message"], "Kelvox server started");
    EXPECT_EQ(log[0]["category"], "system");
    // details is stored as JSON text and is parsed before its port is compared.
    json details = json::parse(log[0]["details"].get<std::string>());
    EXPECT_EQ(details["port"], srv.port());
}

TEST_F(ServeEndToEndTest, SettingsFileKeyIsOverlaidAndFetchesTheModelList) {
    test::FakeXaiServer xai;
    // The file's key should trigger the model-list fetch, and its workspace should replace the one
    // given at launch.
    test::writeTextFile(dataDir() + "/settings.json", R"({"xai_api_key":"file-key","workspace":"/elsewhere"})");
    ServerOptions o = options();
    o.env["KELVOX_XAI_BASE_URL"] = xai.baseUrl();
    ServerLauncher srv(o);
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    // Checked straight after ready(), so the fetch is expected to have happened during start-up.
    EXPECT_FALSE(xai.requests().empty());
    auto health = srv.get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(json::parse(health->body)["workspace"], "/elsewhere");
    EXPECT_EQ(srv.stop(), 0);
}

TEST_F(ServeEndToEndTest, TakenPortMovesToTheNextAndSaysSoEverywhere) {
    // Kept alive for the whole test, so the requested port stays taken while the server starts.
    HeldPort held;
    ASSERT_GT(held.port, 0);
    ServerOptions o = options();
    o.port = held.port;
    ServerLauncher srv(o);
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    // The server must have moved off the held port rather than failing.
    ASSERT_NE(srv.port(), held.port);
    const std::string requested = std::to_string(held.port);
    const std::string chosen = std::to_string(srv.port());

    // The move is reported in three places: this stderr line (with an em dash), the stdout banner,
    // and a warn event in the stored log.
    EXPECT_NE(srv.stderrText().find("Port " + requested + " in use — binding to port " + chosen + " instead"),
              std::string::npos)
        << srv.stderrText();
    EXPECT_NE(srv.stdoutText().find("http://127.0.0.1:" + chosen), std::string::npos);
    EXPECT_NE(srv.stdoutText().find("port " + requested + " was in use"), std::string::npos) << srv.stdoutText();
    auto health = srv.get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(json::parse(health->body)["port"], srv.port());
    EXPECT_EQ(srv.stop(), 0);

    // Each matching event overwrites its flag, so the last start event and the last system warning
    // decide the outcome.
    bool warned = false, started = false;
    for (const json& e : events()) {
        json details = json::parse(e["details"].get<std::string>());
        // The start event must record the port actually bound, not the one requested.
        if (e["message"] == "Kelvox server started") started = details["port"] == srv.port();
        if (e["level"] == "warn" && e["category"] == "system")
            warned = e["message"].get<std::string>().find(requested) != std::string::npos;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(started);
}

TEST_F(ServeEndToEndTest, StartFailuresNameTheCauseAndExitNonZero) {
    // A host that cannot be bound.
    test::ProcessResult bad = test::runKelvox(
        {"serve", "--host", "nosuch.invalid", "--port", std::to_string(test::freeLoopbackPort())},
        {.env = {{"HOME", home}}, .timeoutSeconds = 60});
    // Run directly rather than through the launcher, with 60 s as the upper bound on the run.
    EXPECT_EQ(bad.exitCode, 1) << bad.err;
    EXPECT_NE(bad.err.find("Error: cannot listen on nosuch.invalid"), std::string::npos) << bad.err;
    // No banner may be printed when listening fails.
    EXPECT_EQ(bad.out.find("Kelvox running"), std::string::npos);

    // A database that cannot be opened.
    fs::remove(dataDir() + "/kelvox.db");
    // A directory with the database's name is put in place of the file, so opening it has to fail.
    fs::create_directories(dataDir() + "/kelvox.db");
    test::ProcessResult noDb = test::runKelvox({"serve", "--port", std::to_string(test::freeLoopbackPort())},
                                               {.env = {{"HOME", home}}, .timeoutSeconds = 60});
    EXPECT_EQ(noDb.exitCode, 1) << noDb.err;
    EXPECT_NE(noDb.err.find("Error: cannot open the database"), std::string::npos) << noDb.err;
}

TEST_F(ServeEndToEndTest, GateClosesOnceAPasswordExistsAndSessionsSurviveRestart) {
    // An account with a password exists before start, so the server finds a password and closes
    // the gate.
    ASSERT_TRUE(MasterKeyManager::createAccount("admin", "admin-password", true));
    std::string token;
    {
        // This manager is destroyed before the server starts, so the token works only if sessions
        // persist outside the object.
        MasterKeyManager earlier;  // a session handed out by an earlier server run
        token = earlier.createSession("admin");
    }
    ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();

    // An unknown path without a token gets 401, which shows the gate runs before routing.
    auto refused = srv.get("/api/unknown");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, R"({"error":"authentication required"})");
    // With the earlier token the same path gets past the gate and reaches routing, hence 404.
    auto allowed = srv.get("/api/unknown", token);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 404);
    EXPECT_EQ(allowed->body, R"({"error":"not found"})");
    // Health and the root page stay reachable without a token.
    auto health = srv.get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto page = srv.get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(srv.stop(), 0);
}

TEST_F(ServeEndToEndTest, OpenGateRefusesForeignOriginsAndHosts) {
    ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    // No account exists, so the gate is open and a local request reaches routing.
    auto local = srv.get("/api/unknown");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 404);
    // A foreign Host header is refused with 403 even with the gate open, and the message points to
    // setting a password.
    auto rebinding = srv.get("/api/unknown", "", {{"Host", "attacker.example:80"}});
    ASSERT_TRUE(rebinding);
    EXPECT_EQ(rebinding->status, 403);
    EXPECT_EQ(json::parse(rebinding->body)["error"],
              "sign-in required: set a password first (kelvox --set-master-key)");
    // A cross-origin POST is refused as well, before the chat handler runs.
    auto crossSite = srv.post("/api/chat", json::object(), "", {{"Origin", "https://attacker.example"}});
    ASSERT_TRUE(crossSite);
    EXPECT_EQ(crossSite->status, 403);
    EXPECT_EQ(srv.stop(), 0);
}

TEST_F(ServeEndToEndTest, SigintEndsTheServerWithExitZero) {
    ServerLauncher srv(options());
    ASSERT_TRUE(srv.ready()) << srv.stderrText();
    ASSERT_TRUE(srv.signal(SIGINT));
    // A bound on the wait, so a hung shutdown fails the test instead of blocking it.
    auto code = srv.waitExit(std::chrono::seconds(15));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << srv.stderrText();
}

// 300 connections that send their request head one line at a time hold no
// worker for long: one peer is held to its share, and heads spread over many
// peers are cut at their deadline, so /api/health keeps answering at once.
TEST_F(ServeEndToEndTest, SlowSocketsLeaveHealthAnswering) {
    // Once with all 300 connections from one source address, once spread over ten addresses, 30
    // from each.
    for (const int peers : {1, 10}) {
        SCOPED_TRACE(std::to_string(peers) + " peers");
        ServerOptions o = options();
        o.env["KELVOX_LOOP_TIME_SCALE"] = "50";  // the head deadline becomes 250 ms, its shortest
        ServerLauncher srv(o);
        ASSERT_TRUE(srv.ready()) << srv.stderrText();

        std::vector<int> sockets;
        for (int i = 0; i < 300; ++i) {
            const std::string source = "127.0.0." + std::to_string(2 + i % peers);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(srv.port()));
            ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            // Binding before connect fixes the source address the server sees as the peer; a
            // failed socket is skipped, and the size assertion below then fails.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(fd);
                continue;
            }
            // Only the request line is sent, with no blank line after it, so the head stays
            // incomplete.
            const std::string line = "GET /api/health HTTP/1.1\r\n";
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            sockets.push_back(fd);
        }
        ASSERT_EQ(sockets.size(), 300u);
        // Paced: one more header line on every socket every 100 ms.
        std::atomic<bool> pacing{true};
        // Keeps every head growing, so no connection sits idle; MSG_DONTWAIT keeps a full send
        // buffer from blocking the pacer, and MSG_NOSIGNAL avoids SIGPIPE once the server closes a
        // socket.
        std::thread pacer([&] {
            while (pacing) {
                for (int fd : sockets) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // Gives the slow heads time to occupy the server and lets the 250 ms head deadline pass at
        // least once.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        auto client = srv.client();
        client->set_read_timeout(std::chrono::seconds(5));
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto started = std::chrono::steady_clock::now();
            auto health = client->Get("/api/health");
            const auto took = std::chrono::steady_clock::now() - started;
            ASSERT_TRUE(health) << "attempt " << attempt;
            EXPECT_EQ(health->status, 200);
            // Each of the three requests must answer within 1 s.
            EXPECT_LT(took, std::chrono::seconds(1)) << "attempt " << attempt;
        }
        // The pacer is stopped and joined before the sockets close, so it never sends on a closed
        // descriptor.
        pacing = false;
        pacer.join();
        for (int fd : sockets) ::close(fd);
        EXPECT_EQ(srv.stop(), 0);
    }
}

}  // namespace
}  // namespace kelvox
