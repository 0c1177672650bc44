#pragma once
// BatchClient: the client of the xAI batch API (create a batch, add requests,
// read its state, read its results one page at a time, list batches, cancel).
//
// A small value built from an API key and a base URL (an address whose path
// normally ends in "/v1"); every operation is one request to the base followed
// by "/batches...", with the key as bearer token. It never throws for network,
// HTTP or reply-format failures: each operation reports failure in its return
// value and leaves the reason in lastError() (a request whose status is not
// 2xx is always a failure). One client is used by one thread at a time;
// separate clients may run on different threads at once.
//
// Also here: the two request normalisers the routes use (a user's request item
// into the batch request form, the chat-completions URL into the batch base)
// and the JSON form of one result that the routes, the poller and the tools
// share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/JsonFwd.h"

namespace kelvox {

class BatchClient {
public:
    struct BatchState {
        std::string batchId;
        std::string name;
        std::string state;  // "processing", "complete", "cancelled" or the API's own text
        std::int32_t numRequests = 0;
        std::int32_t numPending = 0;
        std::int32_t numSuccess = 0;
        std::int32_t numError = 0;
        std::int32_t numCancelled = 0;
        std::int64_t costUsdTicks = 0;
        std::int64_t expiresAt = 0;
        json raw;  // the whole reply
    };

    struct BatchResult {
        std::string batchRequestId;
        bool succeeded = false;
        std::string errorMessage;
        json response;  // null when the result carried none
        std::uint64_t promptTokens = 0;
        std::uint64_t completionTokens = 0;
        std::uint64_t cachedTokens = 0;
        std::uint64_t reasoningTokens = 0;
        std::int64_t costUsdTicks = 0;
    };

    struct BatchSummary {
        std::string batchId;
        std::string name;
        std::string state;  // "complete", "processing" or empty
        std::int32_t numRequests = 0;
        std::int32_t numPending = 0;
        std::int64_t createdAt = 0;
        std::int64_t expiresAt = 0;
    };

    struct ResultsPage {
        std::vector<BatchResult> results;
        std::string paginationToken;  // empty: no further page
    };

    struct BatchListPage {
        std::vector<BatchSummary> batches;
        std::string paginationToken;
    };

    BatchClient(std::string apiKey, std::string baseUrl);

    // The new batch id; empty on failure.
    std::string create(const std::string& name);
    // One request with all of `requests` in order; false for an empty list.
    bool addRequests(const std::string& batchId, const std::vector<json>& requests);
    std::optional<BatchState> get(const std::string& batchId);
    // A failed request gives the results read before the failure; tell it
    // from an empty page by lastError().
    ResultsPage listResults(const std::string& batchId, int limit, const std::string& paginationToken);
    BatchListPage list(int limit, const std::string& paginationToken);
    bool cancel(const std::string& batchId);

    // {"batch_request_id": id, "batch_request": {"chat_get_completion": body}}
    static json makeChatRequest(const std::string& requestId, const json& body);
    // The same with the key "responses".
    static json makeResponsesRequest(const std::string& requestId, const json& body);

    const std::string& lastError() const { return lastError_; }
    const std::string& baseUrl() const { return baseUrl_; }

private:
    // The one transport routine; returns the HTTP status (0 when nothing was
    // received) and sets lastError_ for every status outside 200..299.
    std::int64_t httpRequest(const std::string& method, const std::string& url, const std::string& body,
                             std::string& reply);

    std::string apiKey_;
    std::string baseUrl_;  // without trailing "/"
    std::string lastError_;
};

// The JSON form of one result, as stored in a finished batch's snapshot and
// served by the results route and tool: "batch_request_id", "succeeded",
// "error_message" (only when not empty), "response", the four token counts and
// "cost_usd_ticks".
json batchResultJson(const BatchClient::BatchResult& result);

// A user's request item (several accepted forms) as one batch request, with
// the default id "req_<index>" when it names none. False with the reason in
// `error` when the item is refused.
bool normaliseBatchRequest(const json& input, std::size_t index, json& out, std::string& error);

// The batch API base for a configured chat-completions URL: the URL cut at
// its first "/chat/completions", without trailing "/"; the default xAI base
// ("<KELVOX_XAI_BASE_URL>/v1") when nothing is left or the URL is empty.
std::string deriveBatchBaseUrl(const std::string& chatUrl);
// "<KELVOX_XAI_BASE_URL>/v1".
std::string defaultBatchBaseUrl();

// Cost in dollars of a cost in USD ticks (10^10 ticks are one dollar).
double batchTicksToUsd(std::int64_t ticks);

}  // namespace kelvox
