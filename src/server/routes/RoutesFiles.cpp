// Workspace files and the media library: the file browser and editor, uploads
// and their serving, and the asset routes. The handlers live in
// WorkspaceFiles, AssetHandlers and AssetAnalysis.
#include "server/AssetAnalysis.h"
#include "server/AssetHandlers.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/WorkspaceFiles.h"

namespace kelvox {

void registerFileRoutes(httplib::Server& server, ServerContext ctx) {
    bindRoutes(server, ctx,
               {
                   {Method::Get, "/api/files/tree", handleFileTree},
                   {Method::Get, "/api/files/read", handleFileRead},
                   {Method::Post, "/api/files/write", handleFileWrite},
                   {Method::Post, "/api/upload", handleUpload},
                   {Method::Get, "/uploads/(.+)", handleServeUpload},
                   {Method::Get, "/api/assets", handleAssetList},
                   {Method::Delete, "/api/assets/(.+)", handleAssetDelete},
                   {Method::Post, "/api/assets/(.+)/rename", handleAssetRename},
                   {Method::Post, "/api/assets/folder", handleAssetFolder},
                   {Method::Post, "/api/assets/move", handleAssetMove},
                   {Method::Post, "/api/assets/(.+)/tags", handleAssetTags},
                   {Method::Get, "/api/assets/(.+)/meta", handleAssetMeta},
                   {Method::Post, "/api/assets/(.+)/analyze", handleAssetAnalyze},
                   {Method::Get, "/api/files/list", handleFileList},
               });
}

}  // namespace kelvox
