#pragma once
// Fixture of the service-manager tests: a fresh main database in the test's
// HOME, short loop intervals, rows made directly, and every service started
// through it stopped again before the database closes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Json.h"
#include "core/StopToken.h"
#include "services/ServiceManager.h"
#include "services/ServiceTestUtil.h"
#include "support/TestEnv.h"

namespace kelvox::test {

class ServiceFixture : public KelvoxTest {
protected:
    // Loop waits divided by this (5 s tick idle -> 50 ms, 1 s back-off -> 10 ms).
    static constexpr double kScale = 100;

    void SetUp() override {
        KelvoxTest::SetUp();
        setLoopTimeScaleForTesting(kScale);
        Database::instance().close();
        Database::instance().init();
    }
    void TearDown() override {
        for (const std::string& id : ids_) ServiceManager::instance().stopService(id);
        Database::instance().close();
        setLoopTimeScaleForTesting(0);
        KelvoxTest::TearDown();
    }

    std::string addService(const std::string& type, const json& config) {
        const std::string id = "svc-" + std::to_string(ids_.size());
        Database::instance().execute(
            "INSERT INTO services (id, name, type, config, status, created_at, updated_at) "
            "VALUES (?1, ?1, ?2, ?3, 'stopped', 1, 1)",
            {id, type, config.is_string() ? config.get<std::string>() : dumpJson(config)});
        ids_.push_back(id);
        return id;
    }

    json row(const std::string& id) {
        return Database::instance().queryOne("SELECT * FROM services WHERE id = ?1", {id});
    }

    // The service's log lines in order, as "level message".
    std::vector<std::string> logLines(const std::string& id) {
        std::vector<std::string> out;
        for (const json& r : Database::instance().query(
                 "SELECT level, message FROM service_logs WHERE service_id = ?1 ORDER BY id", {id}))
            out.push_back(r["level"].get<std::string>() + " " + r["message"].get<std::string>());
        return out;
    }

    bool hasLine(const std::string& id, const std::string& text) {
        for (const std::string& l : logLines(id))
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    bool waitForLine(const std::string& id, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return eventually([&] { return hasLine(id, text); }, limit);
    }

private:
    std::vector<std::string> ids_;
};

}  // namespace kelvox::test
