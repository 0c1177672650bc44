#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/Json.h"
#include "server/HttpServer.h"
#include "support/TestEnv.h"
#include "tools/ToolRegistry.h"

namespace kelvox {
namespace {

using test::writeTextFile;

class HttpServerTest : public test::KelvoxTest {
protected:
    ServeConfig settings() {
        ServeConfig c;
        c.host = "127.0.0.1";
        c.port = test::freeLoopbackPort();
        c.workspace = workspace;
        return c;
    }
};

json customTool(const std::string& name) {
    for (const json& tool : ToolRegistry::getAllTools()) {
        if (tool["function"]["name"] == name) return tool;
    }
    return nullptr;
}

TEST_F(HttpServerTest, LoadsCustomToolsWithAScriptBesideThemAndStopsFromAnotherThread) {
    const std::string dir = dataDir() + "/custom_tools";
    writeTextFile(dir + "/a_broken.json", "{not json");
    writeTextFile(dir + "/foo.json", R"({"name":"custom_bar"})");
    writeTextFile(dir + "/custom_bar.py", "print(1)\n");
    writeTextFile(dir + "/full.json",
                  R"({"name":"custom_full","description":"d","parameters":{"type":"object"},"extra":1})");
    writeTextFile(dir + "/custom_full.py", "");
    writeTextFile(dir + "/plain.json", R"({"name":"bar"})");
    writeTextFile(dir + "/bar.py", "");
    writeTextFile(dir + "/noscript.json", R"({"name":"custom_missing"})");
    writeTextFile(dir + "/escape.json", R"({"name":"custom_../x"})");
    writeTextFile(dir + "/custom_txt.txt", R"({"name":"custom_txt"})");
    writeTextFile(dir + "/custom_txt.py", "");

    HttpServer server(settings());
    bool served = false;
    std::thread thread([&] { served = server.start(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline) {
        if (server.actualPort() > 0) {
            httplib::Client client("127.0.0.1", server.actualPort());
            auto res = client.Get("/api/health");
            up = res && res->status == 200;
        }
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(up);
    server.stop();
    thread.join();
    EXPECT_TRUE(served);

    EXPECT_EQ(customTool("custom_bar"),
              (json{{"type", "function"},
                    {"function", {{"name", "custom_bar"}, {"description", ""}, {"parameters", json::object()}}}}));
    EXPECT_EQ(customTool("custom_full")["function"],
              (json{{"name", "custom_full"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}));
    for (const char* absent : {"bar", "custom_missing", "custom_../x", "custom_txt"})
        EXPECT_TRUE(customTool(absent).is_null()) << absent;
}

TEST_F(HttpServerTest, StopBeforeListeningEndsStartWithoutServing) {
    HttpServer server(settings());
    server.stop();
    bool served = false;
    std::thread thread([&] { served = server.start(); });
    thread.join();  // would hang if start() listened after the stop
    EXPECT_TRUE(served);
}

}  // namespace
}  // namespace kelvox
