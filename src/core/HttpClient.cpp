#include "core/HttpClient.h"

#include <curl/curl.h>

#include "core/Endpoints.h"

namespace kelvox {

namespace {

std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

void addBearer(std::vector<std::string>& headers, const std::string& token) {
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
}

HttpResult httpRequest(const HttpRequest& request) {
    HttpResult result;
    CURL* curl = newCurlHandle();
    if (!curl) {
        result.error = "cannot create a transfer";
        return result;
    }
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty() || request.method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        result.status = status;
    } else {
        result.error = curl_easy_strerror(code);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

HttpResult httpGet(const std::string& url, const std::string& bearerToken, std::int64_t timeoutSeconds) {
    HttpRequest request;
    request.url = url;
    request.timeoutSeconds = timeoutSeconds;
    addBearer(request.headers, bearerToken);
    return httpRequest(request);
}

HttpResult httpPostJson(const std::string& url, const std::string& body, const std::string& bearerToken,
                        std::int64_t timeoutSeconds) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.timeoutSeconds = timeoutSeconds;
    request.headers.push_back("Content-Type: application/json");
    addBearer(request.headers, bearerToken);
    // The tools' POSTs never followed redirects (a redirected POST would turn into a GET).
    request.followRedirects = false;
    return httpRequest(request);
}

}  // namespace kelvox
