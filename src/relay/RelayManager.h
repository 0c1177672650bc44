#pragma once
// The relay's server side: the registry of relay clients, a queue of chat
// requests per client, and for every request the channel through which the
// client's answer flows to whoever asked. Everything lives in memory for the
// life of the process; nothing is written to disk. The manager has no thread
// of its own: HTTP workers call it (the relay routes, the node chat route),
// and long polls and answer readers wait inside its calls.
//
// Identity: a registration returns the client's id and a fresh random
// secret. Polls and disconnects must present the secret of their client id,
// and a request's chunks and its end are taken only with the secret of the
// client the request was handed to. A later registration with the same label
// keeps the id and replaces the secret. Tokens and secrets are compared in
// constant time.
//
// Deadlines (all through scaledInterval, so tests shorten them): a long poll
// waits at most kPollWait; a request that no poll picks up within
// kUnclaimedLimit, or whose client sends nothing for kSilenceLimit once it
// has the request, ends its reader with an error and is dropped. endWaits()
// (the server is stopping) ends every poll and reader waiting at that moment.
//
// API for other routes (the node list and node chat):
//   getClients()              the registered clients: id, label, version,
//                             workspace, connected (stored flag and seen within
//                             kConnectedWindow), connected_at, last_seen.
//   isRelayClient(id)         whether `id` names a registered client.
//   queueChatRequest(id, message, model, session)
//                             queues a chat for the client; null when the
//                             client is unknown or disconnected (answer 502
//                             "relay client not connected").
//   nextChunk(request, wait)  the answer, piece by piece (see RelayChunk):
//                             Data pieces are the client's own chat event
//                             stream bytes, unchanged; End after its last one;
//                             Error with the reason when a deadline passed or
//                             the server stops (the request is then dropped);
//                             Idle when nothing came within `wait` (ask again).
//   abandon(request)          the reader has gone: the request is dropped.
// relay/RelayAnswerStream.h turns such a request into an event stream.
//
// Threads: every member may be called from any thread. Locks: `mutex_`
// guards the clients, the queues and the request map; each request's
// ResponseQueue has its own mutex. Neither is taken while the other is held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvox {

// One registered relay client, as getClients() hands it out.
struct RelayClientInfo {
    std::string id;  // "rc_<epoch ms>_<6 hex>"
    std::string label;
    std::string version;
    std::string workspace;
    std::int64_t connected_at = 0;  // Unix seconds of the first registration
    std::int64_t last_seen = 0;     // Unix seconds of the latest registration or poll
    bool connected = false;
};

// One chat request for one relay client, shared by the manager, the poll
// that hands it out and the reader of its answer.
struct RelayRequest {
    // The channel from the client's chunk posts to the reader.
    struct ResponseQueue {
        std::mutex mutex;  // guards every field below
        std::condition_variable cv;
        std::deque<std::string> chunks;  // not yet taken by the reader, in arrival order
        std::size_t bufferedBytes = 0;
        bool done = false;                                   // the client ended the answer
        bool claimed = false;                                // a poll handed the request to its client
        bool abandoned = false;                              // dropped: later chunks are ignored
        std::uint64_t stopGeneration = 0;                    // the manager's endWaits count when queued
        std::chrono::steady_clock::time_point lastActivity;  // queued, handed out, or last chunk
    };

    std::string id;  // "rr_<epoch ms>_<6 hex>"
    std::string client_id;
    std::string type = "chat";
    std::string message;
    std::string model;
    std::string session;
    std::shared_ptr<ResponseQueue> response_queue;
};

// One step of reading a request's answer.
struct RelayChunk {
    enum class Kind { Data, Idle, End, Error };
    Kind kind = Kind::Idle;
    std::string data;  // Data: the piece; Error: the reason, for the reader's user
};

// A registration's result.
struct RelayRegistration {
    std::string clientId;
    std::string secret;  // 64 hex digits; empty when no randomness was available
};

// What a chunk or done post from a client came to.
enum class RelayPostResult {
    Accepted,
    Unknown,    // no such unfinished request: nothing happens (answered as success)
    Forbidden,  // the request belongs to another client, or was not handed out
};

class RelayManager {
public:
    static constexpr std::chrono::seconds kPollWait{25};
    static constexpr std::chrono::seconds kConnectedWindow{90};
    static constexpr std::chrono::seconds kUnclaimedLimit{60};
    static constexpr std::chrono::seconds kSilenceLimit{310};
    // Bytes of one request's answer waiting for a slow reader; a chunk
    // beyond it is refused.
    static constexpr std::size_t kMaxBufferedBytes = 16u << 20;

    static RelayManager& instance();
    RelayManager() = default;
    RelayManager(const RelayManager&) = delete;
    RelayManager& operator=(const RelayManager&) = delete;

    // The token relay clients must present; empty accepts nobody.
    void setAcceptToken(const std::string& token);
    bool validateToken(const std::string& presented) const;

    RelayRegistration registerClient(const std::string& label, const std::string& version,
                                     const std::string& workspace);
    // True when `clientId` is registered and `secret` is its current secret.
    bool authenticate(const std::string& clientId, const std::string& secret) const;
    bool isRelayClient(const std::string& clientId) const;
    std::vector<RelayClientInfo> getClients() const;
    // A known client is marked connected and seen now.
    void heartbeat(const std::string& clientId);
    void disconnectClient(const std::string& clientId);

    std::shared_ptr<RelayRequest> queueChatRequest(const std::string& clientId, const std::string& message,
                                                   const std::string& model, const std::string& session);
    // The client's oldest queued request, waiting up to `timeout` for one;
    // null when none came, or when endWaits() was called meanwhile.
    std::shared_ptr<RelayRequest> pollRequest(const std::string& clientId, std::chrono::milliseconds timeout);

    // A piece of the answer / its end, from the client holding `secret`.
    // A chunk that overflows kMaxBufferedBytes is Forbidden too.
    RelayPostResult pushResponseChunk(const std::string& requestId, const std::string& secret,
                                      std::string chunk);
    RelayPostResult finishResponse(const std::string& requestId, const std::string& secret);

    RelayChunk nextChunk(const std::shared_ptr<RelayRequest>& request, std::chrono::milliseconds wait);
    void abandon(const std::shared_ptr<RelayRequest>& request);

    // Ends every poll and answer reader waiting now (the server stops).
    void endWaits();

private:
    struct Client {
        RelayClientInfo info;
        std::string secret;
        std::chrono::steady_clock::time_point seen;
    };
    // The request if it is unfinished and `secret` belongs to its client.
    RelayPostResult ownedRequest(const std::string& requestId, const std::string& secret,
                                 std::shared_ptr<RelayRequest>& out) const;
    void drop(const std::shared_ptr<RelayRequest>& request);

    mutable std::mutex mutex_;  // guards everything below but pollCv_ and stopGeneration_
    std::condition_variable pollCv_;
    std::string acceptToken_;
    std::unordered_map<std::string, Client> clients_;
    std::unordered_map<std::string, std::deque<std::shared_ptr<RelayRequest>>> queuesByClient_;
    std::unordered_map<std::string, std::shared_ptr<RelayRequest>> requestsById_;
    std::atomic<std::uint64_t> stopGeneration_{0};
};

}  // namespace kelvox
