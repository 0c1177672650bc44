/*
 * Reads the system clock as Unix seconds or milliseconds, formats the current UTC time with
 * gmtime_r and strftime, and draws hex digits from one process-wide generator that a mutex guards.
 */
#include "core/TimeUtil.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <random>

namespace kelvox {

std::int64_t unixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t unixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string utcTimestamp(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    // strftime returns 0 when the text does not fit in the 64-byte buffer, so an overlong format
    // gives an empty string.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string randomHex(std::size_t digits) {
    static std::mutex mutex;  // guards `rng`
    static std::mt19937_64 rng{std::random_device{}()};
    static const char hex[] = "0123456789abcdef";
    std::string out(digits, '0');
    std::lock_guard<std::mutex> lock(mutex);
    // Each digit uses the low four bits of one 64-bit draw, so randomHex(8) makes eight draws.
    for (char& c : out) c = hex[rng() & 0xF];
    return out;
}

}  // namespace kelvox
