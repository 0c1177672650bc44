/*
 * Keeps the rows of the `batches` table whose state is 'processing' in step with the batch API.
 * start() launches one loop thread that waits kFirstCycleDelay, then runs a cycle every
 * kCycleInterval until stop_ is requested, and pollNow() adds one-off cycles on detached threads.
 * Every cycle holds cycleMutex_, takes its key and base URL from the auth source, and reads each
 * open batch's state. It either writes the counts back with storeOpenState() or, once no request
 * is pending, collects every result page in snapshotResults() and stores the final state with the
 * snapshot in one UPDATE. stop() joins the loop and waits until nudgesInFlight_ reaches zero
 * before it clears the source.
 */
#include "batch/BatchPoller.h"

#include <spdlog/spdlog.h>

#include <ctime>
#include <exception>
#include <set>
#include <vector>

#include "batch/BatchClient.h"
#include "core/Database.h"
#include "core/Json.h"
#include "core/TimeUtil.h"

namespace kelvox {

namespace {

// Both delays pass through scaledInterval() before use, and each is waited on stop_, so a stop
// request cuts either wait short.
constexpr std::chrono::seconds kFirstCycleDelay{5};
constexpr std::chrono::seconds kCycleInterval{30};

// The state text a finished batch is stored with.
const char* finalState(const BatchClient::BatchState& s) {
    // Cancelled only when at least one request was cancelled and none succeeded: 3 cancelled with
    // 1 success stores "complete", and a batch whose requests all failed also stores "complete".
    return s.numCancelled > 0 && s.numSuccess == 0 ? "cancelled" : "complete";
}

// The order requests, pending, success, error, cancelled must match ?2..?6 of both UPDATE
// statements.
std::vector<std::string> countParams(const BatchClient::BatchState& s) {
    return {std::to_string(s.numRequests), std::to_string(s.numPending), std::to_string(s.numSuccess),
            std::to_string(s.numError), std::to_string(s.numCancelled)};
}

// The row stays 'processing'; last_polled and updated_at both become now, which moves the batch to
// the back of the next cycle's ORDER BY last_polled. Parameters are positional, so the push order
// must match ?1..?11, and exceptions from execute reach the caller's try.
void storeOpenState(const std::string& id, const BatchClient::BatchState& s) {
    std::vector<std::string> params = {"processing"};
    for (std::string& c : countParams(s)) params.push_back(std::move(c));
    params.push_back(std::to_string(s.costUsdTicks));
    params.push_back(std::to_string(s.expiresAt));
    params.push_back(std::to_string(unixSeconds()));
    params.push_back(std::to_string(unixSeconds()));
    params.push_back(id);
    Database::instance().execute(
        "UPDATE batches SET state = ?1, num_requests = ?2, num_pending = ?3, num_success = ?4, num_error = "
        "?5, "
        "num_cancelled = ?6, cost_usd_ticks = ?7, expires_at = ?8, last_polled = ?9, updated_at = ?10 "
        "WHERE id = ?11",
        params);
}

}  // namespace

// A function-local static, so its destructor, and through it stop(), runs at program exit.
BatchPoller& BatchPoller::instance() {
    static BatchPoller poller;
    return poller;
}

BatchPoller::~BatchPoller() {
    stop();
}

void BatchPoller::setAuthSource(AuthSource source) {
    std::lock_guard<std::mutex> lock(sourceMutex_);
    source_ = std::move(source);
}

// The source is called with sourceMutex_ held, so setAuthSource() waits for a call under way; with
// no source the empty key makes runCycle return at once.
BatchAuth BatchPoller::currentAuth() {
    std::lock_guard<std::mutex> lock(sourceMutex_);
    return source_ ? source_() : BatchAuth{};
}

// lifeMutex_ makes a second start() while running do nothing; stop_ is reset before the thread
// exists so the new loop starts without the earlier stop request.
void BatchPoller::start() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (running_) return;
    stop_.reset();
    running_ = true;
    thread_ = std::thread([this] { runLoop(); });
    spdlog::info("[batch] poller started");
}

void BatchPoller::stop() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    const bool wasRunning = running_.load();
    if (wasRunning) {
        // The request comes first so the loop's wait and the per-batch checks end the cycle under
        // way, and so pollNow() counts no new nudge once the wait below begins.
        stop_.requestStop();
        if (thread_.joinable()) thread_.join();
        std::unique_lock<std::mutex> lock(nudgeMutex_);
        // Nudge threads are detached, so this wait is the only thing that keeps stop() from
        // returning while one may still call the source or the database.
        nudgesDone_.wait(lock, [this] { return nudgesInFlight_ == 0; });
        running_ = false;
    }
    // Runs even when the poller was not running, so any source set before an unstarted poller is
    // dropped too.
    setAuthSource(nullptr);
    if (wasRunning) spdlog::info("[batch] poller stopped");
}

void BatchPoller::pollNow() {
    {
        std::lock_guard<std::mutex> lock(nudgeMutex_);
        // Checked under nudgeMutex_, the same lock stop() waits with, so a nudge is either counted
        // before the wait or refused.
        if (!running_ || stop_.stopRequested()) return;
        // A nudge already waiting for the cycle lock runs a full cycle after
        // the one under way, which covers this nudge too.
        if (nudgeQueued_.exchange(true)) return;
        ++nudgesInFlight_;
    }
    std::thread([this] {
        {
            std::lock_guard<std::mutex> cycle(cycleMutex_);
            // Cleared only once the lock is held, so a nudge arriving during this cycle queues one
            // more cycle that sees what this one missed.
            nudgeQueued_ = false;
            try {
                // runCycle is called directly because this thread already holds cycleMutex_, which
                // is not recursive, so pollOnce() here would deadlock; stop may also have been
                // requested while this thread waited.
                if (!stop_.stopRequested()) runCycle();
            } catch (const std::exception& e) {
                spdlog::warn("[batch] pollNow error: {}", e.what());
            }
        }
        std::lock_guard<std::mutex> lock(nudgeMutex_);
        --nudgesInFlight_;
        // Decremented and notified under nudgeMutex_ so stop()'s wait predicate cannot miss the
        // last nudge.
        nudgesDone_.notify_all();
    }).detach();
}

void BatchPoller::pollOnce() {
    std::lock_guard<std::mutex> cycle(cycleMutex_);
    runCycle();
}

void BatchPoller::runLoop() {
    // A true result from waitFor ends the loop without a further cycle.
    if (stop_.waitFor(scaledInterval(kFirstCycleDelay))) return;
    while (!stop_.stopRequested()) {
        try {
            pollOnce();
        } catch (const std::exception& e) {
            spdlog::warn("[batch] poll cycle error: {}", e.what());
        }
        if (stop_.waitFor(scaledInterval(kCycleInterval))) return;
    }
}

void BatchPoller::runCycle() {
    const BatchAuth auth = currentAuth();
    // Without a key nothing is read from the database or sent.
    if (auth.apiKey.empty()) return;
    json rows;
    try {
        // Those checked longest ago first, so batches that stay open for long
        // never keep newer ones from being read.
        rows = Database::instance().query(
            "SELECT id FROM batches WHERE state = 'processing' ORDER BY last_polled ASC, created_at ASC "
            "LIMIT " +
            std::to_string(kBatchesPerCycle));
    } catch (const std::exception& e) {
        spdlog::warn("[batch] select processing: {}", e.what());
        return;
    }
    if (rows.empty()) return;

    BatchClient client(auth.apiKey, auth.baseUrl);
    int polled = 0;
    int completed = 0;
    for (const json& row : rows) {
        if (stop_.stopRequested()) break;
        const std::string id = jsonString(row, "id");
        // Rows without an id string are skipped and do not count toward `polled`.
        if (id.empty()) continue;
        const std::optional<BatchClient::BatchState> state = client.get(id);
        ++polled;
        if (!state) {
            spdlog::debug("[batch] get({}) failed: {}", id, client.lastError());
            // On a failed read only last_polled moves, so a batch whose reads keep failing sinks
            // to the back of the order instead of taking a place in every cycle; a database error
            // here is ignored.
            try {
                Database::instance().execute("UPDATE batches SET last_polled = ?1 WHERE id = ?2",
                                             {std::to_string(unixSeconds()), id});
            } catch (const std::exception&) {
            }
            continue;
        }
        try {
            // Requires at least one request: an empty batch reports 0 requests and 0 pending and
            // would otherwise be stored as finished with no results.
            const bool finished = state->numRequests > 0 && state->numPending == 0;
            if (!finished) {
                storeOpenState(id, *state);
                continue;
            }
            std::string snapshot;
            std::int64_t resultsCost = 0;
            std::string why;
            if (!snapshotResults(auth, id, snapshot, resultsCost, why)) {
                // Kept open: the next cycle reads the results again.
                spdlog::warn("[batch] results of {} not stored: {}", id, why);
                storeOpenState(id, *state);
                continue;
            }
            ++completed;
            // The cost the state reports wins; when it is 0 the sum of the results' costs is
            // stored, e.g. 1200 + 800 ticks gives 2000.
            const std::int64_t cost = state->costUsdTicks != 0 ? state->costUsdTicks : resultsCost;
            spdlog::info("[batch] {} complete: success={} error={} cost=${:.4f}", id, state->numSuccess,
                         state->numError, batchTicksToUsd(cost));
            // Positional parameters ?1..?12; the snapshot is ?10.
            std::vector<std::string> params = {finalState(*state)};
            for (std::string& c : countParams(*state)) params.push_back(std::move(c));
            params.push_back(std::to_string(cost));
            params.push_back(std::to_string(state->expiresAt));
            params.push_back(std::to_string(unixSeconds()));
            params.push_back(snapshot);
            params.push_back(std::to_string(unixSeconds()));
            params.push_back(id);
            Database::instance().execute(
                "UPDATE batches SET state = ?1, num_requests = ?2, num_pending = ?3, num_success = ?4, "
                "num_error = ?5, num_cancelled = ?6, cost_usd_ticks = ?7, expires_at = ?8, last_polled = ?9, "
                "results_json = ?10, updated_at = ?11 WHERE id = ?12",
                params);
        } catch (const std::exception& e) {
            spdlog::warn("[batch] update {}: {}", id, e.what());
        }
    }
    if (polled > 0) spdlog::debug("[batch] cycle: polled={} completed={}", polled, completed);
}

// Reads kResultsPageSize results per page, passing each reply's token back; a failure is told from
// an empty page only by lastError(), since listResults returns the results read before a failure.
bool BatchPoller::snapshotResults(const BatchAuth& auth, const std::string& batchId, std::string& resultsJson,
                                  std::int64_t& costTicks, std::string& error) {
    BatchClient client(auth.apiKey, auth.baseUrl);
    json all = json::array();
    std::int64_t total = 0;
    std::string token;
    // A token seen before ends the read: a reply that repeats token "A" fails after its second
    // page instead of running up to kMaxResultPages.
    std::set<std::string> seen;
    // At most 10000 pages of 100, so up to 1,000,000 results per batch.
    for (int page = 0; page < kMaxResultPages; ++page) {
        if (stop_.stopRequested()) {
            error = "the poller is stopping";
            return false;
        }
        BatchClient::ResultsPage results = client.listResults(batchId, kResultsPageSize, token);
        if (!client.lastError().empty()) {
            error = "results page " + std::to_string(page + 1) + ": " + client.lastError();
            return false;
        }
        for (const BatchClient::BatchResult& r : results.results) {
            all.push_back(batchResultJson(r));
            total += r.costUsdTicks;
        }
        if (results.paginationToken.empty()) {
            // Outputs are written only here, so on every false return resultsJson and costTicks
            // keep the caller's values.
            resultsJson = dumpJson(all);
            costTicks = total;
            return true;
        }
        if (!seen.insert(results.paginationToken).second) {
            error = "the results page token repeated after page " + std::to_string(page + 1);
            return false;
        }
        token = results.paginationToken;
    }
    error = "more than " + std::to_string(kMaxResultPages) + " result pages";
    return false;
}

}  // namespace kelvox
