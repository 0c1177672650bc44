#include "server/UiRoutes.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "core/Database.h"
#include "core/EmbeddedFiles.h"
#include "server/HttpReply.h"
#include "server/UIFileServer.h"

namespace kelvox {

namespace {

// App pages are written by the agent or an app's author: they run in an
// opaque origin, so their scripts cannot read the signed-in UI's storage or
// call the API with its token. Apps reach the API with their own token.
constexpr const char* kAppPagePolicy = "sandbox allow-scripts allow-forms allow-popups allow-modals";

void sendPlain(httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain");
}

void sendEmbeddedDocument(httplib::Response& res) {
    std::string_view doc = embeddedUiDocument();
    res.set_content(doc.data(), doc.size(), "text/html");
}

void appPage(const httplib::Request& req, httplib::Response& res) {
    try {
        std::string slug = req.matches[1].str();
        std::string file = req.matches[2].str();
        if (file.empty()) file = "index.html";
        nlohmann::json row = Database::instance().queryOne(
            "SELECT af.content, af.mime_type FROM app_files af JOIN apps a ON a.id = af.app_id "
            "WHERE a.slug = ?1 AND af.filename = ?2 AND a.status = 'active'",
            {slug, file});
        if (row.is_null()) return sendPlain(res, 404, "Not Found");
        const auto& content = row.at("content");
        const auto& type = row.at("mime_type");
        if (!content.is_string() || !type.is_string()) {
            spdlog::error("App page {}/{}: stored content or type is not text", slug, file);
            return sendPlain(res, 500, "Internal Server Error");
        }
        res.set_content(content.get<std::string>(), type.get<std::string>());
        res.set_header("Content-Security-Policy", kAppPagePolicy);
    } catch (const std::exception& e) {
        spdlog::error("App page failed: {}", e.what());
        sendPlain(res, 500, "Internal Server Error");
    }
}

void indexPage(const UiChoice& choice, httplib::Response& res) {
    if (choice.useFolder) {
        if (auto page = UIFileServer::getIndexFromDisk(choice.folder, choice.theme)) {
            res.set_content(*page, "text/html");
            return;
        }
    }
    sendEmbeddedDocument(res);
}

}  // namespace

UiChoice chooseUi(const ServeConfig& config) {
    UiChoice choice;
    choice.theme = config.ui_theme;
    if (config.ui_embedded) {
        spdlog::info("Using compiled-in embedded UI (--ui-embedded)");
        return choice;
    }
    std::string folder = UIFileServer::resolveUiDir(config.ui_dir);
    if (UIFileServer::isValidUiDir(folder)) {
        spdlog::info("Serving UI from disk: {}", folder);
        choice.useFolder = true;
        choice.folder = folder;
    } else {
        spdlog::info("No UI directory at {} \xE2\x80\x94 using compiled-in UI", folder);
    }
    return choice;
}

void registerAppPageRoute(httplib::Server& server) {
    server.Get(R"(/apps/([^/]+)/(.*))", appPage);
}

void registerUiRoutes(httplib::Server& server, const UiChoice& choice) {
    if (choice.useFolder) {
        server.Get(R"(/ui/(.+))", [folder = choice.folder](const httplib::Request& req, httplib::Response& res) {
            auto file = UIFileServer::serveFile(folder, req.path);
            if (!file) return sendPlain(res, 404, "Not Found");
            res.set_content(file->first, file->second);
        });
    }
    server.Get("/", [choice](const httplib::Request&, httplib::Response& res) { indexPage(choice, res); });
    server.Get(R"(/.+)", [choice](const httplib::Request& req, httplib::Response& res) {
        // An API path or app address that no earlier route took is not a
        // page of the UI: answer 404 rather than an empty success.
        if (req.path.rfind("/api/", 0) == 0) return sendError(res, 404, "not found");
        if (req.path.rfind("/apps/", 0) == 0) return sendPlain(res, 404, "Not Found");
        if (choice.useFolder) {
            if (auto file = UIFileServer::serveFile(choice.folder, req.path)) {
                res.set_content(file->first, file->second);
                return;
            }
        }
        indexPage(choice, res);
    });
}

}  // namespace kelvox
