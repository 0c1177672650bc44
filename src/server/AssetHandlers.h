#pragma once
// Handlers of the media library routes (layout in MediaLibrary.h): upload,
// serving of files under uploads/, and the asset listing and organisation
// routes. Each reads the workspace from the server settings at every request
// and keeps nothing between requests. Ids, names and paths from requests are
// checked as text and then on resolved paths inside the library's folders
// (FileAccess.h); the data folder is never reached. Any worker thread may run
// them; meta files are changed under the library's meta lock.
#include "server/ServerContext.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace kelvox {

// POST /api/upload (multipart, part "file"): the part is streamed to disk and
// refused with 413 as soon as it passes kUploadMaxBytes.
void handleUpload(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);
// GET /uploads/(.+)
void handleServeUpload(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
// DELETE /api/assets/(.+)
void handleAssetDelete(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
// GET /api/assets?folder=&type=&q=
void handleAssetList(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
// POST /api/assets/(.+)/rename {"name"}
void handleAssetRename(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
// POST /api/assets/folder {"name", "folder"}
void handleAssetFolder(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
// POST /api/assets/move {"src", "dst"}
void handleAssetMove(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
// POST /api/assets/(.+)/tags {"tags", "description"}
void handleAssetTags(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
// GET /api/assets/(.+)/meta
void handleAssetMeta(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kelvox
