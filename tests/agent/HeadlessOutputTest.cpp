/*
 * Tests the headless output layer. A scripted fake model stream runs through runAgent and both
 * renderers at once: StreamJsonRenderer writes one JSON object per writer call, and TextRenderer
 * sends the answer to one writer and the transcript and failures to the other. Each renderer is a
 * callable that takes an AgentEvent and hands finished strings to an OutputWriter. Recorder
 * captures those strings so a test can compare either the whole text or each call. The remaining
 * tests call streamJsonEvent, usageEvent, headlessSummary and dumpJson directly, and drive one
 * renderer from four threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/AgentRun.h"
#include "agent/HeadlessOutput.h"
#include "core/Endpoints.h"
#include "core/Json.h"
#include "support/FakeXaiServer.h"
#include "support/TestEnv.h"

namespace kelvox {
namespace {

// Keeps writer output two ways: text joins every piece for whole-stream comparisons, and lines
// keeps each call separately so a stream-json test can check that one call carried exactly one
// terminated object. The lambda captures this, so the Recorder must stay at one address and
// outlive every renderer holding its writer.
struct Recorder {
    std::string text;
    std::vector<std::string> lines;
    OutputWriter writer() {
        return [this](const std::string& piece) {
            text += piece;
            lines.push_back(piece);
        };
    }
};

class HeadlessOutputTest : public test::KelvoxTest {};

// One scripted model stream, run through the agent and rendered by both
// renderers: every event in the order it happened.
TEST_F(HeadlessOutputTest, ScriptedStreamRendersInOrderForEachFormat) {
    // exportBaseUrl makes the runAgent call below reach this server, since the request itself
    // names no endpoint.
    test::FakeXaiServer server;
    server.exportBaseUrl();
    // The first turn streams two reasoning pieces, one text piece and a list_directory call. The
    // second turn streams one reasoning piece and the final answer, with no usage, so only one
    // usage event is expected.
    test::FakeTurn first = test::toolTurn("c1", "list_directory", R"({"path":"."})");
    first.reasoning = {"let me ", "look"};
    first.text = {"Checking <thought>not reasoning</thought> now."};
    // The fields go prompt, completion, cached, reasoning: 250 cached of 1000 prompt tokens gives
    // the 0.25 rate checked below.
    first.usage = test::FakeUsage{1000, 7, 250, 3};
    server.pushTurn(first);
    test::FakeTurn second = test::textTurn({"Done."});
    second.reasoning = {"ok"};
    server.pushTurn(second);
    // Gives list_directory something to list, so the tool_done event reports success.
    test::writeTextFile(workspace + "/a.txt", "A");

    // The trailing underscore keeps the name from shadowing the json type used below.
    Recorder json_, out, err;
    StreamJsonRenderer streamJson(json_.writer());
    TextRenderer textRenderer(false, out.writer(), err.writer());

    AgentRunRequest request;
    request.workspace = workspace;
    request.mode = Mode::Agent;
    request.model = "veda-4-0709";
    request.task.content = "list";
    request.apiKey = "test-key";
    AgentRunControl control;
    // Both renderers see every event from one callback, so their outputs describe the same
    // sequence.
    AgentRunResult result = runAgent(
        request,
        [&](const AgentEvent& e) {
            streamJson(e);
            textRenderer(e);
        },
        control);
    ASSERT_TRUE(result.success) << result.error;

    std::vector<json> events;
    for (const auto& line : json_.lines) {
        // Each writer call must be exactly one newline-terminated object, or json::parse would
        // fail on merged or split lines.
        ASSERT_EQ(line.back(), '\n');
        events.push_back(json::parse(line));
    }
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["type"]);
    // In this turn the usage event follows the turn's text and comes before its tool events, and
    // each reasoning run is closed by its own thinking_done.
    EXPECT_EQ(types, (std::vector<std::string>{"thinking_delta", "thinking_delta", "thinking_done",
                                               "content_delta", "usage", "tool_start", "tool_done",
                                               "thinking_delta", "thinking_done", "content_delta", "done"}));
    // A literal tag in the answer is answer text, untouched.
    EXPECT_EQ(events[3]["content"], "Checking <thought>not reasoning</thought> now.");
    EXPECT_EQ(events[4]["cache_hit_rate"], 0.25);
    // Argument text that parses as JSON is shown as an object, not as the raw string.
    EXPECT_EQ(events[5], json::parse(R"({"type":"tool_start","tool_call_id":"c1","name":"list_directory",
                                         "arguments":{"path":"."}})"));
    EXPECT_EQ(events[6]["success"], true);
    EXPECT_EQ(events.back(), json::parse(R"({"type":"done","success":true})"));
    // The compact dump sorts keys and has no spaces, so content comes before type.
    EXPECT_EQ(json_.lines[0], R"({"content":"let me ","type":"thinking_delta"})"
                              "\n");

    // Each turn's reasoning, its pieces joined, is wrapped in thought tags ahead of that turn's
    // answer, and one trailing newline ends the run.
    EXPECT_EQ(out.text,
              "<thought>let me look</thought>Checking <thought>not reasoning</thought> now."
              "<thought>ok</thought>Done.\n");
    // rfind at position 0 is a prefix test. Tool lines go to the error writer, with the result
    // indented on the next line.
    EXPECT_EQ(err.text.rfind("[Tool] list_directory ...\n[Tool] list_directory: \n    ", 0), 0u) << err.text;
}

TEST(StreamJsonRenderer, ToolEventsShowArgumentsAndCutResults) {
    struct Case {
        const char* label;
        std::string arguments;
        json shown;
    };
    // Valid JSON arguments are shown as an object; anything else, the empty string included, is
    // shown as the raw string.
    const std::vector<Case> cases = {
        {"object", R"({"path":"a"})", json{{"path", "a"}}},
        {"not json", "not json", "not json"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        json ev = streamJsonEvent(event::ToolStart{"c", "run_shell", c.arguments});
        EXPECT_EQ(ev["arguments"], c.shown) << c.label;
    }
    // 4000 bytes is the largest result passed through whole.
    json whole =
        streamJsonEvent(event::ToolDone{"c1", "read_file", ToolOutcome::fromText(std::string(4000, 'r'))});
    EXPECT_EQ(whole, (json{{"type", "tool_done"},
                           {"tool_call_id", "c1"},
                           {"name", "read_file"},
                           {"success", true},
                           {"result", std::string(4000, 'r')}}));
    // The text is 10 + 4001 + 2 = 4013 bytes. It is cut to 4000 bytes plus a 3-byte "...", giving
    // 4003, and an error object marks the call as failed.
    json cut = streamJsonEvent(event::ToolDone{
        "c2", "run_shell", ToolOutcome::fromText(R"({"error":")" + std::string(4001, 'r') + "\"}")});
    EXPECT_EQ(cut["result"].get<std::string>().size(), 4003u);
    EXPECT_EQ(cut["success"], false);
    // A cut inside a multi-byte character steps back to its start.
    json utf = streamJsonEvent(
        event::ToolDone{"c3", "t", ToolOutcome::fromText(std::string(3999, 'x') + "\xE2\x82\xAC")});
    EXPECT_EQ(utf["result"], std::string(3999, 'x') + "...");
}

// The lone 0xFF byte and the truncated 0xC3 lead byte both become U+FFFD (EF BF BD). A
// ContextWarning produces no stream-json line, hence two lines.
TEST(StreamJsonRenderer, BadBytesBecomeReplacementCharacters) {
    Recorder rec;
    StreamJsonRenderer renderer(rec.writer());
    renderer(event::TextDelta{"a\xFF"});
    renderer(event::ToolDone{"c", "t", ToolOutcome::fromText("\xC3")});
    renderer(event::ContextWarning{"not shown"});
    ASSERT_EQ(rec.lines.size(), 2u);
    EXPECT_EQ(json::parse(rec.lines[0])["content"], "a\xEF\xBF\xBD");
    EXPECT_EQ(json::parse(rec.lines[1])["result"], "\xEF\xBF\xBD");
}

// In text mode a usage report writes nothing. The answer gets its newline only when Done arrives,
// and warnings and errors go to the error writer.
TEST(TextRenderer, TranscriptAndFailureGoToStandardError) {
    Recorder out, err;
    TextRenderer renderer(false, out.writer(), err.writer());
    renderer(event::ReasoningDone{});  // nothing open: nothing written
    renderer(event::TextDelta{"answer"});
    renderer(event::ContextWarning{"[Warning] long"});
    renderer(event::UsageReport{Usage{1, 2, 3, 4}});
    renderer(event::Done{false, "HTTP 500: boom"});
    EXPECT_EQ(out.text, "answer\n");
    EXPECT_EQ(err.text, "[Warning] long\nError: HTTP 500: boom\n");
}

TEST(HeadlessFigures, UsageEventAndSummary) {
    // With zero prompt tokens, cache_hit_rate is left out rather than computed by dividing by
    // zero.
    EXPECT_EQ(dumpJson(usageEvent(Usage{0, 5, 0, 0})),
              R"({"billable_prompt_tokens":0,"cached_tokens":0,"completion_tokens":5,)"
              R"("prompt_tokens":0,"reasoning_tokens":0,"type":"usage"})");
    json ev = usageEvent(Usage{1000, 7, 250, 3});
    // The billable count is prompt minus cached: 1000 - 250 = 750.
    EXPECT_EQ(ev["billable_prompt_tokens"], 750);
    EXPECT_DOUBLE_EQ(ev["cache_hit_rate"].get<double>(), 0.25);

    // Total is 3 + 4 = 7, billable is 3 - 1 = 2, and 1 cached of 3 gives a whole-number percent of
    // 33. An empty session name leaves out the session key.
    EXPECT_EQ(headlessSummary({3, 4, 1, 2}, "", true),
              json::parse(R"({"billable_prompt_tokens":2,"cache_hit_percent":33,"cached_tokens":1,
                 "completion_tokens":4,"prompt_tokens":3,"reasoning_tokens":2,"success":true,
                 "total_tokens":7})"));
    // Cached tokens above the prompt count give 0 for both the percent and billable, not 0 - 5.
    json zero = headlessSummary({0, 0, 5, 0}, "demo", false);
    EXPECT_EQ(zero["cache_hit_percent"], 0);
    EXPECT_EQ(zero["billable_prompt_tokens"], 0);
    EXPECT_EQ(zero["session"], "demo");
}

TEST(StreamJsonRendererConcurrency, LinesFromManyThreadsStayWhole) {
    Recorder rec;
    std::mutex recMutex;
    // The lock only makes each writer call atomic. Everything else checked here, such as whole
    // lines and nothing lost, depends on the renderer itself.
    StreamJsonRenderer renderer([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(recMutex);
        rec.lines.push_back(line);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&renderer, t] {
            for (int i = 0; i < 200; ++i) {
                renderer(event::TextDelta{"piece "});
                renderer(event::UsageReport{Usage{1, 1, 0, 0}});
                renderer(event::ToolDone{std::to_string(t), "n", ToolOutcome::fromText("r")});
            }
        });
    }
    for (auto& th : threads) th.join();
    std::string text;
    for (const auto& line : rec.lines) {
        json event = json::parse(line);
        if (event["type"] == "content_delta") text += event["content"].get<std::string>();
    }
    // Four threads times 200 rounds times the 6-byte "piece " gives 4800 bytes. Any lost or torn
    // content line changes the total or breaks the parse.
    EXPECT_EQ(text.size(), 4u * 200u * 6u);
}

}  // namespace
}  // namespace kelvox
