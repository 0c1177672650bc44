// A relayed answer served through the event-stream queue: the client's bytes
// unchanged, its end, the failed ending a server stop writes in each of its
// two forms, and an asker who goes away dropping the request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/EventStreamQueue.h"
#include "relay/RelayAnswerStream.h"
#include "relay/RelayManager.h"
#include "server/ChatTestUtil.h"

namespace kelvox {
namespace {

using namespace std::chrono_literals;

// Everything the stream carries until its end.
std::string readAll(EventStreamQueue& queue) {
    // Collects chunk data until an End chunk; each wait lasts at most one second, so the 20 s
    // deadline is checked regularly, and on timeout the test fails with what arrived so far.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        EventStreamQueue::Chunk chunk = queue.next(1s);
        if (chunk.kind == EventStreamQueue::Chunk::Kind::End) return out;
        out += chunk.data;
    }
    ADD_FAILURE() << "the stream did not end: " << out;
    return out;
}

// The done event of a failed answer, with its members in alphabetical order; it ends every stopped
// case below.
constexpr const char* kFailedDone =
    "data: {\"cancelled\":false,\"completion_tokens\":0,\"prompt_tokens\":0,\"success\":false,\"type\":\"done\"}\n\n";

TEST(RelayAnswerStreamTest, ClientBytesGoOutUnchangedAndAStopEndsThemWithTheFailedEnding) {
    RelayManager& manager = RelayManager::instance();
    struct Case {
        const char* name;
        RelayFailedEnding ending;
        std::vector<std::string> chunks;
        bool finished;  // the client posts its done; else the server stops
        std::string expected;
    };
    // part is an event cut off before its closing blank line; whole is a complete event.
    const std::string part = "data: {\"type\":\"content_delta\",\"content\":\"hal";
    const std::string whole = "data: {\"type\":\"x\"}\n\n";
    const std::string stopping = "the relay server is stopping";
    // OwnEvent writes "\n\n" to close a cut-off event before its own error event and adds nothing
    // on a border; AppendedText follows the client's bytes directly with an event whose content
    // starts with two escaped newlines.
    for (const Case& c : std::vector<Case>{
             {"done", RelayFailedEnding::OwnEvent, {part, "f\"}\n\n"}, true, part + "f\"}\n\n"},
             {"stop inside an event", RelayFailedEnding::OwnEvent, {whole, part}, false,
              whole + part + "\n\ndata: {\"content\":\"*Error: " + stopping + "*\",\"type\":\"content_delta\"}\n\n" +
                  kFailedDone},
             {"stop on a border", RelayFailedEnding::OwnEvent, {whole}, false,
              whole + "data: {\"content\":\"*Error: " + stopping + "*\",\"type\":\"content_delta\"}\n\n" +
                  kFailedDone},
             {"stop in node chat", RelayFailedEnding::AppendedText, {part}, false,
              part + "data: {\"content\":\"\\n\\n*Error: " + stopping + "*\",\"type\":\"content_delta\"}\n\n" +
                  kFailedDone},
         }) {
        // Each case registers under its own name, so its request and stream stay apart from the
        // other cases'.
        const RelayRegistration client = manager.registerClient(std::string("answer ") + c.name, "", "");
        auto request = manager.queueChatRequest(client.clientId, "hi", "", "");
        ASSERT_NE(request, nullptr) << c.name;
        // The stream is attached before the client polls, so it is listening before any chunk is
        // pushed.
        auto stream = relayAnswerStream(request, c.ending);
        ASSERT_EQ(manager.pollRequest(client.clientId, 5s), request) << c.name;
        for (const std::string& chunk : c.chunks)
            ASSERT_EQ(manager.pushResponseChunk(request->id, client.secret, chunk), RelayPostResult::Accepted);
        // A finished case ends with the client's own bytes only; otherwise endWaits takes the
        // stopping path that writes the failed ending.
        if (c.finished)
            EXPECT_EQ(manager.finishResponse(request->id, client.secret), RelayPostResult::Accepted);
        else
            manager.endWaits();
        EXPECT_EQ(readAll(*stream), c.expected) << c.name;
    }
}

TEST(RelayAnswerStreamTest, AnAskerWhoLeavesDropsTheRequest) {
    RelayManager& manager = RelayManager::instance();
    const RelayRegistration client = manager.registerClient("answer left", "", "");
    auto request = manager.queueChatRequest(client.clientId, "hi", "", "");
    ASSERT_NE(request, nullptr);
    auto stream = relayAnswerStream(request, RelayFailedEnding::OwnEvent);
    ASSERT_EQ(manager.pollRequest(client.clientId, 5s), request);
    // After abandon the manager drops the request, seen as later pushes for its id answering
    // Unknown; both checks poll because the drop and the close are not immediate.
    stream->abandon();
    EXPECT_TRUE(test::waitUntil([&] {
        return manager.pushResponseChunk(request->id, client.secret, "late") == RelayPostResult::Unknown;
    })) << "the request was not dropped";
    EXPECT_TRUE(test::waitUntil([&] { return stream->closed(); }));
}

}  // namespace
}  // namespace kelvox
