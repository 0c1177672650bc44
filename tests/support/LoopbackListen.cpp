/*
 * Binds an httplib server to a free loopback port, runs its accept loop on a thread the caller
 * owns, and polls every millisecond until the loop reports running. Also registers one handler for
 * every path under five methods.
 */
#include "support/LoopbackListen.h"

#include <chrono>
#include <stdexcept>

namespace kelvox::test {

int listenOnLoopback(httplib::Server& server, std::thread& thread, const std::string& who) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error(who + ": cannot bind a loopback port");
    thread = std::thread([&server] { server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            server.stop();
            thread.join();
            throw std::runtime_error(who + ": the accept loop did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return port;
}

void routeEveryPath(httplib::Server& server, const httplib::Server::Handler& handler) {
    // The pattern is a regex matched against the whole path, so "/.*" takes "/" and every deeper
    // path.
    const char* any = R"(/.*)";
    server.Get(any, handler);
    server.Post(any, handler);
    server.Put(any, handler);
    server.Patch(any, handler);
    server.Delete(any, handler);
}

}  // namespace kelvox::test
