#include "server/UiRoutes.h"

#include <httplib.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/Database.h"
#include "core/EmbeddedFiles.h"
#include "core/Hash.h"
#include "server/HttpReply.h"
#include "server/RequestPipeline.h"
#include "server/RouteTable.h"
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

// The compiled-in page, prepared once: its bytes, their gzip form and a
// validator. Reloads that bring the validator back are answered 304, and no
// request pays for compressing the page again.
struct PreparedPage {
    std::string_view plain;
    std::string gzip;  // empty when compression failed: the plain bytes go out
    std::string etag;
};

std::string gzipOf(std::string_view data) {
    z_stream zs{};
    // 15 + 16: a gzip wrapper rather than a bare zlib stream.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string();
}

const PreparedPage& preparedPage() {
    static const PreparedPage page = [] {
        PreparedPage p;
        p.plain = embeddedUiDocument();
        p.gzip = gzipOf(p.plain);
        p.etag = "\"" + sha256Hex(std::string(p.plain)).substr(0, 32) + "\"";
        return p;
    }();
    return page;
}

// A validator in If-None-Match (one of a list, weak or strong, or "*")
// that names `etag`.
bool validatorMatches(const httplib::Request& req, const std::string& etag) {
    const std::string given = req.get_header_value("If-None-Match");
    return given == "*" || (!given.empty() && given.find(etag) != std::string::npos);
}

// Sends bytes that live as long as the process, with a known length: the
// HTTP library neither copies nor compresses them.
void sendStatic(httplib::Response& res, std::string_view bytes, const char* type) {
    res.set_content_provider(bytes.size(), type,
                             [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes.data() + offset, std::min(length, bytes.size() - offset));
                             });
}

void sendEmbeddedDocument(const httplib::Request& req, httplib::Response& res) {
    const PreparedPage& page = preparedPage();
    res.set_header("Cache-Control", "no-cache");
    res.set_header("ETag", page.etag);
    res.set_header("Vary", "Accept-Encoding");
    if (validatorMatches(req, page.etag)) {
        res.status = 304;
        return;
    }
    if (!page.gzip.empty() && acceptsGzip(req.get_header_value("Accept-Encoding"))) {
        res.set_header("Content-Encoding", "gzip");
        sendStatic(res, page.gzip, "text/html");
        return;
    }
    sendStatic(res, page.plain, "text/html");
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

void indexPage(const UiChoice& choice, const httplib::Request& req, httplib::Response& res) {
    if (choice.useFolder) {
        if (auto page = UIFileServer::getIndexFromDisk(choice.folder, choice.theme)) {
            res.set_content(*page, "text/html");
            return;
        }
    }
    sendEmbeddedDocument(req, res);
}

// The UI's own pages, for the choice fixed at route setup (read only).
class UiPages {
public:
    explicit UiPages(UiChoice choice) : choice_(std::move(choice)) {}

    // GET /ui/<file>, only with a folder.
    void folderFile(const httplib::Request& req, httplib::Response& res) {
        auto file = UIFileServer::serveFile(choice_.folder, req.path);
        if (!file) return sendPlain(res, 404, "Not Found");
        res.set_content(file->first, file->second);
    }

    void index(const httplib::Request& req, httplib::Response& res) { indexPage(choice_, req, res); }

    // GET of any other address, the last GET route of all.
    void fallback(const httplib::Request& req, httplib::Response& res) {
        // An API path or app address that no earlier route took is not a
        // page of the UI: answer 404 rather than an empty success.
        if (req.path.rfind("/api/", 0) == 0) return sendError(res, 404, "not found");
        if (req.path.rfind("/apps/", 0) == 0) return sendPlain(res, 404, "Not Found");
        if (choice_.useFolder) {
            if (auto file = UIFileServer::serveFile(choice_.folder, req.path)) {
                res.set_content(file->first, file->second);
                return;
            }
        }
        indexPage(choice_, req, res);
    }

private:
    const UiChoice choice_;
};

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
    bindRoutes(server, ServerContext{}, {{Method::Get, R"(/apps/([^/]+)/(.*))", appPage}});
}

void registerUiRoutes(httplib::Server& server, const UiChoice& choice) {
    auto pages = std::make_shared<UiPages>(choice);
    if (choice.useFolder)
        bindRoutes(server, ServerContext{}, {{Method::Get, R"(/ui/(.+))", &UiPages::folderFile}}, pages);
    if (!choice.useFolder) preparedPage();  // compressed at start, not by the first visitor
    bindRoutes(server, ServerContext{},
               {
                   {Method::Get, "/", &UiPages::index},
                   {Method::Get, R"(/.+)", &UiPages::fallback},
               },
               pages);
}

}  // namespace kelvox
