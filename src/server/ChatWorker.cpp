/*
 * Runs the two kinds of chat run and turns what they do into stream events. The agent chat emits
 * the session start, checks that a saved session can be read, builds the user message, runs the
 * agent through a sink that logs tool activity, passes usage to a hook and holds back the agent's
 * own "done", then sends its own "done" with the chat's state. The media chat locks the session,
 * picks one image or video tool from the model name and the first matching context item, runs it
 * (by default through a tool executor on the workspace), reports media events, then appends the
 * user and assistant messages and saves. Exceptions thrown inside either run end it with an error
 * event, a log entry and a "done" event; the queue is left open.
 */
#include "server/ChatWorker.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/FileUtil.h"
#include "core/Hash.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/MediaLibrary.h"
#include "core/PathGuard.h"
#include "core/Paths.h"
#include "session/SessionManager.h"
#include "tools/ToolExecutor.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// Upload addresses start with this: localMediaPath maps them under the workspace, and
// buildChatUserMessage inlines images only for them.
constexpr const char* kUploadsPrefix = "/uploads/";

bool startsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal, so the result is false and nothing throws.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}


// "/uploads/a/b.png" -> <workspace>/uploads/a/b.png; any other address unchanged.
std::string localMediaPath(const std::string& url, const std::string& workspace) {
    // Dropping the leading "/" makes the address relative to the workspace. Other addresses, such
    // as full URLs, pass through as given.
    if (startsWith(url, kUploadsPrefix)) return joinPath(workspace, url.substr(1));
    return url;
}

void logChatEnd(bool success, bool cancelled, const std::string& error) {
    // Cancellation is checked first, so a cancelled run logs "Chat cancelled" even when `success`
    // is true.
    if (cancelled) {
        LogBuffer::instance().info("chat", "Chat cancelled");
    } else if (success) {
        LogBuffer::instance().info("chat", "Chat completed");
    } else {
        LogBuffer::instance().error("chat", "Chat failed", json{{"error", error}});
    }
}

void emitEvent(ChatEventQueue& queue, const AgentEvent& event) {
    json out = chatEventJson(event);
    // chatEventJson gives null for events the stream does not carry, so those are dropped here
    // rather than sent.
    if (!out.is_null()) queue.emit(out);
}

void emitError(ChatEventQueue& queue, const std::string& error) {
    emitEvent(queue, event::RunError{error});
}

// The "done" of a run that ended before (or without) an agent run.
event::Done shortDone(bool success, bool cancelled, const std::string& session) {
    // The short "done" carries no error text and no usage; any error goes out as its own event
    // before it.
    return event::Done{success, {}, cancelled, session, std::nullopt};
}

// A run that ended in an exception: the error event, the log entry and the closing event.
void endAfterException(ChatEventQueue& queue, const std::string& session, const std::string& what) {
    spdlog::error("Chat thread exception: {}", what);
    // The error event goes out before "done", because "done" must be a run's last event.
    emitError(queue, what);
    logChatEnd(false, false, what);
    emitEvent(queue, shortDone(false, false, session));
}

// A session that exists must be readable: a chat never replaces a file it
// could not read (load() keeps such a file aside).
void checkSessionReadable(const std::string& session) {
    SessionManager sessions(SessionManager::defaultSessionsDir());
    // A session that does not exist yet is a new chat. Only an existing file that fails to load
    // stops the run, so a later save cannot replace it.
    if (!sessions.exists(session)) return;
    SessionData probe;
    if (!sessions.load(session, probe))
        throw std::runtime_error("the session '" + session + "' could not be read; its file was kept aside");
}

// ---- media chat ----

// A whole number from the media settings; numbers written as text (as the
// web UI sends them) count too.
int intSetting(const json& settings, const char* key, int fallback) {
    auto it = settings.find(key);
    // Absent or null gives the fallback. Examples: 7 gives 7, 7.9 is truncated to 7, "12" gives
    // 12. "12px" stops stoi after 2 of 4 characters and throws. "" makes stoi throw, which ends at
    // the throw below. Booleans, arrays and values outside int also throw.
    if (it == settings.end() || it->is_null()) return fallback;
    if (it->is_number_integer() || it->is_number_unsigned()) {
        const auto v = it->get<long long>();
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
            return static_cast<int>(v);
    } else if (it->is_number_float()) {
        const double v = std::trunc(it->get<double>());
        if (std::isfinite(v) && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
            return static_cast<int>(v);
    } else if (it->is_string()) {
        const std::string text = it->get<std::string>();
        std::size_t used = 0;
        try {
            const int v = std::stoi(text, &used);
            if (used == text.size()) return v;
        } catch (const std::exception&) {
        }
    }
    throw std::runtime_error(std::string("media_settings.") + key + " must be a whole number");
}

std::string stringSetting(const json& settings, const char* key, const std::string& fallback) {
    // Absent or null gives the fallback, but any other non-string, such as the number 720, throws.
    auto it = settings.find(key);
    if (it == settings.end() || it->is_null()) return fallback;
    if (!it->is_string())
        throw std::runtime_error(std::string("media_settings.") + key + " must be a string");
    return it->get<std::string>();
}

// The url of the first context item whose type names `kind` and that has one.
std::string firstMediaUrl(const std::vector<json>& items, const char* kind) {
    for (const auto& item : items) {
        const std::string url = jsonString(item, "url");
        // The type only has to contain `kind`, so "image/png" matches "image". Items without a url
        // are skipped.
        if (!url.empty() && contains(jsonString(item, "type"), kind)) return url;
    }
    return {};
}

struct MediaCall {
    std::string tool;
    json arguments;
    std::string mediaUrl;  // the context address handed to the tool, if any
    std::string mediaKey;  // its argument name
};

MediaCall chooseMediaCall(const ChatRequest& request, const std::string& kind) {
    // Settings that are not an object count as empty, so every value falls back to its default.
    const json settings = request.mediaSettings.is_object() ? request.mediaSettings : json::object();
    MediaCall call;
    call.arguments = json{{"prompt", request.message}, {"model", request.model}};
    if (kind == "video") {
        const std::string video = firstMediaUrl(request.contextMedia, "video");
        const std::string image =
            video.empty() ? firstMediaUrl(request.contextMedia, "image") : std::string();
        call.tool = video.empty() ? "generate_video" : "edit_video";
        if (!video.empty()) {
            call.mediaKey = "video";
            call.mediaUrl = video;
        } else if (!image.empty()) {
            call.mediaKey = "image";
            call.mediaUrl = image;
        }
        call.arguments["duration"] = intSetting(settings, "duration", 5);
        call.arguments["aspect_ratio"] = stringSetting(settings, "ratio", "16:9");
        call.arguments["resolution"] = stringSetting(settings, "resolution", "720p");
    } else {
        const std::string image = firstMediaUrl(request.contextMedia, "image");
        call.tool = image.empty() ? "generate_image" : "edit_image";
        if (!image.empty()) {
            call.mediaKey = "image_path";
            call.mediaUrl = image;
        } else {
            // "n" is only set when generating. Editing an image sends no count.
            call.arguments["n"] = intSetting(settings, "count", 1);
        }
        // Image defaults are empty strings, so the tool receives these keys with "" rather than
        // without them.
        call.arguments["aspect_ratio"] = stringSetting(settings, "ratio", "");
        call.arguments["resolution"] = stringSetting(settings, "resolution", "");
        call.arguments["quality"] = stringSetting(settings, "quality", "");
    }
    return call;
}

// The result of the media tool, or an error object when the context address
// leads outside the workspace (then no tool runs).
json runMediaCall(MediaCall& call, const ChatRequest& request, const MediaToolRunner& runTool) {
    if (!call.mediaUrl.empty()) {
        const std::string local = localMediaPath(call.mediaUrl, request.workspace);
        const PathGuard workspace(request.workspace);
        // The mapped path is resolved against the workspace root and confined; an empty result
        // means it lies outside, and then no tool runs. The argument then gets `local` itself.
        if (workspace.confine(resolveWorkspacePath(workspace.root(), local)).empty())
            return json{{"error", "Media path outside the workspace refused: " + call.mediaUrl}};
        call.arguments[call.mediaKey] = local;
    }
    const std::string text = runTool(call.tool, dumpJson(call.arguments));
    json result = parseJsonBoundedOrDiscarded(sanitizeUtf8(text));
    // A reply that is not JSON becomes the error text, so a plain-text failure is still reported.
    if (result.is_discarded()) return json{{"error", text}};
    return result;
}

std::string errorText(const json& result) {
    auto it = result.find("error");
    // Non-objects have no members, so find gives end() and the result is empty. A non-string error
    // value is dumped as JSON text.
    if (it == result.end()) return {};
    return it->is_string() ? it->get<std::string>() : dumpJson(*it);
}

}  // namespace

bool isMediaModel(const std::string& model) {
    // A substring match: any model name containing either text counts.
    return contains(model, "veda-imagine-image") || contains(model, "veda-imagine-video");
}

bool isValidSessionName(const std::string& name) {
    // Examples: "notes" passes; "a/b", "../x" and "a..b" are refused.
    return !name.empty() && name != "." && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos;
}

namespace {

std::string dataUri(const std::string& path, const std::string& bytes) {
    const std::string name = fs::path(path).filename().string();
    // The extension is taken after the last dot and compared case-sensitively. "photo.PNG", an
    // unknown extension or none at all all give image/jpeg.
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    std::string mime = "image/jpeg";
    if (ext == ".png") {
        mime = "image/png";
    } else if (ext == ".gif") {
        mime = "image/gif";
    } else if (ext == ".webp") {
        mime = "image/webp";
    }
    return "data:" + mime + ";base64," + base64Encode(bytes);
}

}  // namespace

std::string fileToDataUri(const std::string& path) {
    std::string bytes;
    // An unreadable file gives an empty string, which callers treat as failure.
    if (!readFile(path, bytes)) return {};
    return dataUri(path, bytes);
}

Message buildChatUserMessage(const std::string& message, const std::vector<std::string>& notes,
                             const std::vector<json>& contextMedia, const std::string& workspace) {
    Message m;
    m.role = "user";
    m.content = message;
    // Without notes or attachments the message stays plain text. Otherwise the text is repeated as
    // the first content part.
    if (notes.empty() && contextMedia.empty()) return m;

    m.content_parts.push_back(ContentPart{"text", message, ""});
    if (!notes.empty()) {
        std::string text = "Additional instructions from the user:\n";
        for (const auto& note : notes) text += "- " + note + "\n";
        m.content_parts.push_back(ContentPart{"text", std::move(text), ""});
    }
    const PathGuard uploads = uploadsGuard(workspace);
    for (const auto& item : contextMedia) {
        const std::string url = jsonString(item, "url");
        if (url.empty()) continue;
        const std::string type = jsonString(item, "type");
        const std::string path = localMediaPath(url, workspace);
        if (contains(type, "image")) {
            std::string address = url;
            if (startsWith(url, kUploadsPrefix)) {
                // The address is cleared first. Any failure (outside the uploads folder, over
                // kUploadMaxBytes, a read error) then drops the image instead of sending its
                // /uploads/ address. Images at other addresses are passed as given.
                address.clear();
                std::string bytes, error;
                if (uploads.readFile(path, bytes, kUploadMaxBytes, error) == PathGuard::Verdict::Inside &&
                    error.empty())
                    address = dataUri(path, bytes);
            }
            if (!address.empty()) m.content_parts.push_back(ContentPart{"image_url", "", address});
        } else if (contains(type, "video")) {
            // Videos, audio and other files are named by their path, which is workspace-mapped for
            // /uploads/ addresses.
            m.content_parts.push_back(ContentPart{
                "text", "[Attached video: " + path + " \xE2\x80\x94 use tools to analyze if needed]", ""});
        } else if (contains(type, "audio")) {
            m.content_parts.push_back(ContentPart{
                "text", "[Attached audio: " + path + " \xE2\x80\x94 use tools to analyze if needed]", ""});
        } else {
            m.content_parts.push_back(ContentPart{"text", "[Attached file: " + path + "]", ""});
        }
    }
    return m;
}

void runAgentChat(const ChatRequest& request, ChatEventQueue& queue, AgentRunControl& control,
                  const AgentChatHooks& hooks) {
    try {
        // This goes out before any check, so even a run that fails at once starts with it and ends
        // with "done".
        emitEvent(queue, event::SessionStart{request.session});
        checkSessionReadable(request.session);
        // A cancel before the agent starts is logged as cancelled and answered with a "done" whose
        // success is false and cancelled is true.
        if (control.cancelled()) {
            logChatEnd(false, true, {});
            emitEvent(queue, shortDone(false, true, request.session));
            return;
        }

        AgentRunRequest run;
        // The absolute, normalized workspace is also passed to buildChatUserMessage, so the
        // attachment paths in the message text are absolute.
        run.workspace = fs::absolute(request.workspace).lexically_normal().string();
        run.session = request.session;
        run.mode = modeFromString(request.mode);
        run.forceMode = true;
        run.model = request.model;
        run.task = buildChatUserMessage(request.message, request.notes, request.contextMedia, run.workspace);
        run.useHistory = request.useHistory;
        run.apiKey = request.apiKey;
        run.chatUrl = request.apiUrl;
        run.maxTokens = request.maxTokens;
        run.reasoningEffort = request.reasoningEffort;
        run.askUser = hooks.askUser;

        // The sink runs on this thread. onUsage is called before the usage event is queued, as the
        // hook promises.
        const EventSink sink = [&](const AgentEvent& ev) {
            if (const auto* u = std::get_if<event::UsageReport>(&ev)) {
                if (hooks.onUsage) hooks.onUsage(u->usage);
            } else if (const auto* s = std::get_if<event::ToolStart>(&ev)) {
                LogBuffer::instance().info("chat", "Tool started: " + s->name, json{{"tool_call_id", s->id}});
            } else if (const auto* d = std::get_if<event::ToolDone>(&ev)) {
                LogBuffer::instance().info("chat", "Tool done: " + d->name,
                                           json{{"success", d->outcome.success}});
            }
            // The run's own "done" is sent below, with the chat's state.
            if (!std::holds_alternative<event::Done>(ev)) emitEvent(queue, ev);
        };
        const AgentRunResult result = runAgent(run, sink, control);

        // Cancellation is read after the run. A cancelled run's error gets no error event, but its
        // text still rides in "done".
        const bool cancelled = control.cancelled();
        if (!result.success && !cancelled && !result.error.empty()) emitError(queue, result.error);
        logChatEnd(result.success, cancelled, result.error);
        emitEvent(queue, event::Done{result.success, result.error, cancelled, request.session, result.usage});
    } catch (const std::exception& e) {
        endAfterException(queue, request.session, e.what());
    } catch (...) {
        endAfterException(queue, request.session, "unknown internal error");
    }
}

void runMediaChat(const ChatRequest& request, ChatEventQueue& queue, const MediaToolRunner& runTool) {
    // Any model name containing "video" is a video run; every other one is an image run.
    const std::string kind = contains(request.model, "video") ? "video" : "image";
    try {
        emitEvent(queue, event::SessionStart{request.session});
        // This goes out before the session lock, so the client sees it even when locking fails.
        queue.emit(json{{"type", "media_start"}, {"media_type", kind}, {"prompt", request.message}});

        SessionManager sessions(SessionManager::defaultSessionsDir());
        std::string lockError;
        // The lock is held until `held` leaves scope, after the save. A lock that cannot be taken
        // throws its error text.
        SessionLock held = sessions.lock(request.session, lockError);
        if (!held.held()) throw std::runtime_error(lockError);
        SessionData data;
        if (sessions.exists(request.session) && !sessions.load(request.session, data))
            throw std::runtime_error("the session '" + request.session +
                                     "' could not be read; its file was kept aside");
        // A new session gets a conversation id here, which the default executor receives as its
        // parent id.
        if (data.conv_id.empty()) data.conv_id = SessionManager::generateConvId();
        Message user;
        user.role = "user";
        user.content = sanitizeUtf8(request.message);
        data.messages.push_back(std::move(user));

        MediaCall call = chooseMediaCall(request, kind);
        queue.emit(json{
            {"type", "media_progress"}, {"status", "generating"}, {"media_type", kind}, {"tool", call.tool}});

        // Without a given runner, an Agent-mode executor with no ask callback is built. The lambda
        // holds `executor` by reference, which stays valid because both live until the end of this
        // block.
        MediaToolRunner runner = runTool;
        std::unique_ptr<ToolExecutor> executor;
        if (!runner) {
            executor = std::make_unique<ToolExecutor>(
                fs::absolute(request.workspace).lexically_normal().string(), Mode::Agent, nullptr);
            executor->sessionId = request.session;
            executor->parentConvId = data.conv_id;
            runner = [&executor](const std::string& tool, const std::string& args) {
                return executor->execute(tool, args);
            };
        }
        const json result = runMediaCall(call, request, runner);

        // Only an object with an "error" member is a failure here. Any other reply still has to
        // yield a url below.
        bool success = !(result.is_object() && result.contains("error"));
        std::string error = errorText(result);
        json urls = json::array();
        if (success) {
            auto images = result.is_object() ? result.find("images") : result.end();
            // Each url in an "images" array is typed "image", even in a video run. Without that
            // array, a single top-level "url" is typed by the run's kind.
            if (result.is_object() && images != result.end() && images->is_array()) {
                for (const auto& image : *images) {
                    const std::string url = jsonString(image, "url");
                    if (!url.empty()) urls.push_back(json{{"url", url}, {"type", "image"}});
                }
            } else if (const std::string url = jsonString(result, "url"); !url.empty()) {
                urls.push_back(json{{"url", url}, {"type", kind}});
            }
            // A reply that brought no media is no success.
            if (urls.empty()) {
                // Example: an image tool that replies {} gives no urls, so the run fails with "no
                // image in the reply".
                success = false;
                error = "no " + kind + " in the reply";
            }
        }
        if (!success) {
            LogBuffer::instance().error(
                "chat", "Media generation failed",
                json{{"model", request.model}, {"tool", call.tool}, {"error", error}});
            // A failed run lists no urls in "media_done", though the tool's result is still
            // attached.
            urls = json::array();
        }
        // "media_done" goes out before the save, so a failed save follows a "media_done" that
        // reported success.
        queue.emit(json{{"type", "media_done"},
                        {"media_type", kind},
                        {"success", success},
                        {"urls", urls},
                        {"result", result},
                        {"prompt", request.message}});

        Message assistant;
        assistant.role = "assistant";
        if (success) {
            for (const auto& entry : urls)
                assistant.content += "![" + kind + "](" + entry["url"].get<std::string>() + ")\n";
        } else {
            assistant.content = "Media generation failed: " + error;
        }
        assistant.content = sanitizeUtf8(assistant.content);
        data.messages.push_back(std::move(assistant));
        if (!sessions.save(request.session, data)) {
            const std::string saveError = "the session '" + request.session + "' could not be saved";
            emitError(queue, saveError);
            // Example: a failed tool error "E" then becomes "E; the session 's' could not be
            // saved".
            error = success ? saveError : error + "; " + saveError;
            success = false;
        }
        logChatEnd(success, false, error);
        // This "done" carries no error text; the error is in the log entry above.
        emitEvent(queue, shortDone(success, false, request.session));
    } catch (const std::exception& e) {
        endAfterException(queue, request.session, e.what());
    } catch (...) {
        endAfterException(queue, request.session, "unknown internal error");
    }
}

}  // namespace kelvox
