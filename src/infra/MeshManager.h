#pragma once
// The mesh: one background thread that keeps this instance's `nodes` table
// current, and the merge of node lists that peers exchange.
//
// Each cycle (first about 10 s after start, then about 30 s after the
// previous one ended; all through scaledInterval) health-checks every node
// that is not provisioning and stores the outcome, every second cycle (the
// first included) sends the connected nodes to each connected peer's
// /api/mesh/sync and adds the nodes of its reply that this instance does not
// know, and then promotes the provisioning cloud nodes that answer healthy to
// "connected" (with a "node_online" event).
//
// A node list entry is taken only when it is a valid node: an object with a
// non-empty id (at most 128 bytes, no control characters), a host as node
// addresses allow, a port 1..65535 and text label and domain. Entries for an
// id already known, for an address (host and port) already held, for this
// instance itself, or for a node the user removed here are skipped. A peer
// that answers badly (or not at all) merges nothing and the other peers
// follow.
//
// The server starts the thread after binding (with the port it bound) and
// stops it when listening has ended; stop() wakes the wait at once and waits
// for the request in progress. Log lines go to the process-wide logger. Any
// thread may call start, stop and receiveSync.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/JsonFwd.h"
#include "core/StopToken.h"

namespace kelvox {

// Most entries taken from one message or reply.
constexpr std::size_t kMeshMaxEntries = 1000;

// The receiving side of POST /api/mesh/sync: inserts the valid entries of
// `message` this instance does not know (status "unknown"), records a "sync"
// event and answers {"merged", "nodes": every row (id, ip, port, domain,
// label, added_at), "received"}. Throws std::invalid_argument (with the
// reason for the client) for a message that is not an object, a source_id
// that is not text, or nodes that are not a list of at most kMeshMaxEntries;
// std::runtime_error when the database fails.
json receiveSync(const json& message, int ownPort);

// True when `host`:`port` is this instance: a loopback or unspecified
// address, "localhost" or an address of this machine's interfaces, with
// `ownPort`.
bool isOwnAddress(const std::string& host, int port, int ownPort);

class MeshManager {
public:
    static MeshManager& instance();

    MeshManager() = default;
    ~MeshManager();
    MeshManager(const MeshManager&) = delete;
    MeshManager& operator=(const MeshManager&) = delete;

    // `ownPort`: the port this instance serves on (so it never adds itself).
    void start(int ownPort);
    void stop();
    bool running() const { return running_.load(); }

    // The port the steps take as this instance's own (start sets it too).
    void setOwnPort(int port) { ownPort_ = port; }
    // The cycle's steps, on the calling thread. Outside a running loop they
    // always run to their end.
    void healthCheckAll();
    void checkProvisioningNodes();
    void syncWithPeers();

private:
    void runLoop();
    // A stop of the running loop was requested.
    bool stopping() const { return running_.load() && stop_.stopRequested(); }

    std::mutex lifeMutex_;  // serialises start() and stop()
    std::thread thread_;    // touched only under lifeMutex_
    std::atomic<bool> running_{false};
    std::atomic<int> ownPort_{0};
    StopToken stop_;
};

}  // namespace kelvox
