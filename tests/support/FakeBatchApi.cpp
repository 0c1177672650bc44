/*
 * Answers the /v1/batches routes from in-memory batches kept under one mutex. reply() turns a
 * request's method and path into an operation and records it. It then checks the bearer token and
 * lets a queued failNext reply for that operation take precedence over the normal handling. A
 * batch is created in creation order, filled by add, moved to finished only by get polls, and
 * marked cancelled by cancel. stateOf and resultsOf rebuild counts and results from a batch's
 * flags on every call, so no derived value is stored; setters affect only later requests.
 */
#include "support/FakeBatchApi.h"

#include <httplib.h>

#include <algorithm>

#include "support/UrlText.h"

namespace kelvox::test {

namespace {

using nlohmann::json;

// A path that does not start with this gets no answer from reply(), so its caller can try other
// routes.
const std::string kPrefix = "/v1/batches";

// The size check comes first, so a suffix longer than the text gives false instead of an
// out-of-range offset.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

FakeReply apiError(int status, const std::string& message) {
    return FakeReply::json(status, json{{"error", {{"message", message}}}});
}

// A missing parameter, or one std::stoi rejects or finds out of range, gives `fallback`; std::stoi
// reads a leading number, so "12abc" yields 12.
int intParam(const httplib::Request& req, const char* name, int fallback) {
    if (!req.has_param(name)) return fallback;
    try {
        return std::stoi(req.get_param_value(name));
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

void FakeBatchApi::setIdKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    idKey_ = key;
}

void FakeBatchApi::queueIds(std::vector<std::string> ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    queuedIds_.insert(queuedIds_.end(), ids.begin(), ids.end());
}

void FakeBatchApi::setPendingPolls(int polls) {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingPolls_ = polls;
}

int FakeBatchApi::pendingPolls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingPolls_;
}

void FakeBatchApi::setPageSize(int size) {
    std::lock_guard<std::mutex> lock(mutex_);
    pageSize_ = size;
}

int FakeBatchApi::pageSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pageSize_;
}

void FakeBatchApi::setFault(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
}

// Replies queue per operation and are used first in, first out, one per matching request; they
// replace the normal answer but never the 401 for a missing token.
void FakeBatchApi::failNext(const std::string& op, FakeReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[op].push_back(std::move(reply));
}

std::vector<BatchApiRequest> FakeBatchApi::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Counts every recorded request, including those answered 401 or 404, because reply() records
// before it checks anything.
std::size_t FakeBatchApi::count(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const BatchApiRequest& r) { return r.op == op; }));
}

// An unknown id gives a null JSON value rather than an empty array.
json FakeBatchApi::heldRequests(const std::string& batchId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = batches_.find(batchId);
    return it == batches_.end() ? json() : it->second.requests;
}

// Example: a finished batch of three requests, one naming "bad-model", reports 0 pending, 2
// success, 1 error and a cost of 2000; an unfinished, uncancelled batch reports all three pending.
json FakeBatchApi::stateOf(const std::string& id, const Batch& batch) const {
    const int n = static_cast<int>(batch.requests.size());
    int success = 0;
    int error = 0;
    int cancelled = 0;
    int pending = n;
    std::int64_t cost = 0;
    // Finished is tested first; cancel never marks a finished batch and get never finishes a
    // cancelled one, so at most one of the two flags is set.
    if (batch.finished) {
        for (const json& r : resultsOf(batch)) {
            if (r["batch_result"].contains("error_message")) {
                ++error;
            } else {
                ++success;
                cost += 1000;
            }
        }
        pending = 0;
    } else if (batch.cancelled) {
        cancelled = n;
        pending = 0;
    }
    return json{{"batch_id", id},
                {"name", batch.name},
                {"state",
                 {{"num_requests", n},
                  {"num_pending", pending},
                  {"num_success", success},
                  {"num_error", error},
                  {"num_cancelled", cancelled}}},
                {"cost_breakdown", {{"total_cost_usd_ticks", cost}}},
                {"expires_at", 1900000000},
                {"created_at", 1800000000}};
}

// One result per held request, in the order added; an unfinished batch has no results.
json FakeBatchApi::resultsOf(const Batch& batch) const {
    json out = json::array();
    if (!batch.finished) return out;
    for (const json& request : batch.requests) {
        const std::string id = request.value("batch_request_id", "");
        // An entry without "batch_request", or one whose value is not an object holding
        // "chat_get_completion", leaves `chat` null and so counts as a success.
        const json& inner = request.value("batch_request", json::object());
        json chat = inner.is_object() && inner.contains("chat_get_completion") ? inner["chat_get_completion"]
                                                                               : json();
        if (chat.is_object() && chat.value("model", "") == "bad-model") {
            out.push_back(
                {{"batch_request_id", id}, {"batch_result", {{"error_message", "model not found"}}}});
            continue;
        }
        json usage = {{"prompt_tokens", 10},
                      {"completion_tokens", 5},
                      {"prompt_tokens_details", {{"cached_tokens", 2}}},
                      {"completion_tokens_details", {{"reasoning_tokens", 3}}},
                      {"cost_in_usd_ticks", 1000}};
        json completion = {
            {"choices",
             json::array(
                 {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "answer to " + id}}}}})},
            {"usage", usage}};
        out.push_back({{"batch_request_id", id},
                       {"batch_result", {{"response", {{"chat_get_completion", completion}}}}}});
    }
    return out;
}

std::optional<FakeReply> FakeBatchApi::reply(const httplib::Request& req) {
    // The raw target keeps the client's percent-encoding; the decoded path is used only when no
    // target was recorded.
    const std::string target = req.target.empty() ? req.path : req.target;
    const std::string path = target.substr(0, target.find('?'));
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    const std::string rest = path.substr(kPrefix.size());
    // Rejects names that merely share the prefix, such as "/v1/batchesX".
    if (!rest.empty() && rest[0] != '/') return std::nullopt;

    BatchApiRequest recorded{"", req.method, target, "", req.body, req.get_header_value("Authorization")};
    // Example: POST "/v1/batches/a%2Fb:cancel" gives op "cancel", `raw` "a%2Fb" after trimming,
    // and batch id "a/b"; POST "/v1/batches/a/b:cancel" leaves `raw` "a/b", so the id stays empty
    // and the request ends in 404.
    std::string raw = rest.empty() ? std::string() : rest.substr(1);
    if (rest.empty()) {
        recorded.op = req.method == "POST" ? "create" : req.method == "GET" ? "list" : "";
    } else if (req.method == "POST" && endsWith(raw, ":cancel")) {
        recorded.op = "cancel";
        // Strips the 7 characters of ":cancel"; the 9 and 8 below are the lengths of "/requests"
        // and "/results".
        raw.resize(raw.size() - 7);
    } else if (req.method == "POST" && endsWith(raw, "/requests")) {
        recorded.op = "add";
        raw.resize(raw.size() - 9);
    } else if (req.method == "GET" && endsWith(raw, "/results")) {
        recorded.op = "results";
        raw.resize(raw.size() - 8);
    } else if (req.method == "GET") {
        recorded.op = "get";
    }
    // An id must arrive encoded: a raw "/" in it is a different path.
    if (!rest.empty() && raw.find('/') == std::string::npos) recorded.batchId = percentDecode(raw);

    std::lock_guard<std::mutex> lock(mutex_);
    // Recording happens before the token check, so rejected requests still appear in requests()
    // and count().
    requests_.push_back(recorded);
    // A header of exactly "Bearer " with nothing after it is also rejected.
    if (recorded.authorization.rfind("Bearer ", 0) != 0 || recorded.authorization.size() <= 7)
        return apiError(401, "missing bearer token");
    if (auto it = failures_.find(recorded.op); it != failures_.end() && !it->second.empty()) {
        FakeReply scripted = std::move(it->second.front());
        it->second.erase(it->second.begin());
        return scripted;
    }
    // Parsing without exceptions turns an invalid body into a discarded value, which the is_object
    // checks below treat as no body.
    const json body = json::parse(req.body, nullptr, false);

    if (recorded.op == "create") {
        // The counter advances only when no id is queued, so queueIds({"a"}) followed by two
        // creates gives "a" and then "batch_1".
        const std::string id =
            queuedIds_.empty() ? "batch_" + std::to_string(++created_) : queuedIds_.front();
        if (!queuedIds_.empty()) queuedIds_.erase(queuedIds_.begin());
        Batch batch;
        batch.name = body.is_object() ? body.value("name", "") : "";
        batches_[id] = batch;
        order_.push_back(id);
        return FakeReply::json(200, json{{idKey_, id}, {"name", batch.name}});
    }
    if (recorded.op == "list") {
        // The token is a plain index into creation order: with three batches and limit 2, the
        // first page holds items 0 and 1 with token "2", the second holds item 2 and no token.
        const int limit = std::max(1, intParam(req, "limit", 100));
        const int start = intParam(req, "pagination_token", 0);
        json list = json::array();
        int i = start;
        for (; i < static_cast<int>(order_.size()) && i < start + limit; ++i)
            list.push_back(stateOf(order_[i], batches_.at(order_[i])));
        json out = {{"batches", list}};
        if (i < static_cast<int>(order_.size())) out["pagination_token"] = std::to_string(i);
        return FakeReply::json(200, out);
    }
    // Create and list need no id, so only routes left unclassified reach this 404.
    if (recorded.op.empty()) return apiError(404, "no such batch route: " + req.method + " " + path);
    auto it = batches_.find(recorded.batchId);
    if (recorded.batchId.empty() || it == batches_.end()) return apiError(404, "batch not found");
    Batch& batch = it->second;

    if (recorded.op == "add") {
        if (!body.is_object() || !body.contains("batch_requests") || !body["batch_requests"].is_array())
            return apiError(400, "batch_requests required");
        // Entries are appended as sent, with no check of their ids or contents.
        for (const json& r : body["batch_requests"]) batch.requests.push_back(r);
        return FakeReply::json(200, json::object());
    }
    if (recorded.op == "cancel") {
        if (!batch.finished) batch.cancelled = true;
        return FakeReply::json(200, stateOf(recorded.batchId, batch));
    }
    if (recorded.op == "get") {
        // With pendingPolls_ 1, the first get sees 0 >= 1 and stays pending, the second sees 1 >=
        // 1 and finishes; an empty or cancelled batch never advances its poll count.
        if (!batch.cancelled && !batch.requests.empty() && batch.polls++ >= pendingPolls_)
            batch.finished = true;
        return FakeReply::json(200, stateOf(recorded.batchId, batch));
    }
    // results
    const std::string token = req.get_param_value("pagination_token");
    // The first page carries no token, so it still succeeds under this fault.
    if (!token.empty() && fault_ == Fault::FailAfterFirstPage) return apiError(500, "results backend down");
    const json all = resultsOf(batch);
    // Example: with pageSize_ 2, limit 100 and five results, the pages hold 0–1 (token "page-2"),
    // 2–3 ("page-4") and 4 (no token).
    const int size = std::max(1, std::min(pageSize_, intParam(req, "limit", 100)));
    int start = 0;
    // A token without the "page-" prefix restarts at the first result.
    if (!token.empty() && token.rfind("page-", 0) == 0) start = std::atoi(token.c_str() + 5);
    json page = json::array();
    int i = start;
    for (; i < static_cast<int>(all.size()) && i < start + size; ++i) page.push_back(all[i]);
    json out = {{"results", page}};
    // The token ignores the position, so every page, the last included, hands back "page-<size>".
    if (fault_ == Fault::RepeatToken) {
        out["pagination_token"] = "page-" + std::to_string(size);
    } else if (i < static_cast<int>(all.size())) {
        out["pagination_token"] = "page-" + std::to_string(i);
    }
    return FakeReply::json(200, out);
}

}  // namespace kelvox::test
