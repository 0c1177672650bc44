/*
 * Starts, counts, cancels and joins the chat run threads, and carries the ask-user exchange
 * between runs and the browser. start creates a Run under mutex_, counts it in active_ and starts
 * its thread. That thread runs the job, then releases the Run and removes it from runs_ under the
 * same lock. ask and answer meet on the exchange's mutex and condition variable: ask records
 * askGeneration_ and waits for it to change, answer increments it and notifies.
 */
#include "server/ChatRuns.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelvox {

namespace {

constexpr const char* kCancelledAnswer = "User cancelled.";

// Whole minutes are shown as minutes, anything else as seconds, and sub-second parts are dropped:
// 600000 ms gives "10 minutes", 90000 ms gives "90 seconds", 1500 ms gives "1 seconds".
std::string waitedText(std::chrono::milliseconds waited) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
    return std::to_string(seconds) + " seconds";
}

}  // namespace

ChatRuns::ChatRuns(ServerContext context) : context_(context) {}

ChatRuns::~ChatRuns() {
    // The runs stay alive until their threads are joined.
    std::list<std::unique_ptr<Run>> runs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& run : runs_) run->control_.cancel();
        // Swapping the list out keeps every Run alive in the local list until joinAll returns.
        // Threads that finish meanwhile find runs_ empty, so their remove_if frees nothing.
        runs.swap(runs_);
    }
    // Called after mutex_ is released, since wakeQuestions takes the exchange's mutex.
    wakeQuestions();
    threads_.joinAll();
}

void ChatRuns::Run::release() {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.releaseLocked(*this);
}

void ChatRuns::releaseLocked(Run& run) {
    // The flag makes the decrement happen once per run, whether release() is called first or the
    // thread's end does it. With two runs, active_ goes 2 to 1 with busy kept, then 1 to 0 with
    // busy cleared.
    if (run.released_) return;
    run.released_ = true;
    if (--active_ == 0 && context_.chatBusy) context_.chatBusy->store(false);
}

void ChatRuns::start(const std::string& session, Job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Built with new because Run's constructor is private and only ChatRuns is its friend.
    auto owned = std::unique_ptr<Run>(new Run(*this));
    Run* run = owned.get();
    run->session_ = session;
    ++active_;
    if (context_.chatBusy) context_.chatBusy->store(true);
    try {
        // The thread waits for `mutex_` at its end, so it cannot finish
        // before it is in the list.
        threads_.start([this, run, job = std::move(job)]() mutable {
            try {
                job(*run);
            } catch (const std::exception& e) {
                spdlog::error("[Chat] Run ended by an exception: {}", e.what());
            } catch (...) {
                spdlog::error("[Chat] Run ended by an unknown exception");
            }
            job = nullptr;  // what the run held goes now, not when its thread is joined
            // A finished run leaves the list; its thread touches it no more.
            std::lock_guard<std::mutex> done(mutex_);
            releaseLocked(*run);
            // This destroys the Run; the lambda must not use `run` after it.
            runs_.remove_if([run](const std::unique_ptr<Run>& r) { return r.get() == run; });
        });
    } catch (...) {
        // The thread never started, so the count is undone here and `owned` frees the Run as the
        // exception leaves.
        releaseLocked(*run);
        throw;
    }
    runs_.push_back(std::move(owned));
}

void ChatRuns::stopAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& run : runs_) run->control_.cancel();
    }
    wakeQuestions();
}

int ChatRuns::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

std::size_t ChatRuns::unjoinedRuns() const {
    return threads_.unjoinedCount();
}

std::vector<std::string> ChatRuns::runningSessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& run : runs_) {
        // Released runs and runs without a session are skipped, and repeats are dropped: sessions
        // "a", "b", "a" give ["a", "b"].
        if (run->released_ || run->session_.empty()) continue;
        if (std::find(out.begin(), out.end(), run->session_) == out.end()) out.push_back(run->session_);
    }
    return out;
}

void ChatRuns::wakeQuestions() {
    if (!context_.askUser) return;
    { std::lock_guard<std::mutex> lock(context_.askUser->mutex); }
    context_.askUser->cv.notify_all();
}

std::string ChatRuns::ask(const std::string& question, const std::atomic<bool>& cancel,
                          const std::function<void()>& announce) {
    // An already cancelled run returns at once, without touching the exchange.
    if (cancel.load()) return kCancelledAnswer;
    if (!context_.askUser) throw std::runtime_error("ask_user not available");
    AskUserState& exchange = *context_.askUser;

    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        // This overwrites the question and clears any earlier answer, even while other runs are
        // waiting on the shared exchange.
        exchange.pending = true;
        exchange.question = question;
        exchange.answer.clear();
        exchange.answered = false;
        ++askWaiters_;
        generation = askGeneration_;
    }
    // Leaves the exchange whatever happens below.
    struct Leave {
        ChatRuns& self;
        AskUserState& exchange;
        ~Leave() {
            // Runs with the exchange's mutex held, because each Leave is declared after its lock.
            // pending stays true until the last waiter leaves.
            if (--self.askWaiters_ == 0) exchange.pending = false;
        }
    };

    try {
        announce();
    } catch (...) {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        Leave leave{*this, exchange};
        throw;
    }

    std::unique_lock<std::mutex> lock(exchange.mutex);
    Leave leave{*this, exchange};
    // The server's flag is raised by a stop and when the server stops.
    auto cancelled = [&] {
        return cancel.load() || (context_.chatCancelled && context_.chatCancelled->load());
    };
    const bool ended =
        exchange.cv.wait_for(lock, askTimeout, [&] { return askGeneration_ != generation || cancelled(); });
    // Checked before `ended`, so a cancel that comes together with an answer still yields the
    // cancelled reply.
    if (cancelled()) return kCancelledAnswer;
    if (!ended) throw std::runtime_error("the user did not answer within " + waitedText(askTimeout));
    return exchange.answer;
}

bool ChatRuns::answer(const std::string& text) {
    if (!context_.askUser) return false;
    AskUserState& exchange = *context_.askUser;
    {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        // Without a registered question the text is dropped and the caller gets false.
        if (!exchange.pending) return false;
        exchange.answer = text;
        exchange.answered = true;
        ++askGeneration_;
    }
    // Notifies after unlocking, so woken waiters can take the mutex at once.
    exchange.cv.notify_all();
    return true;
}

}  // namespace kelvox
