#pragma once
// TerminationWatch: while it lives, SIGINT and SIGTERM do not end the process
// at once; the first one calls `onSignal(signal)` on the watch's own thread,
// so the owner can cancel its work, stop its children and save. A second
// signal ends the process immediately (exit status 128 + signal).
//
// One watch at a time per process (the signal handlers are process-wide);
// construct and destroy it on one thread. The destructor restores the
// previous handlers and joins the thread.
#include <atomic>
#include <functional>
#include <thread>

namespace kelvox {

class TerminationWatch {
public:
    explicit TerminationWatch(std::function<void(int signal)> onSignal);
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

    // The first signal received, or 0.
    int received() const;

private:
    void watch();

    std::function<void(int)> onSignal_;
    std::thread thread_;
    bool installed_ = false;
};

}  // namespace kelvox
