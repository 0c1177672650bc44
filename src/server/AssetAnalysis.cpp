/*
 * Describes one media file through a single chat-completions call and records the answer in the
 * file's meta. The request id is checked and confined to the media folder, and the file must
 * exist. The file becomes the user message: a picture as a base64 data URL, or any other file as
 * its UTF-8 text, cut to kAnalysisTextBytes. The reply's answer text is freed of a code fence and
 * parsed as JSON. Its description and tags are merged into the asset's meta file, and the parsed
 * result is sent back to the caller.
 */
#include "server/AssetAnalysis.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/Endpoints.h"
#include "core/FileUtil.h"
#include "core/HttpClient.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/Text.h"
#include "server/FileAccess.h"
#include "server/HttpReply.h"
#include "core/MediaLibrary.h"
#include "server/ServerHelpers.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemPrompt =
    "Analyze this file. Return a JSON object with: {\"description\": \"1-2 sentence description\", "
    "\"tags\": [\"tag1\", \"tag2\", ...]} where tags are semantic keywords. Return ONLY valid JSON, no "
    "markdown.";
constexpr const char* kImagePrompt = "Analyze this image and generate a description and semantic tags.";
constexpr const char* kTruncationMark = "\n...(truncated)";
constexpr std::size_t kErrorBodyBytes = 200;
// Connecting (30 s) plus a silent read (60 s).
constexpr std::int64_t kModelCallSeconds = 90;

std::string base64(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a closing NUL, hence
    // the extra byte; 5 bytes give 4*((5+2)/3)+1 = 9 places, of which 8 are kept.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count excludes the NUL, so resizing drops it; a negative count yields the empty
    // text.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Only these five lowercase extensions take the picture path; the caller lowercases first, so
// ".PNG" counts too.
bool isImageExtension(const std::string& ext) {
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

// The answer without a surrounding code fence and without outer spaces and
// line feeds.
std::string cleanAnswer(std::string text) {
    // "```json" is 7 characters and plain "```" is 3; the longer prefix is tried first so its
    // language label does not remain.
    if (text.starts_with("```json"))
        text.erase(0, 7);
    else if (text.starts_with("```"))
        text.erase(0, 3);
    // Everything from the last fence onward is dropped, so "```json\n{..}\n```" becomes "\n{..}\n"
    // before trimming yields "{..}"; only spaces and line feeds are trimmed.
    if (text.size() > 2) {
        const auto fence = text.rfind("```");
        if (fence != std::string::npos) text.erase(fence);
    }
    const auto first = text.find_first_not_of(" \n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \n");
    return text.substr(first, last - first + 1);
}

// The outcome of reading the reply: ok with text, ok with the empty text when no choice came back,
// or not ok with an error for the caller.
struct AnswerText {
    bool ok = false;
    std::string text;
    std::string error;
};

// choices[0].message.content of a chat.completion reply; the empty text when
// there are no choices.
AnswerText answerOf(const std::string& body) {
    const json reply = parseJsonBoundedOrDiscarded(body);
    if (reply.is_discarded()) return {false, {}, "the model API's reply is not JSON"};
    // A reply that is JSON but not an object is treated like one without choices.
    if (!reply.is_object()) return {true, {}, {}};
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return {true, {}, {}};
    const json& first = (*choices)[0];
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object())
        return {false, {}, "the model API's reply has no message"};
    const json& message = first["message"];
    const auto content = message.find("content");
    if (content == message.end() || !content->is_string())
        return {false, {}, "the model API's reply has no answer text"};
    return {true, content->get<std::string>(), {}};
}

}  // namespace

void handleAssetAnalyze(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    // Slashes inside the id are allowed, so files in subfolders can be analyzed; empty ids, "..",
    // a leading slash and NUL are refused.
    if (id.empty() || id.find("..") != std::string::npos || id.front() == '/' ||
        id.find('\0') != std::string::npos)
        return sendError(res, 400, "invalid id");
    const ServeConfig config = ctx.config->snapshot();
    const FolderGuard media = mediaGuard(config.workspace);
    const std::string file = media.confine(childPath(media.root(), id));
    if (file.empty()) return sendError(res, 403, "path outside the media folder");
    struct stat st {};
    // stat follows links, and a folder also passes here.
    if (::stat(file.c_str(), &st) != 0) return sendError(res, 404, "not found");

    std::string apiKey, apiUrl;
    resolveXaiAuth(config, apiKey, apiUrl);
    if (apiKey.empty()) return sendError(res, 500, "No API key configured");

    // The extension comes from the id, so it is not affected by where a link points.
    const std::string extension = asciiLower(fs::path(id).extension().string());
    json userMessage;
    if (isImageExtension(extension)) {
        std::string bytes;
        if (!readFile(file, bytes)) return sendError(res, 500, "failed to read file");
        const char* mediaType = extension == ".jpg" || extension == ".jpeg" ? "image/jpeg" : "image/png";
        userMessage = {
            {"role", "user"},
            {"content",
             json::array({{{"type", "text"}, {"text", kImagePrompt}},
                          {{"type", "image_url"},
                           {"image_url",
                            {{"url", std::string("data:") + mediaType + ";base64," + base64(bytes)},
                             {"detail", "low"}}}}})}};
    } else {
        std::string text;
        // A folder reads nothing, so its message holds only the "File:" line.
        if (!S_ISDIR(st.st_mode) && !readFile(file, text)) return sendError(res, 500, "failed to read file");
        // A 10000-byte file is cut to at most 8000 bytes on a character boundary, then the mark is
        // appended.
        if (text.size() > kAnalysisTextBytes) text = utf8Truncate(text, kAnalysisTextBytes) + kTruncationMark;
        // The check runs after the cut, so only the part sent must be valid UTF-8.
        if (!isValidUtf8(text)) return sendError(res, 500, "the file is not valid UTF-8 text");
        userMessage = {{"role", "user"}, {"content", "File: " + id + "\n\n" + text}};
    }
    // extra_model is used when set, otherwise the main model; max_tokens bounds the length of the
    // answer.
    const json request = {
        {"model", config.extra_model.empty() ? config.model : config.extra_model},
        {"messages", json::array({{{"role", "system"}, {"content", kSystemPrompt}}, userMessage})},
        {"max_tokens", 500},
        {"stream", false}};

    HttpRequest call;
    call.method = "POST";
    call.url = xaiUrl("/v1/chat/completions");
    addBearer(call.headers, apiKey);
    call.headers.push_back("Content-Type: application/json");
    call.body = dumpJson(request);
    call.timeoutSeconds = kModelCallSeconds;
    const HttpResult reply = httpRequest(call);
    // No transfer at all gives 502 without a body excerpt; any HTTP status other than 200 quotes
    // at most 200 bytes of the reply.
    if (!reply.transferred()) return sendError(res, 502, "API call failed: no response");
    if (reply.status != 200)
        return sendError(res, 502, "API call failed: " + utf8Truncate(reply.body, kErrorBodyBytes));

    const AnswerText answer = answerOf(reply.body);
    if (!answer.ok) return sendError(res, 500, answer.error);
    // The result may be any JSON value; text that does not parse is kept whole, fence included, as
    // the description with no tags.
    json result = parseJsonBoundedOrDiscarded(cleanAnswer(answer.text));
    if (result.is_discarded()) result = {{"description", answer.text}, {"tags", json::array()}};

    const FolderGuard metas = metaGuard(config.workspace);
    // The meta file is named after the id with ".json" added in the meta folder; an empty path
    // means it falls outside.
    const std::string metaPath = metas.entry(childPath(metas.root(), id + ".json"));
    if (metaPath.empty()) return sendError(res, 403, "path outside the media folder");
    std::string error;
    const bool written = updateAssetMeta(
        metaPath,
        [&result](json& meta) {
            // Keys other than description and tags are kept; a meta that is not an object is
            // started afresh.
            if (!meta.is_object()) meta = json::object();
            // A parsed answer that is not an object still gets the meta written unchanged and is
            // returned as it is.
            if (!result.is_object()) return;
            if (result.contains("description")) meta["description"] = result["description"];
            if (result.contains("tags")) meta["tags"] = result["tags"];
        },
        error);
    if (!written) return sendError(res, 500, "failed to write meta: " + error);
    LogBuffer::instance().info("assets", "Asset analyzed", json{{"id", id}});
    // The reply is the model's result, not the merged meta.
    sendJson(res, result);
}

}  // namespace kelvox
