#pragma once
// Helpers of the chat tests: posting a chat to an in-process server and
// reading its event stream from the raw bytes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kelvox::test {

struct ChatStreamReply {
    int status = 0;
    std::string contentType;
    std::string raw;                     // the body as received
    std::vector<nlohmann::json> events;  // one per "data: ...\n\n" frame
    std::vector<std::string> frames;     // the JSON text of each frame

    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.value("type", ""));
        return out;
    }
    // The first event of that type (null when there is none).
    nlohmann::json first(const std::string& type) const {
        for (const auto& e : events)
            if (e.value("type", "") == type) return e;
        return nullptr;
    }
    std::string text(const char* type = "content_delta") const {
        std::string all;
        for (const auto& e : events)
            if (e.value("type", "") == type) all += e.value("content", "");
        return all;
    }
};

// Splits a stream body into frames; a byte that does not fit the frame form
// fails the test.
inline void parseFrames(ChatStreamReply& reply) {
    std::size_t pos = 0;
    while (pos < reply.raw.size()) {
        ASSERT_EQ(reply.raw.compare(pos, 6, "data: "), 0) << "at byte " << pos << " of " << reply.raw;
        const std::size_t end = reply.raw.find("\n\n", pos);
        ASSERT_NE(end, std::string::npos) << reply.raw;
        const std::string text = reply.raw.substr(pos + 6, end - pos - 6);
        ASSERT_EQ(text.find('\n'), std::string::npos) << text;
        nlohmann::json event = nlohmann::json::parse(text);
        ASSERT_TRUE(event.is_object()) << text;
        ASSERT_EQ(event.dump(), text) << "not compact with sorted keys";
        reply.frames.push_back(text);
        reply.events.push_back(std::move(event));
        pos = end + 2;
    }
}

inline ChatStreamReply postChat(httplib::Client& client, const nlohmann::json& body) {
    ChatStreamReply reply;
    auto res = client.Post("/api/chat", body.dump(), "application/json");
    EXPECT_TRUE(res) << "no reply";
    if (!res) return reply;
    reply.status = res->status;
    reply.contentType = res->get_header_value("Content-Type");
    reply.raw = res->body;
    if (reply.status == 200) parseFrames(reply);
    return reply;
}

// Polls `done` every 10 ms for at most `limit`.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kelvox::test
