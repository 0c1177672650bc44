#pragma once
// Collects the lines written to the process logger (spdlog's default logger)
// while the object lives, as "<level> <message>" (e.g. "info Database
// initialized at /tmp/..."). One capture at a time; not for concurrent setup.
#include <memory>
#include <sstream>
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

private:
    std::ostringstream stream_;
    std::shared_ptr<void> sink_;
};

}  // namespace kelvox::test
