#include "server/ChatRuns.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelvox {

namespace {

constexpr const char* kCancelledAnswer = "User cancelled.";

std::string waitedText(std::chrono::milliseconds waited) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
    return std::to_string(seconds) + " seconds";
}

}  // namespace

ChatRuns::ChatRuns(ServerContext context) : context_(context) {}

ChatRuns::~ChatRuns() {
    std::list<std::unique_ptr<Run>> runs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& run : runs_) run->control_.cancel();
        runs.swap(runs_);
    }
    wakeQuestions();
    for (auto& run : runs) {
        if (run->thread_.joinable()) run->thread_.join();
    }
}

void ChatRuns::Run::release() {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.releaseLocked(*this);
}

void ChatRuns::releaseLocked(Run& run) {
    if (run.released_) return;
    run.released_ = true;
    if (--active_ == 0 && context_.chatBusy) context_.chatBusy->store(false);
}

void ChatRuns::start(const std::string& session, Job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Threads of runs that have ended are joined here (they only had to
    // return), so the list holds no more than the runs still going.
    for (auto it = runs_.begin(); it != runs_.end();) {
        if ((*it)->finished_) {
            if ((*it)->thread_.joinable()) (*it)->thread_.join();
            it = runs_.erase(it);
        } else {
            ++it;
        }
    }

    auto owned = std::unique_ptr<Run>(new Run(*this));
    Run* run = owned.get();
    run->session_ = session;
    ++active_;
    if (context_.chatBusy) context_.chatBusy->store(true);
    try {
        // The thread waits for `mutex_` at its end, so it cannot finish
        // before it is in the list.
        run->thread_ = std::thread([this, run, job = std::move(job)]() mutable {
            try {
                job(*run);
            } catch (const std::exception& e) {
                spdlog::error("[Chat] Run ended by an exception: {}", e.what());
            } catch (...) {
                spdlog::error("[Chat] Run ended by an unknown exception");
            }
            job = nullptr;  // what the run held goes now, not when its thread is joined
            // Runs that finished before this one are joined now: an ended
            // thread keeps its stack until then, and no new chat may come
            // for a long time. This one is left to the next to finish or start.
            std::vector<std::thread> ended;
            {
                std::lock_guard<std::mutex> done(mutex_);
                releaseLocked(*run);
                run->finished_ = true;
                for (auto it = runs_.begin(); it != runs_.end();) {
                    if (it->get() != run && (*it)->finished_) {
                        ended.push_back(std::move((*it)->thread_));
                        it = runs_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (auto& thread : ended) {
                if (thread.joinable()) thread.join();
            }
        });
    } catch (...) {
        releaseLocked(*run);
        throw;
    }
    runs_.push_back(std::move(owned));
}

void ChatRuns::stopAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& run : runs_) {
            if (!run->finished_) run->control_.cancel();
        }
    }
    wakeQuestions();
}

int ChatRuns::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

std::size_t ChatRuns::unjoinedRuns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_.size();
}

std::vector<std::string> ChatRuns::runningSessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& run : runs_) {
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
    if (cancel.load()) return kCancelledAnswer;
    if (!context_.askUser) throw std::runtime_error("ask_user not available");
    AskUserState& exchange = *context_.askUser;

    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(exchange.mutex);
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
    if (cancelled()) return kCancelledAnswer;
    if (!ended) throw std::runtime_error("the user did not answer within " + waitedText(askTimeout));
    return exchange.answer;
}

bool ChatRuns::answer(const std::string& text) {
    if (!context_.askUser) return false;
    AskUserState& exchange = *context_.askUser;
    {
        std::lock_guard<std::mutex> lock(exchange.mutex);
        if (!exchange.pending) return false;
        exchange.answer = text;
        exchange.answered = true;
        ++askGeneration_;
    }
    exchange.cv.notify_all();
    return true;
}

}  // namespace kelvox
