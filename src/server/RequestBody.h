#pragma once
// The strict reader of a JSON request body, for every route that takes one.
//
// JsonBody::parse answers (by throwing HttpError) 400 "invalid JSON" for a body
// that is not JSON and 400 "request body must be a JSON object" for one that is
// not an object. The member readers treat an absent member (or null) as "not
// given" and a member of another type as the client's fault:
// HttpError 400 "<key> must be a <type>" (string, boolean, integer, list of
// strings, object). Handlers check what a member means (empty, unknown value)
// themselves and keep their own reply texts for that.
//
// Stateless apart from the parsed body; a reader lives within one request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"

namespace httplib {
struct Request;
}

namespace kelvox {

class JsonBody {
public:
    // The request's body (depth-bounded parse), or HttpError 400.
    static JsonBody parse(const httplib::Request& req);
    // An empty body reads as {} (for routes whose members are all optional).
    static JsonBody parseOrEmpty(const httplib::Request& req);
    // Like parse, but any body that is not a JSON object answers 400
    // `message` (for routes that have always answered both cases alike).
    static JsonBody parseAnswering(const httplib::Request& req, const std::string& message);
    // An object already parsed; HttpError 400 when `value` is not an object.
    explicit JsonBody(json value);

    bool has(const char* key) const;  // present and not null
    // Required string: HttpError 400 "<key> is required" when absent.
    std::string string(const char* key) const;
    std::optional<std::string> optString(const char* key) const;
    std::string stringOr(const char* key, std::string fallback) const;
    bool boolean(const char* key, bool fallback) const;
    std::optional<bool> optBoolean(const char* key) const;
    // An integer (a JSON number without a fraction) within [min, max]:
    // HttpError 400 "<key> must be an integer" or
    // "<key> must be between <min> and <max>".
    std::int64_t integer(const char* key, std::int64_t fallback, std::int64_t min, std::int64_t max) const;
    std::optional<std::int64_t> optInteger(const char* key, std::int64_t min, std::int64_t max) const;
    // A list whose items are all strings: "<key> must be a list of strings".
    std::vector<std::string> strings(const char* key) const;
    // An object member as it stands: "<key> must be an object".
    std::optional<json> optObject(const char* key) const;

    const json& raw() const { return value_; }

private:
    const json* member(const char* key) const;  // null when absent or null
    json value_;
};

}  // namespace kelvox
