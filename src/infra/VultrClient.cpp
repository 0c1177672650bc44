/*
 * Client side of the Vultr API v2. get, post and del all go through transfer, which sends one
 * request with the stored key as bearer token, a 30 s limit and no redirects, and logs a failed
 * transfer or a non-2xx status by method and path. read turns a GET into parsed JSON, or into an
 * empty array or object on any failure, and the list and account methods only wrap it with their
 * path. createInstance and destroyInstance judge success by a 2xx status alone. Apart from the
 * key, no state is kept between calls.
 */
#include "infra/VultrClient.h"

#include <spdlog/spdlog.h>

#include <string>

#include "core/Endpoints.h"
#include "core/Hash.h"
#include "core/HttpClient.h"
#include "core/Json.h"

namespace kelvox {

namespace {

constexpr std::int64_t kTimeoutSeconds = 30;
constexpr std::size_t kDetailBytes = 300;

bool is2xx(std::int64_t status) {
    return status >= 200 && status < 300;
}

// The answer's detail for a log line: the API's "error" text when it has
// one, else the start of the body.
std::string detailOf(const std::string& body) {
    // An object with a string "error" gives that text. Any other answer, JSON or not, is cut to
    // kDetailBytes (300) and made into valid UTF-8 before it goes into the log line.
    const json parsed = parseJsonOrDiscarded(body);
    if (parsed.is_object()) {
        if (auto it = parsed.find("error"); it != parsed.end() && it->is_string())
            return it->get<std::string>();
    }
    return sanitizeUtf8(utf8Truncate(body, kDetailBytes));
}

}  // namespace

// Example: the id ".." leaves percentEncode unchanged and becomes "%2E%2E" here, so it stays a
// literal segment after "/instances/".
std::string VultrClient::encodeId(const std::string& id) {
    // percentEncode keeps "." and "~"; an id must not turn into "." or ".." steps.
    std::string out;
    for (char c : percentEncode(id)) {
        if (c == '.')
            out += "%2E";
        else if (c == '~')
            out += "%7E";
        else
            out += c;
    }
    return out;
}

VultrResponse VultrClient::transfer(const char* method, const std::string& path,
                                    const std::string* body) const {
    HttpRequest request;
    request.method = method;
    request.url = vultrUrl("/v2" + path);
    addBearer(request.headers, apiKey_);
    // DELETE without a body is the only request sent without a Content-Type header.
    if (body != nullptr || request.method == "GET")
        request.headers.push_back("Content-Type: application/json");
    if (body != nullptr) request.body = *body;
    request.timeoutSeconds = kTimeoutSeconds;
    // A redirect answer comes back as a 3xx status, so every caller treats it as a failure.
    request.followRedirects = false;
    const HttpResult result = httpRequest(request);
    VultrResponse response;
    response.body = result.body;
    // The status stays 0 here, and 0 is not 2xx, so read, createInstance and destroyInstance all
    // see a failure.
    if (!result.transferred()) {
        spdlog::error("VultrClient {} {}: {}", method, sanitizeUtf8(path), result.error);
        return response;
    }
    response.status = result.status;
    if (!is2xx(result.status))
        spdlog::warn("VultrClient {} {}: HTTP {}: {}", method, sanitizeUtf8(path), result.status,
                     detailOf(result.body));
    return response;
}

VultrResponse VultrClient::get(const std::string& path) const {
    return transfer("GET", path, nullptr);
}

VultrResponse VultrClient::post(const std::string& path, const json& body) const {
    const std::string text = dumpJson(body);
    return transfer("POST", path, &text);
}

VultrResponse VultrClient::del(const std::string& path) const {
    return transfer("DELETE", path, nullptr);
}

json VultrClient::read(const std::string& path, bool arrayFallback) const {
    const json fallback = arrayFallback ? json::array() : json::object();
    const VultrResponse response = get(path);
    if (!is2xx(response.status)) return fallback;
    json parsed = parseJsonOrDiscarded(response.body);
    // A 2xx body that is not JSON also yields the fallback, so a caller cannot tell it apart from
    // a failed request.
    return parsed.is_discarded() ? fallback : parsed;
}

json VultrClient::listPlans() const {
    return read("/plans", true);
}
json VultrClient::listRegions() const {
    return read("/regions", true);
}
json VultrClient::listOSImages() const {
    return read("/os", true);
}
json VultrClient::listInstances() const {
    return read("/instances", false);
}
json VultrClient::getInstance(const std::string& id) const {
    return read("/instances/" + encodeId(id), false);
}
json VultrClient::getAccount() const {
    return read("/account", false);
}
json VultrClient::getAccountBandwidth() const {
    return read("/account/bandwidth", false);
}
json VultrClient::listPendingCharges() const {
    return read("/billing/pending-charges", false);
}

json VultrClient::createInstance(const std::string& region, const std::string& plan, const std::string& osId,
                                 const std::string& label, const std::string& scriptId,
                                 const std::string& userData) const {
    json body = json::object();
    body["region"] = region;
    body["plan"] = plan;
    // std::stoi reads a leading number: "387abc" sends 387, while "abc" throws before post runs.
    body["os_id"] = std::stoi(osId);  // throws before anything is sent
    if (!label.empty()) body["label"] = label;
    if (!scriptId.empty()) body["script_id"] = scriptId;
    if (!userData.empty()) body["user_data"] = base64Encode(userData);

    const VultrResponse response = post("/instances", body);
    if (is2xx(response.status)) {
        json parsed = parseJsonOrDiscarded(response.body);
        return parsed.is_discarded() ? json::object() : parsed;
    }
    spdlog::error("VultrClient: createInstance failed HTTP {}", response.status);
    // The status is 0 when no answer arrived. "detail" is added only when the error body parses as
    // JSON.
    json error = {{"error", "create failed"}, {"status", response.status}};
    json detail = parseJsonOrDiscarded(response.body);
    if (!detail.is_discarded()) error["detail"] = std::move(detail);
    return error;
}

bool VultrClient::destroyInstance(const std::string& id) const {
    // Any 2xx counts as destroyed, whatever the body holds. A transport failure gives status 0 and
    // so false.
    return is2xx(del("/instances/" + encodeId(id)).status);
}

}  // namespace kelvox
