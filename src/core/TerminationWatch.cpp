/*
 * Turns the first SIGINT or SIGTERM into a callback on an ordinary thread. The handler only
 * records the signal and writes its number as one byte into a self-pipe. The watch thread polls
 * the pipe and calls onSignal_ with that number. Any later signal exits the process directly. The
 * destructor restores the previous handlers and sends a zero byte, which no signal number uses, to
 * end the thread before the pipe is closed.
 */
#include "core/TerminationWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace kelvox {

namespace {

// The handler may only touch these: a self-pipe and the first signal number.
int gPipe[2] = {-1, -1};
volatile std::sig_atomic_t gReceived = 0;
struct sigaction gPreviousInt;
struct sigaction gPreviousTerm;

extern "C" void onTerminationSignal(int sig) {
    // Once a signal has been recorded, any further one exits with 128 plus its number. At most one
    // signal byte is therefore written per watch.
    if (gReceived != 0) ::_exit(128 + sig);
    gReceived = sig;
    // errno is saved because write may change it under the interrupted code.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(gPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationWatch::TerminationWatch(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    // Non-blocking, so the handler's write can never stall. Close-on-exec, so children do not
    // inherit the pipe.
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        spdlog::warn("Signals will end the run at once: no pipe for the signal watch");
        // No handlers are installed and installed_ stays false, so the destructor does nothing.
        return;
    }
    gReceived = 0;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets interrupted system calls elsewhere resume rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &gPreviousInt);
    ::sigaction(SIGTERM, &action, &gPreviousTerm);
    installed_ = true;
    thread_ = std::thread([this] { watch(); });
}

TerminationWatch::~TerminationWatch() {
    if (!installed_) return;
    ::sigaction(SIGINT, &gPreviousInt, nullptr);
    ::sigaction(SIGTERM, &gPreviousTerm, nullptr);
    const unsigned char wake = 0;  // 0 is no signal: it only ends the watch
    // The handlers are restored first, so no signal byte can follow this wake byte.
    [[maybe_unused]] ssize_t n = ::write(gPipe[1], &wake, 1);
    if (thread_.joinable()) thread_.join();
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

int TerminationWatch::received() const {
    return static_cast<int>(gReceived);
}

void TerminationWatch::watch() {
    while (true) {
        struct pollfd p {
            gPipe[0], POLLIN, 0
        };
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        unsigned char byte = 0;
        const ssize_t n = ::read(gPipe[0], &byte, 1);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // End of file, a read error or the zero wake byte ends the thread.
        if (n <= 0 || byte == 0) return;
        spdlog::warn("Signal {} received: stopping the run", static_cast<int>(byte));
        // Catching here keeps a throwing callback from terminating the process through the thread.
        try {
            if (onSignal_) onSignal_(byte);
        } catch (...) {
            spdlog::error("The signal handler failed");
        }
    }
}

}  // namespace kelvox
