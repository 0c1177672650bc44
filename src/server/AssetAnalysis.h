#pragma once
// The asset analysis route: one non-streamed chat-completions request to the
// xAI API that describes a media file (a picture as an inline data URL, or
// the beginning of a text file), whose description and tags are then stored
// in the asset's meta file (MediaLibrary.h). Holds the worker thread for the
// whole model call; keeps no state. Any worker thread may run it.
#include <cstddef>
#include <string>

#include "server/ServerContext.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kelvox {

// Bytes of a text file sent to the model; longer files are cut (on a
// character boundary) and marked "\n...(truncated)".
constexpr std::size_t kAnalysisTextBytes = 8000;

// POST /api/assets/(.+)/analyze
void handleAssetAnalyze(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace kelvox
