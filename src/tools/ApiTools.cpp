// The outside-API tools: setup_api and list_api_registry keep the registry of
// outside REST APIs, call_api makes one authenticated request to a registered
// API with its key decrypted from the vault.
//
// The key goes only to the registered API's own origin: the request address
// keeps the base address's scheme, host and port, and redirects are followed
// only while they stay on that origin. The key never appears in a result.

#include <memory>
#include <optional>

#include "core/Endpoints.h"
#include "core/HttpClient.h"
#include "core/Json.h"
#include "security/VaultStorage.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace {

// Non-JSON response bodies longer than this many bytes are shortened before they go into
// call_api's result.
constexpr std::size_t kResponseTextMax = 4000;
constexpr long kCallTimeoutSeconds = 60;
// This is the most redirects one request may follow, and each one must also pass the same-origin
// check set up in perform.
constexpr int kMaxRedirects = 10;

// Elements of an endpoints value: an array's length, an object's members,
// 0 for null, 1 for any single value.
std::size_t endpointsCount(const json& endpoints) {
    if (endpoints.is_null()) return 0;
    if (endpoints.is_array() || endpoints.is_object()) return endpoints.size();
    return 1;
}

// Strings go in without quotes and any other value as its JSON text, so 42 becomes 42 and true
// becomes true; this feeds query values and extra header values.
std::string textOf(const json& value) {
    return value.is_string() ? value.get<std::string>() : dumpJson(value);
}

// "scheme://authority" of an http or https address, the scheme lowered;
// nothing for any other address.
std::optional<std::string> originOf(const std::string& url) {
    const auto colon = url.find("://");
    if (colon == std::string::npos) return std::nullopt;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const auto start = colon + 3;
    // The authority ends at the first '/', '?', '#' or backslash, or at the end of the text when
    // there is none.
    const auto end = url.find_first_of("/?#\\", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty authority, or one holding user information before an '@', gives no origin, so such
    // an address never compares equal to a registered origin in perform or toolCallApi.
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    for (char& c : authority)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme + "://" + authority;
}

// Only letters, digits and - _ . ~ are kept; every other byte is written as %XX in upper-case hex,
// so a space, byte 0x20, becomes %20 from hex[2] and hex[0].
std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each whole three-byte group becomes four characters; the i + 2 < size test also keeps the
    // loop from running on inputs shorter than three bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    // One or two bytes can be left over: one byte gives two characters and "==", two bytes give
    // three characters and "=", so "a" becomes "YQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A header holding CR or LF would be sent as more than one header line, so toolCallApi refuses any
// such header before sending.
bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// A member of the stored auth_config read as text (a member of another type
// throws the JSON library's type error); `fallback` when absent.
std::string authSetting(const json& config, const char* key, const char* fallback) {
    if (!config.is_object()) return config.at(key).get<std::string>();  // throws: not an object
    auto it = config.find(key);
    return it == config.end() ? fallback : it->get<std::string>();
}

struct CallReply {
    long status = 0;
    std::string body;
    std::string error;  // set when the transfer failed
};

// One request, following redirects while they stay on `origin`; a redirect
// elsewhere is answered as it came, and so is any other status.
CallReply perform(const std::string& url, const std::string& method, const std::string& payload,
                  const std::vector<std::string>& headers, const std::string& origin) {
    // Builds one request for httpStream and turns its outcome into a CallReply holding either a
    // status and body or an error.
    HttpStreamRequest request;
    request.method = method;
    request.url = url;
    request.headers = headers;
    // Only these methods carry the body.
    if (method == "POST" || method == "PUT" || method == "PATCH") request.body = payload;
    request.timeout = std::chrono::seconds(kCallTimeoutSeconds);
    request.maxRedirects = kMaxRedirects;
    // Another origin never sees the key.
    request.redirectAllowed = [&origin](const std::string& next) { return originOf(next) == origin; };
    request.maxErrorBodyBytes = kHttpMaxBodyBytes;
    // Each call opens a fresh connection rather than reusing one kept from an earlier request.
    request.reuseConnection = false;
    const HttpStreamResult result = httpStream(request);
    CallReply reply;
    if (!result.answered) {
        // These two httpStream errors both become the fixed text "Failed to initialize HTTP
        // client", which toolCallApi matches exactly to return its own error object; any other
        // transfer error is passed on as written.
        const bool noClient = result.error == "cannot create a transfer" ||
                              result.error == "cannot build the request headers";
        reply.error = noClient ? "Failed to initialize HTTP client" : result.error;
        return reply;
    }
    reply.status = static_cast<long>(result.status);
    reply.body = result.body;
    return reply;
}

}  // namespace

std::string toolResearchApi(ToolExecutor& ex, const json& args) {
    static constexpr const char* kPrompt =
        "Research the following API and return a structured JSON response. Include: base_url, auth_type "
        "(bearer/api_key_header/api_key_query/basic/custom), auth_config (header_name, token_prefix if "
        "applicable), endpoints (array of {method, path, description, params}), rate_limits, "
        "documentation_url, and a brief summary. Respond with ONLY a JSON object, no markdown fences.\n\n"
        "API to research: ";
    const std::string query = getStringArg(args, "query");
    if (query.empty()) return R"({"error": "query required"})";
    const std::string text =
        runXaiLiveSearch(resolvedXaiApiKey(), ex.searchModel, kPrompt + query, "web_search", 10);
    json value = parseJsonBoundedOrDiscarded(text);
    // A reply that parses to JSON null is treated as an empty object, so it still gets the
    // _next_steps hint.
    if (value.is_null()) value = json::object();
    if (value.is_object()) {
        value["_next_steps"] =
            "IMPORTANT: To make this API usable, you MUST now call setup_api with the slug, name, base_url, "
            "auth_type, auth_config, and endpoints from this result. Then use vault_store to save the API key "
            "if one is needed.";
        return dumpJson(value);
    }
    // A reply that is not an object (an array, a scalar or text that did not parse) is returned
    // unchanged, with the hint appended as text.
    return text + "\n\n[NEXT: Call setup_api with the above details to register this API, then vault_store for "
                  "the API key]";
}

std::string toolSetupApi(ToolExecutor&, const json& args) {
    ApiRegistryEntry entry;
    entry.slug = getStringArg(args, "slug");
    entry.name = getStringArg(args, "name");
    entry.base_url = getStringArg(args, "base_url");
    entry.auth_type = getStringArg(args, "auth_type");
    if (entry.slug.empty() || entry.base_url.empty()) return R"({"error": "slug and base_url required"})";
    const bool isObject = args.is_object();
    // auth_config and endpoints are stored as given, whatever their JSON type, and default to an
    // empty object and an empty array; call_api later reads auth_config through authSetting.
    entry.auth_config = isObject && args.contains("auth_config") ? args.at("auth_config") : json::object();
    entry.vault_key_name = getStringArg(args, "vault_key_name");
    entry.endpoints = isObject && args.contains("endpoints") ? args.at("endpoints") : json::array();
    entry.documentation_url = getStringArg(args, "documentation_url");
    entry.research_notes = getStringArg(args, "research_notes");
    entry.status = "configured";

    std::string reason;
    // The vault's reason, when it gives one, is appended after a colon.
    if (!VaultStorage::saveApiRegistry(entry.slug, entry, &reason))
        return toolError("Failed to save the API registry" +
                         (reason.empty() ? std::string() : ": " + reason));

    json result = {{"status", "ok"},
                   {"slug", entry.slug},
                   {"name", entry.name},
                   {"base_url", entry.base_url},
                   {"endpoints_count", endpointsCount(entry.endpoints)},
                   {"note", "API registered. Use call_api with slug '" + entry.slug + "' to make requests."}};
    // Without a vault_key_name, call_api sends its requests with no credentials, so the result
    // carries a warning.
    if (entry.vault_key_name.empty())
        result["warning"] =
            "No vault_key_name set. Use vault_store to add the API key, then update with setup_api.";
    return toolResult(result);
}

std::string toolListApiRegistry(ToolExecutor&, const json&) {
    json apis = json::array();
    for (const auto& e : VaultStorage::listApiRegistry())
        apis.push_back({{"slug", e.slug},
                        {"name", e.name},
                        {"base_url", e.base_url},
                        {"auth_type", e.auth_type},
                        {"vault_key", e.vault_key_name},
                        {"status", e.status},
                        {"endpoints_count", endpointsCount(e.endpoints)}});
    const auto count = apis.size();
    return toolResult({{"apis", std::move(apis)}, {"count", count}});
}

std::string toolCallApi(ToolExecutor& ex, const json& args) {
    const std::string slug = getStringArg(args, "slug");
    const std::string path = getStringArg(args, "path");
    std::string method = getStringArg(args, "method", "GET");
    if (slug.empty() || path.empty()) return R"({"error": "slug and path required"})";

    const auto entry = VaultStorage::getApiRegistry(slug);
    if (!entry) return toolError("API not found in registry: " + slug);

    // The key stays empty when the entry names no vault key, and then no auth header or query
    // parameter is added.
    std::string key;
    if (!entry->vault_key_name.empty()) {
        const auto passPhrase = vaultPassPhrase(ex);
        if (!passPhrase) return toolError(VaultStorage::kPassPhraseNotConfigured);
        auto value = VaultStorage::retrieve(*passPhrase, entry->vault_key_name);
        if (!value) return toolError("Could not decrypt vault key: " + entry->vault_key_name);
        key = std::move(*value);
    }

    // The address: the base and the path, never leaving the base's origin.
    const auto origin = originOf(entry->base_url);
    if (!origin)
        return toolError("The registered base_url is not an http or https address: " + entry->base_url);
    // Paths starting with these characters are refused before joining, because right after the
    // base they can change where the authority ends.
    if (path.starts_with("@") || path.starts_with("\\") || path.starts_with("//"))
        return toolError("path must stay on the registered API's host: " + path);
    std::string url = entry->base_url;
    // A trailing slash on the base and a leading slash on the path are merged into one, so base
    // .../v1/ and path /users give .../v1/users.
    if (url.ends_with("/") && path.starts_with("/")) url.pop_back();
    url += path;
    if (originOf(url) != origin) return toolError("path must stay on the registered API's host: " + path);

    const bool isObject = args.is_object();
    if (isObject) {
        auto it = args.find("query_params");
        if (it != args.end() && it->is_object()) {
            std::string query;
            for (const auto& [name, value] : it->items()) {
                if (!query.empty()) query += "&";
                // Each parameter is written name=value with both parts percent-encoded and joined
                // by &, in the order the JSON object iterates them.
                query += percentEncode(name) + "=" + percentEncode(textOf(value));
            }
            if (!query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + query;
        }
    }

    std::vector<std::string> headers{"Content-Type: application/json"};
    // requestUrl may gain the key as a query parameter while url never does, and only url is
    // reported in the result, so the key is not echoed back.
    std::string requestUrl = url;
    if (!key.empty()) {
        // An auth_type other than the four below sends no credentials, even when a key was
        // decrypted.
        if (entry->auth_type == "bearer") {
            // With auth_config {"token_prefix": "Token"} the header is "Authorization: Token
            // <key>"; without that member the prefix is Bearer.
            headers.push_back("Authorization: " + authSetting(entry->auth_config, "token_prefix", "Bearer") +
                              " " + key);
        } else if (entry->auth_type == "api_key_header") {
            headers.push_back(authSetting(entry->auth_config, "header_name", "X-API-Key") + ": " + key);
        } else if (entry->auth_type == "api_key_query") {
            requestUrl += (url.find('?') == std::string::npos ? "?" : "&") +
                          percentEncode(authSetting(entry->auth_config, "query_param", "api_key")) + "=" +
                          percentEncode(key);
        } else if (entry->auth_type == "basic") {
            headers.push_back("Authorization: Basic " + base64(key));  // the key holds "user:password"
        }
    }
    if (isObject) {
        auto it = args.find("headers");
        // Caller headers are appended after Content-Type and the auth header, not put in place of
        // them.
        if (it != args.end() && it->is_object())
            for (const auto& [name, value] : it->items()) headers.push_back(name + ": " + textOf(value));
    }
    // The check covers the auth headers too, so a key or header_name holding a line break also
    // stops the call.
    for (const auto& h : headers)
        if (hasLineBreak(h)) return R"({"error": "header names and values may not contain line breaks"})";

    for (char& c : method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string payload;
    if (isObject && args.contains("body")) payload = dumpJson(args.at("body"));
    // Any method other than POST, PUT, PATCH or DELETE is sent as GET, while the result still
    // reports the upper-cased requested method.
    const std::string sentMethod =
        method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ? method : "GET";

    CallReply reply = perform(requestUrl, sentMethod, payload, headers, *origin);
    if (!reply.error.empty()) {
        if (reply.error == "Failed to initialize HTTP client")
            return R"({"error": "Failed to initialize HTTP client"})";
        return toolError("HTTP request failed: " + reply.error);
    }

    json response = parseJsonBoundedOrDiscarded(reply.body);
    // A body that is not JSON is kept as text: it passes through sanitizeUtf8, and anything past
    // kResponseTextMax is cut with utf8Truncate and marked "... (truncated)".
    if (response.is_discarded()) {
        std::string text = sanitizeUtf8(reply.body);
        if (text.size() > kResponseTextMax) text = utf8Truncate(text, kResponseTextMax) + "... (truncated)";
        response = std::move(text);
    }
    return toolResult(
        {{"status_code", reply.status}, {"url", url}, {"method", method}, {"response", response}});
}

}  // namespace kelvox
