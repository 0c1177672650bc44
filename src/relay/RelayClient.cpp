/*
 * Runs the relay client's background loop: runLoop waits, registers through registerWithServer
 * with a doubling back-off, then repeats pollAndProcess, which long-polls the server and hands
 * each chat request to processChat on the same thread. So only one chat runs at a time, and the
 * next poll waits until that chat has ended. processChat streams the local /api/chat reply through
 * transfer's piece callback, posting every piece to the server's chunk route and closing with a
 * done post. Every HTTP call goes through transfer. idMutex_ guards the client id and secret,
 * which a 401 poll clears so the loop registers again.
 */
#include "relay/RelayClient.h"

#include <arpa/inet.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>

#include "core/HttpClient.h"
#include "core/Json.h"
#include "security/LocalCallPass.h"

namespace kelvox {

namespace {

constexpr const char* kVersion = "2.3.3";
constexpr std::chrono::milliseconds kConnectLimit{10000};
// Replies collected whole are capped at 16 MiB (16 << 20 bytes). A streamed reply has no cap,
// since each piece is handed on instead of kept.
constexpr std::size_t kMaxReplyBytes = 16u << 20;
// Added to the server's poll wait for the whole poll transfer.
constexpr std::chrono::seconds kPollMargin{5};

// status stays 0 when no HTTP answer came back (a connection failure, the time limit, or an abort
// by stop), and error then holds the reason. Callers test status == 0 for that case.
struct TransferResult {
    long status = 0;  // 0: no answer
    std::string body;
    std::string error;
};

// The one HTTP call of the relay client: any method, the whole reply
// collected (or, with `onPiece`, a 2xx reply handed over piece by piece as it
// arrives and any other whole at its end), no redirects, aborted at once when
// `stop` is requested.
TransferResult transfer(const std::string& method, const std::string& url, const std::string& body,
                        const std::vector<std::string>& headerLines, std::chrono::milliseconds limit,
                        const StopToken& stop, const std::function<void(std::string_view)>& onPiece = {}) {
    HttpStreamRequest request;
    request.method = method;
    request.url = url;
    request.headers = headerLines;
    request.body = body;
    // The limit is clamped to at least 1 ms, so a zero or negative interval still gives a bounded
    // transfer.
    request.timeout = std::max(limit, std::chrono::milliseconds(1));
    request.connectTimeout = kConnectLimit;
    request.idleTimeout = std::chrono::milliseconds(0);
    // stop is captured by reference and must outlive the call. Each caller passes a member or a
    // local of its own frame.
    request.cancelWhen = [&stop] { return stop.stopRequested(); };
    // The call follows no redirect, so the bearer and secret headers go only to the host of the
    // URL given.
    request.maxRedirects = 0;
    request.reuseConnection = false;
    if (onPiece) {
        request.onData = onPiece;
        request.maxBodyBytes = std::numeric_limits<std::size_t>::max();
    } else {
        request.maxBodyBytes = kMaxReplyBytes;
        request.maxErrorBodyBytes = kMaxReplyBytes;
    }
    HttpStreamResult answer = httpStream(request);
    // Any body httpStream still returns is handed to onPiece as well. With a callback, the
    // result's body therefore stays empty.
    if (onPiece && !answer.body.empty()) onPiece(answer.body);
    TransferResult result;
    if (!answer.answered) {
        result.error = std::move(answer.error);
        return result;
    }
    result.status = static_cast<long>(answer.status);
    if (!onPiece) result.body = std::move(answer.body);
    return result;
}

// The host of an http(s) URL, without brackets or port.
std::string urlHostOf(const std::string& url) {
    auto start = url.find("://");
    if (start == std::string::npos) return {};
    std::string rest = url.substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string hostLabel(int port) {
    char name[256] = {};
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even when truncated. A failure or an empty name falls back to "relay-client".
    std::string host = ::gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0' ? name : "relay-client";
    return host + ":" + std::to_string(port);
}

// scaledInterval works on milliseconds, so the seconds constants are converted here first.
std::chrono::milliseconds ms(std::chrono::seconds s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(s);
}

}  // namespace

RelayClient& RelayClient::instance() {
    static RelayClient client;
    return client;
}

RelayClient::~RelayClient() {
    stop();
}

std::string RelayClient::clientId() const {
    std::lock_guard<std::mutex> lock(idMutex_);
    return clientId_;
}

void RelayClient::start(const std::string& serverUrl, const std::string& token, int localPort) {
    // A start while running is ignored, arguments included.
    if (running_.load()) return;
    serverUrl_ = serverUrl;
    while (!serverUrl_.empty() && serverUrl_.back() == '/') serverUrl_.pop_back();
    token_ = token;
    localPort_ = localPort;
    if (serverUrl_.rfind("http://", 0) == 0 && !isLoopbackHost(urlHostOf(serverUrl_))) {
        spdlog::warn(
            "RelayClient: relay server {} is plain http: the relay token and every relayed chat "
            "cross the network unencrypted",
            serverUrl_);
    }
    // stop_ is reset before the thread starts, so a stop requested by an earlier stop() does not
    // end the new loop at once.
    stop_.reset();
    running_ = true;
    thread_ = std::thread([this] { runLoop(); });
    spdlog::info("RelayClient started → {}", serverUrl_);
}

void RelayClient::stop() {
    if (!running_.load()) return;
    // requestStop wakes any waitFor and aborts the transfer under way, so the join does not wait
    // out a long poll or chat.
    stop_.requestStop();
    if (thread_.joinable()) thread_.join();
    running_ = false;
    connected_ = false;
    std::string id;
    std::string secret;
    {
        std::lock_guard<std::mutex> lock(idMutex_);
        id = clientId_;
        secret = secret_;
    }
    if (!id.empty() && !serverUrl_.empty()) {
        // The disconnect is bounded to 3 seconds and its result is ignored.
        StopToken unstopped;  // the disconnect itself must not be aborted
        std::vector<std::string> headers = {"Content-Type: application/json"};
        if (!token_.empty()) headers.push_back("Authorization: Bearer " + token_);
        headers.push_back(std::string(kSecretHeader) + ": " + secret);
        transfer("POST", serverUrl_ + "/api/relay/disconnect", dumpJson(json{{"client_id", id}}), headers,
                 std::chrono::seconds(3), unstopped);
    }
    spdlog::info("RelayClient stopped");
}

void RelayClient::runLoop() {
    // waitFor returns true once stop is requested, which ends the loop from any of its waits.
    if (stop_.waitFor(scaledInterval(ms(kFirstRegistrationDelay)))) return;
    std::chrono::seconds delay{1};
    while (!stop_.stopRequested()) {
        if (clientId().empty()) {
            if (!registerWithServer()) {
                connected_ = false;
                spdlog::warn("RelayClient: registration failed, retrying in {}s", delay.count());
                if (stop_.waitFor(scaledInterval(ms(delay)))) return;
                // The back-off doubles from 1 s: 1, 2, 4, 8, 16, 32, then 64 is capped to
                // kMaxBackoff (60 s). A successful registration resets it to 1 s.
                delay = std::min(delay * 2, kMaxBackoff);
                continue;
            }
            delay = std::chrono::seconds(1);
        }
        // After a 401 in pollAndProcess the id is empty again, so the next pass registers anew.
        pollAndProcess();
    }
}

namespace {

// Registration passes an empty secret, so no secret header is sent. The poll passes json as false,
// since its GET has no body.
std::vector<std::string> relayHeaders(const std::string& token, const std::string& secret, bool json) {
    std::vector<std::string> headers;
    if (json) headers.push_back("Content-Type: application/json");
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    if (!secret.empty()) headers.push_back(std::string(RelayClient::kSecretHeader) + ": " + secret);
    return headers;
}

}  // namespace

bool RelayClient::registerWithServer() {
    const std::string label = hostLabel(localPort_);
    const std::string url = serverUrl_ + "/api/relay/register";
    // A label the server already knows keeps its client id there. Either way the reply carries a
    // fresh secret.
    const json body = {{"label", label}, {"version", kVersion}, {"workspace", ""}};
    TransferResult reply = transfer("POST", url, dumpJson(body), relayHeaders(token_, {}, true),
                                    std::chrono::seconds(10), stop_);
    if (reply.status == 0) spdlog::debug("RelayClient POST {} failed: {}", url, reply.error);
    if (reply.status != 200) {
        spdlog::warn("RelayClient: register failed (HTTP {})", reply.status);
        return false;
    }
    // The body is parsed without exceptions. Registration counts only when both client_id and
    // client_secret come back non-empty; otherwise runLoop backs off and retries.
    const json parsed = json::parse(reply.body, nullptr, false);
    const std::string id = jsonString(parsed, "client_id");
    const std::string secret = jsonString(parsed, "client_secret");
    if (id.empty() || secret.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(idMutex_);
        clientId_ = id;
        secret_ = secret;
    }
    connected_ = true;
    spdlog::info("RelayClient: registered as {} (id={})", label, id);
    return true;
}

void RelayClient::pollAndProcess() {
    std::string id;
    std::string secret;
    {
        std::lock_guard<std::mutex> lock(idMutex_);
        id = clientId_;
        secret = secret_;
    }
    const std::string url = serverUrl_ + "/api/relay/poll?client_id=" + percentEncode(id);
    // The limit is the scaled 25 s server wait plus kPollMargin (5 s), so a server holding the
    // poll for its full wait is not cut off first.
    const auto limit = scaledInterval(ms(std::chrono::seconds(25))) + kPollMargin;
    TransferResult reply = transfer("GET", url, {}, relayHeaders(token_, secret, false), limit, stop_);
    // A stop aborts the poll with no answer. Returning here keeps that from being logged as an
    // unreachable server.
    if (stop_.stopRequested()) return;
    if (reply.status == 0) {
        spdlog::debug("RelayClient GET {} failed: {}", url, reply.error);
        connected_ = false;
        spdlog::warn("RelayClient: poll failed (server unreachable)");
        stop_.waitFor(scaledInterval(ms(kUnreachablePause)));
        return;
    }
    // A 401 clears the id and secret without a pause, so runLoop registers again on its next pass.
    if (reply.status == 401) {
        spdlog::error("RelayClient: auth rejected, clearing client ID");
        {
            std::lock_guard<std::mutex> lock(idMutex_);
            clientId_.clear();
            secret_.clear();
        }
        connected_ = false;
        return;
    }
    if (reply.status != 200) {
        spdlog::warn("RelayClient: poll returned HTTP {}", reply.status);
        stop_.waitFor(scaledInterval(ms(kUnexpectedStatusPause)));
        return;
    }
    connected_ = true;
    try {
        const json message = json::parse(reply.body);
        if (!message.is_object()) throw std::runtime_error("the poll reply is not a JSON object");
        const std::string type = message.value("type", std::string());
        // Any reply other than a "request" of type "chat" is skipped quietly, with no pause, and
        // the loop polls again.
        if (type != "request") return;
        const std::string requestId = message.value("request_id", std::string());
        const std::string requestType = message.value("request_type", std::string());
        if (requestType != "chat") return;
        const json payload = message.value("payload", json());
        if (!payload.is_object()) throw std::runtime_error("the request payload is not a JSON object");
        // processChat runs on this thread, so the next poll starts only after this chat and its
        // done post.
        processChat(requestId, payload.value("message", std::string()), payload.value("model", std::string()),
                    payload.value("session", std::string()));
    } catch (const std::exception& e) {
        // A malformed reply is only logged. A request it carried gets no answer from this client.
        spdlog::warn("RelayClient: poll parse error: {}", e.what());
    }
}

void RelayClient::processChat(const std::string& requestId, const std::string& message,
                              const std::string& model, const std::string& session) {
    spdlog::info("RelayClient: processing chat request {}", requestId);
    std::string secret;
    {
        std::lock_guard<std::mutex> lock(idMutex_);
        secret = secret_;
    }
    json body = {{"message", message}};
    if (!model.empty()) body["model"] = model;
    if (!session.empty()) body["session"] = session;

    const std::string chunkUrl = serverUrl_ + "/api/relay/chunk?request_id=" + percentEncode(requestId);
    const auto forwardHeaders = relayHeaders(token_, secret, true);
    // The chunk and done posts are not aborted by a stop: the asker gets the
    // end of what was produced.
    StopToken unstopped;
    // Each piece goes out as its own chunk post, in arrival order since the post is synchronous. A
    // failed post is only logged, so that piece is missing from the answer.
    const std::function<void(std::string_view)> forward = [&](std::string_view piece) {
        TransferResult posted = transfer("POST", chunkUrl, std::string(piece), forwardHeaders,
                                         std::chrono::seconds(5), unstopped);
        if (posted.status == 0) spdlog::debug("RelayClient POST {} failed: {}", chunkUrl, posted.error);
    };

    const std::string localPath = "/api/chat";
    // The one-use pass is issued for exactly this method and path. It is revoked right after the
    // call, whatever the outcome.
    const std::string pass = localpass::issue("POST", localPath);
    std::vector<std::string> localHeaders = {"Content-Type: application/json", "Accept: text/event-stream"};
    if (!pass.empty()) localHeaders.push_back("Authorization: Bearer " + pass);
    const std::string localUrl = "http://127.0.0.1:" + std::to_string(localPort_) + localPath;
    // The local chat uses stop_, so stop() aborts it. The chunk and done posts use unstopped and
    // still go out.
    TransferResult local = transfer("POST", localUrl, dumpJson(body), localHeaders,
                                    scaledInterval(ms(kLocalChatLimit)), stop_, forward);
    localpass::revoke(pass);
    if (local.status == 0) spdlog::debug("RelayClient POST {} failed: {}", localUrl, local.error);

    // The done post is sent even when the local chat failed or was aborted, so the server's queue
    // is marked done either way.
    const std::string doneUrl = serverUrl_ + "/api/relay/done";
    TransferResult done = transfer("POST", doneUrl, dumpJson(json{{"request_id", requestId}}), forwardHeaders,
                                   std::chrono::seconds(5), unstopped);
    if (done.status == 0) spdlog::debug("RelayClient POST {} failed: {}", doneUrl, done.error);
    spdlog::info("RelayClient: chat request {} completed", requestId);
}

}  // namespace kelvox
