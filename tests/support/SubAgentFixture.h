#pragma once
// Fixture for sub-agent tests: an open main database in the test's HOME, a
// fake xAI server, and a settings record attached to the sub-agent manager
// (as the server does at start). TearDown stops every run and waits for it
// before the database closes and the folders go.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/SubAgentRunner.h"
#include "core/Config.h"
#include "core/Database.h"
#include "core/Json.h"
#include "core/LiveServeConfig.h"
#include "session/SubAgentManager.h"
#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

namespace kelvox::test {

class SubAgentFixture : public KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        fake = std::make_unique<FakeXaiServer>(std::vector<FakeReply>{}, fakeOptions);
        fake->exportBaseUrl();
        Database::instance().init();
        ServeConfig c;
        c.workspace = workspace;
        c.model = "veda-3";
        c.xai_api_key = "test-key";
        c.xai_api_url = ServeConfig::defaultChatCompletionsUrl();
        settings = std::make_unique<LiveServeConfig>(c);
        SubAgentManager::instance().setRunner(makeSubAgentRunner());
        SubAgentManager::instance().setServeConfig(settings.get());
        setMaxDepth(2);
    }

    void TearDown() override {
        SubAgentManager::setRunStartHookForTesting(nullptr);
        EXPECT_EQ(SubAgentManager::instance().shutdown(std::chrono::seconds(30)), 0u);
        fake->stop();
        Database::instance().close();
        KelvoxTest::TearDown();
    }

    void setMaxDepth(int depth) {
        writeTextFile(dataDir() + "/settings.json", json{{"subagents_max_depth", depth}}.dump());
    }

    static json taskRow(const std::string& id) {
        return Database::instance().queryOne("SELECT * FROM agent_tasks WHERE id = ?1", {id});
    }
    static std::int64_t countRows(const std::string& table) {
        return Database::instance().queryOne("SELECT COUNT(*) AS n FROM " + table)["n"].get<std::int64_t>();
    }
    // The stored result of a task, parsed.
    static json taskResult(const std::string& id) { return json::parse(taskRow(id)["result"].get<std::string>()); }

    // Spawns a top-level task with `goal` (and the scope given); fails the
    // test when the spawn is refused.
    std::string spawn(const std::string& goal, std::vector<std::string> paths = {},
                      std::vector<std::string> tools = {}) {
        SubAgentManager::SpawnOptions o;
        o.goal = goal;
        o.allowed_paths = std::move(paths);
        o.allowed_tools = std::move(tools);
        auto r = SubAgentManager::instance().spawn(o);
        EXPECT_TRUE(r.ok) << r.error << ": " << r.message;
        return r.task_id;
    }

    // Waits until the task's row has `status` (polling); false on time-out.
    static bool waitForStatus(const std::string& id, const std::string& status,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            json row = taskRow(id);
            if (row.is_object() && row["status"] == status) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Set in a derived constructor to change how the fake serves.
    FakeServerOptions fakeOptions;
    std::unique_ptr<FakeXaiServer> fake;
    std::unique_ptr<LiveServeConfig> settings;
};

}  // namespace kelvox::test
