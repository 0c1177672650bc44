// The image and video tools: generate_image, edit_image, generate_video,
// edit_video and extend_video. They call the xAI image and video APIs and save
// what comes back into the workspace media folder uploads/kelvox-media/,
// under names made of a prefix and fresh random digits.
//
// Downloads are written to a temporary file beside the target and renamed
// into place only when the transfer ended with a 2xx status, so a failed
// download leaves nothing behind and is never reported as saved.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/Endpoints.h"
#include "core/FileUtil.h"
#include "core/HttpClient.h"
#include "core/Hash.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/Paths.h"
#include "core/TimeUtil.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// Limit in seconds for each submit call and each media download; downloads use it as a
// whole-transfer timeout through HttpStreamRequest.timeout.
constexpr std::int64_t kMediaTimeoutSeconds = 120;
constexpr std::int64_t kPollTimeoutSeconds = 30;
// 60 rounds with a 5 s pause each give 300 s of waiting, the "5 minutes" in the timedOut messages.
// Each poll request can add up to kPollTimeoutSeconds more.
constexpr int kVideoPolls = 60;
constexpr std::chrono::seconds kVideoPollInterval{5};
// Error bodies are cut to 500 bytes in tool results and to 800 bytes in the log, so one large
// reply cannot bloat either.
constexpr std::size_t kErrorBodyBytes = 500;
constexpr std::size_t kLogBodyBytes = 800;

constexpr const char* kDefaultImageModel = "veda-imagine-image";
constexpr const char* kDefaultVideoModel = "veda-imagine-video";
// Already JSON, so it is returned as the tool result unchanged.
constexpr const char* kPromptRequired = R"({"error": "prompt required"})";

// The default pause, a plain blocking sleep on the calling thread.
void sleepFor(std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
}

// Held as an atomic function pointer so setVideoPollPause can swap it while pollVideo loads it
// again on every round.
std::atomic<VideoPollPause> gVideoPollPause{&sleepFor};

// ---- files -----------------------------------------------------------------


// The file's bytes as Base64; empty when it is not a readable regular file.
std::string readFileToBase64(const std::string& path) {
    // A missing, unreadable or empty file all give an empty string, and callers treat empty as a
    // read failure.
    std::string bytes;
    if (!readFile(path, bytes)) return {};
    return base64Encode(bytes);
}

// Writes all of `data` to `fd`; false with errno set when a write fails.
bool writeAllTo(int fd, std::string_view data) {
    // write may accept fewer bytes than asked, so the loop keeps going until the whole view is
    // consumed.
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        // A write interrupted by a signal before writing anything is retried, not reported.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A zero-byte write would make no progress, so it is ended here with ENOSPC so that
            // strerror in the caller has a reason to show.
            if (written == 0) errno = ENOSPC;
            return false;
        }
        // Drops the bytes already written. For example, 10 000 bytes with a first write of 4096
        // leave 5904 for the next round.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Saves what `url` answers to `path`: streamed into a temporary file in the
// same folder, synced, and renamed over `path` only after a 2xx answer. On
// failure nothing is left and `why` tells the reason.
bool downloadToFile(const std::string& url, const std::string& path, std::string& why) {
    const fs::path target(path);
    // The temporary file sits in the target's own folder so the final rename stays within one
    // filesystem. The leading dot, the pid and the random hex keep it apart from the target and
    // from other downloads, e.g. ".img_x.png.kelvox-tmp-4242-<hex>".
    const std::string temp = (target.parent_path() / ("." + target.filename().string() + ".kelvox-tmp-" +
                                                      std::to_string(::getpid()) + "-" + randomHex(16)))
                                 .string();
    // O_EXCL fails if the name already exists, O_NOFOLLOW refuses a symlink at that name, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        why = std::string("cannot create the file: ") + std::strerror(errno);
        return false;
    }
    HttpStreamRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(kMediaTimeoutSeconds);
    // At most 10 redirects are followed. Each download opens its own connection because
    // reuseConnection is false.
    request.maxRedirects = 10;
    request.reuseConnection = false;
    // No body size cap, because the bytes go straight to the file chunk by chunk as they arrive.
    request.maxBodyBytes = std::numeric_limits<std::size_t>::max();
    // A failed write throws HttpStreamStop to end the transfer, carrying the errno text as the
    // reason.
    request.onData = [fd](std::string_view bytes) {
        if (!writeAllTo(fd, bytes))
            throw HttpStreamStop(std::string("writing the file failed: ") + std::strerror(errno));
    };
    const HttpStreamResult reply = httpStream(request);
    bool saved = false;
    // ok() is false for transport errors and for non-2xx answers alike, and reply.error holds the
    // reason.
    if (!reply.ok()) {
        why = reply.error;
    } else if (::fsync(fd) != 0) {
        why = std::string("syncing the file failed: ") + std::strerror(errno);
    } else {
        saved = true;
    }
    // close runs on every path so the descriptor is never leaked. Its error only counts when all
    // else succeeded, so an earlier reason in `why` is kept.
    if (::close(fd) != 0 && saved) {
        why = std::string("closing the file failed: ") + std::strerror(errno);
        saved = false;
    }
    // rename replaces any existing file at `path` in one step.
    if (saved && ::rename(temp.c_str(), path.c_str()) != 0) {
        why = std::string("renaming the file failed: ") + std::strerror(errno);
        saved = false;
    }
    // Every failure path removes the temporary file, including a failed rename.
    if (!saved) ::unlink(temp.c_str());
    return saved;
}

// ---- media folder ------------------------------------------------------------

struct SavedMedia {
    std::string path;  // local path
    std::string url;   // web path under /uploads/
};

// Downloads `url` into the media folder as <prefix><16 hex digits><ext>.
// Creates the folder (a failure throws). nullopt when the download failed.
std::optional<SavedMedia> saveMedia(const ToolExecutor& ex, const std::string& url, const char* prefix,
                                    const char* ext) {
    // The folder is relative to the workspace; its web form in the returned url is
    // "/uploads/kelvox-media/".
    const fs::path folder = fs::path(ex.workspace) / "uploads" / "kelvox-media";
    // A filesystem_error from here is not caught in saveMedia. The callers' catch blocks turn it
    // into a "Failed to parse response" result.
    fs::create_directories(folder);
    // For example "img_" + id + ".png". The name is fresh for each call, so an existing file is
    // not overwritten.
    const std::string name = prefix + generateUuid() + ext;
    const std::string path = (folder / name).string();
    std::string why;
    if (!downloadToFile(url, path, why)) {
        // Both the path and the reason are sanitized, because either may hold bytes that are not
        // valid UTF-8.
        spdlog::warn("[Tool] Media download into {} failed: {}", sanitizeUtf8(path), sanitizeUtf8(why));
        return std::nullopt;
    }
    return SavedMedia{path, "/uploads/kelvox-media/" + name};
}

// "image/jpeg" for .jpg and .jpeg (case-sensitive), else "image/png".
std::string imageMediaType(const std::string& path) {
    // extension() keeps the dot and only the last suffix. So "a.tar.jpeg" gives "image/jpeg",
    // while "a.JPG" or "a.webp" gives "image/png".
    const std::string ext = fs::path(path).extension().string();
    return ext == ".jpg" || ext == ".jpeg" ? "image/jpeg" : "image/png";
}

// For example, status 429 with body "slow down" becomes {"error": "API error (429): slow down"}.
// Longer bodies are cut to kErrorBodyBytes.
std::string apiError(const HttpResult& reply) {
    return toolResult({{"error", "API error (" + std::to_string(reply.status) +
                                     "): " + utf8Truncate(reply.body, kErrorBodyBytes)}});
}

// Writes a record to the shared LogBuffer under "xai" with the cut body, the model and the status.
// The image tools call it only for non-2xx or failed requests.
void logImageFailure(const char* message, const HttpResult& reply, const std::string& model) {
    try {
        LogBuffer::instance().error("xai", message,
                                    {{"body", sanitizeUtf8(utf8Truncate(reply.body, kLogBodyBytes))},
                                     {"model", sanitizeUtf8(model)},
                                     {"status", reply.status}});
    } catch (...) {
        // The tool's answer does not depend on the log.
    }
}

// Used for any exception thrown while parsing an answer or saving its media, so download-folder
// errors also arrive under this wording.
std::string parseFailure(const std::exception& e) {
    return toolError(std::string("Failed to parse response: ") + e.what());
}

// ---- videos ----------------------------------------------------------------

struct VideoFamily {
    const char* tool;  // name in the log lines
    // API path the job is POSTed to; the polling path is the same for all three families.
    const char* submitPath;
    const char* prefix;         // file name prefix
    const char* noDownload;     // done, but no URL or the download failed
    const char* failurePrefix;  // failed or expired
    // Result returned when kVideoPolls rounds pass without a final state.
    const char* timedOut;
};

// Each family holds the fixed texts for one tool, so pollVideo and submitVideo stay shared. Only
// the prefix, the paths and the messages differ.
constexpr VideoFamily kGenerateVideo{"generate_video",
                                     "/v1/videos/generations",
                                     "vid_",
                                     R"({"error": "Video completed but no download URL found"})",
                                     "Video generation failed: ",
                                     "Video generation timed out after 5 minutes"};
constexpr VideoFamily kEditVideo{"edit_video",
                                 "/v1/videos/edits",
                                 "edited_",
                                 R"({"error": "Video edit completed but no download URL"})",
                                 "Video edit failed: ",
                                 "Video edit timed out after 5 minutes"};
constexpr VideoFamily kExtendVideo{"extend_video",
                                   "/v1/videos/extensions",
                                   "ext_",
                                   R"({"error": "Video extension completed but no download URL"})",
                                   "Video extension failed: ",
                                   "Video extension timed out after 5 minutes"};

// The reason of a failed or expired job: error.message, else error.code, else
// the error text itself, else "unknown".
std::string videoFailureReason(const json& reply) {
    // Each step checks the type before reading. For example, {"error": {"code": "quota"}} gives
    // "quota" and {"error": "bad prompt"} gives "bad prompt".
    if (!reply.is_object()) return "unknown";
    auto error = reply.find("error");
    if (error == reply.end()) return "unknown";
    if (error->is_string()) return error->get<std::string>();
    if (!error->is_object()) return "unknown";
    if (error->contains("message") && !(*error)["message"].is_null())
        return (*error)["message"].get<std::string>();
    if (error->contains("code") && !(*error)["code"].is_null()) return (*error)["code"].get<std::string>();
    return "unknown";
}

// Polls the job until it ends or the budget is spent, then saves the video.
std::string pollVideo(const ToolExecutor& ex, const VideoFamily& family, const std::string& key,
                      const std::string& requestId) {
    // All three families poll /v1/videos/<request id>, whatever path they submitted to.
    const std::string pollUrl = xaiUrl("/v1/videos/" + requestId);
    for (int round = 0; round < kVideoPolls; ++round) {
        // The pause comes before each poll, including the first, so the first check runs
        // kVideoPollInterval after submit.
        gVideoPollPause.load()(kVideoPollInterval);
        const HttpResult poll = httpGet(pollUrl, key, kPollTimeoutSeconds);
        // A failed poll, whether a network error or a non-2xx status, only uses up a round; it
        // never ends the job early.
        if (!poll.ok()) continue;
        // A parse exception here is not caught in pollVideo; it reaches submitVideo's catch and
        // becomes a parse-failure result.
        const json reply = parseJsonBounded(poll.body);
        std::string state;
        // A non-object answer, or a missing or non-string status, leaves state empty, and the loop
        // simply polls again, as it does for any state other than done, failed or expired.
        if (reply.is_object()) {
            auto status = reply.find("status");
            if (status != reply.end() && status->is_string()) state = status->get<std::string>();
        }
        if (state == "done") {
            std::string url;
            auto video = reply.find("video");
            if (video != reply.end() && video->is_object()) {
                auto u = video->find("url");
                if (u != video->end() && u->is_string()) url = u->get<std::string>();
            }
            // A finished job with no URL and a finished job whose download failed give the same
            // noDownload message.
            if (url.empty()) return family.noDownload;
            auto saved = saveMedia(ex, url, family.prefix, ".mp4");
            if (!saved) return family.noDownload;
            return toolResult(
                {{"path", saved->path}, {"request_id", requestId}, {"status", "ok"}, {"url", saved->url}});
        }
        // These two states are final. The raw body goes to the log, and the result carries the
        // reason and the id.
        if (state == "failed" || state == "expired") {
            spdlog::warn("{} failed: {}", family.tool,
                         sanitizeUtf8(utf8Truncate(poll.body, kErrorBodyBytes)));
            return toolResult(
                {{"error", family.failurePrefix + videoFailureReason(reply)}, {"request_id", requestId}});
        }
    }
    // The job may still finish; its id lets the caller look it up.
    return toolResult({{"error", family.timedOut}, {"request_id", requestId}});
}

// Sets body["video"] from the tools' `video` argument: an address is passed on,
// anything else is a file sent inline. Returns the error result, or nullopt.
std::optional<std::string> attachSourceVideo(const ToolExecutor& ex, const std::string& video, json& body) {
    // Any value starting with "http", which covers both http and https addresses, is passed
    // through as a URL without reading a file.
    if (video.starts_with("http")) {
        body["video"] = {{"url", video}};
        return std::nullopt;
    }
    const std::string path = resolveWorkspacePath(ex.workspace, video);
    // A refusal of the resolved path is returned as the tool's result before the file is touched.
    if (auto refused = dataFolderRefusal(path)) return refused;
    std::error_code ec;
    // The error_code overload makes a failed existence check count as "not found" instead of
    // throwing.
    if (!fs::exists(path, ec)) return toolError("Video not found: " + path);
    const std::string base64 = readFileToBase64(path);
    // Also reached for an existing but empty file, since its Base64 text is empty too.
    if (base64.empty()) return R"({"error": "Failed to read video file"})";
    // The data URL is always labelled video/mp4, whatever the file's extension.
    body["video"] = {{"url", "data:video/mp4;base64," + base64}};
    return std::nullopt;
}

// Submits a video job and follows it to its end.
std::string submitVideo(const ToolExecutor& ex, const VideoFamily& family, const std::string& key,
                        const json& body, bool directDownload) {
    const HttpResult reply =
        httpPostJson(xaiUrl(family.submitPath), dumpJson(body), key, kMediaTimeoutSeconds);
    // Any transport failure or non-2xx submit answer ends here without polling.
    if (!reply.ok()) return apiError(reply);
    try {
        const json parsed = parseJsonBounded(reply.body);
        // A missing request_id gives an empty string, which picks the paths below.
        const std::string requestId = parsed.value("request_id", std::string());
        // A request_id always wins, even if the answer also carries a video URL.
        if (!requestId.empty()) return pollVideo(ex, family, key, requestId);
        // edit_video and extend_video pass false, so for them only a job id counts.
        if (!directDownload) return R"({"error": "No request_id in response"})";
        // Some answers carry the finished video at once.
        std::string url;
        auto video = parsed.find("video");
        if (video != parsed.end() && video->is_object()) {
            auto u = video->find("url");
            if (u != video->end() && u->is_string()) url = u->get<std::string>();
        }
        // If the URL is present but saving fails, control falls through to the warning and the
        // generic error below.
        if (!url.empty()) {
            if (auto saved = saveMedia(ex, url, family.prefix, ".mp4"))
                return toolResult({{"path", saved->path}, {"status", "ok"}, {"url", saved->url}});
        }
        spdlog::warn("{}: no request_id in submit response: {}", family.tool,
                     sanitizeUtf8(utf8Truncate(reply.body, kErrorBodyBytes)));
        return R"({"error": "No request_id or video_url in response"})";
    } catch (const std::exception& e) {
        return parseFailure(e);
    }
}

// A copy of a video request for the log, with an inline image shortened.
std::string videoRequestForLog(json body) {
    auto image = body.find("image");
    if (image != body.end() && image->is_object()) {
        auto url = image->find("url");
        // Only a data or URL string longer than 100 characters is shortened. For example, a 200
        // 000-character data URL becomes its first 60 characters followed by "...[200000 chars]".
        if (url != image->end() && url->is_string() && url->get<std::string>().size() > 100) {
            const std::string text = url->get<std::string>();
            *url = utf8Truncate(text, 60) + "...[" + std::to_string(text.size()) + " chars]";
        }
    }
    return dumpJson(body);
}

}  // namespace

// Passing null restores the default sleep. The previous function is returned so the caller can put
// it back later.
VideoPollPause setVideoPollPause(VideoPollPause pause) {
    return gVideoPollPause.exchange(pause ? pause : &sleepFor);
}

std::string toolGenerateImage(ToolExecutor& ex, const json& args) {
    const std::string prompt = getStringArg(args, "prompt");
    const std::string model = getStringArg(args, "model", kDefaultImageModel);
    // n is sent as given, without a range check; each returned image is saved separately.
    const int n = getIntArg(args, "n", 1);
    const std::string aspectRatio = getStringArg(args, "aspect_ratio");
    std::string resolution = getStringArg(args, "resolution");
    const std::string quality = getStringArg(args, "quality");
    // Only "1k" and "2k" are kept. Any other value, such as "4k", is dropped, so the request omits
    // resolution.
    if (resolution != "1k" && resolution != "2k") resolution.clear();
    // The prompt is checked before the key is looked up, so a missing prompt reports that first.
    if (prompt.empty()) return kPromptRequired;
    const std::string key = resolvedXaiApiKey();
    if (key.empty()) return kNoXaiKey;

    // response_format "url" makes the answer carry download URLs, which saveMedia then fetches.
    json body = {{"model", model}, {"n", n}, {"prompt", prompt}, {"response_format", "url"}};
    if (!aspectRatio.empty()) body["aspect_ratio"] = aspectRatio;
    if (!quality.empty()) body["quality"] = quality;
    if (!resolution.empty()) body["resolution"] = resolution;

    const HttpResult reply =
        httpPostJson(xaiUrl("/v1/images/generations"), dumpJson(body), key, kMediaTimeoutSeconds);
    if (!reply.ok()) {
        logImageFailure("images/generations failed", reply, model);
        return apiError(reply);
    }
    try {
        const json parsed = parseJsonBounded(reply.body);
        json images = json::array();
        // find is only called on an object; the same check is repeated before the dereference.
        auto data = parsed.is_object() ? parsed.find("data") : parsed.end();
        if (parsed.is_object() && data != parsed.end() && data->is_array()) {
            for (const auto& item : *data) {
                // Items without a URL are skipped rather than failing the call.
                const std::string url = item.value("url", std::string());
                if (url.empty()) continue;
                // Every image is saved with a .png name whatever its real format. A failed save
                // only drops that image, after the warning saveMedia logs.
                if (auto saved = saveMedia(ex, url, "img_", ".png"))
                    images.push_back({{"path", saved->path}, {"url", saved->url}});
            }
        }
        // An empty list still gives a normal result, with status "no_images" instead of an error.
        const bool any = !images.empty();
        return toolResult({{"images", std::move(images)},
                           {"model", model},
                           {"prompt", prompt},
                           {"status", any ? "ok" : "no_images"}});
    } catch (const std::exception& e) {
        return parseFailure(e);
    }
}

std::string toolEditImage(ToolExecutor& ex, const json& args) {
    const std::string prompt = getStringArg(args, "prompt");
    // The path is resolved before validation, so the refusal and "not found" messages show the
    // resolved path.
    const std::string imagePath = resolveWorkspacePath(ex.workspace, getStringArg(args, "image_path"));
    const std::string model = getStringArg(args, "model", kDefaultImageModel);
    if (prompt.empty()) return kPromptRequired;
    // The data-folder refusal comes before the existence check, so a refused path is never probed.
    if (auto refused = dataFolderRefusal(imagePath)) return *refused;
    std::error_code ec;
    if (!fs::exists(imagePath, ec)) return toolError("Image not found: " + imagePath);
    const std::string key = resolvedXaiApiKey();
    if (key.empty()) return kNoXaiKey;
    const std::string base64 = readFileToBase64(imagePath);
    if (base64.empty()) return R"({"error": "Failed to read image"})";

    // The image goes inline as a data URL whose type comes from imageMediaType, e.g.
    // "data:image/jpeg;base64,..." for a .jpg file.
    const json body = {
        {"image",
         {{"type", "image_url"}, {"url", "data:" + imageMediaType(imagePath) + ";base64," + base64}}},
        {"model", model},
        {"n", 1},
        {"prompt", prompt},
        {"response_format", "url"}};
    const HttpResult reply =
        httpPostJson(xaiUrl("/v1/images/edits"), dumpJson(body), key, kMediaTimeoutSeconds);
    if (!reply.ok()) {
        logImageFailure("images/edits failed", reply, model);
        return apiError(reply);
    }
    try {
        const json parsed = parseJsonBounded(reply.body);
        std::string url;
        auto data = parsed.is_object() ? parsed.find("data") : parsed.end();
        // Only the first item in data is used, matching n = 1 in the request.
        if (parsed.is_object() && data != parsed.end() && data->is_array() && !data->empty())
            url = data->front().value("url", std::string());
        if (!url.empty()) {
            if (auto saved = saveMedia(ex, url, "edit_", ".png"))
                return toolResult({{"path", saved->path}, {"status", "ok"}, {"url", saved->url}});
        }
        // Covers both a missing URL and a failed download.
        return R"({"error": "No image in response"})";
    } catch (const std::exception& e) {
        return parseFailure(e);
    }
}

std::string toolGenerateVideo(ToolExecutor& ex, const json& args) {
    const std::string prompt = getStringArg(args, "prompt");
    const std::string model = getStringArg(args, "model", kDefaultVideoModel);
    // duration defaults to 5 and is sent unchecked.
    const int duration = getIntArg(args, "duration", 5);
    const std::string aspectRatio = getStringArg(args, "aspect_ratio", "16:9");
    std::string resolution = getStringArg(args, "resolution", "720p");
    const std::string image = getStringArg(args, "image");
    // Any resolution other than 480p or 720p is replaced by 720p, e.g. "1080p" becomes "720p".
    if (resolution != "480p" && resolution != "720p") resolution = "720p";
    if (prompt.empty()) return kPromptRequired;
    const std::string key = resolvedXaiApiKey();
    if (key.empty()) return kNoXaiKey;

    json body = {{"duration", duration}, {"model", model}, {"prompt", prompt}, {"resolution", resolution}};
    if (!aspectRatio.empty()) body["aspect_ratio"] = aspectRatio;
    if (!image.empty()) {
        // URLs and ready-made data URLs are passed through; anything else is taken as a workspace
        // path.
        if (image.starts_with("http") || image.starts_with("data:")) {
            body["image"] = {{"url", image}};
        } else {
            const std::string path = resolveWorkspacePath(ex.workspace, image);
            if (auto refused = dataFolderRefusal(path)) return *refused;
            std::error_code ec;
            // A missing image leaves a text-only job.
            if (fs::exists(path, ec))
                body["image"] = {
                    {"url", "data:" + imageMediaType(path) + ";base64," + readFileToBase64(path)}};
        }
    }
    // Entries may be plain strings or objects with a "url". Empty URLs are dropped, and the key is
    // left out when none remain.
    auto references = args.is_object() ? args.find("reference_images") : args.end();
    if (args.is_object() && references != args.end() && references->is_array()) {
        json list = json::array();
        for (const auto& item : *references) {
            const std::string url =
                item.is_string() ? item.get<std::string>() : item.value("url", std::string());
            if (!url.empty()) list.push_back({{"url", url}});
        }
        if (!list.empty()) body["reference_images"] = std::move(list);
    }
    // Logged before the submit, through videoRequestForLog, so an inline image does not flood the
    // log.
    spdlog::info("generate_video request: {}", videoRequestForLog(body));
    // Only generate_video accepts a video URL in place of a job id.
    return submitVideo(ex, kGenerateVideo, key, body, true);
}

std::string toolEditVideo(ToolExecutor& ex, const json& args) {
    const std::string prompt = getStringArg(args, "prompt");
    const std::string video = getStringArg(args, "video");
    const std::string model = getStringArg(args, "model", kDefaultVideoModel);
    if (prompt.empty()) return kPromptRequired;
    // Both the prompt and the source video are checked before the key lookup.
    if (video.empty()) return R"({"error": "video URL or path required"})";
    const std::string key = resolvedXaiApiKey();
    if (key.empty()) return kNoXaiKey;
    json body = {{"model", model}, {"prompt", prompt}};
    // A refused, missing or unreadable source video returns its error before any request is made.
    if (auto failed = attachSourceVideo(ex, video, body)) return *failed;
    // Edit requests carry no duration; extend requests do.
    return submitVideo(ex, kEditVideo, key, body, false);
}

std::string toolExtendVideo(ToolExecutor& ex, const json& args) {
    const std::string prompt = getStringArg(args, "prompt");
    const std::string video = getStringArg(args, "video");
    const std::string model = getStringArg(args, "model", kDefaultVideoModel);
    const int duration = getIntArg(args, "duration", 5);
    if (prompt.empty()) return kPromptRequired;
    if (video.empty()) return R"({"error": "video URL or path required"})";
    const std::string key = resolvedXaiApiKey();
    if (key.empty()) return kNoXaiKey;
    // The same body as edit_video plus duration, which defaults to 5 and is sent unchecked.
    json body = {{"duration", duration}, {"model", model}, {"prompt", prompt}};
    if (auto failed = attachSourceVideo(ex, video, body)) return *failed;
    return submitVideo(ex, kExtendVideo, key, body, false);
}

}  // namespace kelvox
