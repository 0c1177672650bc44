/*
 * Builds the addresses of the outside APIs from environment variables, falling back to fixed
 * defaults, and hands out curl handles limited to http and https with TLS checks on. newCurlHandle
 * sets up libcurl globally on its first call and then applies the same settings that
 * applyCurlSafety gives any other handle.
 */
#include "core/Endpoints.h"

#include <curl/curl.h>

#include <mutex>

#include "core/Environment.h"

namespace kelvox {

namespace {

std::string baseFromEnv(const char* name, const char* fallback) {
    std::string base = nonEmptyEnvironmentValue(name).value_or(fallback);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

std::string xaiBaseUrl() {
    return baseFromEnv("KELVOX_XAI_BASE_URL", "https://api.x.ai");
}
std::string vultrBaseUrl() {
    return baseFromEnv("KELVOX_VULTR_BASE_URL", "https://api.vultr.com");
}
std::string xaiUrl(const std::string& path) {
    return xaiBaseUrl() + path;
}
std::string vultrUrl(const std::string& path) {
    return vultrBaseUrl() + path;
}

void applyCurlSafety(CURL* handle) {
#if LIBCURL_VERSION_NUM >= 0x075500
    // Newer libcurl takes the protocol lists as text; older builds get the equivalent bitmask
    // options below.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 also requires the certificate's name to match the host, not just a valid chain.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
}

CURL* newCurlHandle() {
    static std::once_flag initialised;
    // call_once makes concurrent first callers wait until the global init has finished, so it runs
    // exactly once.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* handle = curl_easy_init();
    if (handle) applyCurlSafety(handle);
    return handle;
}

}  // namespace kelvox
