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

httplib::Server::Handler withContext(const ServerContext& ctx, Handler handler) {
    return [ctx, handler](const httplib::Request& req, httplib::Response& res) { handler(ctx, req, res); };
}

}  // namespace

void registerFileRoutes(httplib::Server& server, ServerContext ctx) {
    server.Get("/api/files/tree", withContext(ctx, handleFileTree));
    server.Get("/api/files/read", withContext(ctx, handleFileRead));
    server.Post("/api/files/write", withContext(ctx, handleFileWrite));
    server.Post("/api/upload",
                [ctx](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) { handleUpload(ctx, req, res, reader); });
    server.Get("/uploads/(.+)", withContext(ctx, handleServeUpload));
    server.Get("/api/assets", withContext(ctx, handleAssetList));
    server.Delete("/api/assets/(.+)", withContext(ctx, handleAssetDelete));
    server.Post("/api/assets/(.+)/rename", withContext(ctx, handleAssetRename));
    server.Post("/api/assets/folder", withContext(ctx, handleAssetFolder));
    server.Post("/api/assets/move", withContext(ctx, handleAssetMove));
    server.Post("/api/assets/(.+)/tags", withContext(ctx, handleAssetTags));
    server.Get("/api/assets/(.+)/meta", withContext(ctx, handleAssetMeta));
    server.Post("/api/assets/(.+)/analyze", withContext(ctx, handleAssetAnalyze));
    server.Get("/api/files/list", withContext(ctx, handleFileList));
}

}  // namespace kelvox
