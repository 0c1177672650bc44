/*
 * Runs the kelvox binary as a child process in serve mode, with its output sent to files in a
 * fresh temporary folder, and talks to it over HTTP. The constructor builds the command line and
 * environment, starts the child, then calls waitReady. waitReady reads the port from the banner in
 * the captured standard output, then asks /api/health until it answers 200. waitExit and stop
 * cache the exit status in exitCode_, so once the child is reaped every later call returns that
 * status.
 */
#include "support/ServerLauncher.h"

#include <signal.h>

#include <regex>
#include <thread>

namespace kelvox::test {

namespace {

httplib::Headers withToken(httplib::Headers headers, const std::string& token) {
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return headers;
}

}  // namespace

ServerLauncher::ServerLauncher(ServerOptions options) {
    dir_ = makeTempDir("kelvox-server");
    stdoutPath_ = dir_ + "/stdout.txt";
    stderrPath_ = dir_ + "/stderr.txt";
    // A port chosen here may be taken by another process before the server binds; waitReady
    // replaces port_ with the one the banner reports.
    port_ = options.port > 0 ? options.port : freeLoopbackPort();
    // Reached where it listens; a wildcard address through loopback.
    if (options.host != "0.0.0.0" && options.host != "::" && !options.host.empty()) connectHost_ = options.host;

    std::vector<std::string> args = {"serve", "--host", options.host, "--port", std::to_string(port_)};
    args.insert(args.end(), options.args.begin(), options.args.end());
    if (!options.workspace.empty()) {
        // --workspace is put before "serve", ahead of every other argument.
        args.insert(args.begin(), {"--workspace", options.workspace});
    }
    ProcessOptions process;
    process.env = options.env;
    process.env["HOME"] = options.home;
    // The server runs in the workspace, or in home when no workspace is given.
    process.cwd = options.workspace.empty() ? options.home : options.workspace;
    child_ = startProcess(kelvoxBinary(), args, process, stdoutPath_, stderrPath_);
    ready_ = waitReady(options.readyTimeout);
}

ServerLauncher::~ServerLauncher() {
    stop();
    // The folder stays when KELVOX_KEEP_TEST_DIRS is set, so the captured output can be read
    // afterwards.
    if (std::getenv("KELVOX_KEEP_TEST_DIRS") == nullptr) removeTree(dir_);
}

bool ServerLauncher::waitReady(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    static const std::regex banner(R"(Kelvox running at http://[^ ]*:([0-9]+))");
    bool portKnown = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // A zero wait only checks; a server that has already exited can never become ready, so the
        // wait ends at once.
        if (auto code = waitExit(std::chrono::milliseconds(0))) return false;
        if (!portKnown) {
            std::smatch m;
            std::string out = stdoutText();
            if (std::regex_search(out, m, banner)) {
                port_ = std::stoi(m[1].str());
                portKnown = true;
            }
        }
        if (portKnown) {
            httplib::Client c(connectHost_, port_);
            c.set_connection_timeout(1, 0);
            c.set_read_timeout(5, 0);
            auto res = c.Get("/api/health");
            if (res && res->status == 200) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::unique_ptr<httplib::Client> ServerLauncher::client() const {
    auto c = std::make_unique<httplib::Client>(connectHost_, port_);
    c->set_connection_timeout(5, 0);
    c->set_read_timeout(30, 0);
    return c;
}

httplib::Result ServerLauncher::get(const std::string& path, const std::string& token,
                                    const httplib::Headers& headers) const {
    return client()->Get(path.c_str(), withToken(headers, token));
}

httplib::Result ServerLauncher::post(const std::string& path, const nlohmann::json& body, const std::string& token,
                                     const httplib::Headers& headers) const {
    return client()->Post(path.c_str(), withToken(headers, token), body.dump(), "application/json");
}

httplib::Result ServerLauncher::put(const std::string& path, const nlohmann::json& body,
                                    const std::string& token) const {
    return client()->Put(path.c_str(), withToken({}, token), body.dump(), "application/json");
}

httplib::Result ServerLauncher::del(const std::string& path, const std::string& token) const {
    return client()->Delete(path.c_str(), withToken({}, token));
}

std::optional<int> ServerLauncher::waitExit(std::chrono::milliseconds timeout) {
    if (exitCode_) return exitCode_;
    // With no cached status and no running child there is nothing to wait on.
    if (!child_.running()) return std::nullopt;
    if (auto code = child_.wait(timeout)) exitCode_ = code;
    return exitCode_;
}

int ServerLauncher::stop(std::chrono::milliseconds grace) {
    if (exitCode_) return *exitCode_;
    // -1 when there is no running child and no status was ever recorded.
    if (!child_.running()) return -1;
    child_.signal(SIGTERM);
    if (auto code = child_.wait(grace)) {
        exitCode_ = code;
    } else {
        // After the grace period the whole group gets SIGKILL and the child is reaped; that status
        // is cached.
        exitCode_ = child_.kill();
    }
    return *exitCode_;
}

std::string ServerLauncher::stdoutText() const {
    return readTextFile(stdoutPath_);
}

std::string ServerLauncher::stderrText() const {
    return readTextFile(stderrPath_);
}

}  // namespace kelvox::test
