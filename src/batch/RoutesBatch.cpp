// Batch routes under /api/batches: create a batch at the xAI batch API (with
// its first requests), add requests, list the batches this instance keeps,
// read one with its stored results, read results (the stored snapshot or one
// live page), cancel, nudge the poller and delete the local record.
//
// Each tracked batch is one row of the `batches` table; the poller keeps open
// rows up to date. A failed batch API call answers 502 with an error code and
// the client's reason; bad input answers 400 and sends nothing. The handlers
// keep no state of their own, except the lock that keeps two additions to the
// same batch from overwriting each other's request ids.
//
// The routes take their key and base URL from the server settings at every
// request, and hand the poller the same source.
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "batch/BatchClient.h"
#include "batch/BatchPoller.h"
#include "core/Database.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/TimeUtil.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"

namespace kelvox {

namespace {

// Absent or unreadable limits give 100; the list route caps at 1000 and live results at 500.
constexpr int kDefaultLimit = 100;
constexpr int kMaxListLimit = 1000;
constexpr int kMaxResultsLimit = 500;

// Guards the read and write-back of a row's request list (route 5).
std::mutex& addRequestsMutex() {
    // One mutex for every call; it guards only the row's read-modify-write, not the API call
    // before it.
    static std::mutex mutex;
    return mutex;
}

// Read from the current config snapshot on every call, so a changed key applies to the next
// request; the poller's source calls this same function.
BatchAuth resolveBatchAuth(const ServerContext& ctx) {
    std::string key;
    std::string url;
    resolveXaiAuth(ctx.config->snapshot(), key, url);
    return BatchAuth{key, deriveBatchBaseUrl(url)};
}

// The `limit` query parameter: absent, not a number or beyond 32 bits gives
// 100; otherwise the leading integer clamped to [1, max].
int limitParam(const httplib::Request& req, int max) {
    if (!req.has_param("limit")) return kDefaultLimit;
    const std::string text = req.get_param_value("limit");
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Leading spaces and one sign are allowed; anything else before the first digit gives the
    // default, e.g. "abc" gives 100.
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return kDefaultLimit;
    std::int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Stops as soon as the value passes INT_MAX + 1, so the 64-bit sum never overflows however
        // many digits follow; "99999999999" gives 100. Trailing text is ignored: " 25abc" gives
        // 25.
        if (value > static_cast<std::int64_t>(INT_MAX) + 1) return kDefaultLimit;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return kDefaultLimit;
    // "0" and "-3" give 1; "5000" with max 1000 gives 1000.
    if (value < 1) return 1;
    return value > max ? max : static_cast<int>(value);
}

void sendApiFailure(httplib::Response& res, const char* code, const std::string& message) {
    // Every batch API failure is 502 with a fixed code and the client's reason as the message.
    sendJson(res, json{{"error", code}, {"message", message}}, 502);
}

// A stored JSON text as a value; [] when it is not valid JSON.
json storedJson(const std::string& text) {
    json parsed = parseJsonBoundedOrDiscarded(text);
    // A column that does not parse becomes [] so one corrupt value never fails the whole reply;
    // valid JSON of another shape is returned as it is.
    return parsed.is_discarded() ? json::array() : parsed;
}

// One row as the batch object of the list and single-batch replies.
json rowToJson(const json& row, bool withResults) {
    // Missing text columns default to "user" and "processing"; missing numeric columns below
    // default to 0.
    json out = {{"id", jsonString(row, "id")},
                {"name", jsonString(row, "name")},
                {"owner", jsonString(row, "owner")},
                {"kind", jsonString(row, "kind", "user")},
                {"state", jsonString(row, "state", "processing")}};
    for (const char* key : {"num_requests", "num_pending", "num_success", "num_error", "num_cancelled",
                            "cost_usd_ticks", "created_at", "updated_at", "expires_at", "last_polled"}) {
        out[key] = jsonValue<std::int64_t>(row, key, 0);
    }
    // Derived from the ticks just read, e.g. 25,000,000,000 ticks give 2.5.
    out["cost_usd"] = batchTicksToUsd(out["cost_usd_ticks"].get<std::int64_t>());
    if (row.contains("request_ids_json") && row["request_ids_json"].is_string())
        out["request_ids"] = storedJson(row["request_ids_json"].get<std::string>());
    if (withResults) {
        const std::string results = jsonString(row, "results_json");
        // Results appear only in the single-batch reply, and only after the poller stored a
        // snapshot.
        if (!results.empty()) out["results"] = storedJson(results);
    }
    return out;
}

// Normalises a "requests" array; false after answering 400 for the first item
// refused.
bool normaliseAll(const json& items, std::vector<json>& requests, json& ids, httplib::Response& res) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        json out;
        std::string error;
        // The item's position is passed so an item naming no id gets "req_<position>" within this
        // array.
        if (!normaliseBatchRequest(items[i], i, out, error)) {
            sendJson(res, json{{"error", "invalid_request"}, {"message", error}}, 400);
            return false;
        }
        // Ids are taken from the normalised item, so defaults are included, in the same order as
        // the requests.
        ids.push_back(out["batch_request_id"]);
        requests.push_back(std::move(out));
    }
    return true;
}

// GET /api/batches?owner=&kind=&state=&limit=
void handleList(const httplib::Request& req, httplib::Response& res) {
    try {
        // "WHERE 1=1" lets every filter append " AND ..." the same way; values go as numbered
        // parameters and column names come from the fixed list, e.g. owner=a&state=complete gives
        // "AND owner = ?1 AND state = ?2".
        std::string sql = "SELECT * FROM batches WHERE 1=1";
        std::vector<std::string> params;
        for (const char* column : {"owner", "kind", "state"}) {
            const std::string value = req.get_param_value(column);
            if (value.empty()) continue;
            params.push_back(value);
            sql += std::string(" AND ") + column + " = ?" + std::to_string(params.size());
        }
        // Only the limit is spliced into the SQL, and limitParam always yields an int in range.
        sql += " ORDER BY created_at DESC LIMIT " + std::to_string(limitParam(req, kMaxListLimit));
        json batches = json::array();
        for (const json& row : Database::instance().query(sql, params))
            batches.push_back(rowToJson(row, false));
        // The number of rows returned, not the number matching the filters.
        const std::size_t count = batches.size();
        sendJson(res, json{{"batches", std::move(batches)}, {"count", count}});
    } catch (const std::exception& e) {
        sendError(res, 500, e.what());
    }
}

// GET /api/batches/{id}
void handleGet(const httplib::Request& req, httplib::Response& res) {
    try {
        const json row =
            Database::instance().queryOne("SELECT * FROM batches WHERE id = ?1", {req.matches[1].str()});
        if (row.is_null()) return sendError(res, 404, "not_found");
        sendJson(res, rowToJson(row, true));
    } catch (const std::exception& e) {
        sendError(res, 500, e.what());
    }
}

// GET /api/batches/{id}/results?limit=&pagination_token=
void handleResults(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const int limit = limitParam(req, kMaxResultsLimit);
    const std::string token = req.get_param_value("pagination_token");
    try {
        const json row =
            Database::instance().queryOne("SELECT results_json FROM batches WHERE id = ?1", {id});
        if (row.is_null()) return sendError(res, 404, "not_found");
        const std::string stored = jsonString(row, "results_json");
        // The snapshot is served only when no pagination_token is given, whole and regardless of
        // `limit`; a request with a token always reads live.
        if (!stored.empty() && token.empty()) {
            json results = parseJsonBoundedOrDiscarded(stored);
            // A snapshot that does not parse falls through to a live read.
            if (!results.is_discarded()) {
                const std::size_t count = results.size();
                return sendJson(res,
                                json{{"count", count}, {"results", std::move(results)}, {"source", "cache"}});
            }
        }
    } catch (const std::exception& e) {
        return sendError(res, 500, e.what());
    }
    const BatchAuth auth = resolveBatchAuth(ctx);
    // Reached only when the row exists, so an unknown id gives 404 even without a key.
    if (auth.apiKey.empty()) return sendError(res, 400, "xai_api_key_missing");
    BatchClient client(auth.apiKey, auth.baseUrl);
    BatchClient::ResultsPage page = client.listResults(id, limit, token);
    // Any results read before the failure are dropped.
    if (!client.lastError().empty()) return sendApiFailure(res, "xai_results_failed", client.lastError());
    json results = json::array();
    for (const BatchClient::BatchResult& r : page.results) results.push_back(batchResultJson(r));
    const std::size_t count = results.size();
    sendJson(res, json{{"count", count},
                       {"pagination_token", page.paginationToken},
                       {"results", std::move(results)},
                       {"source", "live"}});
}

// POST /api/batches {"name", "kind"?, "owner"?, "metadata"?, "requests"?}
void handleCreate(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    json parsed = parseRequestJson(req);
    // Every check, including normalising all requests, happens before the first API call, so
    // refused input sends nothing.
    if (parsed.is_discarded()) return sendError(res, 400, "invalid_json");
    const JsonBody body(std::move(parsed));  // 400 for a body that is not an object
    const std::string name = body.stringOr("name", "");
    if (name.empty()) return sendError(res, 400, "name_required");
    const std::string kind = body.stringOr("kind", "user");
    const std::string owner = body.stringOr("owner", "");
    // Stored as JSON text; "{}" when absent.
    const std::string metadata = body.raw().contains("metadata") ? dumpJson(body.raw()["metadata"]) : "{}";

    std::vector<json> requests;
    json ids = json::array();
    // A "requests" value that is not an array is ignored and the batch is created empty.
    if (auto it = body.raw().find("requests"); it != body.raw().end() && it->is_array()) {
        if (!normaliseAll(*it, requests, ids, res)) return;
    }

    const BatchAuth auth = resolveBatchAuth(ctx);
    if (auth.apiKey.empty()) return sendError(res, 400, "xai_api_key_missing");
    BatchClient client(auth.apiKey, auth.baseUrl);
    const std::string batchId = client.create(name);
    if (batchId.empty()) return sendApiFailure(res, "xai_create_failed", client.lastError());
    // On this path no row is written, so the batch is not listed here; the reply carries its id.
    if (!requests.empty() && !client.addRequests(batchId, requests)) {
        return sendJson(
            res,
            json{
                {"batch_id", batchId}, {"error", "xai_add_requests_failed"}, {"message", client.lastError()}},
            502);
    }

    const std::string now = std::to_string(unixSeconds());
    try {
        // ?5 fills both timestamps and ?6 both num_requests and num_pending, so a new row starts
        // with every request pending.
        Database::instance().execute(
            "INSERT INTO batches (id, name, owner, kind, created_at, updated_at, state, num_requests, "
            "num_pending, "
            "request_ids_json, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 'processing', ?6, ?6, ?7, ?8)",
            {batchId, name, owner, kind, now, std::to_string(requests.size()), dumpJson(ids), metadata});
    } catch (const std::exception& e) {
        // The batch exists at the API; its id lets the caller find and cancel it.
        spdlog::warn("[batch] insert row: {}", e.what());
        return sendJson(res,
                        json{{"batch_id", batchId},
                             {"error", "batch_store_failed"},
                             {"message", "the batch was created at the API but could not be recorded here"}},
                        500);
    }
    LogBuffer::instance().info("batch", "Batch created: " + name,
                               json{{"id", batchId}, {"kind", kind}, {"num_requests", requests.size()}});
    // Makes the poller read the new batch soon instead of at the next interval.
    BatchPoller::instance().pollNow();
    sendJson(res,
             json{{"batch_id", batchId},
                  {"created_at", std::stoll(now)},
                  {"id", batchId},
                  {"kind", kind},
                  {"name", name},
                  {"num_requests", requests.size()},
                  {"owner", owner},
                  {"request_ids", ids},
                  {"state", "processing"}},
             201);
}

// POST /api/batches/{id}/requests {"requests": [...]}
void handleAddRequests(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const json body = parseRequestJson(req);
    if (body.is_discarded()) return sendError(res, 400, "invalid_json");
    const json* items = nullptr;
    if (body.is_object()) {
        auto it = body.find("requests");
        // Unlike creation, additions need a non-empty array.
        if (it != body.end() && it->is_array() && !it->empty()) items = &*it;
    }
    if (items == nullptr) return sendError(res, 400, "requests_required");
    std::vector<json> requests;
    json ids = json::array();
    if (!normaliseAll(*items, requests, ids, res)) return;

    const BatchAuth auth = resolveBatchAuth(ctx);
    if (auth.apiKey.empty()) return sendError(res, 400, "xai_api_key_missing");
    BatchClient client(auth.apiKey, auth.baseUrl);
    // The API is called before the lock is taken; only the local write-back is serialised.
    if (!client.addRequests(id, requests))
        return sendApiFailure(res, "xai_add_requests_failed", client.lastError());

    try {
        std::lock_guard<std::mutex> lock(addRequestsMutex());
        const json row = Database::instance().queryOne(
            "SELECT num_requests, request_ids_json FROM batches WHERE id = ?1", {id});
        // With no local row the addition still stands at the API and the reply is still a success.
        if (!row.is_null()) {
            json stored = storedJson(jsonString(row, "request_ids_json", "[]"));
            if (!stored.is_array()) stored = json::array();
            for (const json& newId : ids) stored.push_back(newId);
            // num_requests is computed from the value read under the lock, e.g. 3 stored plus 2
            // added gives 5, while num_pending is raised inside the SQL.
            const std::int64_t total =
                jsonValue<std::int64_t>(row, "num_requests", 0) + static_cast<std::int64_t>(requests.size());
            Database::instance().execute(
                "UPDATE batches SET num_requests = ?1, num_pending = num_pending + ?2, request_ids_json = "
                "?3, "
                "updated_at = ?4 WHERE id = ?5",
                {std::to_string(total), std::to_string(requests.size()), dumpJson(stored), std::to_string(unixSeconds()), id});
        }
    } catch (const std::exception& e) {
        // A database failure is only logged; the reply still reports the requests the API
        // accepted.
        spdlog::warn("[batch] add-requests update: {}", e.what());
    }
    sendJson(res, json{{"added", requests.size()}, {"request_ids", ids}});
}

// POST /api/batches/{id}/cancel
void handleCancel(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    const BatchAuth auth = resolveBatchAuth(ctx);
    if (auth.apiKey.empty()) return sendError(res, 400, "xai_api_key_missing");
    BatchClient client(auth.apiKey, auth.baseUrl);
    if (!client.cancel(id)) return sendApiFailure(res, "xai_cancel_failed", client.lastError());
    try {
        // Once the state is 'cancelled' the poller's select, which takes only 'processing' rows,
        // no longer returns this batch.
        Database::instance().execute("UPDATE batches SET state = 'cancelled', updated_at = ?1 WHERE id = ?2",
                                     {std::to_string(unixSeconds()), id});
    } catch (const std::exception& e) {
        spdlog::warn("[batch] cancel update {}: {}", id, e.what());
    }
    BatchPoller::instance().pollNow();
    sendJson(res, json{{"cancelled", true}, {"id", id}});
}

void handleRefresh(const httplib::Request&, httplib::Response& res) {
    // Serves both refresh routes; the id group is ignored and the reply is 200 even when the
    // poller is stopped and the nudge does nothing.
    BatchPoller::instance().pollNow();
    res.status = 200;
    res.set_content(R"({"polling": true})", "application/json");
}

// DELETE /api/batches/{id}: the local record only.
void handleDelete(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    try {
        // Only the local row goes; the reply does not check whether any row matched.
        Database::instance().execute("DELETE FROM batches WHERE id = ?1", {id});
        sendJson(res, json{{"deleted", true}, {"id", id}});
    } catch (const std::exception& e) {
        sendError(res, 500, e.what());
    }
}

}  // namespace

void registerBatchRoutes(httplib::Server& server, ServerContext ctx) {
    // The lambda holds its own copy of ctx, so each poller cycle resolves the key from the same
    // config the routes read.
    BatchPoller::instance().setAuthSource([ctx] { return resolveBatchAuth(ctx); });

    // A batch id: letters, digits and "_-:.".
    bindRoutes(server, ctx,
               {
                   {Method::Get, "/api/batches", handleList},
                   {Method::Get, R"(/api/batches/([A-Za-z0-9_\-:.]+))", handleGet},
                   {Method::Get, R"(/api/batches/([A-Za-z0-9_\-:.]+)/results)", handleResults},
                   {Method::Post, "/api/batches", handleCreate},
                   {Method::Post, R"(/api/batches/([A-Za-z0-9_\-:.]+)/requests)", handleAddRequests},
                   {Method::Post, R"(/api/batches/([A-Za-z0-9_\-:.]+)/cancel)", handleCancel},
                   {Method::Post, R"(/api/batches/([A-Za-z0-9_\-:.]+)/refresh)", handleRefresh},
                   {Method::Post, "/api/batches/refresh", handleRefresh},
                   {Method::Delete, R"(/api/batches/([A-Za-z0-9_\-:.]+))", handleDelete},
               });
}

}  // namespace kelvox
