#pragma once
// One blocking HTTP request over libcurl, for the simple (non-streamed) calls
// of the model-list fetch and the tools. Never throws; any thread may call it.
// Handles come from newCurlHandle() (core/Endpoints.h), which also
// initialises libcurl once.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvox {

struct HttpResult {
    std::string body;         // every byte received, also on failure
    std::int64_t status = 0;  // HTTP status; 0 when the transfer did not complete
    std::string error;        // curl's reason when the transfer did not complete

    bool transferred() const { return status != 0; }
    bool ok() const { return status >= 200 && status < 300; }
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent when not empty or when method is POST
    std::int64_t timeoutSeconds = 30;  // whole transfer
    bool followRedirects = true;
};

HttpResult httpRequest(const HttpRequest& request);
// GET with an optional bearer token; 30 s for the whole transfer.
HttpResult httpGet(const std::string& url, const std::string& bearerToken, std::int64_t timeoutSeconds = 30);
// POST of a JSON body with an optional bearer key.
HttpResult httpPostJson(const std::string& url, const std::string& body, const std::string& bearerToken,
                        std::int64_t timeoutSeconds);
// "Authorization: Bearer <token>" or nothing for an empty token.
void addBearer(std::vector<std::string>& headers, const std::string& token);

}  // namespace kelvox
