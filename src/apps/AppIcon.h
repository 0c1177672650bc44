#pragma once
// An app's icon drawn by the xAI image API and kept in the workspace's media
// folder as uploads/kelvox-media/icon_<app id>.png; the app's icon_url then
// names it (/uploads/kelvox-media/...).
//
// The download accepts only http(s) (redirects too), needs a 2xx answer, is
// capped in size and lands in a temporary file renamed on success: a failure
// leaves neither a file nor a changed icon_url. Blocks up to 60 s for the
// image request and 30 s for the download. Any thread may call.
#include <string>

namespace kelvox::apps {

struct IconRequest {
    std::string appId;
    std::string prompt;
    std::string model;         // empty: the default model
    std::string resolution;    // "1k" or "2k"; anything else "1k"
    std::string aspectRatio;   // empty: "1:1"
    std::string apiKey;        // required
    std::string defaultModel;  // the configured media model; empty: "veda-imagine-image"
    std::string workspace;
};

struct IconResult {
    int status = 200;   // 200, or the status to answer
    std::string error;  // the reply's error text when status != 200
    std::string iconUrl;
};

// Throws std::runtime_error for failures of the database or the folders.
IconResult generateIcon(const IconRequest& request);

}  // namespace kelvox::apps
