/*
 * Builds the scripted image-generation replies and the fake's own download answers. The three
 * answer builders wrap their body in a FakeReply together with kGenerationsPath. fakeImageDownload
 * maps a GET under /images/ to a fixed behaviour chosen by name. For any other request it returns
 * nothing, so the caller can go on to its other answers.
 */
#include "support/FakeXaiImages.h"

#include <httplib.h>

namespace kelvox::test {

namespace {

const char* const kGenerationsPath = "/v1/images/generations";

}  // namespace

std::string fakePngBytes() {
    static const unsigned char kPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
        0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
        0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
        0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The length comes from sizeof, not from a terminator, so zero bytes inside the table are
    // kept.
    return std::string(reinterpret_cast<const char*>(kPng), sizeof(kPng));
}

FakeReply imageAnswer(const std::string& url) {
    return FakeReply::json(200, {{"data", nlohmann::json::array({{{"url", url}}})}}, kGenerationsPath);
}

FakeReply emptyImageAnswer() {
    return FakeReply::json(200, {{"data", nlohmann::json::array()}}, kGenerationsPath);
}

// A string body is sent as raw text, not JSON-quoted, so a test can return a non-JSON error page.
FakeReply imageApiFailure(int status, const nlohmann::json& body) {
    return body.is_string() ? FakeReply::text(status, body.get<std::string>(), kGenerationsPath)
                            : FakeReply::json(status, body, kGenerationsPath);
}

std::optional<FakeReply> fakeImageDownload(const httplib::Request& req, const std::string& baseUrl) {
    const std::string prefix = "/images/";
    // Matches on the decoded req.path, unlike the batch routes, which read the raw target.
    if (req.method != "GET" || req.path.rfind(prefix, 0) != 0) return std::nullopt;
    const std::string name = req.path.substr(prefix.size());
    // Any name under "png/" is served, so redirects can point at an arbitrary file name there.
    if (name.rfind("png/", 0) == 0) {
        FakeReply reply = FakeReply::text(200, fakePngBytes());
        reply.headers["Content-Type"] = "image/png";
        return reply;
    }
    if (name == "missing.png") return FakeReply::json(404, {{"error", "no such image"}});
    if (name == "redirect.png" || name == "to-ftp.png") {
        FakeReply reply = FakeReply::text(302, "");
        // The first redirect stays on this server through baseUrl; the second leaves HTTP for an
        // ftp address.
        reply.headers["Location"] =
            name == "redirect.png" ? baseUrl + "/images/png/redirected.png" : "ftp://127.0.0.1/x.png";
        return reply;
    }
    if (name == "huge.png") {
        FakeReply reply;
        reply.status = 200;
        reply.headers["Content-Type"] = "image/png";
        // 25 writes of 1 << 20 = 1048576 bytes each, 26214400 bytes in all.
        for (int i = 0; i < 25; ++i) reply.writes.push_back({std::string(1 << 20, 'x'), 0});
        return reply;
    }
    if (name == "cut.png") {
        FakeReply reply;
        reply.status = 200;
        reply.headers["Content-Type"] = "image/png";
        // Only the first 10 bytes of the image are queued before abort is set.
        reply.writes.push_back({fakePngBytes().substr(0, 10), 0});
        reply.abort = true;
        return reply;
    }
    // Unknown names under /images/ get no answer here either.
    return std::nullopt;
}

}  // namespace kelvox::test
