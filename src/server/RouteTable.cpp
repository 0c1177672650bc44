/*
 * Wraps three shapes of route handler into one form and registers them on the HTTP library's
 * server. Plain and context handlers become a call_ that takes the context and an untyped object
 * pointer. Upload handlers are kept apart in upload_ because they also need the library's content
 * reader. bindRoutesErased copies the context and the table's shared object into every handler it
 * registers, so the object lives as long as the server keeps those handlers.
 */
#include "server/RouteTable.h"

#include <httplib.h>

#include <stdexcept>
#include <string>

namespace kelvox {

Route::Route(Method method, const char* pattern, Plain handler)
    : method_(method), pattern_(pattern), objectType_(typeid(void)) {
    // A plain handler ignores both the context and the object pointer it is passed.
    call_ = [handler](const ServerContext&, void*, const httplib::Request& req, httplib::Response& res) {
        handler(req, res);
    };
}

Route::Route(Method method, const char* pattern, WithContext handler)
    : method_(method), pattern_(pattern), objectType_(typeid(void)) {
    call_ = [handler](const ServerContext& ctx, void*, const httplib::Request& req, httplib::Response& res) {
        handler(ctx, req, res);
    };
}

// An upload route leaves call_ unset; bindRoutesErased tells the kinds apart by upload_.
Route::Route(Method method, const char* pattern, Upload handler)
    : method_(method), pattern_(pattern), objectType_(typeid(void)), upload_(handler) {}

void bindRoutesErased(httplib::Server& server, const ServerContext& context,
                      std::initializer_list<Route> routes, std::shared_ptr<void> object,
                      std::type_index objectType) {
    for (const Route& route : routes) {
        const std::string pattern = route.pattern_;
        // Upload routes are handled before the object-type check, so that check never applies to
        // them.
        if (route.upload_ != nullptr) {
            if (route.method_ != Method::Post)
                throw std::logic_error("an upload route must be a POST: " + pattern);
            server.Post(pattern,
                        [context, upload = route.upload_](const httplib::Request& req, httplib::Response& res,
                                                          const httplib::ContentReader& reader) {
                            upload(context, req, res, reader);
                        });
            continue;
        }
        // A route whose objectType_ is typeid(void) needs no particular object. Any other route
        // must match the table's object type, or registration throws logic_error before the route
        // is bound.
        if (route.objectType_ != typeid(void) && route.objectType_ != objectType) {
            throw std::logic_error("route " + pattern +
                                   " is a member of another type than the table's object");
        }
        // The shared_ptr copy holds a reference to the object for as long as the server keeps this
        // handler.
        httplib::Server::Handler handler = [context, object, call = route.call_](const httplib::Request& req,
                                                                                 httplib::Response& res) {
            call(context, object.get(), req, res);
        };
        switch (route.method_) {
            case Method::Get:
                server.Get(pattern, std::move(handler));
                break;
            case Method::Post:
                server.Post(pattern, std::move(handler));
                break;
            case Method::Put:
                server.Put(pattern, std::move(handler));
                break;
            case Method::Delete:
                server.Delete(pattern, std::move(handler));
                break;
        }
    }
}

}  // namespace kelvox
