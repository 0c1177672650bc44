/*
 * Keeps the relay server's state, all under mutex_: registered clients keyed by id, each client's
 * queue of unclaimed chat requests, and every open request by id. A request goes from
 * queueChatRequest into its client's queue, where pollRequest takes it and marks it claimed.
 * pushResponseChunk and finishResponse then fill it, checked against the owning client's secret
 * through ownedRequest. nextChunk reads it and turns deadlines and a server stop into errors that
 * drop the request. Each request's ResponseQueue has its own mutex and condition variable, and no
 * method holds mutex_ and a queue's mutex at once. endWaits raises stopGeneration_ to end every
 * wait.
 */
#include "relay/RelayManager.h"

#include <spdlog/spdlog.h>

#include <random>

#include "core/StopToken.h"
#include "core/TimeUtil.h"
#include "security/Crypto.h"

namespace kelvox {

namespace {

using Clock = std::chrono::steady_clock;

// prefix + epoch milliseconds + "_" + 6 random hex digits.
std::string genId(const char* prefix) {
    // Ids take the form prefix, millisecond count, "_", then six hex digits. There are 16^6 =
    // 16,777,216 possible suffixes, so two ids made in the same millisecond match only if their
    // suffixes match too. Each call seeds a fresh engine from random_device.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device device;
    std::mt19937 engine(device());
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id = std::string(prefix) + std::to_string(ms) + "_";
    for (int i = 0; i < 6; ++i) id += kHex[digit(engine)];
    return id;
}

}  // namespace

RelayManager& RelayManager::instance() {
    static RelayManager manager;
    return manager;
}

void RelayManager::setAcceptToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptToken_ = token;
}

bool RelayManager::validateToken(const std::string& presented) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty accept token rejects every presented token. The comparison is constant-time.
    return !acceptToken_.empty() && crypto::constantTimeEquals(acceptToken_, presented);
}

RelayRegistration RelayManager::registerClient(const std::string& label, const std::string& version,
                                               const std::string& workspace) {
    RelayRegistration result;
    // The secret is made outside the lock. Every registration, new or repeated, gets a new one.
    result.secret = crypto::randomHex(32);
    std::lock_guard<std::mutex> lock(mutex_);
    // A client registering again with a known label keeps its id but gets the new secret, so posts
    // made with the old secret are refused afterwards. connected_at keeps its first value. The
    // match is a linear scan over all clients.
    for (auto& [id, client] : clients_) {
        if (client.info.label != label) continue;
        client.info.connected = true;
        client.info.version = version;
        client.info.workspace = workspace;
        client.info.last_seen = unixSeconds();
        client.seen = Clock::now();
        client.secret = result.secret;
        spdlog::info("Relay client reconnected: {} ({})", label, id);
        result.clientId = id;
        return result;
    }
    Client client;
    client.info.id = genId("rc_");
    client.info.label = label;
    client.info.version = version;
    client.info.workspace = workspace;
    client.info.connected_at = client.info.last_seen = unixSeconds();
    client.info.connected = true;
    client.secret = result.secret;
    client.seen = Clock::now();
    result.clientId = client.info.id;
    spdlog::info("Relay client registered: {} ({})", label, result.clientId);
    clients_.emplace(result.clientId, std::move(client));
    return result;
}

bool RelayManager::authenticate(const std::string& clientId, const std::string& secret) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(clientId);
    // A client with an empty stored secret never authenticates, whatever secret is presented.
    return it != clients_.end() && !it->second.secret.empty() &&
           crypto::constantTimeEquals(it->second.secret, secret);
}

bool RelayManager::isRelayClient(const std::string& clientId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.count(clientId) > 0;
}

std::vector<RelayClientInfo> RelayManager::getClients() const {
    const auto window = scaledInterval(kConnectedWindow);
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RelayClientInfo> out;
    out.reserve(clients_.size());
    for (const auto& [id, client] : clients_) {
        RelayClientInfo info = client.info;
        // A client is reported connected only when flagged so and seen within the scaled
        // kConnectedWindow. The stored flag is left as it is, so a silent client shows as
        // disconnected here while queueChatRequest still accepts requests for it.
        info.connected = info.connected && now - client.seen <= window;
        out.push_back(std::move(info));
    }
    return out;
}

void RelayManager::heartbeat(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(clientId);
    if (it == clients_.end()) return;
    it->second.info.connected = true;
    it->second.info.last_seen = unixSeconds();
    it->second.seen = Clock::now();
}

void RelayManager::disconnectClient(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(clientId);
    // Only the flag changes. The record, its id and its secret stay, and requests already queued
    // or being answered are left as they are.
    if (it == clients_.end()) return;
    it->second.info.connected = false;
    spdlog::info("Relay client disconnected: {}", it->second.info.label);
}

std::shared_ptr<RelayRequest> RelayManager::queueChatRequest(const std::string& clientId,
                                                             const std::string& message,
                                                             const std::string& model,
                                                             const std::string& session) {
    auto request = std::make_shared<RelayRequest>();
    request->client_id = clientId;
    request->message = message;
    request->model = model;
    request->session = session;
    // The response queue is built outside the lock. Its stopGeneration snapshot lets a later
    // endWaits mark it stopped.
    request->response_queue = std::make_shared<RelayRequest::ResponseQueue>();
    request->response_queue->lastActivity = Clock::now();
    request->response_queue->stopGeneration = stopGeneration_.load();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = clients_.find(clientId);
        // An unknown client, or one whose stored flag is off, gets nullptr and no request id.
        if (it == clients_.end() || !it->second.info.connected) return nullptr;
        request->id = genId("rr_");
        queuesByClient_[clientId].push_back(request);
        requestsById_[request->id] = request;
        spdlog::info("Relay chat request queued: {} → {}", request->id, it->second.info.label);
    }
    // The notify comes after the lock is released. Every waiting poller wakes and rechecks its own
    // client's queue.
    pollCv_.notify_all();
    return request;
}

std::shared_ptr<RelayRequest> RelayManager::pollRequest(const std::string& clientId,
                                                        std::chrono::milliseconds timeout) {
    // The generation is read before waiting. An endWaits during the wait changes it and ends the
    // poll with nullptr, even when requests are queued.
    const std::uint64_t generation = stopGeneration_.load();
    std::shared_ptr<RelayRequest> request;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto ready = [&] {
            if (stopGeneration_.load() != generation) return true;
            auto it = queuesByClient_.find(clientId);
            return it != queuesByClient_.end() && !it->second.empty();
        };
        // wait_for also returns on timeout. The checks below tell the cases apart and give nullptr
        // when nothing is queued.
        pollCv_.wait_for(lock, timeout, ready);
        if (stopGeneration_.load() != generation) return nullptr;
        auto it = queuesByClient_.find(clientId);
        if (it == queuesByClient_.end() || it->second.empty()) return nullptr;
        request = std::move(it->second.front());
        it->second.pop_front();
    }
    auto& queue = *request->response_queue;
    std::lock_guard<std::mutex> lock(queue.mutex);
    // Claiming restarts lastActivity, so the silence limit counts from the pickup, not from
    // queueing. The request stays in requestsById_, where its chunk posts find it.
    queue.claimed = true;
    queue.lastActivity = Clock::now();
    return request;
}

RelayPostResult RelayManager::ownedRequest(const std::string& requestId, const std::string& secret,
                                           std::shared_ptr<RelayRequest>& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = requestsById_.find(requestId);
    // The result is Unknown once the request is finished or dropped, since both erase the id. It
    // is Forbidden when the owning client is gone or the secret differs.
    if (it == requestsById_.end()) return RelayPostResult::Unknown;
    auto client = clients_.find(it->second->client_id);
    if (client == clients_.end() || client->second.secret.empty() ||
        !crypto::constantTimeEquals(client->second.secret, secret))
        return RelayPostResult::Forbidden;
    out = it->second;
    return RelayPostResult::Accepted;
}

RelayPostResult RelayManager::pushResponseChunk(const std::string& requestId, const std::string& secret,
                                                std::string chunk) {
    std::shared_ptr<RelayRequest> request;
    RelayPostResult found = ownedRequest(requestId, secret, request);
    if (found != RelayPostResult::Accepted) return found;
    auto& queue = *request->response_queue;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        // Chunks for a request that no poll has handed out are refused. After abandon or done they
        // get Unknown.
        if (!queue.claimed) return RelayPostResult::Forbidden;
        if (queue.abandoned || queue.done) return RelayPostResult::Unknown;
        // A chunk that would push the buffered total past kMaxBufferedBytes is refused whole, and
        // nothing is stored. The total shrinks as nextChunk hands chunks out.
        if (queue.bufferedBytes + chunk.size() > kMaxBufferedBytes) return RelayPostResult::Forbidden;
        queue.bufferedBytes += chunk.size();
        queue.chunks.push_back(std::move(chunk));
        // Each accepted chunk restarts the silence timer.
        queue.lastActivity = Clock::now();
    }
    queue.cv.notify_all();
    return RelayPostResult::Accepted;
}

RelayPostResult RelayManager::finishResponse(const std::string& requestId, const std::string& secret) {
    std::shared_ptr<RelayRequest> request;
    RelayPostResult found = ownedRequest(requestId, secret, request);
    if (found != RelayPostResult::Accepted) return found;
    auto& queue = *request->response_queue;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (!queue.claimed) return RelayPostResult::Forbidden;
        // done is set even while chunks are still buffered. nextChunk hands those out before it
        // reports End.
        queue.done = true;
    }
    queue.cv.notify_all();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erasing the id makes later chunk or done posts for this request return Unknown.
        requestsById_.erase(requestId);
    }
    spdlog::info("Relay response finished: {}", requestId);
    return RelayPostResult::Accepted;
}

RelayChunk RelayManager::nextChunk(const std::shared_ptr<RelayRequest>& request,
                                   std::chrono::milliseconds wait) {
    auto& queue = *request->response_queue;
    RelayChunk out;
    {
        std::unique_lock<std::mutex> lock(queue.mutex);
        const auto stopped = [&] { return stopGeneration_.load() != queue.stopGeneration; };
        queue.cv.wait_for(lock, wait, [&] { return !queue.chunks.empty() || queue.done || stopped(); });
        // Buffered data comes first, even after done or a stop, so nothing already received is
        // lost to an End or an error.
        if (!queue.chunks.empty()) {
            out.kind = RelayChunk::Kind::Data;
            out.data = std::move(queue.chunks.front());
            queue.chunks.pop_front();
            queue.bufferedBytes -= out.data.size();
            return out;
        }
        if (queue.done) {
            out.kind = RelayChunk::Kind::End;
            return out;
        }
        // Idle time runs from lastActivity, which is set by queueing, claiming or the last chunk.
        // An unclaimed request idle past the scaled kUnclaimedLimit ends with the pick-up error. A
        // claimed one past the scaled kSilenceLimit ends with the stopped-answering error. Shorter
        // gaps return Idle with empty data.
        const auto idle = Clock::now() - queue.lastActivity;
        if (stopped()) {
            out.data = "the relay server is stopping";
        } else if (!queue.claimed && idle > scaledInterval(kUnclaimedLimit)) {
            out.data = "the relay client did not pick up the request";
        } else if (queue.claimed && idle > scaledInterval(kSilenceLimit)) {
            out.data = "the relay client stopped answering";
        } else {
            return out;  // Idle
        }
        out.kind = RelayChunk::Kind::Error;
    }
    spdlog::warn("Relay request {} ended: {}", request->id, out.data);
    // Every error drops the request, so the client's later posts for it get Unknown.
    drop(request);
    return out;
}

void RelayManager::abandon(const std::shared_ptr<RelayRequest>& request) {
    drop(request);
}

// Marks the queue abandoned and frees its buffer, then removes the id and, if the request is still
// unclaimed, its entry in the client's pending list. The two locks are taken one after the other.
void RelayManager::drop(const std::shared_ptr<RelayRequest>& request) {
    {
        auto& queue = *request->response_queue;
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.abandoned = true;
        queue.chunks.clear();
        queue.bufferedBytes = 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    requestsById_.erase(request->id);
    auto it = queuesByClient_.find(request->client_id);
    if (it == queuesByClient_.end()) return;
    auto& pending = it->second;
    for (auto p = pending.begin(); p != pending.end(); ++p) {
        if (*p == request) {
            pending.erase(p);
            break;
        }
    }
}

void RelayManager::endWaits() {
    std::vector<std::shared_ptr<RelayRequest>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The increment happens under mutex_, which pollers hold while testing their predicate. So
        // a poller cannot test the old generation and then sleep past the notify.
        stopGeneration_.fetch_add(1);
        for (const auto& [id, request] : requestsById_) open.push_back(request);
    }
    pollCv_.notify_all();
    for (const auto& request : open) {
        auto& queue = *request->response_queue;
        { std::lock_guard<std::mutex> lock(queue.mutex); }
        queue.cv.notify_all();
    }
}

}  // namespace kelvox
