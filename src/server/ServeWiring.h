#pragma once
// The one place where the serve mode is put together: what the server serves
// and which background components run beside it, each in the server's fixed
// order. HttpServer only binds, listens and stops; it calls these three in
// this order:
//
//   setUpServing(server, context);   // once, before the port is bound
//   startBackground(context);        // once the port is bound, before listening
//   stopBackground();                // after serving ended (also when binding failed)
//
// A new area adds its route registration to setUpServing and its loops to
// startBackground/stopBackground at their slots, one line each; the area's
// own code never sees the server.
//
// All three run on the server's start thread. `context` must stay valid until
// stopBackground() has returned.
namespace httplib {
class Server;
}

namespace kelvox {

struct ServerContext;

// Loads the settings file into the live settings, the model list and the
// tools (built-in and the user's custom ones), installs the request pipeline
// (gate, fail-safe, not-found, logging) and registers every route, pages
// last. Throws when something cannot be set up (the start fails).
void setUpServing(httplib::Server& server, const ServerContext& context);

// Starts the background components, in order. Never throws.
void startBackground(const ServerContext& context);

// Stops them in the reverse order and waits a bounded time for each.
void stopBackground();

}  // namespace kelvox
