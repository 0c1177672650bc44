#pragma once
// An in-process stand-in for the xAI HTTP API on 127.0.0.1 (ephemeral port).
//
// It replays a queue of scripted replies and records every request. The
// constructor starts listening; the destructor (or stop()) wakes any reply
// that is pausing and joins the server threads. All members are thread-safe:
// tests push replies and read the recorded requests while the server serves.
//
// Matching: a request takes the first queued reply whose `path` equals the
// request path; a reply with an empty `path` answers only the model requests
// POST /v1/chat/completions and POST /v1/responses. A reply with a
// non-empty `match` answers only a request whose body contains that text (so
// parallel callers, each with its own marker in the request, get their own
// replies whatever order they come in). Without a matching reply
// the model-list paths (GET /v1/language-models, /v1/image-generation-models,
// /v1/video-generation-models, /v1/models) answer 200 {"data": []}, the two
// model requests answer 500 with a JSON error, and anything else 404.
//
// Media endpoints: without a matching scripted reply the fake also answers
// the image and video APIs, serving files of its own:
//   POST /v1/images/generations  {"data": [{"url": FILE}, ...]}, `n` of them
//                                (body "n", default 1, at most 10)
//   POST /v1/images/edits        {"data": [{"url": FILE}]}
//   POST /v1/videos/generations, /v1/videos/edits, /v1/videos/extensions
//                                {"request_id": "vid-<k>"}
//   GET  /v1/videos/<request id> {"status": "pending"} for the first
//                                FakeServerOptions::videoPendingPolls polls of
//                                that id, then {"status": "done", "video":
//                                {"url": FILE, "duration": 5}}; an id it never
//                                gave answers 404
//   GET  /media/<name>           the bytes mediaBytes(name)
// FILE is baseUrl() + "/media/<name>" (".png" for images, ".mp4" for videos).
// The batch API under /v1/batches is answered by batchApi().
// Scripted replies for these paths take precedence, e.g. an error answer.
//
// A reply is either raw (status, headers, a sequence of byte writes, each
// optionally preceded by a pause) or a turn: a compact description of one
// model answer that is rendered, when the request arrives, as a
// chat-completions event stream, a responses-API event stream, or (for a
// chat request with "stream": false) one chat.completion JSON object.
//
// Script JSON (FakeXaiServer::parseScript, and the `fake_xai` program):
//   {"replies": [REPLY, ...]}          (or just the array of replies)
//   REPLY = {
//     "path": "/v1/models",           optional, see Matching
//     "status": 200,                  optional, default 200
//     "headers": {"Retry-After": "3"},optional; Content-Type defaults below
//     "writes": [WRITE, ...],         raw body, sent chunked, in order
//     "body": "text" | {...},         shorthand for one write; a JSON value is
//                                     sent compactly as application/json, a
//                                     string as text/plain
//     "turn": TURN,                   rendered for the endpoint asked
//     "match": "text",                optional, see Matching
//     "abort": false                  drop the connection after the writes
//   }                                 instead of ending the body cleanly
//   WRITE = "bytes" | {"data": "bytes", "pause_ms": 50} | {"pause_ms": 5000}
//           (the pause comes before the data; raw writes default to
//           Content-Type text/event-stream)
//   TURN = {
//     "reasoning": "text" | ["pie", "ces"],   sent first
//     "text": "text" | ["pie", "ces"],
//     "tool_calls": [{"id": "call_1", "name": "read_file",
//                     "arguments": "{}" | ["{\"pa", "th\":1}"],
//                     "index": 0}],            index optional: list position
//     "usage": {"prompt_tokens": 10, "completion_tokens": 5,
//               "cached_tokens": 0, "reasoning_tokens": 0},   optional
//     "response_id": "resp_fake",     responses API: the completed response id
//     "done": true,                   false: end without the end marker (chat)
//                                     or without completion (responses)
//     "pause_ms": 0                   pause before each event
//   }
// Tool calls are sent in list order, so giving indices out of order sends
// them out of index order; each call's arguments go in one chunk per piece.
// A responses turn sends response.created, reasoning summary deltas (output
// index 0), text deltas, per call output_item.added, argument deltas and
// function_call_arguments.done, then response.completed and "data: [DONE]".
// A complete example script: tests/data/fake_xai/example.json.
//
// Connections are kept alive (see FakeServerOptions; any number of requests
// each), like the real API, and each request records the client's
// port, so a test can count the connections it used. stop() first closes
// this process's idle pooled curl connections (closeIdleHttpConnections), so
// no server thread is left waiting on one.
//
// Each request also records when it arrived (its whole body read) and, for a
// streamed reply, when the last byte of that reply was written, so a
// benchmark can tell the client's own time between an answer and the next
// request.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kelvox::test {

class FakeBatchApi;

struct FakeWrite {
    std::string data;
    int pauseMs = 0;  // slept before `data` is written
};

struct FakeToolCall {
    std::string id;
    std::string name;
    std::vector<std::string> arguments;  // one chunk per piece
    int index = -1;                      // -1: position in the turn's list
};

struct FakeUsage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
};

struct FakeTurn {
    std::vector<std::string> reasoning;
    std::vector<std::string> text;
    std::vector<FakeToolCall> toolCalls;
    std::optional<FakeUsage> usage;
    std::string responseId = "resp_fake";
    bool done = true;
    int pauseMs = 0;
};

// A turn that answers with the given text pieces.
FakeTurn textTurn(std::vector<std::string> pieces, const std::string& responseId = "resp_fake");
// A turn that makes one tool call with the given arguments text.
FakeTurn toolTurn(const std::string& id, const std::string& name, const std::string& args,
                  const std::string& responseId = "resp_fake");

struct FakeReply {
    std::string path;  // empty: the next model request
    std::string match;  // not empty: only a request whose body contains it
    int status = 200;
    std::map<std::string, std::string> headers;
    std::vector<FakeWrite> writes;
    std::optional<FakeTurn> turn;
    bool abort = false;

    // An answer of `status` with a JSON body.
    static FakeReply json(int status, const nlohmann::json& body, std::string path = {});
    // An answer of `status` with a text/plain body.
    static FakeReply text(int status, std::string body, std::string path = {});
    // A 200 event stream made of the given raw writes.
    static FakeReply stream(std::vector<FakeWrite> writes, std::string path = {});
    // A model answer rendered for whichever endpoint is asked.
    static FakeReply fromTurn(FakeTurn turn);
    // A whole (not streamed) responses-API answer to POST /v1/responses, as
    // the live search gets it: a web_search_call item, then a message whose
    // output_text parts are `summaryParts`, and the top-level `citations`.
    static FakeReply searchAnswer(const std::vector<std::string>& summaryParts,
                                  const nlohmann::json& citations);
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int clientPort = 0;                                // the client's TCP port: one per connection
    std::chrono::steady_clock::time_point receivedAt;  // the request was read in full
    // When the streamed reply to it was written to the end (chunked end
    // marker sent); unset for replies sent whole and for cut-off streams.
    std::optional<std::chrono::steady_clock::time_point> answeredAt;

    // The header's value ("" when absent); `name` is matched case-insensitively.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    // The body parsed as JSON (a discarded value when it is not JSON).
    nlohmann::json jsonBody() const;
};

struct FakeServerOptions {
    int keepAliveSeconds = 60;  // how long an idle connection stays open; 0: replies say "Connection: close"
    // Server threads; 0 for the HTTP library's default. With 1 the server
    // handles one connection at a time, so the (uninstrumented) library never
    // runs on two threads at once under ThreadSanitizer; give it
    // keepAliveSeconds 0 then, or a kept connection blocks the others.
    int threads = 0;
    // Polls of a video job answered "pending" before it is "done".
    int videoPendingPolls = 1;
};

class FakeXaiServer {
public:
    explicit FakeXaiServer(std::vector<FakeReply> replies = {}, FakeServerOptions options = {});
    ~FakeXaiServer();
    FakeXaiServer(const FakeXaiServer&) = delete;
    FakeXaiServer& operator=(const FakeXaiServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    // Points KELVOX_XAI_BASE_URL of this process at the server.
    void exportBaseUrl() const;

    void push(FakeReply reply);
    void pushTurn(FakeTurn turn) { push(FakeReply::fromTurn(std::move(turn))); }
    std::size_t pendingReplies() const;

    std::vector<RecordedRequest> requests() const;
    // The tool results the recorded requests sent back, by call id, each
    // parsed as JSON (a discarded value when it is not JSON).
    std::map<std::string, nlohmann::json> toolResults() const;
    // The number of distinct client connections the recorded requests came on.
    std::size_t connectionCount() const;
    // Waits until at least `count` requests were recorded; false on time-out.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The batch endpoints under /v1/batches (support/FakeBatchApi.h).
    FakeBatchApi& batchApi() { return *batchApi_; }

    // Stops listening, wakes pausing replies and joins. Idempotent.
    void stop();

    // Script parsing (format above); throws std::runtime_error on a bad script.
    static std::vector<FakeReply> parseScript(const nlohmann::json& script);
    static FakeReply parseReply(const nlohmann::json& reply);
    static FakeTurn parseTurn(const nlohmann::json& turn);

    // The body writes of a turn for a chat-completions or responses request.
    static std::vector<FakeWrite> chatTurnWrites(const FakeTurn& turn);
    static std::vector<FakeWrite> responsesTurnWrites(const FakeTurn& turn);
    static nlohmann::json chatTurnObject(const FakeTurn& turn);
    // The bytes of the media file GET /media/<name> serves.
    static std::string mediaBytes(const std::string& name);

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    std::optional<FakeReply> takeReply(const std::string& path, const std::string& body);
    // Sleeps up to `ms`; false when the server is stopping.
    bool pause(int ms);
    // The built-in answer of a media endpoint, or none.
    std::optional<FakeReply> mediaReply(const httplib::Request& req);

    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<FakeBatchApi> batchApi_;
    std::thread thread_;
    // Set once the server listens, while handlers (which build addresses from
    // it) may already run.
    std::atomic<int> port_{0};

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::deque<FakeReply> replies_;
    std::vector<RecordedRequest> requests_;
    bool stopping_ = false;
    int videoPendingPolls_ = 1;
    int mediaCount_ = 0;                     // files and jobs handed out
    std::map<std::string, int> videoPolls_;  // request id -> polls so far
};

}  // namespace kelvox::test
