#pragma once
// The image side of the fake xAI server: scripted answers of the image
// generation endpoint, and download addresses that fail in the ways a real
// image host can.
//
// The fake serves these GET paths itself (FakeXaiServer::handle asks
// fakeImageDownload before anything else but scripted replies):
//   /images/png/<name>     200, image/png, the bytes fakePngBytes()
//   /images/missing.png    404
//   /images/redirect.png   302 to /images/png/redirected.png
//   /images/to-ftp.png     302 to ftp://127.0.0.1/x.png
//   /images/huge.png       200 with a 25 MB body
//   /images/cut.png        200 whose connection drops after the first bytes
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/FakeXaiServer.h"

namespace httplib {
struct Request;
}

namespace kelvox::test {

// The bytes of a tiny PNG image (what the download paths serve).
std::string fakePngBytes();

// POST /v1/images/generations answered with one image address.
FakeReply imageAnswer(const std::string& url);
// POST /v1/images/generations answered with no image ({"data": []}).
FakeReply emptyImageAnswer();
// POST /v1/images/generations failing with `status` and `body`.
FakeReply imageApiFailure(int status, const nlohmann::json& body);

// The fake's own answer to one of the download paths above, or none.
std::optional<FakeReply> fakeImageDownload(const httplib::Request& req, const std::string& baseUrl);

}  // namespace kelvox::test
