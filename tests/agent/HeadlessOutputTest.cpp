#include <gtest/gtest.h>

#include <thread>

#include "agent/HeadlessOutput.h"
#include "core/Json.h"

namespace kelvox {
namespace {

struct Recorder {
    std::vector<std::string> lines;
    StreamJsonEmitter::Writer writer() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

std::vector<std::string> L(std::initializer_list<const char*> items) {
    std::vector<std::string> out;
    for (const char* s : items) out.push_back(std::string(s) + "\n");
    return out;
}

TEST(StreamJsonEmitter, ThoughtTagsSplitAcrossPiecesBecomeEvents) {
    Recorder rec;
    StreamJsonEmitter em(rec.writer());
    em.onOutput("Hel");
    EXPECT_TRUE(rec.lines.empty());
    em.onOutput("lo <thou");
    EXPECT_EQ(rec.lines, L({R"({"content":"Hel","type":"content_delta"})"}));
    em.onOutput("ght>plan</thought>Done");
    em.finish(true);
    EXPECT_EQ(rec.lines,
              L({R"({"content":"Hel","type":"content_delta"})", R"({"content":"lo ","type":"content_delta"})",
                 R"({"content":"plan","type":"thinking_delta"})", R"({"type":"thinking_done"})",
                 R"({"content":"Done","type":"content_delta"})", R"({"success":true,"type":"done"})"}));
}

TEST(StreamJsonEmitter, EdgeCasesOfTheThoughtBuffer) {
    struct Case {
        const char* label;
        std::vector<std::string> pieces;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"bare opening tag at the end", {"<thought>"}, L({R"({"success":false,"type":"done"})"})},
        {"stray closing tag is text",
         {"a</thought>b"},
         L({R"({"content":"a</t","type":"content_delta"})",
            R"({"content":"hought>b","type":"content_delta"})", R"({"success":false,"type":"done"})"})},
        {"open thought flushed",
         {"<thought>mid"},
         L({R"({"content":"mid","type":"thinking_delta"})", R"({"type":"thinking_done"})",
            R"({"success":false,"type":"done"})"})},
    };
    for (const auto& c : cases) {
        Recorder rec;
        StreamJsonEmitter em(rec.writer());
        for (const auto& p : c.pieces) em.onOutput(p);
        em.finish(false);
        EXPECT_EQ(rec.lines, c.expected) << c.label;
    }
}

TEST(StreamJsonEmitter, ToolEventsFlushTextAndCutResults) {
    Recorder rec;
    StreamJsonEmitter em(rec.writer());
    em.onOutput("<thought>thinking");
    em.onToolStart("c1", "read_file", R"({"path":"a"})");
    em.onToolStart("c2", "run_shell", "not json");
    em.onToolStart("c3", "run_shell", "");
    em.onToolResult("c1", "read_file", true, std::string(4000, 'r'));
    em.onToolResult("c2", "run_shell", false, std::string(4001, 'r'));
    ASSERT_EQ(rec.lines.size(), 7u);
    EXPECT_EQ(rec.lines[0], "{\"content\":\"thinking\",\"type\":\"thinking_delta\"}\n");
    EXPECT_EQ(rec.lines[1], "{\"type\":\"thinking_done\"}\n");
    EXPECT_EQ(rec.lines[2],
              "{\"arguments\":{\"path\":\"a\"},\"name\":\"read_file\",\"tool_call_id\":\"c1\","
              "\"type\":\"tool_start\"}\n");
    EXPECT_EQ(json::parse(rec.lines[3])["arguments"], "not json");
    EXPECT_EQ(json::parse(rec.lines[4])["arguments"], "");
    EXPECT_EQ(json::parse(rec.lines[5]), (json{{"type", "tool_done"},
                                               {"tool_call_id", "c1"},
                                               {"name", "read_file"},
                                               {"success", true},
                                               {"result", std::string(4000, 'r')}}));
    EXPECT_EQ(json::parse(rec.lines[6])["result"], std::string(4000, 'r') + "...");
    EXPECT_EQ(json::parse(rec.lines[6])["success"], false);
}

TEST(StreamJsonEmitter, MultiByteTextAndBadBytesStayValidJson) {
    Recorder rec;
    StreamJsonEmitter em(rec.writer());
    // 10 bytes: the release point (2) falls inside the euro sign and steps back.
    em.onOutput(
        "a\xE2\x82\xAC"
        "bcdefg");
    em.onToolResult("c", "t", true, std::string(3999, 'x') + "\xE2\x82\xAC");
    em.onOutput("\xFF");
    em.finish(true);
    std::string text;
    for (const auto& line : rec.lines) {
        json event = json::parse(line);  // throws on invalid UTF-8
        if (event["type"] == "content_delta") text += event["content"].get<std::string>();
    }
    EXPECT_EQ(text,
              "a\xE2\x82\xAC"
              "bcdefg\xEF\xBF\xBD");
    EXPECT_EQ(json::parse(rec.lines[0])["content"], "a");
    EXPECT_EQ(json::parse(rec.lines[1])["result"], std::string(3999, 'x') + "...");
}

TEST(StreamJsonEmitter, UsageEventAndSummaryFigures) {
    EXPECT_EQ(dumpJson(usageEvent(Usage{0, 5, 0, 0})),
              R"({"billable_prompt_tokens":0,"cached_tokens":0,"completion_tokens":5,)"
              R"("prompt_tokens":0,"reasoning_tokens":0,"type":"usage"})");
    json ev = usageEvent(Usage{1000, 7, 250, 3});
    EXPECT_EQ(ev["billable_prompt_tokens"], 750);
    EXPECT_DOUBLE_EQ(ev["cache_hit_rate"].get<double>(), 0.25);

    EXPECT_EQ(headlessSummary({3, 4, 1, 2}, "", true),
              json::parse(R"({"billable_prompt_tokens":2,"cache_hit_percent":33,"cached_tokens":1,
                 "completion_tokens":4,"prompt_tokens":3,"reasoning_tokens":2,"success":true,
                 "total_tokens":7})"));
    json zero = headlessSummary({0, 0, 5, 0}, "demo", false);
    EXPECT_EQ(zero["cache_hit_percent"], 0);
    EXPECT_EQ(zero["billable_prompt_tokens"], 0);
    EXPECT_EQ(zero["session"], "demo");
}

TEST(StreamJsonEmitterConcurrency, LinesFromManyThreadsStayWhole) {
    Recorder rec;
    StreamJsonEmitter em(rec.writer());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&em, t] {
            for (int i = 0; i < 200; ++i) {
                em.onOutput("piece ");
                em.onUsage(Usage{1, 1, 0, 0});
                em.onToolResult(std::to_string(t), "n", true, "r");
            }
        });
    }
    for (auto& th : threads) th.join();
    em.finish(true);
    std::string text;
    for (const auto& line : rec.lines) {
        json event = json::parse(line);
        if (event["type"] == "content_delta") text += event["content"].get<std::string>();
    }
    EXPECT_EQ(text.size(), 4u * 200u * 6u);
}

}  // namespace
}  // namespace kelvox
