#pragma once
// The relay's client side: one background thread that registers this
// instance with a relay server (an instance in the server role), long-polls
// it for chat requests, runs each one on this instance's own chat route over
// loopback and posts the answer back piece by piece as it is produced.
//
// The local chat call carries a one-use pass (security/LocalCallPass.h), so
// relayed chats keep working once this instance has accounts with passwords.
// The label sent at registration is "<host name>:<local port>", so two
// instances on one host get two client ids. The server's answer to the
// registration carries the client's secret, which every later poll, chunk,
// done and disconnect presents (header "X-Relay-Client-Secret").
//
// Waits (the first registration, the back-off between failed ones, the
// pause after a failed poll) and the poll and local chat limits go through
// scaledInterval and wake at once on stop(). stop() also aborts a poll or a
// local chat under way, then tells the server the client disconnects.
//
// Threads: start() and stop() are called by the server's start-up thread;
// connected() and clientId() from any thread. All messages go to the
// process logger.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/StopToken.h"

namespace kelvox {

class RelayClient {
public:
    static constexpr std::chrono::seconds kFirstRegistrationDelay{5};
    static constexpr std::chrono::seconds kMaxBackoff{60};
    static constexpr std::chrono::seconds kUnreachablePause{5};
    static constexpr std::chrono::seconds kUnexpectedStatusPause{2};
    static constexpr std::chrono::seconds kLocalChatLimit{300};
    static constexpr const char* kSecretHeader = "X-Relay-Client-Secret";

    static RelayClient& instance();
    RelayClient() = default;
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // Starts the thread unless it runs already. Trailing "/" are cut off the
    // URL; a plain http URL to a host other than loopback is warned about.
    void start(const std::string& serverUrl, const std::string& token, int localPort);
    // Stops and joins the thread; sends the disconnect when registered.
    void stop();

    bool connected() const { return connected_.load(); }
    std::string clientId() const;

private:
    void runLoop();
    bool registerWithServer();
    void pollAndProcess();
    void processChat(const std::string& requestId, const std::string& message, const std::string& model,
                     const std::string& session);

    // Written by start() before the thread runs, read-only afterwards.
    std::string serverUrl_;
    std::string token_;
    int localPort_ = 0;

    mutable std::mutex idMutex_;  // guards clientId_ and secret_ (written by the thread)
    std::string clientId_;
    std::string secret_;

    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> connected_{false};
    StopToken stop_;
};

}  // namespace kelvox
