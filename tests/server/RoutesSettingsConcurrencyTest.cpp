// Settings changes that arrive at the same time, with status reads in
// between: the settings file stays whole and ends up holding what is live.
//
// The HTTP library is a prebuilt, uninstrumented shared library, so under
// the thread sanitizer its own client and worker threads report races the
// sanitizer cannot see the synchronisation of; the test is skipped there and
// runs in the other builds.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/Json.h"
#include "server/Routes.h"
#include "support/RouteTestServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

class RoutesSettingsConcurrencyTest : public test::KelvoxTest {};

TEST_F(RoutesSettingsConcurrencyTest, ConcurrencyOfSettingsChangesAndStatusReads) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs several HTTP library threads, which the thread sanitizer cannot follow";
#endif
    ServeConfig config;
    config.workspace = workspace;
    test::RouteTestServer srv(config);
    registerSettingsRoutes(srv.server(), srv.context());
    srv.start();
    test::writeTextFile(dataDir() + "/settings.json", R"({"vultr_api_key":"kept"})");

    constexpr int kWriters = 4;
    constexpr int kChanges = 8;
    std::vector<std::thread> threads;
    std::vector<int> failures(kWriters + 1, 0);
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            auto client = srv.client();
            for (int i = 0; i < kChanges; ++i) {
                const json body = {{"model", "model-" + std::to_string(t) + "-" + std::to_string(i)},
                                   {"extra_model", "extra-" + std::to_string(t)}};
                auto res = client->Post("/api/settings", body.dump(), "application/json");
                if (!res || res->status != 200) ++failures[t];
            }
        });
    }
    threads.emplace_back([&] {
        auto client = srv.client();
        for (int i = 0; i < kWriters * kChanges; ++i) {
            auto res = client->Get("/api/status");
            if (!res || res->status != 200 || json::parse(res->body)["workspace"] != workspace) ++failures[kWriters];
        }
    });
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);

    const json file = json::parse(test::readTextFile(dataDir() + "/settings.json"));
    const ServeConfig live = srv.config.snapshot();
    EXPECT_EQ(file["model"], live.model);
    EXPECT_EQ(file["extra_model"], live.extra_model);
    EXPECT_EQ(file["vultr_api_key"], "kept");
    EXPECT_EQ(live.model.substr(0, 6), "model-");
}

}  // namespace
}  // namespace kelvox
