// Server benchmark: the real kelvox binary in serve mode (temporary HOME, open
// gate, loopback) side by side with a bare cpp-httplib server answering
// {"status":"ok"}, both as processes of their own.
//
// Figures:
//   idle MB        RSS of a started, idle server (/proc/<pid>/status VmRSS)
//   req/s          GET /api/health and GET /api/status with 1 and 32
//                  concurrent keep-alive clients, each for `seconds`
//   growth MB      RSS after 100,000 more GET /api/health minus RSS before
//
// Aims (not checked): idle under 20 MB; kelvox throughput at least 0.8x the
// bare server; no memory growth over 100,000 requests.
//
//   server_bench [seconds]        (default 3)
//   server_bench --bare <port>    (internal: the bare server)
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ServerLauncher.h"
#include "support/TestEnv.h"

using namespace kelvox::test;
using Clock = std::chrono::steady_clock;

namespace {

double rssMb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

int runBare(int port) {
    httplib::Server server;
    server.set_tcp_nodelay(true);  // as kelvox does; without it every keep-alive reply waits ~40 ms
    server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    server.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    return server.listen("127.0.0.1", port) ? 0 : 1;
}

// Requests per second of `path` with `clients` keep-alive clients for `seconds`.
double throughput(int port, const std::string& path, int clients, double seconds) {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(10, 0);
            long mine = 0;
            while (Clock::now() < end) {
                auto res = client.Get(path.c_str());
                if (res && res->status > 0) {
                    ++mine;
                } else {
                    ++failed;
                }
            }
            done += mine;
        });
    }
    for (auto& t : threads) t.join();
    if (failed > 0) std::fprintf(stderr, "  (%ld failed requests on %s)\n", failed.load(), path.c_str());
    return static_cast<double>(done) / seconds;
}

void requests(int port, const std::string& path, long count, int clients) {
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            for (long n = i; n < count; n += clients) client.Get(path.c_str());
        });
    }
    for (auto& t : threads) t.join();
}

bool waitHealthy(int port) {
    for (int i = 0; i < 500; ++i) {
        httplib::Client client("127.0.0.1", port);
        auto res = client.Get("/api/health");
        if (res && res->status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--bare") return runBare(std::atoi(argv[2]));
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string root = makeTempDir("kelvox-server-bench");
    const std::string home = root + "/home";
    const std::string workspace = root + "/workspace";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(workspace);

    ServerOptions options;
    options.home = home;
    options.workspace = workspace;
    options.env["KELVOX_XAI_BASE_URL"] = "http://127.0.0.1:9";
    options.env["XAI_API_KEY"] = std::nullopt;
    ServerLauncher kelvox(options);
    if (!kelvox.ready()) {
        std::fprintf(stderr, "kelvox did not start:\n%s\n", kelvox.stderrText().c_str());
        return 1;
    }

    const int barePort = freeLoopbackPort();
    ChildProcess bare = startProcess(argv[0], {"--bare", std::to_string(barePort)});
    if (!waitHealthy(barePort)) {
        std::fprintf(stderr, "the bare server did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::printf("idle RSS: kelvox %.1f MB, bare %.1f MB\n", rssMb(kelvox.pid()), rssMb(bare.pid()));
    std::printf("%-14s %8s %12s %12s %7s\n", "path", "clients", "kelvox req/s", "bare req/s", "ratio");
    for (const char* path : {"/api/health", "/api/status"}) {
        for (int clients : {1, 32}) {
            double k = throughput(kelvox.port(), path, clients, seconds);
            double b = throughput(barePort, path, clients, seconds);
            std::printf("%-14s %8d %12.0f %12.0f %7.2f\n", path, clients, k, b, b > 0 ? k / b : 0.0);
        }
    }

    const double before = rssMb(kelvox.pid());
    requests(kelvox.port(), "/api/health", 100000, 8);
    const double after = rssMb(kelvox.pid());
    std::printf("RSS over 100000 more requests: %.1f MB -> %.1f MB (growth %.1f MB)\n", before, after,
                after - before);

    bare.kill();
    int code = kelvox.stop();
    removeTree(root);
    return code == 0 ? 0 : 1;
}
