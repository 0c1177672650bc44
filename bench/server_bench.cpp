// Server benchmark: the real kelvox binary in serve mode (temporary HOME,
// loopback, a fake xAI API of our own) side by side with a bare cpp-httplib
// server answering {"status":"ok"}, both as processes of their own. The bare
// server gets the same connection policy as kelvox: the keep-alive count its
// replies announce, the listen backlog its socket has, the same worker pool,
// and small replies sent uncompressed, so the difference measured is
// kelvox's own work per request. The clients offer "br, gzip, deflate" as
// browsers do.
//
// Figures:
//   idle           RSS and threads of the started, idle servers
//   load table     GET /api/health and GET /api/status with 1, 8, 32 and 128
//                  concurrent keep-alive clients, each for `seconds`, on both
//                  servers: requests/s, p99 latency, listen-queue overflows
//                  of the machine (TcpExt ListenOverflows, after minus
//                  before), replies per client (lowest / median / highest)
//                  and the server's CPU time per request
//   large replies  RSS and threads after 8 clients fetched a big file tree
//                  (/api/files/tree), at once and after the pool's idle time
//   chat streams   RSS and threads while 64 chat streams run, when they have
//                  ended, and after the pool's idle time
//   password       GET /api/health again once an account with a password
//                  exists (the gate is closed)
//   growth         RSS after 100,000 more GET /api/health
//
// With four cores or more, both servers are pinned to the same half of
// them and the clients to the other half, so runs compare.
//
// Aims (not checked): /api/health at 0.9x the bare server or better from 8
// to 128 clients with every client served (lowest count at least half the
// median), p99 under 5 ms at 32 clients on an idle machine, no listen
// overflows, /api/status within 15% of /api/health, the same with a password,
// threads and memory back within a few MB of idle after streams and large
// replies, no growth over 100,000 requests.
//
//   server_bench [seconds]                      (default 2)
//   server_bench --bare <port> <keep-alive max> <backlog>   (internal)
#include <dirent.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/WorkerPool.h"
#include "support/FakeXaiServer.h"
#include "support/ServerLauncher.h"
#include "support/TestEnv.h"

using namespace kelvox::test;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the bare server ----

// The library keeps its listening socket to itself; a subclass may listen
// on it again with another backlog.
class BareServer : public httplib::Server {
public:
    bool setBacklog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }
};

int runBare(int port, int keepAliveMax, int backlog) {
    BareServer server;
    server.set_tcp_nodelay(true);  // as kelvox does; without it every keep-alive reply waits ~40 ms
    server.set_keep_alive_max_count(static_cast<std::size_t>(std::max(1, keepAliveMax)));
    server.new_task_queue = [] {
        return new kelvox::WorkerPool(kelvox::WorkerPool::defaultMinThreads(), kelvox::WorkerPool::kMaxThreads);
    };
    // Small JSON replies go out uncompressed, as kelvox sends them; left to
    // itself the library would compress them with Brotli when offered.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    for (const char* path : {"/api/health", "/api/status"}) {
        server.Get(path, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"status":"ok"})", "application/json");
        });
    }
    if (!server.bind_to_port("127.0.0.1", port)) return 1;
    if (backlog > 0) server.setBacklog(backlog);
    return server.listen_after_bind() ? 0 : 1;
}

// ---- process and machine figures ----

struct ProcFigures {
    double rssMb = -1;
    double anonMb = -1;  // the heap and stacks: RSS less the mapped files (code, libraries)
    int threads = -1;
};

ProcFigures procFigures(int pid) {
    ProcFigures out;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) out.rssMb = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("RssAnon:", 0) == 0) out.anonMb = std::stod(line.substr(8)) / 1024.0;
        if (line.rfind("Threads:", 0) == 0) out.threads = std::stoi(line.substr(8));
    }
    return out;
}

// User plus system CPU seconds the process has used.
double cpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// TcpExt ListenOverflows of this network namespace (every listener on it).
long listenOverflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names, values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "ListenOverflows") return std::stol(value);
        }
    }
    return -1;
}

// The backlog of the socket listening on `port`, as `ss -ltn` shows it.
int listenBacklog(int port) {
    const std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[512];
    int backlog = -1;
    if (std::fgets(buffer, sizeof buffer, pipe)) {
        std::istringstream line(buffer);
        std::string state;
        long recvQ = 0, sendQ = -1;
        line >> state >> recvQ >> sendQ;
        backlog = static_cast<int>(sendQ);
    }
    ::pclose(pipe);
    return backlog;
}

// The "max=" of the Keep-Alive header kelvox answers with.
int keepAliveMax(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    auto res = client.Get("/api/health");
    if (!res) return -1;
    const std::string header = res->get_header_value("Keep-Alive");
    auto at = header.find("max=");
    return at == std::string::npos ? -1 : std::atoi(header.c_str() + at + 4);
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

// ---- cores ----

// The usable cores in two halves: both servers run on the first, the
// clients on the second, so the two servers get the same cores and the
// clients never take them. Nothing is split below four cores.
struct CoreHalves {
    bool split = false;
    cpu_set_t servers;
    cpu_set_t clients;
    int serverCores = 0;
    int clientCores = 0;
};

CoreHalves splitCores() {
    CoreHalves out;
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return out;
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &usable)) cores.push_back(c);
    if (cores.size() < 4) return out;
    CPU_ZERO(&out.servers);
    CPU_ZERO(&out.clients);
    for (std::size_t i = 0; i < cores.size(); ++i) {
        if (i < cores.size() / 2) {
            CPU_SET(cores[i], &out.servers);
            ++out.serverCores;
        } else {
            CPU_SET(cores[i], &out.clients);
            ++out.clientCores;
        }
    }
    out.split = true;
    return out;
}

// Every thread the process has now; threads it starts later inherit from
// the thread that starts them.
void pinProcess(int pid, const cpu_set_t& cores) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(folder.c_str());
    if (!tasks) return;
    while (dirent* entry = ::readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid > 0) ::sched_setaffinity(tid, sizeof cores, &cores);
    }
    ::closedir(tasks);
}

// ---- load ----

struct LoadFigures {
    double perSecond = 0;
    double p99Ms = 0;
    long overflows = 0;
    long lowest = 0, median = 0, highest = 0;  // replies per client
    double cpuUsPerRequest = 0;
    long failed = 0;
};

// Clients that share one source address (the server allows 64 connections per address).
constexpr int kClientsPerPeer = 32;

LoadFigures drive(int port, int pid, const std::string& path, int clients, double seconds) {
    std::vector<std::vector<float>> latencies(clients);
    std::vector<long> replies(clients, 0);
    std::atomic<long> failed{0};
    const long overflowsBefore = listenOverflows();
    const double cpuBefore = cpuSeconds(pid);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", port);
            // Many clients are many machines: each group of kClientsPerPeer
            // comes from a loopback address of its own, so the server's
            // per-address connection cap sees peers, not one crowd.
            client.set_interface("127.0.0." + std::to_string(2 + i / kClientsPerPeer));
            client.set_keep_alive(true);
            client.set_connection_timeout(10, 0);
            client.set_read_timeout(10, 0);
            latencies[i].reserve(1 << 16);
            while (Clock::now() < end) {
                const auto start = Clock::now();
                auto res = client.Get(path.c_str());
                const auto took = std::chrono::duration<float, std::milli>(Clock::now() - start).count();
                if (res && res->status == 200) {
                    ++replies[i];
                    latencies[i].push_back(took);
                } else {
                    ++failed;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    LoadFigures out;
    const double cpu = cpuSeconds(pid) - cpuBefore;
    out.overflows = listenOverflows() - overflowsBefore;
    out.failed = failed;
    std::vector<float> all;
    long total = 0;
    for (int i = 0; i < clients; ++i) {
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        total += replies[i];
    }
    out.perSecond = static_cast<double>(total) / seconds;
    out.cpuUsPerRequest = total > 0 ? cpu * 1e6 / static_cast<double>(total) : 0;
    if (!all.empty()) {
        auto at = all.begin() + static_cast<long>(static_cast<double>(all.size() - 1) * 0.99);
        std::nth_element(all.begin(), at, all.end());
        out.p99Ms = *at;
    }
    std::vector<long> sorted = replies;
    std::sort(sorted.begin(), sorted.end());
    out.lowest = sorted.front();
    out.median = sorted[sorted.size() / 2];
    out.highest = sorted.back();
    return out;
}

void printLoadHeader() {
    std::printf("%-12s %-7s %4s %9s %8s %6s %18s %9s %7s\n", "path", "server", "cl", "req/s", "p99 ms", "ovfl",
                "per client lo/md/hi", "cpu us/rq", "ratio");
}

void printLoad(const std::string& path, const char* server, int clients, const LoadFigures& f, double ratio) {
    char perClient[64];
    std::snprintf(perClient, sizeof perClient, "%ld/%ld/%ld", f.lowest, f.median, f.highest);
    std::printf("%-12s %-7s %4d %9.0f %8.2f %6ld %18s %9.1f", path.c_str(), server, clients, f.perSecond, f.p99Ms,
                f.overflows, perClient, f.cpuUsPerRequest);
    if (ratio > 0) std::printf(" %7.2f", ratio);
    if (f.failed > 0) std::printf("   (%ld failed)", f.failed);
    std::printf("\n");
}

void requests(int port, const std::string& path, long count, int clients) {
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", port);
            // Many clients are many machines: each group of kClientsPerPeer
            // comes from a loopback address of its own, so the server's
            // per-address connection cap sees peers, not one crowd.
            client.set_interface("127.0.0." + std::to_string(2 + i / kClientsPerPeer));
            client.set_keep_alive(true);
            for (long n = i; n < count; n += clients) client.Get(path.c_str());
        });
    }
    for (auto& t : threads) t.join();
}

void printProc(const char* when, int pid) {
    const ProcFigures f = procFigures(pid);
    std::printf("  %-34s RSS %7.1f MB (anonymous %6.1f MB), %4d threads\n", when, f.rssMb, f.anonMb, f.threads);
}

// A workspace tree of `folders` x `files` empty files with longish names.
void makeTree(const std::string& root, int folders, int files) {
    for (int d = 0; d < folders; ++d) {
        const std::string folder = root + "/module_" + std::to_string(d) + "_sources";
        std::filesystem::create_directories(folder);
        for (int f = 0; f < files; ++f) {
            std::ofstream(folder + "/component_file_number_" + std::to_string(f) + "_implementation.cpp");
        }
    }
}

// How long an idle worker stays before it ends, plus a margin.
constexpr std::chrono::seconds kIdleWait{8};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--bare")
        return runBare(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string root = makeTempDir("kelvox-server-bench");
    const std::string home = root + "/home";
    const std::string workspace = root + "/workspace";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(workspace);

    // The chat streams' model answers: 40 text pieces 20 ms apart each.
    constexpr int kStreams = 64;
    FakeServerOptions fakeOptions;
    fakeOptions.threads = kStreams + 16;  // one per kept connection of the streams' runs
    fakeOptions.keepAliveSeconds = 2;
    FakeXaiServer fake({}, fakeOptions);
    for (int i = 0; i < kStreams; ++i) {
        FakeTurn turn = textTurn(std::vector<std::string>(40, "streamed text "));
        turn.pauseMs = 20;
        fake.pushTurn(turn);
    }

    ServerOptions options;
    options.home = home;
    options.workspace = workspace;
    options.env["KELVOX_XAI_BASE_URL"] = fake.baseUrl();
    options.env["XAI_API_KEY"] = "xai-bench-key";
    ServerLauncher kelvox(options);
    if (!kelvox.ready()) {
        std::fprintf(stderr, "kelvox did not start:\n%s\n", kelvox.stderrText().c_str());
        return 1;
    }
    const int port = kelvox.port();
    const int pid = kelvox.pid();

    const int keepAlive = keepAliveMax(port);
    const int backlog = listenBacklog(port);
    const int barePort = freeLoopbackPort();
    ChildProcess bare = startProcess(
        argv[0], {"--bare", std::to_string(barePort), std::to_string(keepAlive), std::to_string(backlog)});
    if (!waitHealthy(barePort)) {
        std::fprintf(stderr, "the bare server did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::printf("connection policy: keep-alive max=%d, listen backlog %d (bare: %d)\n", keepAlive, backlog,
                listenBacklog(barePort));
    const CoreHalves cores = splitCores();
    if (cores.split) {
        pinProcess(pid, cores.servers);
        pinProcess(bare.pid(), cores.servers);
        ::sched_setaffinity(0, sizeof cores.clients, &cores.clients);  // this thread starts the clients
        std::printf("cores: %d for each server, %d for the clients\n", cores.serverCores, cores.clientCores);
    }
    const ProcFigures idleKelvox = procFigures(pid);
    const ProcFigures idleBare = procFigures(bare.pid());
    std::printf("idle: kelvox %.1f MB (anonymous %.1f MB) / %d threads, bare %.1f MB / %d threads\n\n",
                idleKelvox.rssMb, idleKelvox.anonMb, idleKelvox.threads, idleBare.rssMb, idleBare.threads);

    // Machine-wide, so other listeners' overflows count too; shown per run.
    printLoadHeader();
    for (const char* path : {"/api/health", "/api/status"}) {
        for (int clients : {1, 8, 32, 128}) {
            const LoadFigures k = drive(port, pid, path, clients, seconds);
            const LoadFigures b = drive(barePort, bare.pid(), path, clients, seconds);
            printLoad(path, "kelvox", clients, k, b.perSecond > 0 ? k.perSecond / b.perSecond : 0);
            printLoad(path, "bare", clients, b, 0);
        }
    }

    std::printf("\nlarge replies (8 clients x 4 GET /api/files/tree):\n");
    makeTree(workspace, 40, 1000);
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        auto res = client.Get("/api/files/tree");
        std::printf("  reply size %.1f MB\n", res ? static_cast<double>(res->body.size()) / 1048576.0 : -1.0);
    }
    printProc("before", pid);
    requests(port, "/api/files/tree", 32, 8);
    printProc("after", pid);
    std::this_thread::sleep_for(kIdleWait);
    printProc("after the idle time", pid);

    std::printf("\nchat streams (%d at once, ~0.8 s each):\n", kStreams);
    std::filesystem::remove_all(workspace);
    std::filesystem::create_directories(workspace);
    printProc("before", pid);
    {
        std::atomic<int> ok{0};
        std::atomic<bool> streaming{true};
        ProcFigures peak;
        std::thread sampler([&] {
            while (streaming) {
                const ProcFigures f = procFigures(pid);
                peak.rssMb = std::max(peak.rssMb, f.rssMb);
                peak.threads = std::max(peak.threads, f.threads);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::vector<std::thread> streams;
        for (int i = 0; i < kStreams; ++i) {
            streams.emplace_back([&, i] {
                httplib::Client client("127.0.0.1", port);
                client.set_read_timeout(60, 0);
                const std::string body = R"({"message":"hello","session":"bench-)" + std::to_string(i) + R"("})";
                auto res = client.Post("/api/chat", body, "application/json");
                if (res && res->status == 200 && res->body.find("\"type\":\"done\"") != std::string::npos &&
                    res->body.find("\"success\":true") != std::string::npos) {
                    ++ok;
                } else if (i == 0) {
                    std::fprintf(stderr, "stream 0: %s\n", res ? res->body.substr(0, 400).c_str() : "no reply");
                }
            });
        }
        for (auto& t : streams) t.join();
        streaming = false;
        sampler.join();
        std::printf("  %-34s RSS %7.1f MB, %4d threads (%d of %d streams ended with done)\n", "peak while streaming",
                    peak.rssMb, peak.threads, ok.load(), kStreams);
    }
    printProc("after the streams ended", pid);
    std::this_thread::sleep_for(kIdleWait);
    printProc("after the idle time", pid);

    std::printf("\nwith an account and a password (gate closed):\n");
    ProcessOptions admin;
    admin.env["HOME"] = home;
    const ProcessResult created = runKelvox({"--set-master-key", "bench-password-1"}, admin);
    if (created.exitCode != 0) std::fprintf(stderr, "could not set a password: %s\n", created.err.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
        httplib::Client client("127.0.0.1", port);
        auto res = client.Get("/api/status");
        std::printf("  /api/status without a token answers %d\n", res ? res->status : -1);
    }
    printLoadHeader();
    for (int clients : {1, 8, 32, 128}) {
        const LoadFigures k = drive(port, pid, "/api/health", clients, seconds);
        const LoadFigures b = drive(barePort, bare.pid(), "/api/health", clients, seconds);
        printLoad("/api/health", "kelvox", clients, k, b.perSecond > 0 ? k.perSecond / b.perSecond : 0);
        printLoad("/api/health", "bare", clients, b, 0);
    }

    const double before = procFigures(pid).rssMb;
    requests(port, "/api/health", 100000, 8);
    const double after = procFigures(pid).rssMb;
    std::printf("\nRSS over 100000 more requests: %.1f MB -> %.1f MB (growth %.1f MB)\n", before, after,
                after - before);

    bare.kill();
    int code = kelvox.stop();
    fake.stop();
    removeTree(root);
    return code == 0 ? 0 : 1;
}
