#pragma once
// Collects the lines written to the process logger (spdlog's default logger)
// while the object lives, as "<level> <message>" (e.g. "info Database
// initialized at /tmp/..."). Reading is safe while other threads log; creating
// and destroying a capture are not (one capture at a time, set up before the
// threads that log start and removed after they end).
#include <memory>
#include <string>
#include <vector>

namespace kelvox::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // True when some line contains `text`.
    bool contains(const std::string& text) const;

    class Sink;

private:
    std::shared_ptr<Sink> sink_;
};

}  // namespace kelvox::test
