#pragma once
// The one way a route file binds its routes: a table of rows
// {method, pattern, handler}, bound in order (the first matching pattern
// wins, so a row shadows the rows below it).
//
//   bindRoutes(server, context, {
//       {Method::Get, "/api/articles", listArticles},           // (req, res)
//       {Method::Post, "/api/articles", createArticle},         // (context, req, res)
//       {Method::Delete, R"(/api/articles/([^/]+))", &Routes::remove},  // member of `object`
//   }, object);
//
// A handler reads its body with JsonBody (server/RequestBody.h) and answers a
// client's mistake by throwing HttpError (server/HttpError.h); the server's
// fail-safe turns that into the reply. A handler may take the context (a copy
// kept by the binding), or be a member of the one object the file passes
// (shared by every request of that table, so it guards its own state). An
// upload row takes the body through the HTTP library's content reader.
//
// Binding happens once at set-up, on one thread; a row whose member belongs
// to another type than the object passed (or no object) is a programming
// fault and throws std::logic_error at set-up.
#include <functional>
#include <initializer_list>
#include <memory>
#include <typeindex>
#include <typeinfo>

#include "server/ServerContext.h"

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace kelvox {

enum class Method { Get, Post, Put, Delete };

class Route {
public:
    using Plain = void (*)(const httplib::Request&, httplib::Response&);
    using WithContext = void (*)(const ServerContext&, const httplib::Request&, httplib::Response&);
    using Upload = void (*)(const ServerContext&, const httplib::Request&, httplib::Response&,
                            const httplib::ContentReader&);

    Route(Method method, const char* pattern, Plain handler);
    Route(Method method, const char* pattern, WithContext handler);
    Route(Method method, const char* pattern, Upload handler);
    template <typename Object>
    Route(Method method, const char* pattern,
          void (Object::*member)(const httplib::Request&, httplib::Response&))
        : method_(method), pattern_(pattern), objectType_(typeid(Object)) {
        call_ = [member](const ServerContext&, void* object, const httplib::Request& req,
                         httplib::Response& res) { (static_cast<Object*>(object)->*member)(req, res); };
    }

private:
    friend void bindRoutesErased(httplib::Server&, const ServerContext&, std::initializer_list<Route>,
                                 std::shared_ptr<void>, std::type_index);
    using Call =
        std::function<void(const ServerContext&, void*, const httplib::Request&, httplib::Response&)>;

    Method method_;
    const char* pattern_;
    std::type_index objectType_;  // typeid(void) for rows that need no object
    Call call_;
    Upload upload_ = nullptr;
};

void bindRoutesErased(httplib::Server& server, const ServerContext& context,
                      std::initializer_list<Route> routes, std::shared_ptr<void> object,
                      std::type_index objectType);

// Binds the rows of one route file; see the head of this file.
inline void bindRoutes(httplib::Server& server, const ServerContext& context,
                       std::initializer_list<Route> routes) {
    bindRoutesErased(server, context, routes, nullptr, typeid(void));
}
template <typename Object>
void bindRoutes(httplib::Server& server, const ServerContext& context, std::initializer_list<Route> routes,
                std::shared_ptr<Object> object) {
    bindRoutesErased(server, context, routes, std::static_pointer_cast<void>(object), typeid(Object));
}

}  // namespace kelvox
