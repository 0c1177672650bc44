#pragma once
// Small shared helpers: the wall clock, UTC time stamps and random hex
// identifiers. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvox {

// The wall clock as seconds and as milliseconds since the Unix epoch.
std::int64_t unixSeconds();
std::int64_t unixMillis();

// The current UTC time formatted with strftime; the default is the
// "2026-12-16T08:00:00Z" form used by state files.
std::string utcTimestamp(const char* format = "%Y-%m-%dT%H:%M:%SZ");
// `digits` lower-case hex digits from a shared pseudo-random generator (not
// for secrets: use the vault's cryptographic random source for those).
std::string randomHex(std::size_t digits);

}  // namespace kelvox
