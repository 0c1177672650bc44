#pragma once
// The events of one agent run and the outcome of one tool call: the one
// vocabulary that the agent loops produce and every front end renders (text
// and JSON-lines output of a headless run, the browser's event stream).
//
// Events are plain values, produced in the order things happened and handed
// to one EventSink. Answer text and reasoning travel as separate events, so a
// literal "<thought>" in an answer is just text. A sink is called on the run's
// own thread; a sink that forwards to other threads copies the event.
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>

#include "core/Conversation.h"

namespace kelvox {

// What one tool call gave: the JSON text the model receives, the same text
// parsed once (null when it is not JSON) and whether the call succeeded (the
// result is not an object with an "error" member).
struct ToolOutcome {
    bool success = true;
    std::string text;
    std::shared_ptr<const nlohmann::json> value;

    // Parses `text` once (replacing invalid UTF-8 first) and derives the flag.
    static ToolOutcome fromText(std::string text);
};

namespace event {

struct TextDelta {  // a piece of the answer text
    std::string text;
};
struct ReasoningDelta {  // a piece of the model's reasoning
    std::string text;
};
struct ReasoningDone {};  // the reasoning that came before is complete
struct ToolStart {        // a tool call is about to run
    std::string id;
    std::string name;
    std::string arguments;  // JSON text as the model wrote it
};
struct ToolDone {  // a tool call has finished
    std::string id;
    std::string name;
    ToolOutcome outcome;
};
struct UsageReport {  // token counts of one model request
    Usage usage;
};
struct ContextWarning {  // the conversation is getting long
    std::string line;
};
struct SessionStart {  // the session the run works in (first event of a chat)
    std::string session;
};
struct AskUser {  // the run waits for the user's answer to this question
    std::string question;
};
struct RunError {  // the run failed; the message is shown to the user
    std::string message;
};
struct Done {  // last event of a run
    bool success = false;
    std::string error;  // empty on success
    bool cancelled = false;
    std::string session;
    // The token counts of the whole run; nothing when it ended before (or
    // without) an agent run.
    std::optional<Usage> usage;
};

}  // namespace event

using AgentEvent =
    std::variant<event::TextDelta, event::ReasoningDelta, event::ReasoningDone, event::ToolStart,
                 event::ToolDone, event::UsageReport, event::ContextWarning, event::Done,
                 event::SessionStart, event::AskUser, event::RunError>;

using EventSink = std::function<void(const AgentEvent&)>;

}  // namespace kelvox
