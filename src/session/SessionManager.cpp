/*
 * Stores conversations as session.json files in per-id folders under dir_, and guards each session
 * with an flock on a session.lock file beside it. save turns SessionData into JSON, masking vault
 * secrets in the messages, and writes it atomically with mode 0600. load reads the file, parses it
 * and validates each member, and moves a file that cannot be read or understood aside. lock keeps
 * a second run off a session for as long as the returned SessionLock holds its descriptor. Ids
 * pass isUsableSessionId before any path is formed.
 */
#include "session/SessionManager.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/SecretRedaction.h"
#include "core/TimeUtil.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kSessionFileMode = 0600;  // holds tool output, i.e. file contents

// ---- record -> JSON -------------------------------------------------------

json messageToJson(const Message& m) {
    // Optional members are written only when set, and absent members read back as empty, so a
    // message keeps the same shape across a save and a load.
    json obj = {{"role", m.role}, {"content", m.content}};
    if (m.tool_call_id) obj["tool_call_id"] = *m.tool_call_id;
    if (!m.tool_calls.empty()) {
        json calls = json::array();
        for (const auto& call : m.tool_calls)
            calls.push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
        obj["tool_calls"] = std::move(calls);
    }
    if (!m.reasoning_content.empty()) obj["reasoning_content"] = m.reasoning_content;
    return obj;
}

json sessionToJson(const SessionData& data) {
    json root = json::object();
    // The mode is stored by its display name and read back with modeFromString.
    root["mode"] = modeDisplayName(data.mode);
    root["total_prompt_tokens"] = data.total_prompt_tokens;
    root["total_completion_tokens"] = data.total_completion_tokens;
    if (!data.conv_id.empty()) root["conv_id"] = data.conv_id;
    if (!data.last_response_id.empty()) root["last_response_id"] = data.last_response_id;
    // Zero is omitted; readCount returns 0 for an absent member, so the value still comes back the
    // same.
    if (data.last_submitted_count != 0) root["last_submitted_count"] = data.last_submitted_count;
    json messages = json::array();
    for (const auto& m : data.messages) messages.push_back(messageToJson(m));
    root["messages"] = std::move(messages);
    root["project_notes"] = data.project_notes;
    json todos = json::array();
    for (const auto& item : data.todos)
        todos.push_back({{"id", item.id},
                         {"title", item.title},
                         {"status", item.status},
                         {"description", item.description}});
    root["todos"] = std::move(todos);
    return root;
}

// ---- JSON -> record (throws std::runtime_error naming the bad member) ------

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Member `key` when present; a present member must be a string.
void readString(const json& obj, const char* key, std::string& out, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if (!it->is_string()) fail(where + "\"" + key + "\" must be a string");
    out = it->get<std::string>();
}

// A count: any JSON number (fraction dropped, negative as 0) or a boolean.
std::uint64_t readCount(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    if (it->is_number_float()) {
        double v = it->get<double>();
        // The negated test also sends NaN to 0.
        if (!(v > 0)) return 0;
        // This literal is 2^64 as a double, the first value the cast could not represent, so
        // larger values clamp.
        if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(v);
    }
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    fail(std::string("\"") + key + "\" must be a number");
}

Message messageFromJson(const json& obj) {
    if (!obj.is_object()) fail("message must be an object");
    Message m;
    readString(obj, "role", m.role, "message ");
    readString(obj, "content", m.content, "message ");
    // Unlike role or content, a tool_call_id that is not a string, or tool_calls that is not an
    // array, is skipped rather than an error.
    if (auto it = obj.find("tool_call_id"); it != obj.end() && it->is_string())
        m.tool_call_id = it->get<std::string>();
    if (auto it = obj.find("tool_calls"); it != obj.end() && it->is_array()) {
        for (const auto& c : *it) {
            if (!c.is_object()) fail("tool call must be an object");
            ToolCall call;
            readString(c, "id", call.id, "tool call ");
            readString(c, "name", call.name, "tool call ");
            readString(c, "arguments", call.arguments, "tool call ");
            m.tool_calls.push_back(std::move(call));
        }
    }
    readString(obj, "reasoning_content", m.reasoning_content, "message ");
    return m;
}

SessionData sessionFromJson(const json& root) {
    if (!root.is_object()) fail("session file does not hold a JSON object");
    SessionData data;
    if (auto it = root.find("mode"); it != root.end()) {
        if (!it->is_string()) fail("\"mode\" must be a string");
        data.mode = modeFromString(it->get<std::string>());
    }
    data.total_prompt_tokens = readCount(root, "total_prompt_tokens");
    data.total_completion_tokens = readCount(root, "total_completion_tokens");
    readString(root, "conv_id", data.conv_id, "");
    readString(root, "last_response_id", data.last_response_id, "");
    data.last_submitted_count = readCount(root, "last_submitted_count");
    // A null member counts as absent.
    if (auto it = root.find("messages"); it != root.end() && !it->is_null()) {
        if (!it->is_array()) fail("\"messages\" must be an array");
        for (const auto& m : *it) data.messages.push_back(messageFromJson(m));
    }
    if (auto it = root.find("project_notes"); it != root.end() && !it->is_null()) {
        if (!it->is_array()) fail("\"project_notes\" must be an array");
        for (const auto& note : *it) {
            if (!note.is_string()) fail("project note must be a string");
            data.project_notes.push_back(note.get<std::string>());
        }
    }
    if (auto it = root.find("todos"); it != root.end() && it->is_array()) {
        for (const auto& t : *it) {
            if (!t.is_object()) fail("to-do item must be an object");
            TodoItem item;
            item.status = "pending";
            readString(t, "id", item.id, "to-do ");
            readString(t, "title", item.title, "to-do ");
            readString(t, "status", item.status, "to-do ");
            readString(t, "description", item.description, "to-do ");
            data.todos.push_back(std::move(item));
        }
    }
    return data;
}

// ---- unreadable files -----------------------------------------------------

// Moves a session file that could not be read or understood out of the way,
// so the next save cannot overwrite it. `seen` is the file that was read
// (nullptr when it could not be opened); a file replaced meanwhile is kept.
void moveAside(const std::string& path, const struct stat* seen) {
    // Compares device and inode with the stat taken when the file was read. When the path now
    // names a different file, such as one a concurrent save renamed into place, that file is left
    // alone.
    if (seen) {
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0 || now.st_dev != seen->st_dev || now.st_ino != seen->st_ino)
            return;
    }
    // The suffix is the UTC time to the second. A name already in use gets -1, -2 and so on, and
    // the loop gives up after 999 tries.
    const std::string base = path + ".bad-" + utcTimestamp("%Y%m%dT%H%M%SZ");
    std::string target = base;
    std::error_code ec;
    // symlink_status, so a dangling link at a candidate name also counts as taken.
    for (int i = 1; fs::exists(fs::symlink_status(target, ec)) && i < 1000; ++i)
        target = base + "-" + std::to_string(i);
    if (::rename(path.c_str(), target.c_str()) != 0) {
        spdlog::error("SessionManager: Could not move unreadable session file {} aside: {}", path,
                      std::strerror(errno));
        return;
    }
    spdlog::warn("SessionManager: Moved unreadable session file {} to {}", path, target);
}

}  // namespace

SessionManager::SessionManager(std::string dir) : dir_(std::move(dir)) {
    std::error_code ec;
    // Sessions under the data folder: make sure that folder is private first.
    if (fs::path(dir_).parent_path() == fs::path(dataDirectory())) ensureDataDir();
    // A failure is only logged here; save creates the id folder itself and reports its own
    // failure.
    fs::create_directories(dir_, ec);
    if (ec) spdlog::warn("SessionManager: Could not create sessions dir {}: {}", dir_, ec.message());
}

// The source is left at -1, so only one object ever closes the descriptor and drops the lock.
SessionLock::SessionLock(SessionLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor drops its lock before the other's is taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SessionLock::~SessionLock() {
    if (fd_ >= 0) ::close(fd_);
}

// On failure it sets error and returns a default-constructed SessionLock. The lock file stays on
// disk after release; only the flock is dropped.
SessionLock SessionManager::lock(const std::string& id, std::string& error) {
    const std::string path = sessionPath(id);
    if (path.empty()) {
        error = "invalid session name";
        return {};
    }
    const std::string dir = fs::path(path).parent_path().string();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string lockPath = joinPath(dir, "session.lock");
    // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open the session lock " + lockPath + ": " + std::strerror(errno);
        return {};
    }
    // flock belongs to this open file: a second open, in this process or
    // another, conflicts; the kernel drops it when the holder dies.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        // EWOULDBLOCK from a non-blocking flock means another open file holds the lock. Any other
        // errno is a real failure.
        error = err == EWOULDBLOCK ? "session '" + id + "' is in use by another run"
                                   : "cannot lock session '" + id + "': " + std::strerror(err);
        return {};
    }
    return SessionLock(fd);
}

std::string SessionManager::defaultSessionsDir() {
    return sessionsDirectory();
}

std::string SessionManager::generateConvId() {
    // Per-thread generator, seeded once per thread from the clock XORed with the generator's own
    // address, so threads seeded in the same nanosecond still differ.
    thread_local std::mt19937_64 gen;
    thread_local bool seeded = false;
    if (!seeded) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        gen.seed(static_cast<std::uint64_t>(ns) ^ reinterpret_cast<std::uintptr_t>(&gen));
        seeded = true;
    }
    char buf[24];
    // Up to 16 lowercase hex digits with no leading zeros, which fits the 24-byte buffer with its
    // terminator.
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(gen()));
    return std::string("conv-") + buf;
}

// Empty for an unusable id; lock checks for that empty path before using it.
std::string SessionManager::sessionPath(const std::string& id) const {
    if (!isUsableSessionId(id)) return {};
    return joinPath(joinPath(dir_, id), "session.json");
}

bool SessionManager::exists(const std::string& id) const {
    if (!isUsableSessionId(id)) return false;
    // This overload throws filesystem_error when the status cannot be read.
    return fs::exists(sessionPath(id));
}

bool SessionManager::save(const std::string& id, const SessionData& data) {
    if (!isUsableSessionId(id)) return false;
    const std::string path = sessionPath(id);
    std::string text;
    try {
        // Inside the try, so a failure to create the folder is logged and returned as false rather
        // than thrown.
        fs::create_directories(joinPath(dir_, id));
        // Vault secrets never reach the session file.
        if (auto masked = redactedConversation(data.messages)) {
            // The masked messages go into a copy, so the caller's in-memory conversation keeps its
            // text.
            SessionData copy = data;
            copy.messages = std::move(*masked);
            text = dumpJson(sessionToJson(copy), 2);
        } else {
            text = dumpJson(sessionToJson(data), 2);  // bad UTF-8 becomes U+FFFD
        }
    } catch (const std::exception& e) {
        spdlog::error("SessionManager: Save failed: {}", e.what());
        return false;
    }
    std::string error;
    // writeFileAtomic fills error; the first log line names the path, the second gives the reason.
    if (!writeFileAtomic(path, text, kSessionFileMode, &error)) {
        spdlog::error("SessionManager: Cannot open {} for writing", path);
        spdlog::error("SessionManager: Save failed: {}", error);
        return false;
    }
    spdlog::info("SessionManager: Saved session {}", id);
    return true;
}

bool SessionManager::load(const std::string& id, SessionData& data) {
    if (!isUsableSessionId(id)) return false;
    const std::string path = sessionPath(id);
    std::error_code ec;
    // The error_code overload, so a status failure is logged and answered with false rather than
    // thrown.
    const bool present = fs::exists(path, ec);
    if (ec) {
        spdlog::error("SessionManager: Load failed: {}", ec.message());
        return false;
    }
    if (!present) {
        spdlog::warn("SessionManager: Session file not found: {}", path);
        return false;
    }
    std::string text;
    struct stat st {};
    // st records which file was read, so moveAside can tell whether it has since been replaced.
    if (!readFile(path, text, &st)) {
        spdlog::error("SessionManager: Cannot open {} for reading", path);
        // No stat to compare, so the file at the path is moved aside without the identity check.
        moveAside(path, nullptr);
        return false;
    }
    try {
        // Parsed into a local and moved in only on success, so data is untouched when parsing or
        // validation fails.
        SessionData loaded = sessionFromJson(json::parse(text));
        data = std::move(loaded);
    } catch (const std::exception& e) {
        spdlog::error("SessionManager: Load failed: {}", e.what());
        // Both a JSON syntax error and a failed member check land here.
        moveAside(path, &st);
        return false;
    }
    spdlog::info("SessionManager: Loaded session {}", id);
    return true;
}

}  // namespace kelvox
