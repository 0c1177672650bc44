// The batch tools: batch_submit queues prompts as one xAI batch and records
// it, get_batch reports a batch's state, list_batches lists the recorded
// batches, get_batch_results returns the answers, cancel_batch cancels one.
//
// Remote calls go through a fresh BatchClient per call, at the xAI base
// address ("<KELVOX_XAI_BASE_URL>/v1"). The record of each batch is a row of
// the `batches` table, kept current by the server's poller; the tools read the
// row first. In a headless run the store is closed: the tools then work from
// the API alone (nothing is recorded, list_batches has nothing to list).
#include "core/TimeUtil.h"
#include "tools/BuiltinTools.h"

#include <cctype>
#include <climits>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "batch/BatchClient.h"
#include "batch/BatchPoller.h"
#include "core/Database.h"
#include "core/Json.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace {

// batch_id is required by get_batch, get_batch_results and cancel_batch. Each returns this text
// unchanged when getStringArg gives an empty string, which covers both a missing id and an empty
// one.
constexpr const char* kBatchIdRequired = R"({"error": "batch_id required"})";

// Checked before every read or write of the batches table. When the store is closed, the tools
// skip the table and go to the API, so a lookup fails over instead of failing the call.
bool storeOpen() {
    return Database::instance().isOpen();
}

// The "limit" argument: a JSON number as getIntArg reads it, a decimal text
// (leading blanks and a sign allowed, trailing characters ignored), else the
// default; then clamped to [1, 500].
int limitArg(const json& args, int fallback) {
    int limit = fallback;
    // contains is checked first because operator[] on a const json needs the key to exist. A
    // non-object args, a missing member, or a limit that is a boolean, null, array or object keeps
    // the fallback, which is then clamped.
    const json* value = args.is_object() && args.contains("limit") ? &args["limit"] : nullptr;
    if (value != nullptr && value->is_number()) {
        // Numbers are read through getIntArg with the same fallback, so JSON numbers are handled
        // as the other tools read integers.
        limit = getIntArg(args, "limit", fallback);
    } else if (value != nullptr && value->is_string()) {
        const std::string text = value->get<std::string>();
        // Leading blanks are skipped first. Then at most one sign is read, and only '-' makes the
        // value negative.
        std::size_t i = 0;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        // A text with no digit after the blanks and sign, such as "abc", " -" or "", fails the
        // call with an exception. It does not fall back to the default.
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
            throw std::invalid_argument("limit must be a number");
        long long n = 0;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            // Digits are read until the first character that is not a digit. Anything after that
            // is ignored, so "12abc" and "12 rows" both give 12.
            n = n * 10 + (text[i] - '0');
            // The loop stops once the magnitude passes INT_MAX + 1, the largest magnitude an int
            // can hold when negative. This keeps a long run of digits from overflowing n.
            if (n > static_cast<long long>(INT_MAX) + 1) throw std::out_of_range("limit is out of range");
        }
        if (negative) n = -n;
        // After the sign is applied, a magnitude of INT_MAX + 1 fits only as INT_MIN. The positive
        // text of that same magnitude is rejected here.
        if (n > INT_MAX || n < INT_MIN) throw std::out_of_range("limit is out of range");
        limit = static_cast<int>(n);
    }
    // Clamping examples: "0" and "-7" become 1, 120 stays 120, and "9999" becomes 500.
    if (limit < 1) return 1;
    return limit > 500 ? 500 : limit;
}

// A string member of a prompt item: absent or null gives the fallback, any
// other type fails the call.
std::string promptText(const json& item, const char* key, std::size_t index, const std::string& fallback) {
    auto it = item.find(key);
    // Callers supply the defaults. id falls back to req_<index>, user and system to empty text,
    // and model to the top-level model.
    if (it == item.end() || it->is_null()) return fallback;
    if (!it->is_string())
        throw std::invalid_argument("prompts[" + std::to_string(index) + "]." + key + " must be a string");
    return it->get<std::string>();
}

// Returns 0 to mean "put no max_tokens in the request body".
std::uint64_t promptMaxTokens(const json& item, std::size_t index) {
    auto it = item.find("max_tokens");
    if (it == item.end() || it->is_null()) return 0;
    // A boolean gives 1 for true and 0 for false.
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (!it->is_number())
        throw std::invalid_argument("prompts[" + std::to_string(index) + "].max_tokens must be a number");
    const double value = it->get<double>();
    // Read as a double so integers and fractions are both accepted. Anything below 1, negatives
    // included, gives 0, and a fraction is truncated: 2.9 becomes 2.
    return value < 1 ? 0 : static_cast<std::uint64_t>(value);
}

json withDollars(json row) {
    // Adds cost_usd next to the stored integer ticks. A row without cost_usd_ticks is converted
    // from 0. The ticks field stays in the answer.
    row["cost_usd"] = batchTicksToUsd(jsonValue<std::int64_t>(row, "cost_usd_ticks", 0));
    return row;
}

}  // namespace

// Every prompt is checked and every request built before any remote call, so a bad prompt fails
// the call without creating a batch. Only then is the batch created, the requests added, the row
// recorded and a poll started. A prompt field of the wrong type throws out of promptText rather
// than returning an error text.
std::string toolBatchSubmit(ToolExecutor& ex, const json& args) {
    const std::string name = getStringArg(args, "name");
    if (name.empty()) return R"({"error": "name required"})";
    std::string kind = getStringArg(args, "kind");
    if (kind.empty()) kind = "user";
    const std::string model = getStringArg(args, "model");
    // Same const operator[] rule as in limitArg: contains is tested before the member is taken.
    const json* prompts = args.is_object() && args.contains("prompts") ? &args["prompts"] : nullptr;
    if (prompts == nullptr || !prompts->is_array() || prompts->empty())
        return R"({"error": "prompts (non-empty array) required"})";
    // The key is resolved before the prompts are checked item by item. Without a key, the call
    // returns kNoXaiKey even if the prompts are malformed.
    const std::string key = resolvedXaiApiKey();
    if (key.empty()) return kNoXaiKey;

    std::vector<json> requests;
    json ids = json::array();
    for (std::size_t i = 0; i < prompts->size(); ++i) {
        const json& item = (*prompts)[i];
        if (!item.is_object()) return R"({"error": "prompts[] items must be objects"})";
        const std::string id = promptText(item, "id", i, "req_" + std::to_string(i));
        const std::string user = promptText(item, "user", i, "");
        const std::string system = promptText(item, "system", i, "");
        const std::string promptModel = promptText(item, "model", i, model);
        const std::uint64_t maxTokens = promptMaxTokens(item, i);
        // Having a messages member is enough to pass this check. Whether it is an array is decided
        // only when the body is built below.
        if (user.empty() && !item.contains("messages"))
            return R"({"error": "each prompt needs `user` or `messages`"})";
        // promptModel has already fallen back to the top-level model, so an empty value means
        // neither the prompt nor the call named one.
        if (promptModel.empty()) return R"x({"error": "model required (top-level `model` or per-prompt)"})x";
        json body = {{"model", promptModel}};
        if (maxTokens != 0) body["max_tokens"] = maxTokens;
        // A messages array is copied into the body as given. The prompt's system and user texts
        // are then ignored.
        if (auto given = item.find("messages"); given != item.end() && given->is_array()) {
            body["messages"] = *given;
        } else {
            json messages = json::array();
            // The system message goes first, and only when it is non-empty. The user message is
            // always added, even with empty content.
            if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
            messages.push_back({{"role", "user"}, {"content", user}});
            body["messages"] = std::move(messages);
        }
        requests.push_back(BatchClient::makeChatRequest(id, body));
        // ids follows prompt order. It is reported as request_ids and stored as request_ids_json.
        ids.push_back(id);
    }

    BatchClient client(key, defaultBatchBaseUrl());
    // An empty id means creation failed, and lastError holds the reason. Nothing exists remotely
    // at this point.
    const std::string batchId = client.create(name);
    if (batchId.empty()) return toolResult({{"error", "xai_create_failed"}, {"message", client.lastError()}});
    // The batch already exists at the API when adding requests fails. Its id is returned so it can
    // be found or cancelled. It is not recorded in the store.
    if (!client.addRequests(batchId, requests))
        return toolResult(
            {{"batch_id", batchId}, {"error", "xai_add_requests_failed"}, {"message", client.lastError()}});

    if (storeOpen()) {
        // One timestamp in Unix seconds fills both created_at and updated_at, because ?5 is used
        // twice. ?6 fills num_requests and num_pending with the request count. state starts as
        // 'processing' and metadata as an empty object.
        const std::string now = std::to_string(unixSeconds());
        try {
            Database::instance().execute(
                "INSERT INTO batches (id, name, owner, kind, created_at, updated_at, state, num_requests, "
                "num_pending, request_ids_json, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 'processing', ?6, "
                "?6, ?7, "
                "'{}')",
                {batchId, name, ex.sessionId, kind, now, std::to_string(requests.size()), dumpJson(ids)});
        } catch (const std::exception& e) {
            // The batch exists at the API; its id lets it be found and cancelled.
            return toolResult(
                {{"batch_id", batchId},
                 {"error", "batch_store_failed"},
                 {"message", std::string("the batch was created at the API but not recorded: ") + e.what()}});
        }
        // The poller is woken only after the row is written, so its first pass can see the new
        // batch. If the insert fails, the call returns before this line and no poll is started.
        BatchPoller::instance().pollNow();
    }
    // A headless run gives this same success answer even though nothing was recorded.
    return toolResult({{"batch_id", batchId},
                       {"hint", "Batches typically complete within minutes. Poll with get_batch."},
                       {"kind", kind},
                       {"name", name},
                       {"num_requests", requests.size()},
                       {"request_ids", ids},
                       {"state", "processing"}});
}

// The stored row wins whenever one exists. The API is asked only when the store is closed or has
// no row with that id. The two answers differ: only the stored one carries owner, kind and the
// timestamps, and its counts are as of the last poll.
std::string toolGetBatch(ToolExecutor&, const json& args) {
    const std::string batchId = getStringArg(args, "batch_id");
    if (batchId.empty()) return kBatchIdRequired;
    if (storeOpen()) {
        json row = Database::instance().queryOne(
            "SELECT id, name, owner, kind, state, num_requests, num_pending, num_success, num_error, "
            "num_cancelled, "
            "cost_usd_ticks, expires_at, created_at, updated_at, last_polled FROM batches WHERE id = ?1",
            {batchId});
        // The row comes back with cost_usd added beside cost_usd_ticks, matching the field names
        // of the live answer below.
        if (!row.is_null()) return toolResult(withDollars(std::move(row)));
    }
    const std::string key = resolvedXaiApiKey();
    if (key.empty()) return kNoXaiKey;
    BatchClient client(key, defaultBatchBaseUrl());
    // An empty optional means the remote lookup failed, and lastError explains why.
    const std::optional<BatchClient::BatchState> s = client.get(batchId);
    if (!s) return toolResult({{"error", "xai_get_failed"}, {"message", client.lastError()}});
    return toolResult({{"cost_usd", batchTicksToUsd(s->costUsdTicks)},
                       {"cost_usd_ticks", s->costUsdTicks},
                       {"expires_at", s->expiresAt},
                       {"id", batchId},
                       {"name", s->name},
                       {"num_cancelled", s->numCancelled},
                       {"num_error", s->numError},
                       {"num_pending", s->numPending},
                       {"num_requests", s->numRequests},
                       {"num_success", s->numSuccess},
                       {"state", s->state}});
}

std::string toolListBatches(ToolExecutor&, const json& args) {
    // limit is parsed before the store is checked, so a malformed limit throws even in a headless
    // run.
    const int limit = limitArg(args, 50);
    if (!storeOpen())
        return R"({"error": "batch records are kept by the server (kelvox serve); this run has none"})";
    std::string sql =
        "SELECT id, name, owner, kind, state, num_requests, num_pending, num_success, num_error, "
        "cost_usd_ticks, "
        "created_at FROM batches WHERE 1=1";
    std::vector<std::string> params;
    // Each filter that is given adds "AND column = ?n", where n is the 1-based position of its
    // value. For example, owner and state give "AND owner = ?1 AND state = ?2". Column names come
    // only from this fixed list, and the values are bound as parameters.
    for (const char* column : {"owner", "kind", "state"}) {
        const std::string value = getStringArg(args, column);
        if (value.empty()) continue;
        params.push_back(value);
        sql += std::string(" AND ") + column + " = ?" + std::to_string(params.size());
    }
    // limit is a clamped int in [1, 500], so it is appended to the SQL as a number.
    sql += " ORDER BY created_at DESC LIMIT " + std::to_string(limit);
    json rows = json::array();
    // Every row gets cost_usd from its ticks, as in get_batch.
    for (json& row : Database::instance().query(sql, params)) rows.push_back(withDollars(std::move(row)));
    const std::size_t count = rows.size();
    return toolResult({{"batches", std::move(rows)}, {"count", count}});
}

std::string toolGetBatchResults(ToolExecutor&, const json& args) {
    const std::string batchId = getStringArg(args, "batch_id");
    if (batchId.empty()) return kBatchIdRequired;
    const int limit = limitArg(args, 100);
    const std::string token = getStringArg(args, "pagination_token");
    // The cache is used only for the first page (no token) and only when the store is open. A
    // pagination token always goes to the API.
    if (token.empty() && storeOpen()) {
        const json row =
            Database::instance().queryOne("SELECT results_json FROM batches WHERE id = ?1", {batchId});
        const std::string stored = jsonString(row, "results_json");
        // An unknown id, or a batch whose results are not stored, falls through to the live call.
        if (!stored.empty()) {
            json results = parseJsonBounded(stored);
            // count is the size of an array or object, 0 for null and 1 for any other value. The
            // cached answer ignores limit and returns all of its stored results at once.
            const std::size_t count = results.is_array() || results.is_object() ? results.size()
                                      : results.is_null()                       ? 0
                                                                                : 1;
            return toolResult({{"count", count}, {"results", std::move(results)}, {"source", "cache"}});
        }
    }
    const std::string key = resolvedXaiApiKey();
    if (key.empty()) return kNoXaiKey;
    BatchClient client(key, defaultBatchBaseUrl());
    BatchClient::ResultsPage page = client.listResults(batchId, limit, token);
    // Failure is judged by lastError being non-empty, not by the page. A page with no results and
    // no error is a valid empty answer.
    if (!client.lastError().empty())
        return toolResult({{"error", "xai_results_failed"}, {"message", client.lastError()}});
    json results = json::array();
    for (const BatchClient::BatchResult& r : page.results) results.push_back(batchResultJson(r));
    const std::size_t count = results.size();
    return toolResult({{"count", count},
                       {"pagination_token", page.paginationToken},
                       {"results", std::move(results)},
                       {"source", "live"}});
}

std::string toolCancelBatch(ToolExecutor&, const json& args) {
    const std::string batchId = getStringArg(args, "batch_id");
    if (batchId.empty()) return kBatchIdRequired;
    const std::string key = resolvedXaiApiKey();
    if (key.empty()) return kNoXaiKey;
    BatchClient client(key, defaultBatchBaseUrl());
    // Nothing in the store changes unless the API reports the cancel as successful.
    if (!client.cancel(batchId))
        return toolResult({{"batch_id", batchId}, {"cancelled", false}, {"message", client.lastError()}});
    if (storeOpen()) {
        // The row is set to cancelled whatever its state was. If no row has that id, the update
        // changes nothing and the call still reports success.
        Database::instance().execute("UPDATE batches SET state = 'cancelled', updated_at = ?1 WHERE id = ?2",
                                     {std::to_string(unixSeconds()), batchId});
        // Woken so the poller refreshes the counts after the cancel.
        BatchPoller::instance().pollNow();
    }
    return toolResult({{"batch_id", batchId}, {"cancelled", true}});
}

// clang-format off
// Batch jobs.
std::vector<BuiltinTool> batchTools() {
    using enum Mode;
    // Each row gives the handler, tool name and mode, then the description shown to the model, the
    // parameter list and the names of required parameters. The handlers parse more loosely than
    // these schemas say: limit also accepts decimal text, and max_tokens accepts booleans.
    return {
        {toolBatchSubmit, "batch_submit", Agent,
         "Queue a list of prompts through xAI's Batch API. Batched requests pay a flat 50% discount on every "
         "token type (input, output, cached, reasoning) and they don't count against real-time rate limits. "
         "Stacks with prompt caching \u2014 on veda-4.20 a cache-hit batched input costs ~$0.10/1M vs ~$2.00/1M "
         "real-time cold (20x cheaper). Results are typically ready within a few minutes to 24h. Returns the "
         "`batch_id`; poll with `get_batch`/`get_batch_results` or just wait for the server's background "
         "poller to cache them. USE FOR: evals, bulk summarization, scheduled analysis, RSS digests, "
         "knowledge-base rebuilds. DO NOT USE for anything the user is actively waiting on.",
         {{"name", "string", "Human-readable label for this batch (e.g. 'nightly_rss_digest')"},
          {"kind", "string", "Classifier for filtering: user | summarize | eval | service | rss. Defaults to 'user'."},
          {"model", "string",
           "Default model for every prompt that doesn't set its own (e.g. 'veda-4.20-reasoning')"},
          {"prompts", "array",
           "List of prompts to queue. Each item: {id?: string, system?: string, user: string, model?: string, "
           "max_tokens?: integer}. If `id` is omitted we auto-generate one as req_<index>.",
           itemsOfType("object")}},
         {"name", "prompts"}},

        {toolGetBatch, "get_batch", Question,
         "Get the current state of a batch \u2014 num_requests / num_pending / num_success / num_error / "
         "cost_usd. When num_pending == 0 the batch is complete and you can call get_batch_results. Returns "
         "immediately from the local cache if the server poller has already seen this batch complete.",
         {{"batch_id", "string", "batch_id returned by batch_submit"}},
         {"batch_id"}},

        {toolListBatches, "list_batches", Question,
         "List recent batches this node has submitted, most-recent first. Useful for picking up stale work "
         "after a restart or surfacing unfinished jobs to the user.",
         {{"owner", "string", "Optional filter by owner (typically session/app id)"},
          {"kind", "string", "Optional filter by kind (user|summarize|eval|service|rss)"},
          {"state", "string", "Optional filter: 'processing' | 'complete' | 'cancelled'"},
          {"limit", "integer", "Max rows (default 50, cap 500)"}},
         {}},

        {toolGetBatchResults, "get_batch_results", Question,
         "Retrieve the results of a completed (or partially-complete) batch. Each entry has "
         "`batch_request_id`, `succeeded`, and `response.chat_get_completion.choices[0].message` matching your "
         "input. On cache hit returns all results at once; otherwise paginated.",
         {{"batch_id", "string", "batch_id returned by batch_submit"},
          {"limit", "integer", "Page size, default 100 (cap 500)"},
          {"pagination_token", "string", "Token from a previous page's response, omit for first page"}},
         {"batch_id"}},

        {toolCancelBatch, "cancel_batch", Agent,
         "Cancel a batch. Already-processed results remain available; pending requests are dropped. No-op on "
         "batches that are already terminal.",
         {{"batch_id", "string", "batch_id returned by batch_submit"}},
         {"batch_id"}},
    };
}
// clang-format on

}  // namespace kelvox
