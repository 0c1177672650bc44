#pragma once
// Handlers of the workspace file routes: the tree of the workspace, a
// one-level listing, reading one text file and writing one file.
//
// Each reads the workspace from the server settings at every request and
// keeps nothing between requests. Request paths are confined to the
// canonical workspace (FileAccess.h) before anything is looked at or
// created, and never reach the per-user data folder. Every handler answers
// its own failures as {"error": ...}; any worker thread may run them.
#include <cstddef>

#include "server/ServerContext.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kelvox {

// Deepest level of the tree that is listed (levels 0 to 5 below the root).
constexpr int kFileTreeLevels = 6;
// Most entries (files and folders) one tree lists; beyond it the reply says
// "truncated": true.
constexpr std::size_t kFileTreeMaxEntries = 20000;
// Largest file GET /api/files/read answers.
constexpr std::size_t kFileReadMaxBytes = 1048576;

// GET /api/files/tree
void handleFileTree(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
// GET /api/files/read?path=
void handleFileRead(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
// POST /api/files/write {"path", "content"}
void handleFileWrite(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);
// GET /api/files/list?dir=
void handleFileList(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kelvox
