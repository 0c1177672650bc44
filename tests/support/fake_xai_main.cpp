// fake_xai: the fake xAI server as a program, for end-to-end runs of kelvox.
//
//   fake_xai SCRIPT.json [--requests FILE]
//
// Serves the script (format in FakeXaiServer.h) on 127.0.0.1, prints the port
// on a line of its own to standard output once it listens, and runs until
// SIGINT or SIGTERM (exit 0). With --requests every recorded request is
// appended to FILE as one JSON line {"method", "path", "headers", "body"} when
// it arrives. Bad arguments or a bad script: a message and exit 2.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "support/FakeXaiServer.h"

using kelvox::test::FakeXaiServer;

int main(int argc, char** argv) {
    std::string scriptPath, requestsPath;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--requests" && i + 1 < argc) {
            requestsPath = argv[++i];
        } else if (scriptPath.empty() && arg.rfind("--", 0) != 0) {
            scriptPath = arg;
        } else {
            std::cerr << "usage: fake_xai SCRIPT.json [--requests FILE]\n";
            return 2;
        }
    }
    if (scriptPath.empty()) {
        std::cerr << "usage: fake_xai SCRIPT.json [--requests FILE]\n";
        return 2;
    }

    std::vector<kelvox::test::FakeReply> replies;
    try {
        std::ifstream in(scriptPath, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + scriptPath);
        std::stringstream text;
        text << in.rdbuf();
        replies = FakeXaiServer::parseScript(nlohmann::json::parse(text.str()));
    } catch (const std::exception& e) {
        std::cerr << "fake_xai: " << e.what() << "\n";
        return 2;
    }

    // Block the stop signals before any thread starts so only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FakeXaiServer server(std::move(replies));
    std::cout << server.port() << std::endl;

    std::thread recorder;
    std::atomic<bool> done{false};
    if (!requestsPath.empty()) {
        recorder = std::thread([&] {
            std::size_t written = 0;
            while (!done.load()) {
                server.waitForRequests(written + 1, std::chrono::milliseconds(100));
                auto all = server.requests();
                std::ofstream out(requestsPath, std::ios::app | std::ios::binary);
                for (; written < all.size(); ++written) {
                    const auto& r = all[written];
                    nlohmann::json line = {
                        {"method", r.method}, {"path", r.path}, {"headers", r.headers}, {"body", r.body}};
                    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
                }
            }
        });
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);
    done = true;
    if (recorder.joinable()) recorder.join();
    server.stop();
    return 0;
}
