#pragma once
// The two records that carry the settings of one run.
//
// `Config` is what the command line decided; the entry point fills it and
// hands it by value to the application object, which owns it from then on.
// `ServeConfig` holds the HTTP server's settings; the application builds it
// from `Config` and moves it into the server, which overlays the settings file
// at start and shares it with its handlers. Both are plain aggregates; none of
// the operations below throws. Not thread-safe: the owner guards them.
#include <string>

#include "core/Mode.h"

namespace kelvox {

struct Config {
    std::string model = "veda-4-1-reasoning";
    Mode mode = Mode::Question;
    std::string session;
    std::string workspace;
    std::string task;
    bool nonInteractive = false;
    bool verbose = true;
    std::string format = "text";
    bool serve = false;
    int port = 8080;
    std::string host = "0.0.0.0";
    std::string uiDir;
    bool uiEmbedded = false;
    std::string uiTheme;

    // XAI_API_KEY when set and non-empty, else the stored key (empty when none).
    std::string xaiApiKey() const;
    // True when xaiApiKey() is non-empty. The key is not checked against the API.
    bool validate() const;
    // True when 1 <= port <= 65535.
    bool validateServe() const;
    // Replaces `workspace` by its canonical path when something exists there,
    // else by its absolute path (no normalisation). An empty workspace counts
    // as ".". Creates nothing.
    void resolveWorkspace();
};

struct ServeConfig {
    int port = 8080;
    std::string host = "0.0.0.0";
    std::string model = "veda-4-1-reasoning";
    std::string workspace = ".";
    std::string session;
    std::string xai_api_key;
    std::string xai_api_url = defaultChatCompletionsUrl();
    std::string extra_model;
    std::string media_model;
    std::string node_role = "standalone";  // "standalone", "server" or "client"
    std::string relay_server;
    std::string relay_token;
    std::string ui_dir;
    bool ui_embedded = false;
    std::string ui_theme;

    // The xAI chat-completions endpoint under the configured base address.
    static std::string defaultChatCompletionsUrl();
};

}  // namespace kelvox
