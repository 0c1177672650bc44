// The chat event stream without sockets: the queue's framing and the JSON
// form of every agent event.
#include <gtest/gtest.h>

#include <memory>

#include "core/Json.h"
#include "server/ChatStream.h"

namespace kelvox {
namespace {

using namespace std::chrono_literals;
using Kind = ChatEventQueue::Chunk::Kind;

// An empty, open queue reports Idle. Every emitted item then comes out as one chunk, in emit
// order. Once the queue is closed and drained it answers End on every call, and anything emitted
// after close never appears.
TEST(ChatStreamTest, QueueFramesEachEventAndEndsAfterClose) {
    ChatEventQueue queue;
    // With nothing emitted and no close yet, next gives Idle rather than End.
    EXPECT_EQ(queue.next(1ms).kind, Kind::Idle);

    queue.emit(json{{"type", "content_delta"}, {"content", "h\xC3\xA9llo \xFF"}});
    // Raw bytes (a stream with its own framing) go out exactly as given, in turn.
    queue.emitRaw("");
    // The raw frame keeps its invalid byte as given, while the JSON path below has such a byte
    // replaced.
    queue.emitRaw("event: log\ndata: \xFF\n\n");
    queue.emit(json{{"type", "done"}, {"success", true}});
    queue.close();
    // Both emits after close are dropped, since End follows directly after the done frame.
    queue.emitRaw("after the end");
    queue.emit(json{{"type", "content_delta"}, {"content", "after the end"}});

    auto first = queue.next(1ms);
    ASSERT_EQ(first.kind, Kind::Data);
    // Keys sorted, compact, raw UTF-8, bad bytes replaced, one blank line after.
    EXPECT_EQ(first.data, "data: {\"content\":\"h\xC3\xA9llo \xEF\xBF\xBD\",\"type\":\"content_delta\"}\n\n");
    auto raw = queue.next(1ms);
    ASSERT_EQ(raw.kind, Kind::Data);
    EXPECT_EQ(raw.data, "event: log\ndata: \xFF\n\n");
    auto second = queue.next(1ms);
    ASSERT_EQ(second.kind, Kind::Data);
    EXPECT_EQ(second.data, "data: {\"success\":true,\"type\":\"done\"}\n\n");
    // After the last frame of a closed queue comes End, and it repeats on later calls rather than
    // turning back to Idle.
    EXPECT_EQ(queue.next(1ms).kind, Kind::End);
    EXPECT_EQ(queue.next(1ms).kind, Kind::End);
}

// Abandoning discards events queued before it as well as later ones: "a" was emitted first, yet
// the first chunk after close is already End.
TEST(ChatStreamTest, AbandonedQueueDropsEvents) {
    ChatEventQueue queue;
    queue.emit(json{{"type", "a"}});
    queue.abandon();
    queue.emit(json{{"type", "b"}});
    queue.close();
    EXPECT_EQ(queue.next(1ms).kind, Kind::End);
    EXPECT_TRUE(queue.abandoned());
}

// Maps each AgentEvent variant through chatEventJson and compares its compact, sorted-key dump
// with the expected frame, or expects null where the event has no stream form.
TEST(ChatStreamTest, AgentEventsMapToStreamEvents) {
    // The tool_done frame below carries success false for this outcome, and the tool text unparsed
    // as the result string.
    ToolOutcome failed = ToolOutcome::fromText(R"({"error": "nope"})");
    struct Case {
        AgentEvent event;
        std::string frame;  // empty: not sent
    };
    // Tool arguments that parse become a JSON object, while the cut-off "{\"pa" stays a string.
    // Usage{1000, 20, 250, 5} gives billable 1000 - 250 = 750 and cache_hit_rate 250/1000 = 0.25,
    // or cache_hit_percent 25 in done. Zero prompt tokens give rate 0.0, with no division.
    // RunError becomes a content_delta in asterisks. Done without usage reports zero token counts
    // and no cache fields.
    const Case cases[] = {
        {event::TextDelta{"Hi"}, R"({"content":"Hi","type":"content_delta"})"},
        {event::ReasoningDelta{"hmm"}, R"({"content":"hmm","type":"thinking_delta"})"},
        {event::ReasoningDone{}, R"({"type":"thinking_done"})"},
        {event::ToolStart{"c1", "read_file", R"({"path":"a.txt"})"},
         R"({"arguments":{"path":"a.txt"},"name":"read_file","tool_call_id":"c1","type":"tool_start"})"},
        {event::ToolStart{"c2", "read_file", "{\"pa"},
         R"({"arguments":"{\"pa","name":"read_file","tool_call_id":"c2","type":"tool_start"})"},
        {event::ToolDone{"c1", "read_file", failed},
         R"({"name":"read_file","result":"{\"error\": \"nope\"}","success":false,"tool_call_id":"c1","type":"tool_done"})"},
        {event::UsageReport{Usage{1000, 20, 250, 5}},
         R"({"billable_prompt_tokens":750,"billing":"xai_direct","cache_hit_rate":0.25,"cached_tokens":250,)"
         R"("completion_tokens":20,"prompt_tokens":1000,"reasoning_tokens":5,"type":"usage"})"},
        {event::UsageReport{Usage{0, 3, 0, 0}},
         R"({"billable_prompt_tokens":0,"billing":"xai_direct","cache_hit_rate":0.0,"cached_tokens":0,)"
         R"("completion_tokens":3,"prompt_tokens":0,"reasoning_tokens":0,"type":"usage"})"},
        {event::ContextWarning{"long"}, ""},
        {event::SessionStart{"s1"}, R"({"session":"s1","type":"session_init"})"},
        {event::AskUser{"Which one?"}, R"({"question":"Which one?","type":"ask_user"})"},
        {event::RunError{"boom"}, R"({"content":"*Error: boom*","type":"content_delta"})"},
        // A run that ended before the model was asked, and one with its usage.
        {event::Done{false, "", true, "s1", std::nullopt},
         R"({"cancelled":true,"completion_tokens":0,"prompt_tokens":0,"session":"s1","success":false,"type":"done"})"},
        {event::Done{true, "", false, "s1", Usage{1000, 20, 250, 5}},
         R"({"cache_hit_percent":25,"cached_tokens":250,"cancelled":false,"completion_tokens":20,)"
         R"("prompt_tokens":1000,"reasoning_tokens":5,"session":"s1","success":true,"type":"done"})"},
    };
    for (const auto& c : cases) {
        json out = chatEventJson(c.event);
        // An empty expected frame means the mapping must return null; on failure the dump of what
        // came back is printed.
        if (c.frame.empty()) {
            EXPECT_TRUE(out.is_null()) << out.dump();
        } else {
            // dumpJson produces the same compact, sorted-key text that the queue writes after
            // "data: ".
            EXPECT_EQ(dumpJson(out), c.frame);
        }
    }
}

// Up to 4000 bytes pass unchanged. A longer result is cut to at most 4000 bytes and "..." is
// appended.
TEST(ChatStreamTest, ToolResultIsCappedAtACharacterBoundary) {
    EXPECT_EQ(capToolResult(std::string(4000, 'a')), std::string(4000, 'a'));
    EXPECT_EQ(capToolResult(std::string(4001, 'a')), std::string(4000, 'a') + "...");
    // A two-byte character across byte 4000 stays out whole.
    const std::string split = std::string(3999, 'a') + "\xC3\xA9" + "zz";
    // After 3999 single-byte characters, the two-byte sequence occupies bytes 3999 and 4000.
    // Keeping it would need 4001 bytes, so the cut backs off to 3999 rather than splitting it.
    EXPECT_EQ(capToolResult(split), std::string(3999, 'a') + "...");
}

}  // namespace
}  // namespace kelvox
