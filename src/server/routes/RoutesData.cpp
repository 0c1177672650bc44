// The data routes: the vault of secrets and the registry of outside APIs,
// saved chat sessions, and token usage.
//
// Vault values leave the server only in the reply of a successful retrieve
// (marked no-store) and never reach a log; listings carry names, services and
// times. Session names come from outside, so every route that takes one
// checks it before it touches the file system.
#include <fcntl.h>
#include <httplib.h>
#include <spdlog/spdlog.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/Paths.h"
#include "security/VaultStorage.h"
#include "server/HttpReply.h"
#include "server/Routes.h"
#include "server/RequestBody.h"
#include "server/RouteTable.h"
#include "server/ServerHelpers.h"
#include "server/routes/RequestFields.h"
#include "session/ProjectNotes.h"
#include "session/SessionManager.h"

namespace kelvox {

namespace fs = std::filesystem;
using routes::parseLeadingInt;

namespace {

// Reads the string members `keys` of `body` into `outs` (an absent one
// leaves its out as it is); HttpError 400 for the first one of another type.
void readStrings(const JsonBody& body, std::initializer_list<std::pair<const char*, std::string*>> fields) {
    // Members are read in the order given, so when a later member has the wrong type, the earlier
    // ones have already been written into their targets before the 400 is thrown.
    for (const auto& [key, out] : fields) {
        if (std::optional<std::string> value = body.optString(key)) *out = std::move(*value);
    }
}

// Only the operation's name is logged, never the entry's name, service or value.
void logVault(const char* operation) {
    LogBuffer::instance().info("api", std::string("Vault operation: ") + operation);
}

// ---- vault ------------------------------------------------------------------

void listVault(const httplib::Request&, httplib::Response& res) {
    // The listing is logged before the entries are read, so it is logged even when the store
    // yields nothing.
    logVault("list");
    json entries = json::array();
    // Each listed entry carries its name, service and two times; the stored value is not included.
    for (const VaultEntry& entry : VaultStorage::listEntries())
        entries.push_back({{"name", entry.name},
                           {"service", entry.service},
                           {"created_at", entry.created_at},
                           {"updated_at", entry.updated_at}});
    // The count is taken before the array is moved into the reply, because the moved-from array no
    // longer holds the entries.
    const auto count = entries.size();
    // Whether the installation's pass phrase is set: without it the page
    // says so before a secret is typed rather than after.
    sendJson(res, {{"entries", std::move(entries)},
                   {"count", count},
                   {"vault_exists", VaultStorage::exists()},
                   {"passphrase_configured", VaultStorage::defaultPassPhrase().has_value()}});
}

// Steps run in a fixed order: the action (default "store") and the pass phrase are read first,
// then the action is checked, then the caller's rights, then the pass phrase, and last the branch
// for the action.
void vaultAction(const ServerContext& context, const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parse(req);
    std::string action = "store";
    readStrings(body, {{"action", &action}});
    // A body member "password" takes the place of the installation's pass phrase even when it is
    // empty. For example, {"password": ""} answers 400 "password must not be empty" even when a
    // default exists.
    std::optional<std::string> passPhrase;
    if (body.has("password")) {
        std::string given;
        readStrings(body, {{"password", &given}});
        passPhrase = std::move(given);
    } else {
        passPhrase = VaultStorage::defaultPassPhrase();
    }
    // An unknown action is rejected before the rights check, so any caller sending one gets 400,
    // not 403.
    if (action != "initialize" && action != "store" && action != "retrieve" && action != "remove")
        return sendError(res, 400, "unknown action");
    // Secrets are an administrator's business once accounts exist.
    if (action != "initialize" && !isAdminRequest(req, context.keyManager))
        return sendError(res, 403, "admin access required");
    // A value is never sealed with, nor opened by, an empty pass phrase.
    if (!passPhrase) return sendError(res, 400, VaultStorage::kPassPhraseNotConfigured);
    // Only an optional that holds an empty string reaches this check; an empty optional was
    // answered just above.
    if (passPhrase->empty()) return sendError(res, 400, "password must not be empty");

    // All three members are read for every action. A wrong type in any of them answers 400 even
    // when the action does not use it.
    std::string name, service, value;
    readStrings(body, {{"name", &name}, {"service", &service}, {"value", &value}});
    std::string error;

    // Initializing is the one action open to a caller who is not an administrator; it still needs
    // a non-empty pass phrase.
    if (action == "initialize") {
        if (!VaultStorage::initialize(*passPhrase, &error)) {
            spdlog::error("Vault initialize failed: {}", error);
            return sendError(res, 500, "initialize failed");
        }
        logVault("initialize");
        return sendJson(res, {{"status", "ok"}});
    }
    if (action == "store") {
        if (name.empty() || value.empty()) return sendError(res, 400, "name and value required");
        // A store first initializes the vault with the same pass phrase and then writes the entry.
        // If either step fails the reply is 500, and the detail goes only to the server log.
        if (!VaultStorage::initialize(*passPhrase, &error) ||
            !VaultStorage::store(*passPhrase, name, service, value, &error)) {
            spdlog::error("Vault store failed: {}", error);
            return sendError(res, 500, "store failed");
        }
        logVault("store");
        return sendJson(res, {{"status", "ok"}});
    }
    if (action == "retrieve") {
        if (name.empty()) return sendError(res, 400, "name required");
        // An empty result answers 404 whether the name is absent or the pass phrase is wrong; the
        // reply does not say which.
        auto secret = VaultStorage::retrieve(*passPhrase, name);
        if (!secret) return sendError(res, 404, "not found or wrong password");
        logVault("retrieve");
        // The value travels only in this reply, and no-store keeps caches from holding on to it.
        res.set_header("Cache-Control", "no-store");
        return sendJson(res, {{"status", "ok"}, {"value", *secret}});
    }
    // remove
    if (!VaultStorage::remove(*passPhrase, name, &error)) {
        // A failure with no error text counts as nothing to remove. It is answered as a plain JSON
        // reply carrying an "error" member, not as an error status.
        if (error.empty()) return sendJson(res, {{"error", "not found"}});
        spdlog::error("Vault remove failed: {}", error);
        return sendError(res, 500, "remove failed");
    }
    logVault("remove");
    sendJson(res, {{"status", "ok"}});
}

// ---- API registry -------------------------------------------------------------

void listRegistry(const httplib::Request&, httplib::Response& res) {
    // Each registry entry is listed with its endpoints but without its auth_config or
    // research_notes.
    json apis = json::array();
    for (const ApiRegistryEntry& e : VaultStorage::listApiRegistry())
        apis.push_back({{"slug", e.slug},
                        {"name", e.name},
                        {"base_url", e.base_url},
                        {"auth_type", e.auth_type},
                        {"vault_key_name", e.vault_key_name},
                        {"endpoints", e.endpoints},
                        {"status", e.status},
                        {"documentation_url", e.documentation_url},
                        {"created_at", e.created_at},
                        {"updated_at", e.updated_at}});
    // Counted before the move, for the same reason as in listVault.
    const auto count = apis.size();
    sendJson(res, {{"apis", std::move(apis)}, {"count", count}});
}

// Erases one registry entry: true once erased; otherwise answers "not found"
// (nothing to erase) or 500 (the registry could not be rewritten).
bool removeRegistryEntry(const std::string& slug, httplib::Response& res) {
    std::string error;
    // An empty error text after a failure means there was nothing to erase; any text means the
    // rewrite itself failed.
    if (VaultStorage::removeApiRegistry(slug, &error)) return true;
    if (error.empty()) {
        sendJson(res, {{"error", "not found"}});
    } else {
        spdlog::error("API registry remove failed: {}", error);
        sendError(res, 500, "remove failed");
    }
    return false;
}

// Only "remove" takes the removal branch. Every other action, including one this code does not
// know, saves the entry.
void changeRegistry(const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parse(req);
    std::string action = "save", slug;
    readStrings(body, {{"action", &action}, {"slug", &slug}});
    if (action == "remove") {
        if (!removeRegistryEntry(slug, res)) return;
        logVault("api_registry_remove");
        return sendJson(res, {{"status", "ok"}});
    }
    if (slug.empty()) return sendError(res, 400, "slug required");

    // A new entry starts as a bearer-auth entry with status "configured"; the body's members, when
    // present, overwrite these.
    ApiRegistryEntry entry;
    entry.slug = slug;
    entry.auth_type = "bearer";
    entry.status = "configured";
    readStrings(body,
                     {{"name", &entry.name},
                      {"base_url", &entry.base_url},
                      {"auth_type", &entry.auth_type},
                      {"vault_key_name", &entry.vault_key_name},
                      {"documentation_url", &entry.documentation_url},
                      {"research_notes", &entry.research_notes},
                      {"status", &entry.status}});
    // auth_config and endpoints are stored as given, whatever their JSON type; when absent they
    // default to an empty object and an empty array.
    entry.auth_config = body.raw().contains("auth_config") ? body.raw().at("auth_config") : json::object();
    entry.endpoints = body.raw().contains("endpoints") ? body.raw().at("endpoints") : json::array();
    // Each save writes a null rate_limit, whatever the body holds.
    entry.rate_limit = nullptr;

    std::string error;
    if (!VaultStorage::saveApiRegistry(slug, entry, &error)) {
        spdlog::error("API registry save failed: {}", error);
        return sendError(res, 500, "save failed");
    }
    logVault("api_registry_save");
    sendJson(res, {{"status", "ok"}});
}

void deleteRegistry(const httplib::Request& req, httplib::Response& res) {
    // The slug is the single path segment captured by [^/]+, so it never contains a slash.
    if (!removeRegistryEntry(req.matches[1].str(), res)) return;
    logVault("api_registry_delete");
    sendJson(res, {{"ok", true}});
}

// ---- saved sessions -----------------------------------------------------------

// Answers 400 for a name that could leave the sessions folder.
bool checkSessionName(const std::string& name, httplib::Response& res) {
    // Every route that takes a session name calls this before building any path from that name.
    if (isUsableSessionId(name)) return true;
    sendError(res, 400, "invalid session name");
    return false;
}

// True when anything, a dangling link included, is at `path`.
bool somethingAt(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present. When the status
    // cannot be read, exists sees no file and the answer is false.
    return fs::exists(fs::symlink_status(path, ec));
}

// Only user-facing messages count. The visible_index that delete-message receives numbers only
// these messages.
bool isVisible(const Message& m) {
    return m.role != "system" && m.role != "tool";
}

void logSessionLoaded(const std::string& name) {
    LogBuffer::instance().debug("chat", "Session loaded: " + name);
}

// Lists each subfolder of the sessions folder that holds a regular session.json file.
void listSessions(const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    const fs::path dir = SessionManager::defaultSessionsDir();
    std::error_code ec;
    // A missing sessions folder answers an empty list, not an error.
    if (!fs::is_directory(dir, ec)) return sendJson(res, list);
    fs::directory_iterator it(dir, ec), end;
    // An iteration error ends the loop, and the sessions gathered so far are still sent.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (!it->is_directory(entryError) || entryError) continue;
        const fs::path file = it->path() / "session.json";
        struct stat st {};
        // stat follows links. The size and time reported are those of session.json, not of its
        // folder.
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::size_t messageCount = 0;
        std::string text;
        // A file that cannot be read, or does not parse to an object, is still listed, with
        // message_count 0.
        if (readFile(file.string(), text)) {
            const json doc = parseJsonBoundedOrDiscarded(text);
            if (doc.is_object()) {
                auto messages = doc.find("messages");
                if (messages != doc.end() && messages->is_array()) messageCount = messages->size();
            }
        }
        // A session's name is its folder's name.
        list.push_back({{"name", it->path().filename().string()},
                        {"size", static_cast<std::uint64_t>(st.st_size)},
                        {"modified", static_cast<std::int64_t>(st.st_mtime)},
                        {"message_count", messageCount}});
    }
    sendJson(res, list);
}

json messageJson(const Message& m) {
    json out = {{"role", m.role}, {"content", m.content}};
    // A reopened chat shows the reasoning it showed live.
    if (!m.reasoning_content.empty()) out["reasoning_content"] = m.reasoning_content;
    // tool_call_id appears only on messages that carry one, and tool_calls only when the list is
    // non-empty.
    if (m.tool_call_id) out["tool_call_id"] = *m.tool_call_id;
    if (!m.tool_calls.empty()) {
        json calls = json::array();
        for (const ToolCall& call : m.tool_calls)
            calls.push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
        out["tool_calls"] = std::move(calls);
    }
    return out;
}

// The file's last change in milliseconds since the epoch; 0 when unknown.
// Pages compare it with the copy they keep to tell whose is newer.
std::int64_t modifiedMillis(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    // Whole seconds become milliseconds, and the nanoseconds are cut down to milliseconds. For
    // example, tv_sec 12 and tv_nsec 345678901 give 12000 + 345 = 12345.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

void readSession(const httplib::Request& req, httplib::Response& res) {
    // The (.+) capture can hold slashes, which is why the name is checked before it is used.
    const std::string name = req.matches[1].str();
    if (!checkSessionName(name, res)) return;
    SessionManager sessions(SessionManager::defaultSessionsDir());
    if (!sessions.exists(name)) return sendError(res, 404, "session not found");
    // Taken before the read: a save that comes in between makes the next
    // look see a newer copy rather than hide one.
    const std::int64_t modifiedMs = modifiedMillis(sessions.sessionPath(name));
    SessionData data;
    // The session existed a moment ago, so a failed load here is answered as a server fault rather
    // than 404.
    if (!sessions.load(name, data)) return sendError(res, 500, "failed to load session");
    logSessionLoaded(name);
    json messages = json::array();
    for (const Message& m : data.messages) messages.push_back(messageJson(m));
    sendJson(res, {{"name", name},
                   {"modified_ms", modifiedMs},
                   {"messages", std::move(messages)},
                   {"mode", modeDisplayName(data.mode)},
                   {"prompt_tokens", data.total_prompt_tokens},
                   {"completion_tokens", data.total_completion_tokens}});
}

// The role defaults to "user", and the content may be empty. A session that does not exist yet is
// created holding just this message.
void appendToSession(const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parse(req);
    std::string session, role = "user", content;
    readStrings(body, {{"session", &session}, {"role", &role}, {"content", &content}});
    if (session.empty()) return sendError(res, 400, "session required");
    if (!checkSessionName(session, res)) return;

    SessionManager sessions(SessionManager::defaultSessionsDir());
    SessionData data;
    // Existence is checked before loading. This is what separates a new session from one whose
    // file failed to load.
    const bool existed = sessions.exists(session);
    const bool loaded = sessions.load(session, data);
    logSessionLoaded(session);
    // A document that exists but cannot be loaded is kept aside by the store;
    // appending must not replace it with a one-message session.
    if (existed && !loaded) return sendError(res, 500, "failed to load session");

    Message message;
    message.role = role;
    message.content = content;
    data.messages.push_back(std::move(message));
    // The whole session is written back, with the new message at its end.
    if (!sessions.save(session, data)) return sendError(res, 500, "failed to save session");
    sendJson(res, {{"saved", true}});
}

void renameSession(const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parse(req);
    std::string from, to;
    readStrings(body, {{"from", &from}, {"to", &to}});
    if (from.empty() || to.empty()) return sendError(res, 400, "from and to required");
    // Short-circuit evaluation means an invalid "from" answers 400 once, and "to" is then not
    // checked.
    if (!checkSessionName(from, res) || !checkSessionName(to, res)) return;

    const fs::path dir = SessionManager::defaultSessionsDir();
    const fs::path source = dir / from, target = dir / to;
    if (!somethingAt(source)) return sendError(res, 404, "session not found");
    if (somethingAt(target)) return sendError(res, 409, "a session with that name already exists");
    // One rename moves the folder with every per-session file; it never
    // replaces what appeared at the target in the meantime.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // errno is copied at once, because the calls that build the replies below may change it.
        const int err = errno;
        if (err == EEXIST) return sendError(res, 409, "a session with that name already exists");
        // EINVAL and ENOSYS are taken to mean the flag is not supported, and they fall through to
        // a plain rename. Any other error answers 500.
        if (err != EINVAL && err != ENOSYS)
            return sendError(res, 500, std::string("rename failed: ") + std::strerror(err));
        // A file system without RENAME_NOREPLACE: the check above has to do.
        std::error_code ec;
        fs::rename(source, target, ec);
        if (ec) return sendError(res, 500, "rename failed: " + ec.message());
    }
    sendJson(res, {{"renamed", true}});
}

void deleteSessionMessage(const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parse(req);
    std::string session;
    readStrings(body, {{"session", &session}});
    // Any 64-bit integer is accepted here. A negative one is then answered with the same 400 as a
    // missing one.
    const std::optional<std::int64_t> indexField =
        body.optInteger("visible_index", std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max());
    if (!indexField || session.empty() || *indexField < 0)
        return sendError(res, 400, "session and visible_index required");
    const auto wanted = *indexField;
    if (!checkSessionName(session, res)) return;

    SessionManager sessions(SessionManager::defaultSessionsDir());
    SessionData data;
    // Any failure to load answers 404, whatever its cause.
    if (!sessions.load(session, data)) return sendError(res, 404, "session not found");
    logSessionLoaded(session);

    auto& messages = data.messages;
    std::int64_t seen = 0;
    // Thanks to &&, seen only advances on visible messages. For example, with roles system, user,
    // tool, assistant and wanted 1, the user message is seen as 0 and the assistant message as 1,
    // so the assistant message is the one chosen.
    auto target = std::find_if(messages.begin(), messages.end(),
                               [&](const Message& m) { return isVisible(m) && seen++ == wanted; });
    if (target == messages.end()) return sendError(res, 404, "message not found");

    // The results of the tool calls the message made go with it: a tool result
    // whose call is gone would make the conversation invalid for the model.
    std::set<std::string> callIds;
    // The call ids and the position are taken before the erase, because the erase invalidates
    // target.
    for (const ToolCall& call : target->tool_calls) callIds.insert(call.id);
    const auto position = static_cast<std::uint64_t>(target - messages.begin());
    messages.erase(target);
    // Tool results answering those calls are removed wherever they sit in the session, not only
    // directly after the message.
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [&](const Message& m) {
                                      return m.role == "tool" && m.tool_call_id &&
                                             callIds.count(*m.tool_call_id) > 0;
                                  }),
                   messages.end());
    // The model's stored conversation still holds the removed message: the
    // next run starts a new chain and sends the whole conversation again.
    if (position < data.last_submitted_count) {
        // For example, with last_submitted_count 10, deleting position 4 resets the chain, while
        // deleting position 12 keeps it.
        data.last_response_id.clear();
        data.last_submitted_count = 0;
    }
    if (!sessions.save(session, data)) return sendError(res, 500, "failed to save session");
    // The count returned uses the same visibility rule as the index, so the page can renumber its
    // messages.
    const auto visible = std::count_if(messages.begin(), messages.end(), isVisible);
    sendJson(res, {{"deleted", true}, {"message_count", visible}});
}

// The (.+) capture is checked before the folder path is built from it.
void deleteSession(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1].str();
    if (!checkSessionName(name, res)) return;
    const fs::path folder = fs::path(SessionManager::defaultSessionsDir()) / name;
    if (!somethingAt(folder)) return sendError(res, 404, "session not found");
    // A run holding the session would write it back when it ends.
    std::string lockError;
    // The lock is held by `held` until the function returns, which covers the removal. Any failure
    // to take it, whatever lockError says, answers 409.
    const SessionLock held = SessionManager(SessionManager::defaultSessionsDir()).lock(name, lockError);
    if (!held.held()) return sendError(res, 409, "the session is in use by a running chat; stop it first");
    std::error_code ec;
    // The whole folder goes, with every per-session file in it.
    fs::remove_all(folder, ec);
    if (ec) return sendError(res, 500, "delete failed: " + ec.message());
    LogBuffer::instance().info("chat", "Session deleted: " + name);
    sendJson(res, {{"deleted", true}});
}

// ---- usage and tokens ---------------------------------------------------------

void tokenBalance(const httplib::Request&, httplib::Response& res) {
    // Fixed values: -1 stands for "no balance" in local mode.
    sendJson(res, {{"balance", -1}, {"lifetime_usage", -1}, {"mode", "local"}});
}

void tokenUsage(const ServerContext& context, const httplib::Request&, httplib::Response& res) {
    // Either counter may be absent from the context, and an absent one reads as 0.
    const std::uint64_t completion =
        context.sessionCompletionTokens ? context.sessionCompletionTokens->load() : 0;
    const std::uint64_t prompt = context.sessionPromptTokens ? context.sessionPromptTokens->load() : 0;
    sendJson(res, {{"session_completion_tokens", completion},
                   {"session_prompt_tokens", prompt},
                   {"session_total", completion + prompt}});
}

// When an hours parameter is present, days is never read, even if hours is invalid. For example,
// ?hours=abc&days=7 falls back to 30 days.
void usageHistory(const httplib::Request& req, httplib::Response& res) {
    constexpr int kDefaultDays = 30;
    int days = kDefaultDays, hours = 0;  // loadUsageHistory: hours >= 1 first, then days >= 1, else all
    if (req.has_param("hours")) {
        const auto h = parseLeadingInt(req.get_param_value("hours"));
        if (h && *h >= 1) {
            hours = *h;
            days = 0;
        }
    } else if (req.has_param("days")) {
        const auto d = parseLeadingInt(req.get_param_value("days"));
        // A days value below 1 becomes 0, which asks for the whole history. For example, ?days=-5
        // returns every record.
        if (d) days = *d >= 1 ? *d : 0;
    }
    sendJson(res, loadUsageHistory(days, hours));
}

}  // namespace

// The (.+) patterns under /api/sessions/ are bound only to GET and DELETE, so they never catch the
// fixed POST paths beside them.
void registerDataRoutes(httplib::Server& server, ServerContext context) {
    bindRoutes(server, context,
               {
                   {Method::Get, "/api/vault", listVault},
                   {Method::Post, "/api/vault", vaultAction},
                   {Method::Get, "/api/api-registry", listRegistry},
                   {Method::Post, "/api/api-registry", changeRegistry},
                   {Method::Delete, R"(/api/api-registry/([^/]+))", deleteRegistry},
                   {Method::Get, "/api/sessions", listSessions},
                   {Method::Get, R"(/api/sessions/(.+))", readSession},
                   {Method::Post, "/api/sessions/append", appendToSession},
                   {Method::Post, "/api/sessions/rename", renameSession},
                   {Method::Post, "/api/sessions/delete-message", deleteSessionMessage},
                   {Method::Delete, R"(/api/sessions/(.+))", deleteSession},
                   {Method::Get, "/api/tokens/balance", tokenBalance},
                   {Method::Get, "/api/tokens/usage", tokenUsage},
                   {Method::Get, "/api/usage/history", usageHistory},
               });
}

}  // namespace kelvox
