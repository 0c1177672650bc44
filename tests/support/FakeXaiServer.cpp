/*
 * Serves scripted answers to HTTP requests on loopback for tests. handle records each request
 * under the mutex, then takes the first queued reply whose path and match fit the request. Without
 * one, it falls back to model-list, image-download, media, batch, 500 or 404 answers. A reply
 * holding a turn is rendered only when the request arrives: as chat-completions chunks, as
 * responses-API events, or as one chat.completion object, chosen by the path and the request's
 * stream flag. Replies with no turn, no pauses and no abort are sent whole; all others go through
 * a chunked provider that pauses between writes and stops early once stop() is called.
 */
#include "support/FakeXaiServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "core/HttpClient.h"
#include "core/Json.h"
#include "core/Text.h"
#include "support/FakeBatchApi.h"
#include "support/FakeXaiImages.h"
#include "support/LoopbackListen.h"

namespace kelvox::test {

namespace {

using nlohmann::json;

// The two model endpoints: a reply with an empty path answers only these, and a turn is rendered
// differently for each.
const char* const kChatPath = "/v1/chat/completions";
const char* const kResponsesPath = "/v1/responses";

bool isModelRequest(const std::string& path) {
    return path == kChatPath || path == kResponsesPath;
}

bool isModelListPath(const std::string& path) {
    return path == "/v1/language-models" || path == "/v1/image-generation-models" ||
           path == "/v1/video-generation-models" || path == "/v1/models";
}

// One SSE data frame: the payload as compact JSON, then the blank line that ends the event.
std::string sseData(const json& payload) {
    return "data: " + payload.dump() + "\n\n";
}

// Responses-API frames name the event after the payload's type field; at() throws if the payload
// has none.
std::string sseEvent(const json& payload) {
    return "event: " + payload.at("type").get<std::string>() + "\n" + sseData(payload);
}

// Lets a script give one string or a list of chunks, e.g. "hi" gives {"hi"}; a number or an object
// is rejected.
std::vector<std::string> pieces(const json& value) {
    if (value.is_string()) return {value.get<std::string>()};
    if (value.is_array()) return value.get<std::vector<std::string>>();
    throw std::runtime_error("expected a string or an array of strings");
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& p : parts) all += p;
    return all;
}

// An explicit index of 0 or more wins; -1 falls back to base plus list position, e.g. in a
// responses turn with reasoning and text (base 2) the call at position 1 gets index 3.
int callIndex(const FakeToolCall& call, std::size_t position, int base) {
    return call.index >= 0 ? call.index : base + static_cast<int>(position);
}

// Every chat chunk carries one choice at index 0; finish_reason stays JSON null until the closing
// chunk passes one.
json chatChunk(const json& delta, const json& finish = nullptr) {
    return {{"id", "chatcmpl-fake"},
            {"object", "chat.completion.chunk"},
            {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

// total_tokens is derived as prompt plus completion, e.g. 10 and 5 give 15; cached and reasoning
// counts appear only in the detail objects.
json chatUsage(const FakeUsage& u) {
    return {{"prompt_tokens", u.prompt_tokens},
            {"completion_tokens", u.completion_tokens},
            {"total_tokens", u.prompt_tokens + u.completion_tokens},
            {"prompt_tokens_details", {{"cached_tokens", u.cached_tokens}}},
            {"completion_tokens_details", {{"reasoning_tokens", u.reasoning_tokens}}}};
}

// The same counts as chatUsage, under the responses-API names input and output.
json responsesUsage(const FakeUsage& u) {
    return {{"input_tokens", u.prompt_tokens},
            {"output_tokens", u.completion_tokens},
            {"total_tokens", u.prompt_tokens + u.completion_tokens},
            {"input_tokens_details", {{"cached_tokens", u.cached_tokens}}},
            {"output_tokens_details", {{"reasoning_tokens", u.reasoning_tokens}}}};
}

}  // namespace

// ---- replies ---------------------------------------------------------------

FakeReply FakeReply::json(int status, const nlohmann::json& body, std::string path) {
    FakeReply reply;
    reply.path = std::move(path);
    reply.status = status;
    reply.headers["Content-Type"] = "application/json";
    // The body is one write with no pause, so handle sends it whole unless the reply aborts.
    reply.writes.push_back({body.dump(), 0});
    return reply;
}

FakeReply FakeReply::text(int status, std::string body, std::string path) {
    FakeReply reply;
    reply.path = std::move(path);
    reply.status = status;
    reply.headers["Content-Type"] = "text/plain";
    reply.writes.push_back({std::move(body), 0});
    return reply;
}

// No headers are set, so handle's default Content-Type of text/event-stream applies.
FakeReply FakeReply::stream(std::vector<FakeWrite> writes, std::string path) {
    FakeReply reply;
    reply.path = std::move(path);
    reply.writes = std::move(writes);
    return reply;
}

FakeReply FakeReply::fromTurn(FakeTurn turn) {
    FakeReply reply;
    // Only the turn is set; handle fills in the writes once the request path and body show which
    // format to render.
    reply.turn = std::move(turn);
    return reply;
}

FakeReply FakeReply::searchAnswer(const std::vector<std::string>& summaryParts,
                                  const nlohmann::json& citations) {
    nlohmann::json content = nlohmann::json::array();
    for (const auto& text : summaryParts)
        content.push_back(
            {{"type", "output_text"}, {"text", text}, {"annotations", nlohmann::json::array()}});
    // Shaped like a completed, non-streamed response: a finished web_search_call item comes before
    // the assistant message, and each summary part becomes its own output_text entry.
    nlohmann::json body = {
        {"id", "resp_search"},
        {"object", "response"},
        {"status", "completed"},
        {"output",
         nlohmann::json::array({{{"type", "web_search_call"}, {"id", "ws_1"}, {"status", "completed"}},
                                {{"type", "message"}, {"role", "assistant"}, {"content", content}}})},
        {"citations", citations}};
    // Bound to /v1/responses, so a chat-completions request never takes it.
    return FakeReply::json(200, body, kResponsesPath);
}

std::string RecordedRequest::header(const std::string& name) const {
    // handle stores header names in lower case, so lowering the looked-up name makes the match
    // case-insensitive.
    auto it = headers.find(asciiLower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    return headers.count(asciiLower(name)) > 0;
}

nlohmann::json RecordedRequest::jsonBody() const {
    // Parses without exceptions: a body that is not JSON gives a discarded value, which
    // is_object() and contains() reject.
    return nlohmann::json::parse(body, nullptr, false);
}

// ---- turn rendering --------------------------------------------------------

std::vector<FakeWrite> FakeXaiServer::chatTurnWrites(const FakeTurn& turn) {
    std::vector<FakeWrite> out;
    // Every chunk waits the turn's pause first. The role chunk is always sent, then reasoning,
    // text and tool-call chunks in that order.
    auto add = [&](std::string data) { out.push_back({std::move(data), turn.pauseMs}); };
    add(sseData(chatChunk({{"role", "assistant"}, {"content", ""}})));
    for (const auto& piece : turn.reasoning) add(sseData(chatChunk({{"reasoning_content", piece}})));
    for (const auto& piece : turn.text) add(sseData(chatChunk({{"content", piece}})));
    for (std::size_t i = 0; i < turn.toolCalls.size(); ++i) {
        const auto& call = turn.toolCalls[i];
        int index = callIndex(call, i, 0);
        // A call's first chunk carries id, type and name with empty arguments; later chunks repeat
        // only the index, so the client appends each argument piece to the right call.
        json head = {{"index", index},
                     {"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", ""}}}};
        add(sseData(chatChunk({{"tool_calls", json::array({head})}})));
        for (const auto& piece : call.arguments) {
            json part = {{"index", index}, {"function", {{"arguments", piece}}}};
            add(sseData(chatChunk({{"tool_calls", json::array({part})}})));
        }
    }
    // A closing empty delta sets finish_reason: tool_calls whenever the turn has any calls, else
    // stop.
    add(sseData(chatChunk(json::object(), turn.toolCalls.empty() ? "stop" : "tool_calls")));
    // Usage goes in its own chunk with an empty choices array, after the finish chunk.
    if (turn.usage) {
        add(sseData({{"id", "chatcmpl-fake"},
                     {"object", "chat.completion.chunk"},
                     {"choices", json::array()},
                     {"usage", chatUsage(*turn.usage)}}));
    }
    // With done false the stream ends without the [DONE] marker, so tests can cover a stream that
    // never says it finished.
    if (turn.done) add("data: [DONE]\n\n");
    return out;
}

std::vector<FakeWrite> FakeXaiServer::responsesTurnWrites(const FakeTurn& turn) {
    std::vector<FakeWrite> out;
    auto add = [&](const json& payload) { out.push_back({sseEvent(payload), turn.pauseMs}); };
    add({{"type", "response.created"}, {"response", {{"id", turn.responseId}, {"status", "in_progress"}}}});
    // next counts output items so far: reasoning takes one index and text the next, so with both
    // present, calls without an index default to 2, 3 and so on.
    int next = 0;
    if (!turn.reasoning.empty()) {
        for (const auto& piece : turn.reasoning)
            add({{"type", "response.reasoning_summary_text.delta"},
                 {"output_index", next},
                 {"delta", piece}});
        ++next;
    }
    if (!turn.text.empty()) {
        for (const auto& piece : turn.text)
            add({{"type", "response.output_text.delta"}, {"output_index", next}, {"delta", piece}});
        ++next;
    }
    for (std::size_t i = 0; i < turn.toolCalls.size(); ++i) {
        const auto& call = turn.toolCalls[i];
        int index = callIndex(call, i, next);
        // The item id is derived from the call id, e.g. call_1 gives fc_call_1; the argument
        // deltas and the done event refer to the item by it.
        std::string itemId = "fc_" + call.id;
        add({{"type", "response.output_item.added"},
             {"output_index", index},
             {"item",
              {{"type", "function_call"},
               {"id", itemId},
               {"call_id", call.id},
               {"name", call.name},
               {"arguments", ""}}}});
        for (const auto& piece : call.arguments)
            add({{"type", "response.function_call_arguments.delta"},
                 {"output_index", index},
                 {"item_id", itemId},
                 {"delta", piece}});
        // The done event repeats the whole arguments joined from every piece, e.g. ["{\"pa",
        // "th\":1}"] gives {"path":1}.
        add({{"type", "response.function_call_arguments.done"},
             {"output_index", index},
             {"item_id", itemId},
             {"arguments", joined(call.arguments)}});
    }
    if (turn.done) {
        json response = {{"id", turn.responseId}, {"status", "completed"}};
        // Usage is sent only inside response.completed, so a turn with done false reports none.
        if (turn.usage) response["usage"] = responsesUsage(*turn.usage);
        add({{"type", "response.completed"}, {"response", response}});
        // The [DONE] line is pushed raw, as a plain data frame without an event name.
        out.push_back({"data: [DONE]\n\n", turn.pauseMs});
    }
    return out;
}

nlohmann::json FakeXaiServer::chatTurnObject(const FakeTurn& turn) {
    // The non-streamed form joins the pieces into whole strings; content is an empty string when
    // the turn has no text.
    json message = {{"role", "assistant"}, {"content", joined(turn.text)}};
    if (!turn.reasoning.empty()) message["reasoning_content"] = joined(turn.reasoning);
    if (!turn.toolCalls.empty()) {
        json calls = json::array();
        for (const auto& call : turn.toolCalls)
            calls.push_back({{"id", call.id},
                             {"type", "function"},
                             {"function", {{"name", call.name}, {"arguments", joined(call.arguments)}}}});
        message["tool_calls"] = calls;
    }
    json out = {
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion"},
        {"choices", json::array({{{"index", 0},
                                  {"message", message},
                                  {"finish_reason", turn.toolCalls.empty() ? "stop" : "tool_calls"}}})}};
    if (turn.usage) out["usage"] = chatUsage(*turn.usage);
    return out;
}

// ---- script parsing --------------------------------------------------------

FakeTurn FakeXaiServer::parseTurn(const nlohmann::json& t) {
    // Missing keys keep the FakeTurn defaults, and done defaults to true. A wrong type, e.g.
    // pause_ms given as a string, makes value() throw a JSON error, which parseScript rewraps.
    if (!t.is_object()) throw std::runtime_error("a turn must be an object");
    FakeTurn turn;
    if (t.contains("reasoning")) turn.reasoning = pieces(t["reasoning"]);
    if (t.contains("text")) turn.text = pieces(t["text"]);
    for (const auto& c : t.value("tool_calls", json::array())) {
        FakeToolCall call;
        // A call missing id or name gets an empty string; index -1 means its list position once
        // rendered.
        call.id = c.value("id", "");
        call.name = c.value("name", "");
        if (c.contains("arguments")) call.arguments = pieces(c["arguments"]);
        call.index = c.value("index", -1);
        turn.toolCalls.push_back(std::move(call));
    }
    if (t.contains("usage")) {
        const auto& u = t["usage"];
        // Each missing count is 0, but giving a usage object at all makes the renderers emit
        // usage.
        turn.usage = FakeUsage{
            u.value("prompt_tokens", std::uint64_t{0}), u.value("completion_tokens", std::uint64_t{0}),
            u.value("cached_tokens", std::uint64_t{0}), u.value("reasoning_tokens", std::uint64_t{0})};
    }
    turn.responseId = t.value("response_id", turn.responseId);
    turn.done = t.value("done", true);
    turn.pauseMs = t.value("pause_ms", 0);
    return turn;
}

FakeReply FakeXaiServer::parseReply(const nlohmann::json& r) {
    if (!r.is_object()) throw std::runtime_error("a reply must be an object");
    FakeReply reply;
    // The body shorthand is applied first, so writes listed beside it are appended after its
    // single write. Status and path set below override what the shorthand set.
    if (r.contains("body")) {
        const auto& body = r["body"];
        if (body.is_string()) {
            reply = FakeReply::text(200, body.get<std::string>());
        } else {
            reply = FakeReply::json(200, body);
        }
    }
    for (const auto& w : r.value("writes", json::array())) {
        // A bare string is a write with no pause; an object may give only pause_ms, leaving data
        // empty, and handle then writes nothing for it.
        if (w.is_string()) {
            reply.writes.push_back({w.get<std::string>(), 0});
        } else if (w.is_object()) {
            reply.writes.push_back({w.value("data", ""), w.value("pause_ms", 0)});
        } else {
            throw std::runtime_error("a write must be a string or an object");
        }
    }
    // A turn wins over any writes at request time, since handle replaces the writes with the
    // rendered turn.
    if (r.contains("turn")) reply.turn = parseTurn(r["turn"]);
    reply.path = r.value("path", "");
    reply.status = r.value("status", 200);
    const json headers = r.value("headers", json::object());
    // Header values must be JSON strings; a number such as "Retry-After": 3 makes get<std::string>
    // throw.
    for (const auto& [name, value] : headers.items()) reply.headers[name] = value.get<std::string>();
    reply.abort = r.value("abort", false);
    reply.match = r.value("match", "");
    return reply;
}

std::vector<FakeReply> FakeXaiServer::parseScript(const nlohmann::json& script) {
    try {
        // An object must hold replies, or at() throws; any other value is taken as the list itself
        // and must be an array.
        const json& list = script.is_object() ? script.at("replies") : script;
        if (!list.is_array()) throw std::runtime_error("\"replies\" must be an array");
        std::vector<FakeReply> out;
        for (const auto& r : list) out.push_back(parseReply(r));
        return out;
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("bad fake xAI script: ") + e.what());
    }
}

// ---- server ----------------------------------------------------------------

FakeXaiServer::FakeXaiServer(std::vector<FakeReply> replies, FakeServerOptions options)
    : server_(std::make_unique<httplib::Server>()),
      batchApi_(std::make_unique<FakeBatchApi>()),
      replies_(replies.begin(), replies.end()),
      videoPendingPolls_(options.videoPendingPolls) {
    // A very high limit lets one kept-alive connection carry practically any number of requests.
    server_->set_keep_alive_max_count(100000);
    // Small writes (a chunk's end marker) go out at once, as from a real
    // server, not held back by Nagle until the client's delayed ACK (~40 ms).
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(options.keepAliveSeconds);
    // A server that closes each connection after its reply says so, or a
    // client may send its next request on the connection as it closes.
    if (options.keepAliveSeconds == 0)
        server_->set_post_routing_handler(
            [](const httplib::Request&, httplib::Response& res) { res.set_header("Connection", "close"); });
    // 0 or less keeps the library's default task queue; otherwise a fixed pool with that many
    // workers serves connections.
    if (options.threads > 0) {
        const auto threads = static_cast<std::size_t>(options.threads);
        server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    }
    // Every path goes to handle, which picks between scripted and built-in answers.
    routeEveryPath(*server_, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    // port_ is set only once listening starts; baseUrl reads it atomically, since handlers may
    // already be running.
    port_ = listenOnLoopback(*server_, thread_, "fake xAI server");
}

FakeXaiServer::~FakeXaiServer() {
    stop();
}

void FakeXaiServer::stop() {
    {
        // stopping_ is set under the mutex before notifying, so a chunked writer sleeping in pause
        // sees it, returns false and cuts its stream.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // A kept-alive connection holds a server thread until the client closes
    // it or it times out; the ones this process keeps idle go now.
    kelvox::closeIdleHttpConnections();
    if (server_) server_->stop();
    // Joining after server_->stop() waits for the listening thread to return.
    if (thread_.joinable()) thread_.join();
}

std::string FakeXaiServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Overwrites any existing value (third argument 1), for this process and for children started
// after the call.
void FakeXaiServer::exportBaseUrl() const {
    ::setenv("KELVOX_XAI_BASE_URL", baseUrl().c_str(), 1);
}

void FakeXaiServer::push(FakeReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appended at the back, so takeReply, which scans from the front, uses it only after earlier
    // replies that fit.
    replies_.push_back(std::move(reply));
}

std::size_t FakeXaiServer::pendingReplies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.size();
}

std::vector<RecordedRequest> FakeXaiServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so callers can read it while the server keeps
    // recording.
    return requests_;
}

// Scans every POST body's messages for entries with a tool_call_id and string content; a later
// request's result for the same id overwrites an earlier one.
std::map<std::string, nlohmann::json> FakeXaiServer::toolResults() const {
    std::map<std::string, nlohmann::json> out;
    for (const RecordedRequest& r : requests()) {
        if (r.method != "POST") continue;
        const nlohmann::json body = r.jsonBody();
        if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) continue;
        for (const auto& m : body["messages"])
            if (m.contains("tool_call_id") && m.value("content", nlohmann::json()).is_string())
                out[m["tool_call_id"].get<std::string>()] = parseJsonOrDiscarded(m["content"].get<std::string>());
    }
    return out;
}

std::size_t FakeXaiServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests from the same client port count once, so two requests on one kept-alive connection
    // give 1.
    std::set<int> ports;
    for (const auto& r : requests_) ports.insert(r.clientPort);
    return ports.size();
}

bool FakeXaiServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs under the lock and is checked before waiting, so requests recorded before
    // the call count at once; handle notifies on each new one.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::optional<FakeReply> FakeXaiServer::takeReply(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
        // A reply with a match is skipped unless the body contains that text. Among the rest, an
        // exact path match, or an empty path on a model endpoint, takes it; e.g. GET /v1/models
        // passes over an empty-path reply queued ahead of a /v1/models one.
        if (!it->match.empty() && body.find(it->match) == std::string::npos) continue;
        if (it->path == path || (it->path.empty() && isModelRequest(path))) {
            // Moving the reply out and erasing it under the lock means each reply answers one
            // request.
            FakeReply reply = std::move(*it);
            replies_.erase(it);
            return reply;
        }
    }
    return std::nullopt;
}

bool FakeXaiServer::pause(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A pause of 0 or less does not wait but still reports stopping; a longer wait ends early once
    // stop() sets stopping_.
    if (ms <= 0) return !stopping_;
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
    return !stopping_;
}

void FakeXaiServer::handle(const httplib::Request& req, httplib::Response& res) {
    // receivedAt is taken when the handler runs, after the library has read the whole body;
    // answeredAt starts unset.
    RecordedRequest recorded{
        req.method, req.path, {}, req.body, req.remote_port, std::chrono::steady_clock::now(), std::nullopt};
    for (const auto& [name, value] : req.headers) recorded.headers[asciiLower(name)] = value;
    std::size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The index lets the chunked provider later stamp answeredAt on this exact entry;
        // requests_ only grows, so the index stays valid.
        index = requests_.size();
        requests_.push_back(recorded);
    }
    changed_.notify_all();

    std::optional<FakeReply> reply = takeReply(req.path, req.body);
    // The fallbacks are tried in order, so only a path none of the built-in handlers claims
    // reaches the 500 for model endpoints or the 404.
    if (!reply) {
        if (req.method == "GET" && isModelListPath(req.path)) {
            reply = FakeReply::json(200, {{"data", json::array()}});
        } else if (auto image = fakeImageDownload(req, baseUrl())) {
            reply = std::move(image);
        } else if (auto media = mediaReply(req)) {
            reply = std::move(media);
        } else if (auto batch = batchApi_->reply(req)) {
            reply = std::move(batch);
        } else if (isModelRequest(req.path)) {
            reply = FakeReply::json(
                500, {{"error", {{"message", "fake xAI server: no scripted reply for " + req.path}}}});
        } else {
            reply = FakeReply::json(404, {{"error", "not found: " + req.path}});
        }
    }

    std::string contentType = "text/event-stream";
    if (reply->turn) {
        json body = recorded.jsonBody();
        // A non-JSON body, or one without stream, counts as streaming, so only an explicit
        // "stream": false on a chat request gets a whole chat.completion object; the responses
        // path always streams.
        bool streamed = !body.is_object() || body.value("stream", true);
        if (req.path == kResponsesPath) {
            reply->writes = responsesTurnWrites(*reply->turn);
        } else if (streamed) {
            reply->writes = chatTurnWrites(*reply->turn);
        } else {
            reply->writes = {{chatTurnObject(*reply->turn).dump(), 0}};
            contentType = "application/json";
        }
    }
    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) {
        // A Content-Type header replaces the content type passed to set_content or the chunked
        // provider, instead of being set as a second header.
        if (asciiLower(name) == "content-type") {
            contentType = value;
        } else {
            res.set_header(name, value);
        }
    }

    // Only a reply with no abort, no pauses and no turn goes out whole; a turn always streams
    // chunked, so its answeredAt gets stamped.
    bool simple = !reply->abort && std::all_of(reply->writes.begin(), reply->writes.end(),
                                               [](const FakeWrite& w) { return w.pauseMs <= 0; });
    if (simple && !reply->turn) {
        std::string body;
        for (const auto& w : reply->writes) body += w.data;
        res.set_content(body, contentType);
        return;
    }
    // The reply moves into a shared_ptr that the provider lambda holds beyond this call; step
    // counts the writes already sent.
    auto shared = std::make_shared<FakeReply>(std::move(*reply));
    res.set_chunked_content_provider(contentType, [this, shared, index, step = std::size_t{0}](
                                                      std::size_t, httplib::DataSink& sink) mutable {
        // After the last write, an aborting reply returns false, so the library drops the
        // connection without the end chunk; otherwise the end marker goes out and only then is
        // answeredAt stamped.
        if (step >= shared->writes.size()) {
            if (shared->abort) return false;
            sink.done();  // writes the end marker to the socket before it returns
            const auto now = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_[index].answeredAt = now;
            }
            changed_.notify_all();
            return true;
        }
        const FakeWrite& w = shared->writes[step++];
        // A stop during the pause returns false and cuts the stream; empty data from a pause-only
        // write is not written.
        if (!pause(w.pauseMs)) return false;
        if (!w.data.empty() && !sink.write(w.data.data(), w.data.size())) return false;
        return true;
    });
}

// E.g. the name image-1.png gives "fake media file image-1.png" plus a newline.
std::string FakeXaiServer::mediaBytes(const std::string& name) {
    return "fake media file " + name + "\n";
}

std::optional<FakeReply> FakeXaiServer::mediaReply(const httplib::Request& req) {
    const std::string mediaPrefix = "/media/";
    const std::string pollPrefix = "/v1/videos/";
    // Served before taking the lock; the name is the path after /media/, e.g. /media/vid-3.mp4
    // gives vid-3.mp4.
    if (req.method == "GET" && req.path.rfind(mediaPrefix, 0) == 0) {
        FakeReply reply = FakeReply::text(200, mediaBytes(req.path.substr(mediaPrefix.size())));
        reply.headers["Content-Type"] = "application/octet-stream";
        return reply;
    }
    // The lock guards mediaCount_ and videoPolls_, which all handler threads share.
    std::lock_guard<std::mutex> lock(mutex_);
    auto file = [&](const char* prefix, const char* ext) {
        // Each URL takes the next value of the shared counter, so images and video ids never
        // repeat a number, e.g. image-1.png and image-2.png, then vid-3.
        return baseUrl() + mediaPrefix + prefix + std::to_string(++mediaCount_) + ext;
    };
    if (req.method == "POST" && (req.path == "/v1/images/generations" || req.path == "/v1/images/edits")) {
        // Only generations read n; edits always give one image. n is clamped to 1..10, so 0 gives
        // 1 and 50 gives 10, while a missing or non-integer n stays 1.
        int n = 1;
        if (req.path == "/v1/images/generations") {
            json body = json::parse(req.body, nullptr, false);
            if (body.is_object() && body.contains("n") && body["n"].is_number_integer())
                n = std::clamp(body["n"].get<int>(), 1, 10);
        }
        json data = json::array();
        for (int i = 0; i < n; ++i) data.push_back({{"url", file("image-", ".png")}});
        return FakeReply::json(200, {{"data", data}});
    }
    if (req.method == "POST" && (req.path == "/v1/videos/generations" || req.path == "/v1/videos/edits" ||
                                 req.path == "/v1/videos/extensions")) {
        const std::string id = "vid-" + std::to_string(++mediaCount_);
        // The job starts with no polls; only ids handed out here are ever answered by the poll
        // branch.
        videoPolls_[id] = 0;
        return FakeReply::json(200, {{"request_id", id}});
    }
    if (req.method == "GET" && req.path.rfind(pollPrefix, 0) == 0) {
        auto it = videoPolls_.find(req.path.substr(pollPrefix.size()));
        // An unknown id yields no answer here, so the later fallbacks decide.
        if (it == videoPolls_.end()) return std::nullopt;
        // The post-increment compares the count before this poll: with videoPendingPolls 1 the
        // first poll is pending and the second done; 0 makes the first poll done.
        if (it->second++ < videoPendingPolls_) return FakeReply::json(200, {{"status", "pending"}});
        // The file URL reuses the request id, e.g. vid-3 gives /media/vid-3.mp4.
        return FakeReply::json(
            200, {{"status", "done"},
                  {"video", {{"url", baseUrl() + mediaPrefix + it->first + ".mp4"}, {"duration", 5}}}});
    }
    return std::nullopt;
}

FakeTurn textTurn(std::vector<std::string> pieces, const std::string& responseId) {
    FakeTurn t;
    // Everything else keeps the FakeTurn defaults: no reasoning, no calls, no usage, done true and
    // no pause.
    t.text = std::move(pieces);
    t.responseId = responseId;
    return t;
}

FakeTurn toolTurn(const std::string& id, const std::string& name, const std::string& args,
                  const std::string& responseId) {
    FakeTurn t;
    // One argument piece with index -1, so the arguments go in a single chunk and the call takes
    // its list position 0.
    t.toolCalls.push_back(FakeToolCall{id, name, {args}, -1});
    t.responseId = responseId;
    return t;
}

}  // namespace kelvox::test
