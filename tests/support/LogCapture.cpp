#include "support/LogCapture.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace kelvox::test {

LogCapture::LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("%l %v");
    spdlog::default_logger()->sinks().push_back(sink);
    sink_ = sink;
}

LogCapture::~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(
        std::remove_if(sinks.begin(), sinks.end(), [this](const auto& s) { return s.get() == sink_.get(); }),
        sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool LogCapture::contains(const std::string& text) const {
    return stream_.str().find(text) != std::string::npos;
}

}  // namespace kelvox::test
