#pragma once
// VultrClient: the client of the Vultr API v2 (plans, regions, OS images,
// instances, the account, its bandwidth and pending charges).
//
// A small value built from one API key; every operation is one request to
// vultrUrl("/v2") followed by the operation's path, with the key as bearer
// token, a 30 s limit for the whole transfer and no redirects. An instance id
// is sent as exactly one path segment (percent-encoded).
//
// Failures are values, never exceptions: a read answers its empty fallback
// ([] or {}), createInstance an error object, destroyInstance false. Anything
// but a 2xx answer is a failure; its reason (status and the body's detail)
// goes to the process-wide logger, never the key. The one exception is the
// conversion error of a creation whose OS id is not a number, raised before
// anything is sent. One client is used by one thread at a time.
#include <cstdint>
#include <string>
#include <utility>

#include "core/JsonFwd.h"

namespace kelvox {

struct VultrResponse {
    std::int64_t status = 0;  // HTTP status; 0 when no answer was received
    std::string body;         // the answer's bytes (what arrived, after a failure)
};

class VultrClient {
public:
    explicit VultrClient(std::string apiKey) : apiKey_(std::move(apiKey)) {}

    // One request each; `path` begins with "/" and follows the "/v2" base.
    VultrResponse get(const std::string& path) const;
    VultrResponse post(const std::string& path, const json& body) const;
    VultrResponse del(const std::string& path) const;

    // The parsed answer of a 2xx, else [] (plans, regions, OS images) or {}.
    json listPlans() const;
    json listRegions() const;
    json listOSImages() const;
    json listInstances() const;
    json getInstance(const std::string& id) const;
    json getAccount() const;
    json getAccountBandwidth() const;
    json listPendingCharges() const;

    // POST /instances. `osId` is decimal text: one that does not begin with
    // a number throws std::invalid_argument, one outside 32 bits
    // std::out_of_range, before anything is sent. Empty `label`, `scriptId`
    // and `userData` are left out; user data goes base64-encoded. Answers the
    // parsed 2xx body ({} when not JSON) or {"error":"create failed",
    // "status": <status, 0 without answer>[, "detail": <the JSON error body>]}.
    json createInstance(const std::string& region, const std::string& plan, const std::string& osId,
                        const std::string& label, const std::string& scriptId, const std::string& userData) const;
    // DELETE /instances/<id>; true for any 2xx.
    bool destroyInstance(const std::string& id) const;

    // Every byte but ASCII letters, digits, "-" and "_" as "%XX".
    static std::string encodeId(const std::string& id);

private:
    VultrResponse transfer(const char* method, const std::string& path, const std::string* body) const;
    json read(const std::string& path, bool arrayFallback) const;

    std::string apiKey_;
};

}  // namespace kelvox
