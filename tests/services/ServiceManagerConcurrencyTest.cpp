// The service manager under calls from many threads at once: starts, stops,
// signals and status reads of the same services while their loops run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "services/ServiceFixture.h"
#include "services/ServiceManager.h"

namespace kelvox {
namespace {

class ServiceManagerConcurrencyTest : public test::ServiceFixture {};

// Four threads hammer two services for 1.5 s with starts, stops, restart signals, status reads and
// running checks. One is a process that prints, sleeps 50 ms and exits with code 3; the other is a
// custom service.
TEST_F(ServiceManagerConcurrencyTest, ConcurrencyCallsOnRunningServicesStayConsistent) {
    ServiceManager& manager = ServiceManager::instance();
    // An initial back-off of 0 and a cap of 1000 restarts an hour let the short-lived process be
    // restarted at once, again and again, while the other calls run.
    const std::vector<std::string> ids = {
        addService("process",
                   json{{"runtime", "bin"},
                        {"entrypoint", "sh"},
                        {"args", {"-c", "echo up; sleep 0.05; exit 3"}},
                        {"restart", {{"backoff_initial_ms", 0}, {"max_restarts_per_hour", 1000}}}}),
        addService("custom", json{{"interval_seconds", 0}}),
    };
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            int i = 0;
            while (!done) {
                // i grows before the switch, so both the service index and the call choice (t + i)
                // % 5 shift each turn. Each thread therefore cycles through both ids and all five
                // calls, offset from the others by t.
                const std::string& id = ids[(t + i++) % ids.size()];
                switch ((t + i) % 5) {
                    case 0:
                        manager.startService(id);
                        break;
                    case 1:
                        manager.stopService(id);
                        break;
                    case 2:
                        manager.signalProcess(id, "restart");
                        break;
                    case 3:
                        manager.processStatus(id);
                        break;
                    default:
                        manager.isRunning(id);
                        break;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    done = true;
    for (auto& t : threads) t.join();

    // After the storm each service must still stop cleanly, start once with outcome Started, stop
    // again and leave pid 0 in its row.
    for (const std::string& id : ids) {
        manager.stopService(id);
        EXPECT_FALSE(manager.isRunning(id));
        EXPECT_EQ(manager.startService(id).outcome, ServiceManager::StartOutcome::Started);
        EXPECT_TRUE(manager.isRunning(id));
        manager.stopService(id);
        EXPECT_EQ(row(id)["pid"], 0);
    }
}

}  // namespace
}  // namespace kelvox
