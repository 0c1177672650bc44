#pragma once
// The batch endpoints of the fake xAI server (FakeXaiServer::batchApi()):
//
//   POST /v1/batches                        create: {"batch_id": id} (or {"id": id})
//   POST /v1/batches/<id>/requests          add {"batch_requests": [...]}
//   GET  /v1/batches/<id>                   the batch's state
//   GET  /v1/batches/<id>/results?limit=&pagination_token=
//   GET  /v1/batches?limit=&pagination_token=
//   POST /v1/batches/<id>:cancel
//
// The id in a path is taken percent-decoded from the raw request target, so a
// test can check how the client encoded it (requests() keeps the raw target).
// Every request is recorded; one without "Authorization: Bearer ..." answers
// 401, an unknown id 404.
//
// A batch answers "pending" (all requests pending) to its first
// pendingPolls() state reads and is finished after that: each request whose
// chat body names the model "bad-model" failed with "model not found", every
// other one succeeded with the answer "answer to <request id>", usage 10
// prompt, 5 completion, 2 cached and 3 reasoning tokens and a cost of 1000
// ticks; the batch's cost is the sum. A cancelled batch that had not finished
// reports all its requests cancelled and has no results. Results come in
// pages of at most pageSize() items (and the request's limit), the token
// naming the next item.
//
// Error modes: failNext(op, reply) answers the next request of that
// operation with the given reply; a standing fault makes the results route
// fail on every page after the first (500) or hand back the same token on
// every page. Thread-safe.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/FakeXaiServer.h"

namespace httplib {
struct Request;
}

namespace kelvox::test {

struct BatchApiRequest {
    std::string op;  // create, add, get, results, list, cancel (or "" when unknown)
    std::string method;
    std::string target;   // raw, query included
    std::string batchId;  // decoded, for the operations on one batch
    std::string body;
    std::string authorization;
};

class FakeBatchApi {
public:
    enum class Fault { None, FailAfterFirstPage, RepeatToken };

    // The answer to a request under /v1/batches; nothing for other paths.
    std::optional<FakeReply> reply(const httplib::Request& req);

    // The key of the id in create replies: "batch_id" (default) or "id".
    void setIdKey(const std::string& key);
    // Ids handed out by the next creates, in order (then "batch_<n>").
    void queueIds(std::vector<std::string> ids);
    void setPendingPolls(int polls);
    int pendingPolls() const;
    void setPageSize(int size);
    int pageSize() const;
    void setFault(Fault fault);
    // `op` as in BatchApiRequest::op.
    void failNext(const std::string& op, FakeReply reply);

    std::vector<BatchApiRequest> requests() const;
    std::size_t count(const std::string& op) const;
    // The batch requests a batch holds, in the order added.
    nlohmann::json heldRequests(const std::string& batchId) const;

private:
    struct Batch {
        std::string name;
        nlohmann::json requests = nlohmann::json::array();
        int polls = 0;
        bool cancelled = false;
        bool finished = false;
    };
    nlohmann::json stateOf(const std::string& id, const Batch& batch) const;
    nlohmann::json resultsOf(const Batch& batch) const;

    mutable std::mutex mutex_;  // guards everything below
    std::string idKey_ = "batch_id";
    std::vector<std::string> queuedIds_;
    int pendingPolls_ = 1;
    int pageSize_ = 2;
    Fault fault_ = Fault::None;
    int created_ = 0;
    std::vector<std::string> order_;  // ids in creation order
    std::map<std::string, Batch> batches_;
    std::map<std::string, std::vector<FakeReply>> failures_;
    std::vector<BatchApiRequest> requests_;
};

}  // namespace kelvox::test
