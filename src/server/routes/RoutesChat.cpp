// Chat routes: start a chat and stream its events, answer the agent's
// question, stop the runs in progress, and report which sessions are running.
//
// The runs belong to one ChatRuns object that the handlers share; the HTTP
// server destroys the handlers (and so joins every run) before the context's
// flags and counters go. A stream is served from the run's event queue; a
// client that goes away only ends its stream: the run goes on to its end and
// saves, and its later events are dropped.
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/Json.h"
#include "core/LogBuffer.h"
#include "server/ChatRuns.h"
#include "server/ChatStream.h"
#include "server/ChatWorker.h"
#include "server/HttpError.h"
#include "server/HttpReply.h"
#include "server/ExactRoutes.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/Routes.h"
#include "server/ServerHelpers.h"

namespace kelvox {

namespace {

// Reads the members of a chat request; HttpError 400 for a member of the
// wrong type.
void readChatRequest(const JsonBody& body, const ServeConfig& config, ChatRequest& out) {
    struct StringField {
        const char* key;
        std::string* target;
    };
    const StringField strings[] = {{"message", &out.message},
                                   {"model", &out.model},
                                   {"session", &out.session},
                                   {"mode", &out.mode},
                                   {"reasoning_effort", &out.reasoningEffort}};
    out.model = config.model;
    out.session = config.session;
    for (const auto& field : strings) {
        if (std::optional<std::string> value = body.optString(field.key)) *field.target = std::move(*value);
    }
    out.useHistory = body.boolean("use_history", out.useHistory);
    // A fraction is cut off, so this is read as a number, not an integer.
    if (body.has("max_tokens")) {
        const json& given = body.raw().at("max_tokens");
        if (!given.is_number()) throw HttpError(400, "max_tokens must be a number");
        const double v = given.get<double>();
        if (!(v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()))
            throw HttpError(400, "max_tokens is out of range");
        out.maxTokens = static_cast<int>(std::trunc(v));
    }
    const json& raw = body.raw();
    if (auto it = raw.find("notes"); it != raw.end() && it->is_array()) {
        for (const auto& note : *it)
            if (note.is_string()) out.notes.push_back(note.get<std::string>());
    }
    if (auto it = raw.find("media_settings"); it != raw.end() && it->is_object()) out.mediaSettings = *it;
    if (auto it = raw.find("context_media"); it != raw.end() && it->is_array()) {
        for (const auto& item : *it)
            if (item.is_object()) out.contextMedia.push_back(item);
    }
}

void recordUsage(const ServerContext& ctx, const std::string& model, const std::string& session,
                 const Usage& u) {
    if (ctx.sessionPromptTokens) ctx.sessionPromptTokens->fetch_add(u.prompt_tokens);
    if (ctx.sessionCompletionTokens) ctx.sessionCompletionTokens->fetch_add(u.completion_tokens);
    try {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        appendUsageRecord(json{{"timestamp", static_cast<std::int64_t>(now)},
                               {"model", model},
                               {"session", session},
                               {"prompt_tokens", u.prompt_tokens},
                               {"completion_tokens", u.completion_tokens},
                               {"cached_tokens", u.cached_tokens},
                               {"reasoning_tokens", u.reasoning_tokens},
                               {"billing", "xai_direct"}});
    } catch (const std::exception& e) {
        spdlog::warn("[Chat] Usage record not written: {}", e.what());
    }
}

void handleChat(const ServerContext& ctx, ChatRuns* runs, const httplib::Request& req,
                httplib::Response& res) {
    const JsonBody body = JsonBody::parse(req);
    const ServeConfig config = ctx.config->snapshot();
    ChatRequest request;
    readChatRequest(body, config, request);
    if (request.session.empty()) request.session = generateChatSessionName();
    if (request.message.empty()) return sendError(res, 400, "message required");
    if (!isValidSessionName(request.session)) return sendError(res, 400, "invalid session name");
    request.workspace = config.workspace;
    resolveXaiAuth(config, request.apiKey, request.apiUrl);
    const bool media = isMediaModel(request.model);

    ctx.chatCancelled->store(false);
    LogBuffer::instance().info("chat", "Chat request started", json{{"model", request.model}});
    auto queue = std::make_shared<ChatEventQueue>();
    const std::string session = request.session;
    runs->start(session, [ctx, runs, queue, media, request = std::move(request)](ChatRuns::Run& run) {
        if (media) {
            runMediaChat(request, *queue);
        } else {
            AgentChatHooks hooks;
            hooks.askUser = [runs, &run, queue](const std::string& question) {
                return runs->ask(question, run.control().cancelFlag(), [&] {
                    queue->emit(chatEventJson(event::AskUser{question}));
                });
            };
            hooks.onUsage = [&ctx, &request](const Usage& u) {
                recordUsage(ctx, request.model, request.session, u);
            };
            runAgentChat(request, *queue, run.control(), hooks);
        }
        run.release();
        queue->close();
    });

    res.set_header("Cache-Control", "no-cache");
    res.set_header("Connection", "keep-alive");
    streamEvents(res, queue);
}

void handleAskUser(ChatRuns* runs, const httplib::Request& req, httplib::Response& res) {
    const std::string answer = JsonBody::parse(req).stringOr("answer", "");
    if (!runs->answer(answer)) return sendError(res, 400, "no pending question");
    sendJson(res, json{{"ok", true}});
}

// `running` names the sessions whose runs are still going, so a page that
// opens one of them can rejoin it.
void handleStatus(const ServerContext& ctx, const ChatRuns* runs, httplib::Response& res) {
    sendJson(res, json{{"busy", ctx.chatBusy->load()},
                       {"cancelled", ctx.chatCancelled->load()},
                       {"running", runs->runningSessions()}});
}

void handleStop(const ServerContext& ctx, ChatRuns* runs, httplib::Response& res) {
    ctx.chatCancelled->store(true);
    runs->stopAll();
    sendJson(res, json{{"stopped", true}});
}

// What the chat routes share: the runs. Owned by the handlers only: the runs'
// threads hold plain pointers, so the last handler to go joins them.
class ChatRoutes {
public:
    explicit ChatRoutes(const ServerContext& ctx) : ctx_(ctx), runs_(ctx) {}

    void askUser(const httplib::Request& req, httplib::Response& res) { handleAskUser(&runs_, req, res); }
    void status(const httplib::Request&, httplib::Response& res) { handleStatus(ctx_, &runs_, res); }
    void stop(const httplib::Request&, httplib::Response& res) { handleStop(ctx_, &runs_, res); }
    void chat(const httplib::Request& req, httplib::Response& res) { handleChat(ctx_, &runs_, req, res); }
    // Cancels every run (the server stops).
    void stopAll() { runs_.stopAll(); }

private:
    ServerContext ctx_;
    ChatRuns runs_;
};

}  // namespace

void registerChatRoutes(httplib::Server& server, ServerContext ctx) {
    // Shared by the handlers only: the runs' threads hold plain pointers, so
    // the last handler to go joins them.
    auto routes = std::make_shared<ChatRoutes>(ctx);
    // The server's stop (SIGTERM, Ctrl+C) cancels every run first.
    if (ctx.stopHooks) {
        ctx.stopHooks->add([weak = std::weak_ptr<ChatRoutes>(routes)] {
            if (auto live = weak.lock()) live->stopAll();
        });
    }
    registerExactGet(server, ctx.exactRoutes, "/api/chat/status",
                     [routes](const httplib::Request& req, httplib::Response& res) { routes->status(req, res); });
    bindRoutes(server, ctx,
               {
                   {Method::Post, "/api/chat/ask_user", &ChatRoutes::askUser},
                   {Method::Post, "/api/chat/stop", &ChatRoutes::stop},
                   {Method::Post, "/api/chat", &ChatRoutes::chat},
               },
               routes);
}

}  // namespace kelvox
