#pragma once
// The two kinds of chat run behind POST /api/chat: the agent chat (the agent
// loop on the saved session, its activity streamed as events) and the media
// chat (one image or video tool call for an image or video model). Each
// sends "session_init" first and exactly one "done" last, and never throws;
// neither closes the queue (the caller does, after releasing the server's
// busy flag).
//
// Threads: both run on the caller's thread (the chat run's own) and call the
// hooks there.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "agent/AgentRun.h"
#include "core/Conversation.h"
#include "core/JsonFwd.h"
#include "server/ChatStream.h"

namespace kelvox {

// A chat request as the endpoint accepted it; nothing here is checked again.
struct ChatRequest {
    std::string message;  // not empty
    std::string model;
    std::string session;  // a valid session name
    std::string mode = "agent";
    bool useHistory = true;
    int maxTokens = 0;  // the model's own limit when < 1
    std::string reasoningEffort;
    std::vector<std::string> notes;
    json mediaSettings;              // an object, or null for the defaults
    std::vector<json> contextMedia;  // the object items, in order
    std::string apiKey;              // may be empty
    std::string apiUrl;              // chat-completions address
    std::string workspace;           // the server's workspace when the request came
};

// True for the image and video generation models.
bool isMediaModel(const std::string& model);
// A session name keeps its files inside the sessions folder: not empty, not
// ".", no "/" and no "..".
bool isValidSessionName(const std::string& name);

// The user message of an agent chat. With notes or attachments it also
// carries content parts (sent to the model, never saved): the message text,
// the notes as one text part, then one part per attachment. Image files under
// /uploads/ are sent inline (only from inside the workspace's uploads
// folder); videos, audio and other files are named by their path.
Message buildChatUserMessage(const std::string& message, const std::vector<std::string>& notes,
                             const std::vector<json>& contextMedia, const std::string& workspace);
// A local image file as a data: URI; empty when it cannot be read.
std::string fileToDataUri(const std::string& path);

struct AgentChatHooks {
    // Answers the agent's questions (ask_user, dangerous commands).
    ToolExecutor::AskUserCallback askUser;
    // Called once per model call, before its "usage" event is sent.
    std::function<void(const Usage&)> onUsage;
};

// One agent chat on `request.session`; `control` cancels it.
void runAgentChat(const ChatRequest& request, ChatEventQueue& queue, AgentRunControl& control,
                  const AgentChatHooks& hooks);

// Runs one media tool: (tool name, argument JSON text) -> result JSON text.
using MediaToolRunner = std::function<std::string(const std::string& tool, const std::string& arguments)>;

// One media chat. `runTool` defaults to a tool executor on the workspace.
void runMediaChat(const ChatRequest& request, ChatEventQueue& queue, const MediaToolRunner& runTool = {});

}  // namespace kelvox
