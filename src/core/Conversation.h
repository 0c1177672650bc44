#pragma once
// Plain value records of a conversation and of one model request: the shared
// vocabulary of the model client, the agent loops, the session store and the
// chat worker. No behaviour; the wire forms live with the clients.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvox {

struct ToolCall {
    std::string id;         // chat "id", responses "call_id"
    std::string name;       // tool (function) name
    std::string arguments;  // JSON text exactly as streamed; never parsed by the client
};

struct ContentPart {
    std::string type;  // "text" or "image_url"
    std::string text;
    std::string url;   // web address or data: URI
};

struct Message {
    std::string role;  // "system", "user", "assistant" or "tool"
    std::string content;
    std::optional<std::string> tool_call_id;
    std::vector<ToolCall> tool_calls;
    std::vector<ContentPart> content_parts;
    std::string reasoning_content;
};

struct ChatOptions {
    std::string model;
    std::uint64_t max_tokens = 65536;
    bool stream = true;
    std::atomic<bool>* cancelFlag = nullptr;  // borrowed; the caller keeps it alive
    std::string reasoningEffort;
    std::string conversationId;
    std::string previous_response_id;
};

struct Usage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
};

}  // namespace kelvox
