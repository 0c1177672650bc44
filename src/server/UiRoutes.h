#pragma once
// The routes a browser loads outside the REST API: app pages, the UI folder's
// files, the index page and the fallback that lets the single-page UI be
// reloaded at any address. The server registers them after every route file,
// in this order: registerAppPageRoute, then (with the choice of chooseUi)
// registerUiRoutes, whose fallback is the last GET route of all.
//
// The handlers share no mutable state; the UI choice is copied into one
// read-only object they share.
#include <string>

#include "core/Config.h"

namespace httplib {
class Server;
}

namespace kelvox {

// Which UI the server shows; fixed at route setup.
struct UiChoice {
    bool useFolder = false;
    std::string folder;  // resolved UI folder; empty when not used
    std::string theme;
};

// Decides between the compiled-in document and the UI folder of `config`
// (ui_embedded, ui_dir, ui_theme) and logs the choice.
UiChoice chooseUi(const ServeConfig& config);

// GET /apps/<slug>/<file>: a stored file of an active app, its stored type,
// under a sandboxing Content-Security-Policy (no same-origin access to the UI).
void registerAppPageRoute(httplib::Server& server);

// GET /ui/... (only with a folder), GET / and the GET fallback.
void registerUiRoutes(httplib::Server& server, const UiChoice& choice);

}  // namespace kelvox
