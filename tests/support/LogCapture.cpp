/*
 * Attaches a sink to spdlog's default logger for the capture's lifetime. The sink formats each
 * message with the pattern "%l %v" and appends it to one string. lines() splits that string at
 * line breaks, and contains() searches all of it. The constructor adds the sink, and the
 * destructor erases every entry equal to it from the logger's sinks.
 */
#include "support/LogCapture.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <sstream>

namespace kelvox::test {

// Keeps the formatted output; the base sink's mutex guards text_.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        // formatter_ belongs to the base sink and is set by set_pattern in the constructor; its
        // output ends in a line break, which is what lines() splits on.
        formatter_->format(msg, formatted);
        text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %v");
    spdlog::default_logger()->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(sink_->text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool LogCapture::contains(const std::string& text) const {
    return sink_->text().find(text) != std::string::npos;
}

}  // namespace kelvox::test
