/*
 * Asks the image API for one picture, downloads it from the address in the reply, writes it into
 * the workspace's media folder, and only then points the app's icon_url at it. API and download
 * failures return status 502 early, so the row never changes before the file is written. Folder
 * and database failures throw instead.
 */
#include "apps/AppIcon.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <optional>

#include "apps/AppExport.h"
#include "apps/AppStore.h"
#include "core/Database.h"
#include "core/Endpoints.h"
#include "core/FileUtil.h"
#include "core/HttpClient.h"
#include "core/Json.h"
#include "core/TimeUtil.h"

namespace kelvox::apps {

namespace {

constexpr std::int64_t kImageTimeoutSeconds = 60;
constexpr std::int64_t kDownloadTimeoutSeconds = 30;
constexpr std::size_t kMaxIconBytes = 20u << 20;
constexpr std::size_t kMaxDetailBytes = 500;

bool isHttpUrl(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// The icon's file name: only letters, digits, '-' and '_' of the id.
std::string iconFileName(const std::string& appId) {
    std::string name = "icon_";
    for (char c : appId) {
        const bool safe =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        // Every other byte, '_' included, becomes '_', so "ab.c/9" yields "icon_ab_c_9.png" and no
        // id can add a folder step to the name.
        name += safe ? c : '_';
    }
    return name + ".png";
}

// The API's failure text: its "error" when that is a text, else the body.
std::string failureDetail(const HttpResult& reply) {
    // A transport failure with no body has nothing to parse, so the client's own error text
    // becomes the detail.
    if (!reply.transferred() && !reply.error.empty() && reply.body.empty()) return reply.error;
    const json body = parseJsonOrDiscarded(reply.body);
    // A body like {"error":"bad prompt"} gives "bad prompt"; any other body is passed back as
    // sanitized text.
    if (body.is_object() && body.contains("error") && body["error"].is_string())
        return utf8Truncate(body["error"].get<std::string>(), kMaxDetailBytes);
    return utf8Truncate(sanitizeUtf8(reply.body), kMaxDetailBytes);
}

}  // namespace

IconResult generateIcon(const IconRequest& request) {
    IconResult result;
    const std::string model = !request.model.empty()          ? request.model
                              : !request.defaultModel.empty() ? request.defaultModel
                                                              : "veda-imagine-image";
    // Only the exact text "2k" is kept; "2K" or "" both become "1k".
    const std::string resolution = request.resolution == "2k" ? "2k" : "1k";
    const std::string aspect = request.aspectRatio.empty() ? "1:1" : request.aspectRatio;
    const json body = {{"model", model},           {"prompt", request.prompt}, {"n", 1},
                       {"resolution", resolution}, {"aspect_ratio", aspect},   {"response_format", "url"}};

    HttpRequest call;
    call.method = "POST";
    call.url = xaiUrl("/v1/images/generations");
    call.headers = {"Content-Type: application/json"};
    addBearer(call.headers, request.apiKey);
    call.body = dumpJson(body);
    call.timeoutSeconds = kImageTimeoutSeconds;
    call.followRedirects = false;
    call.maxBodyBytes = 1u << 20;
    const HttpResult reply = httpRequest(call);
    if (!reply.ok()) {
        result.status = 502;
        result.error = "Image API error (" + std::to_string(reply.status) + "): " + failureDetail(reply);
        return result;
    }
    const json answer = parseJsonOrDiscarded(reply.body);
    std::string url;
    // Only the first entry's "url" is used; a missing or empty array, or an entry without a url,
    // ends at "no image returned".
    if (answer.is_object() && answer.contains("data") && answer["data"].is_array() && !answer["data"].empty())
        url = jsonString(answer["data"][0], "url");
    if (url.empty()) {
        result.status = 502;
        result.error = "no image returned";
        return result;
    }

    // resolveInside resolves links, so a link at uploads or kelvox-media that points out of the
    // workspace makes this throw rather than write elsewhere.
    const auto folder = resolveInside(request.workspace, "uploads/kelvox-media");
    if (!folder) throw std::runtime_error("the media folder lies outside the workspace");
    std::filesystem::create_directories(*folder);
    const std::string name = iconFileName(request.appId);
    HttpResult image;
    // Only http(s) addresses are downloaded, capped at kMaxIconBytes.
    if (isHttpUrl(url)) {
        HttpRequest download;
        download.url = url;
        download.timeoutSeconds = kDownloadTimeoutSeconds;
        download.maxBodyBytes = kMaxIconBytes;
        image = httpRequest(download);
    }
    std::string why;
    // The reason is picked in order: wrong scheme, then a non-2xx status when the client gave no
    // error text, then the client's error.
    if (!image.ok()) {
        why = !isHttpUrl(url)       ? "not an http(s) address"
              : image.error.empty() ? "HTTP " + std::to_string(image.status)
                                    : image.error;
    } else if (!writeFileAtomic(*folder + "/" + name, image.body, 0644, &why) && why.empty()) {
        why = "cannot write the file";
    }
    if (!why.empty()) {
        spdlog::warn("App {}: icon download failed: {}", request.appId, sanitizeUtf8(why));
        result.status = 502;
        result.error = "failed to download image";
        return result;
    }
    result.iconUrl = "/uploads/kelvox-media/" + name;
    Database::instance().execute("UPDATE apps SET icon_url = ?1, updated_at = ?2 WHERE id = ?3",
                                 {result.iconUrl, std::to_string(unixMillis()), request.appId});
    return result;
}

}  // namespace kelvox::apps
