/*
 * Talks to a remote batch API over HTTP with a bearer key and turns its JSON replies into
 * BatchClient's result structs. Every public method builds a URL under baseUrl_ and goes through
 * httpRequest, treating any status outside 200-299 as failure. It then parses the reply with the
 * bounded JSON parser and reads it member by member, stopping at the first element it cannot read.
 * lastError_ is the shared state: httpRequest clears it on entry and later steps set it, so it
 * must be read right after the call it describes. Free functions wrap caller input into
 * batch_request envelopes, render results back to JSON and derive base URLs and USD amounts.
 */
#include "batch/BatchClient.h"

#include <spdlog/spdlog.h>

#include <cstdio>

#include "core/Endpoints.h"
#include "core/HttpClient.h"
#include "core/Json.h"

namespace kelvox {

namespace {

// Applied to every request in httpRequest. kErrorExcerptBytes caps how much of a non-JSON error
// reply goes into lastError_.
constexpr std::int64_t kRequestTimeoutSeconds = 60;
constexpr std::size_t kErrorExcerptBytes = 256;

// An integer member (signed or unsigned JSON integer) of an object; 0 for
// anything else (missing, null, a number with a fraction part, text, bool).
std::uint64_t getSizeField(const json& value, const char* key) {
    if (!value.is_object()) return 0;
    auto it = value.find(key);
    if (it == value.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// Same member rules as getSizeField, returned as signed; 0 for anything that is not a JSON
// integer.
std::int64_t getI64Field(const json& value, const char* key) {
    if (!value.is_object()) return 0;
    auto it = value.find(key);
    if (it == value.end()) return 0;
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

// Keeps the low 32 bits of getSizeField's value. Every count in a batch state is read through
// this.
std::int32_t count32(const json& value, const char* key) {
    return static_cast<std::int32_t>(getSizeField(value, key));
}

// A member that, when present, must be a text; nullopt when it is present with
// another type, "" when absent.
std::optional<std::string> optionalText(const json& object, const char* key) {
    // Callers check is_object first, so find is only called on objects here.
    auto it = object.find(key);
    if (it == object.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// "batch_id" if present, else "id"; nullopt when one of them is not a text.
std::optional<std::string> batchIdOf(const json& object) {
    std::optional<std::string> batchId = optionalText(object, "batch_id");
    std::optional<std::string> id = optionalText(object, "id");
    // Both members are checked even though only one is used: {"batch_id":"b1","id":7} fails, while
    // {"id":"b1"} gives "b1".
    if (!batchId || !id) return std::nullopt;
    return object.contains("batch_id") ? *batchId : *id;
}

// The reason a non-2xx reply failed: "HTTP <status>" and the body's detail.
std::string httpFailure(std::int64_t status, const std::string& reply) {
    std::string text = "HTTP " + std::to_string(status);
    // Worked cases: a 404 with an empty body gives "HTTP 404"; {"error":"gone"} gives "HTTP 404:
    // gone"; {"error":{"message":"bad"}} gives "HTTP 404: bad". A non-JSON body gives "HTTP 404: "
    // plus the body, passed through utf8Truncate at 256 bytes and then sanitizeUtf8.
    if (reply.empty()) return text;
    const json parsed = parseJsonOrDiscarded(reply);
    if (parsed.is_discarded()) return text + ": " + sanitizeUtf8(utf8Truncate(reply, kErrorExcerptBytes));
    if (!parsed.is_object() || !parsed.contains("error")) return text;
    const json& error = parsed["error"];
    if (error.is_string()) return text + ": " + error.get<std::string>();
    if (error.is_object() && error.contains("message")) {
        if (error["message"].is_string()) return text + ": " + error["message"].get<std::string>();
        // A message that is not text falls back to the raw excerpt rather than the bare status.
        return text + ": " + sanitizeUtf8(utf8Truncate(reply, kErrorExcerptBytes));
    }
    return text;
}

void readUsage(const json& response, BatchClient::BatchResult& result) {
    if (!response.is_object()) return;
    const json* usage = nullptr;
    // The first kind, in this order, whose object holds an object usage wins. Later kinds are not
    // looked at.
    for (const char* kind : {"chat_get_completion", "responses", "image_generation", "video_generation"}) {
        auto it = response.find(kind);
        if (it == response.end() || !it->is_object()) continue;
        auto u = it->find("usage");
        if (u == it->end() || !u->is_object()) continue;
        usage = &*u;
        break;
    }
    if (usage == nullptr) return;
    const json& u = *usage;
    result.promptTokens = getSizeField(u, "prompt_tokens");
    // An explicit 0 counts as missing too, so {"prompt_tokens":0,"input_tokens":12} gives 12.
    if (result.promptTokens == 0) result.promptTokens = getSizeField(u, "input_tokens");
    result.completionTokens = getSizeField(u, "completion_tokens");
    if (result.completionTokens == 0) result.completionTokens = getSizeField(u, "output_tokens");
    // nullopt only when the holder or key is absent. A present key with a non-integer value gives
    // 0 and stops the fallback.
    auto detail = [&](const char* holder, const char* key) -> std::optional<std::uint64_t> {
        auto it = u.find(holder);
        if (it == u.end() || !it->is_object() || !it->contains(key)) return std::nullopt;
        return getSizeField(*it, key);
    };
    // prompt_tokens_details wins over input_tokens_details; 0 when neither has cached_tokens.
    result.cachedTokens = detail("prompt_tokens_details", "cached_tokens")
                              .value_or(detail("input_tokens_details", "cached_tokens").value_or(0));
    if (auto r = detail("completion_tokens_details", "reasoning_tokens")) {
        result.reasoningTokens = *r;
    } else if (auto o = detail("output_tokens_details", "reasoning_tokens")) {
        result.reasoningTokens = *o;
    } else {
        // Top-level reasoning_tokens is the last resort, after both detail objects.
        result.reasoningTokens = getSizeField(u, "reasoning_tokens");
    }
    result.costUsdTicks = getI64Field(u, "cost_in_usd_ticks");
}

// One element of a results page; nullopt when it cannot be read.
std::optional<BatchClient::BatchResult> readResult(const json& element) {
    if (!element.is_object()) return std::nullopt;
    // An absent batch_request_id reads as "" and is kept. Only a non-text one rejects the element.
    std::optional<std::string> id = optionalText(element, "batch_request_id");
    if (!id) return std::nullopt;
    BatchClient::BatchResult result;
    result.batchRequestId = *id;
    const json empty = json::object();
    auto br = element.find("batch_result");
    // A missing or non-object batch_result is read as an empty object, so the lookups below just
    // find nothing.
    const json& batchResult = br != element.end() && br->is_object() ? *br : empty;
    // An error_message inside batch_result wins over one on the element itself.
    if (auto m = batchResult.find("error_message"); m != batchResult.end() && m->is_string()) {
        result.errorMessage = m->get<std::string>();
    } else if (auto e = element.find("error_message"); e != element.end() && e->is_string()) {
        result.errorMessage = e->get<std::string>();
    }
    if (auto r = batchResult.find("response"); r != batchResult.end() && r->is_object()) result.response = *r;
    // readUsage leaves the counters untouched unless response is an object.
    readUsage(result.response, result);
    // A success needs no error message and a non-empty response object, so {"response":{}} counts
    // as failed.
    result.succeeded = result.errorMessage.empty() && result.response.is_object() && !result.response.empty();
    return result;
}

std::optional<BatchClient::BatchSummary> readSummary(const json& element) {
    if (!element.is_object()) return std::nullopt;
    std::optional<std::string> id = batchIdOf(element);
    std::optional<std::string> name = optionalText(element, "name");
    if (!id || !name) return std::nullopt;
    BatchClient::BatchSummary summary;
    summary.batchId = *id;
    summary.name = *name;
    if (auto s = element.find("state"); s != element.end() && s->is_object()) {
        summary.numRequests = count32(*s, "num_requests");
        summary.numPending = count32(*s, "num_pending");
        // Derived from counts alone: 3 requests with 0 pending gives "complete", 0 requests gives
        // "processing". With no state object the struct's own state is left as built.
        summary.state = summary.numRequests > 0 && summary.numPending == 0 ? "complete" : "processing";
    }
    // created_at and expires_at are read whether or not state exists; non-integers give 0.
    summary.createdAt = getI64Field(element, "created_at");
    summary.expiresAt = getI64Field(element, "expires_at");
    return summary;
}

std::string pageQuery(int limit, const std::string& token) {
    std::string query = "?limit=" + std::to_string(limit);
    // Example: limit 50 with an empty token gives "?limit=50". A token is percent-encoded before
    // it is appended.
    if (!token.empty()) query += "&pagination_token=" + percentEncode(token);
    return query;
}

}  // namespace

// Trailing slashes are stripped so paths such as "/batches" join without "//".
BatchClient::BatchClient(std::string apiKey, std::string baseUrl)
    : apiKey_(std::move(apiKey)), baseUrl_(std::move(baseUrl)) {
    while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

std::int64_t BatchClient::httpRequest(const std::string& method, const std::string& url,
                                      const std::string& body, std::string& reply) {
    lastError_.clear();
    reply.clear();
    // Returns 0 without making an HTTP call. 0 is outside 200-299, so every caller's status check
    // treats it as failure.
    if (apiKey_.empty()) {
        lastError_ = "XAI_API_KEY not set";
        return 0;
    }
    HttpRequest request;
    // Any method other than POST or DELETE is sent as GET, and a body is sent only for POST.
    request.method = method == "POST" || method == "DELETE" ? method : "GET";
    request.url = url;
    if (method == "POST") request.body = body;
    request.headers.push_back("Content-Type: application/json");
    request.headers.push_back("Authorization: Bearer " + apiKey_);
    request.timeoutSeconds = kRequestTimeoutSeconds;
    // Redirects are not followed, so a 3xx reply comes back as its own non-2xx status.
    request.followRedirects = false;
    HttpResult result = kelvox::httpRequest(request);
    // A transfer that got no reply also returns 0, with the transport error in lastError_.
    if (!result.transferred()) {
        lastError_ = "curl: " + result.error;
        return 0;
    }
    reply = std::move(result.body);
    // The body is returned even for an error status, and lastError_ then holds the httpFailure
    // text.
    if (!result.ok()) lastError_ = httpFailure(result.status, reply);
    return result.status;
}

std::string BatchClient::create(const std::string& name) {
    std::string reply;
    const std::int64_t status =
        httpRequest("POST", baseUrl_ + "/batches", dumpJson(json{{"name", name}}), reply);
    // An empty string means failure, with the reason in lastError_.
    if (status < 200 || status >= 300) {
        spdlog::warn("[batch] create failed: {}", lastError_);
        return {};
    }
    json parsed;
    try {
        // parseJsonBounded throws on bad input. Its message goes into lastError_ and an empty id
        // is returned.
        parsed = parseJsonBounded(reply);
    } catch (const json::exception& e) {
        lastError_ = std::string("parse create response: ") + e.what();
        return {};
    }
    if (!parsed.is_object()) return {};
    // batch_id is preferred over id. Only the batch_id path logs the new id.
    if (auto it = parsed.find("batch_id"); it != parsed.end() && it->is_string()) {
        const std::string id = it->get<std::string>();
        spdlog::info("[batch] created '{}' -> {}", name, id);
        return id;
    }
    if (auto it = parsed.find("id"); it != parsed.end() && it->is_string()) return it->get<std::string>();
    lastError_ = "create response holds no batch id";
    return {};
}

bool BatchClient::addRequests(const std::string& batchId, const std::vector<json>& requests) {
    // An empty list is rejected before any network call.
    if (requests.empty()) {
        lastError_ = "addRequests: empty list";
        return false;
    }
    json list = json::array();
    // Elements are sent as given and in order, with no envelope added here.
    for (const json& r : requests) list.push_back(r);
    std::string reply;
    const std::int64_t status = httpRequest("POST", baseUrl_ + "/batches/" + percentEncode(batchId) + "/requests",
                                            dumpJson(json{{"batch_requests", std::move(list)}}), reply);
    if (status < 200 || status >= 300) {
        spdlog::warn("[batch] addRequests({}) failed: {}", batchId, lastError_);
        return false;
    }
    spdlog::info("[batch] added {} request(s) to {}", requests.size(), batchId);
    return true;
}

std::optional<BatchClient::BatchState> BatchClient::get(const std::string& batchId) {
    std::string reply;
    const std::int64_t status = httpRequest("GET", baseUrl_ + "/batches/" + percentEncode(batchId), {}, reply);
    if (status < 200 || status >= 300) return std::nullopt;
    const json parsed = parseJsonBoundedOrDiscarded(reply);
    if (parsed.is_discarded() || !parsed.is_object()) {
        lastError_ = "parse get response: the reply is not a JSON object";
        return std::nullopt;
    }
    std::optional<std::string> id = batchIdOf(parsed);
    std::optional<std::string> name = optionalText(parsed, "name");
    if (!id || !name) {
        lastError_ = "parse get response: batch_id, id or name is not a string";
        return std::nullopt;
    }
    BatchState state;
    state.batchId = *id;
    state.name = *name;
    // state may be an object of counts or a text. Anything else leaves the counts unset here.
    const json& s = parsed.contains("state") ? parsed["state"] : json();
    if (s.is_object()) {
        state.numRequests = count32(s, "num_requests");
        state.numPending = count32(s, "num_pending");
        state.numSuccess = count32(s, "num_success");
        state.numError = count32(s, "num_error");
        state.numCancelled = count32(s, "num_cancelled");
    }
    // A non-empty text state is used as is. Otherwise the state is derived from the counts below.
    if (s.is_string() && !s.get<std::string>().empty()) {
        state.state = s.get<std::string>();
    } else if (state.numRequests <= 0 || state.numPending != 0) {
        state.state = "processing";
    } else if (state.numCancelled > 0 && state.numSuccess == 0) {
        state.state = "cancelled";
    } else {
        state.state = "complete";
    }
    auto cb = parsed.find("cost_breakdown");
    // When cost_breakdown is an object, only its total is read, even if the top level has one too.
    state.costUsdTicks = cb != parsed.end() && cb->is_object() ? getI64Field(*cb, "total_cost_usd_ticks")
                                                               : getI64Field(parsed, "total_cost_usd_ticks");
    state.expiresAt = getI64Field(parsed, "expires_at");
    // The whole parsed reply is kept, including members not mapped into BatchState.
    state.raw = parsed;
    return state;
}

BatchClient::ResultsPage BatchClient::listResults(const std::string& batchId, int limit,
                                                  const std::string& paginationToken) {
    ResultsPage page;
    std::string reply;
    const std::int64_t status = httpRequest(
        "GET", baseUrl_ + "/batches/" + percentEncode(batchId) + "/results" + pageQuery(limit, paginationToken),
        {}, reply);
    // A failed call returns an empty page, and lastError_ says why.
    if (status < 200 || status >= 300) return page;
    const json parsed = parseJsonBoundedOrDiscarded(reply);
    if (parsed.is_discarded()) {
        lastError_ = "parse results: the reply is not valid JSON";
        return page;
    }
    if (!parsed.is_object()) {
        lastError_ = "parse results: the reply is not a JSON object";
        return page;
    }
    page.paginationToken = jsonString(parsed, "pagination_token");
    auto results = parsed.find("results");
    if (results == parsed.end() || !results->is_array()) return page;
    // One unreadable element stops the loop. The page keeps the results read before it, and
    // lastError_ names its index.
    for (std::size_t i = 0; i < results->size(); ++i) {
        std::optional<BatchResult> result = readResult((*results)[i]);
        if (!result) {
            lastError_ = "parse results: element " + std::to_string(i) + " is not a result object";
            return page;
        }
        page.results.push_back(std::move(*result));
    }
    return page;
}

BatchClient::BatchListPage BatchClient::list(int limit, const std::string& paginationToken) {
    BatchListPage page;
    std::string reply;
    const std::int64_t status =
        httpRequest("GET", baseUrl_ + "/batches" + pageQuery(limit, paginationToken), {}, reply);
    if (status < 200 || status >= 300) return page;
    const json parsed = parseJsonBoundedOrDiscarded(reply);
    if (parsed.is_discarded()) {
        lastError_ = "parse list: the reply is not valid JSON";
        return page;
    }
    if (!parsed.is_object()) {
        lastError_ = "parse list: the reply is not a JSON object";
        return page;
    }
    page.paginationToken = jsonString(parsed, "pagination_token");
    auto batches = parsed.find("batches");
    if (batches == parsed.end() || !batches->is_array()) return page;
    // Same stop-at-first-bad-element rule as listResults.
    for (std::size_t i = 0; i < batches->size(); ++i) {
        std::optional<BatchSummary> summary = readSummary((*batches)[i]);
        if (!summary) {
            lastError_ = "parse list: element " + std::to_string(i) + " is not a batch object";
            return page;
        }
        page.batches.push_back(std::move(*summary));
    }
    return page;
}

bool BatchClient::cancel(const std::string& batchId) {
    std::string reply;
    const std::int64_t status =
        httpRequest("POST", baseUrl_ + "/batches/" + percentEncode(batchId) + ":cancel", {}, reply);
    if (status < 200 || status >= 300) {
        spdlog::warn("[batch] cancel({}) failed: {}", batchId, lastError_);
        return false;
    }
    spdlog::info("[batch] cancelled {}", batchId);
    return true;
}

// Builds the envelope {"batch_request_id": id, "batch_request": {"chat_get_completion": body}};
// makeResponsesRequest does the same under "responses".
json BatchClient::makeChatRequest(const std::string& requestId, const json& body) {
    return json{{"batch_request_id", requestId}, {"batch_request", {{"chat_get_completion", body}}}};
}

json BatchClient::makeResponsesRequest(const std::string& requestId, const json& body) {
    return json{{"batch_request_id", requestId}, {"batch_request", {{"responses", body}}}};
}

json batchResultJson(const BatchClient::BatchResult& r) {
    json out = {{"batch_request_id", r.batchRequestId},
                {"cached_tokens", r.cachedTokens},
                {"completion_tokens", r.completionTokens},
                {"cost_usd_ticks", r.costUsdTicks},
                {"prompt_tokens", r.promptTokens},
                {"reasoning_tokens", r.reasoningTokens},
                {"response", r.response},
                {"succeeded", r.succeeded}};
    // error_message appears only when there is one. Every other member is always written.
    if (!r.errorMessage.empty()) out["error_message"] = r.errorMessage;
    return out;
}

bool normaliseBatchRequest(const json& input, std::size_t index, json& out, std::string& error) {
    const std::string position = "request #" + std::to_string(index);
    if (!input.is_object()) {
        error = position + " must be an object";
        return false;
    }
    // The default id comes from the position, e.g. index 3 gives "req_3". A text batch_request_id
    // replaces it.
    std::string id = "req_" + std::to_string(index);
    if (auto it = input.find("batch_request_id"); it != input.end()) {
        if (!it->is_string()) {
            error = position + ": batch_request_id must be a string";
            return false;
        }
        id = it->get<std::string>();
    }
    auto objectMember = [&](const char* key) -> const json* {
        auto it = input.find(key);
        return it != input.end() && it->is_object() ? &*it : nullptr;
    };
    // Precedence: a ready batch_request object passes through whole with its id set; then the
    // named forms in the listed order; then a bare chat body.
    if (objectMember("batch_request") != nullptr) {
        out = input;
        out["batch_request_id"] = id;
        return true;
    }
    struct Form {
        const char* key;
        const char* kind;
    };
    // The first key present as an object decides the kind. "chat" maps to chat_get_completion.
    for (const Form& form :
         {Form{"chat", "chat_get_completion"}, Form{"responses", "responses"},
          Form{"chat_get_completion", "chat_get_completion"}, Form{"image_generation", "image_generation"},
          Form{"video_generation", "video_generation"}}) {
        if (const json* body = objectMember(form.key)) {
            out = json{{"batch_request_id", id}, {"batch_request", {{form.kind, *body}}}};
            return true;
        }
    }
    // A bare body with messages or model becomes a chat completion. Its own batch_request_id is
    // erased so it is not sent inside the body.
    if (input.contains("messages") || input.contains("model")) {
        json body = input;
        body.erase("batch_request_id");
        out = json{{"batch_request_id", id}, {"batch_request", {{"chat_get_completion", std::move(body)}}}};
        return true;
    }
    error = position + " must contain one of: chat / responses / batch_request / messages";
    return false;
}

std::string defaultBatchBaseUrl() {
    return xaiUrl("/v1");
}

std::string deriveBatchBaseUrl(const std::string& chatUrl) {
    // An empty input starts from the default chat URL, so it ends at defaultBatchBaseUrl() again.
    std::string url = chatUrl.empty() ? defaultBatchBaseUrl() + "/chat/completions" : chatUrl;
    const std::size_t cut = url.find("/chat/completions");
    // Everything from the first "/chat/completions" on is dropped, so ".../v1/chat/completions"
    // becomes ".../v1". A URL without it keeps its path, minus trailing slashes.
    if (cut != std::string::npos) url.resize(cut);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url.empty() ? defaultBatchBaseUrl() : url;
}

double batchTicksToUsd(std::int64_t ticks) {
    // 1e10 ticks per USD, so 25,000,000,000 ticks gives 2.5.
    return static_cast<double>(ticks) / 1e10;
}

}  // namespace kelvox
