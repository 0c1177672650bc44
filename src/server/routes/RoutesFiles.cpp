// Workspace files and the media library: the file browser and editor, uploads
// and their serving, and the asset routes. The handlers live in
// WorkspaceFiles, AssetHandlers and AssetAnalysis.
#include <httplib.h>

#include "server/AssetAnalysis.h"
#include "server/AssetHandlers.h"
#include "server/Routes.h"
#include "server/WorkspaceFiles.h"

namespace kelvox {

namespace {

using Handler = void (*)(const ServerContext&, const httplib::Request&, httplib::Response&);

httplib::Server::Handler bind(const ServerContext& ctx, Handler handler) {
    return [ctx, handler](const httplib::Request& req, httplib::Response& res) { handler(ctx, req, res); };
}

}  // namespace

void registerFileRoutes(httplib::Server& server, ServerContext ctx) {
    server.Get("/api/files/tree", bind(ctx, handleFileTree));
    server.Get("/api/files/read", bind(ctx, handleFileRead));
    server.Post("/api/files/write", bind(ctx, handleFileWrite));
    server.Post("/api/upload", [ctx](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) { handleUpload(ctx, req, res, reader); });
    server.Get("/uploads/(.+)", bind(ctx, handleServeUpload));
    server.Get("/api/assets", bind(ctx, handleAssetList));
    server.Delete("/api/assets/(.+)", bind(ctx, handleAssetDelete));
    server.Post("/api/assets/(.+)/rename", bind(ctx, handleAssetRename));
    server.Post("/api/assets/folder", bind(ctx, handleAssetFolder));
    server.Post("/api/assets/move", bind(ctx, handleAssetMove));
    server.Post("/api/assets/(.+)/tags", bind(ctx, handleAssetTags));
    server.Get("/api/assets/(.+)/meta", bind(ctx, handleAssetMeta));
    server.Post("/api/assets/(.+)/analyze", bind(ctx, handleAssetAnalyze));
    server.Get("/api/files/list", bind(ctx, handleFileList));
}

}  // namespace kelvox
