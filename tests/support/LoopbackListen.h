#pragma once
// Starting the tests' in-process HTTP servers on a free loopback port.
#include <httplib.h>

#include <string>
#include <thread>

namespace kelvox::test {

// Binds `server` to a free loopback port and runs its accept loop on
// `thread`; returns the port once the loop runs (stop() only takes effect
// from then on). When no port is free or the loop does not start within
// 10 s, the server is stopped and the error (headed by `who`) thrown.
int listenOnLoopback(httplib::Server& server, std::thread& thread, const std::string& who);

// Sends GET, POST, PUT, PATCH and DELETE of every path to `handler`.
void routeEveryPath(httplib::Server& server, const httplib::Server::Handler& handler);

}  // namespace kelvox::test
