#pragma once
// GET routes on exact paths that the request pipeline answers before the HTTP
// library's own route list, which tries every registered pattern in order
// with a regular-expression match. Meant for the few paths pages poll all the
// time (status, health, sign-in status, chat status).
//
// registerExactGet registers the route with the library as well, so it is
// served the same way where no pipeline consults the table. The table is
// filled while the routes are set up and only read once the server listens.
#include <httplib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvox {

class ExactRoutes {
public:
    void add(std::string path, httplib::Server::Handler handler) {
        routes_.emplace_back(std::move(path), std::move(handler));
    }
    // The handler of GET `path`, or none.
    const httplib::Server::Handler* find(std::string_view path) const {
        for (const auto& [routePath, handler] : routes_) {
            if (routePath == path) return &handler;
        }
        return nullptr;
    }

private:
    std::vector<std::pair<std::string, httplib::Server::Handler>> routes_;
};

// Registers GET `path` (a plain path, no pattern characters) with `server`
// and, when `exact` is given, in that table.
inline void registerExactGet(httplib::Server& server, ExactRoutes* exact, const std::string& path,
                             httplib::Server::Handler handler) {
    if (exact) exact->add(path, handler);
    server.Get(path, std::move(handler));
}

}  // namespace kelvox
