#pragma once
// Base addresses of the outside APIs and the safety settings every curl
// handle gets. Tests point the base addresses at loopback fakes.
#include <string>

typedef void CURL;

namespace kelvox {

// KELVOX_XAI_BASE_URL without a trailing "/", default "https://api.x.ai".
std::string xaiBaseUrl();
// KELVOX_VULTR_BASE_URL without a trailing "/", default "https://api.vultr.com".
std::string vultrBaseUrl();
// xaiBaseUrl() + path, e.g. xaiUrl("/v1/chat/completions").
std::string xaiUrl(const std::string& path);
std::string vultrUrl(const std::string& path);

// Restricts a curl handle to http and https (redirects included), keeps TLS
// verification on and disables signals. Call on every handle before use.
void applyCurlSafety(CURL* handle);
// A new curl handle with applyCurlSafety() applied, or nullptr. The first
// call of the process initialises libcurl once (curl_global_init, never
// cleaned up), so callers need no set-up of their own. Any thread may call.
CURL* newCurlHandle();

}  // namespace kelvox
