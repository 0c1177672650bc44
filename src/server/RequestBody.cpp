/*
 * Reads a request's JSON body strictly and hands its members to route handlers by type. Each of
 * the three parse entry points builds a JsonBody, whose constructor refuses anything but a JSON
 * object. Every member reader goes through member(), which treats null like an absent key. A
 * member of the wrong type answers HttpError 400 through badType; the required and fallback
 * readers are thin layers over the optional ones.
 */
#include "server/RequestBody.h"

#include <httplib.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "server/HttpError.h"
#include "server/HttpReply.h"

namespace kelvox {

namespace {

// Marked noreturn so that readers can call it on a wrong type without a return value after it.
[[noreturn]] void badType(const char* key, const char* type) {
    throw HttpError(400, std::string(key) + " must be " + type);
}

}  // namespace

JsonBody JsonBody::parse(const httplib::Request& req) {
    json body = parseRequestJson(req);
    if (body.is_discarded()) throw HttpError(400, "invalid JSON");
    return JsonBody(std::move(body));
}

JsonBody JsonBody::parseAnswering(const httplib::Request& req, const std::string& message) {
    json body = parseRequestJson(req);
    // A discarded parse is not an object either, so invalid JSON also answers `message`, where
    // parse answers "invalid JSON".
    if (!body.is_object()) throw HttpError(400, message);
    return JsonBody(std::move(body));
}

JsonBody JsonBody::parseOrEmpty(const httplib::Request& req) {
    bool blank = true;
    for (char c : req.body) {
        // Only space, newline, carriage return and tab count as blank; any other byte sends the
        // body to parse.
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            blank = false;
            break;
        }
    }
    if (blank) return JsonBody(json::object());
    return parse(req);
}

JsonBody::JsonBody(json value) : value_(std::move(value)) {
    if (!value_.is_object()) throw HttpError(400, "request body must be a JSON object");
}

const json* JsonBody::member(const char* key) const {
    auto it = value_.find(key);
    // Null counts as absent, so {"name": null} reads like no name: optional readers give nullopt
    // and string() answers "name is required".
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
}

bool JsonBody::has(const char* key) const {
    return member(key) != nullptr;
}

std::optional<std::string> JsonBody::optString(const char* key) const {
    const json* value = member(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) badType(key, "a string");
    return value->get<std::string>();
}

std::string JsonBody::string(const char* key) const {
    auto value = optString(key);
    if (!value) throw HttpError(400, std::string(key) + " is required");
    return *value;
}

std::string JsonBody::stringOr(const char* key, std::string fallback) const {
    auto value = optString(key);
    return value ? *value : std::move(fallback);
}

std::optional<bool> JsonBody::optBoolean(const char* key) const {
    const json* value = member(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_boolean()) badType(key, "a boolean");
    return value->get<bool>();
}

bool JsonBody::boolean(const char* key, bool fallback) const {
    return optBoolean(key).value_or(fallback);
}

std::optional<std::int64_t> JsonBody::optInteger(const char* key, std::int64_t min, std::int64_t max) const {
    const json* value = member(key);
    if (value == nullptr) return std::nullopt;
    std::int64_t number = 0;
    auto outOfRange = [&] {
        return HttpError(400,
                         std::string(key) + " must be between " + std::to_string(min) + " and " + std::to_string(max));
    };
    // An unsigned value above INT64_MAX answers the range error, not the type error.
    if (value->is_number_unsigned()) {
        const std::uint64_t u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) throw outOfRange();
        number = static_cast<std::int64_t>(u);
    } else if (value->is_number_integer()) {
        number = value->get<std::int64_t>();
    } else if (value->is_number_float()) {
        const double d = value->get<double>();
        // A float with no fraction is accepted: 3.0 reads as 3, while 3.5 is refused. Magnitudes
        // above 9e15 are refused, which keeps the cast below 2^53, where a double still holds
        // every integer exactly.
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.0e15) badType(key, "an integer");
        number = static_cast<std::int64_t>(d);
    } else {
        badType(key, "an integer");
    }
    // With min 1 and max 100, a value of 0 answers "<key> must be between 1 and 100".
    if (number < min || number > max) throw outOfRange();
    return number;
}

std::int64_t JsonBody::integer(const char* key, std::int64_t fallback, std::int64_t min, std::int64_t max) const {
    // Only a given value is checked against min and max; the fallback is returned as it stands.
    return optInteger(key, min, max).value_or(fallback);
}

std::vector<std::string> JsonBody::strings(const char* key) const {
    std::vector<std::string> out;
    const json* value = member(key);
    if (value == nullptr) return out;
    if (!value->is_array()) badType(key, "a list of strings");
    // One non-string item refuses the whole list. An empty array gives an empty vector, the same
    // as an absent member.
    for (const json& item : *value) {
        if (!item.is_string()) badType(key, "a list of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<json> JsonBody::optObject(const char* key) const {
    const json* value = member(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_object()) badType(key, "an object");
    return *value;
}

}  // namespace kelvox
