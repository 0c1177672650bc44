#pragma once
// Saved chat sessions: one pretty-printed JSON file per session at
// <sessions dir>/<id>/session.json. No index, no cache: every load reads the
// file again.
//
// A SessionManager is a small value made on the caller's stack; it holds no
// lock. Saves are atomic (temporary file + rename), so concurrent saves of one
// session leave one whole version and a failed save keeps the old file.
// Failures are logged ("SessionManager: ...") and reported as false; only
// exists() may throw (a file-system error other than absence). A session file
// that exists but cannot be read or understood is moved aside to
// "session.json.bad-<UTC time>" by load, so a later save never overwrites it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/Conversation.h"
#include "core/Mode.h"
#include "session/ProjectNotes.h"

namespace kelvox {

struct SessionData {
    std::vector<Message> messages;  // content parts are not stored
    Mode mode = Mode::Question;
    std::uint64_t total_prompt_tokens = 0;
    std::uint64_t total_completion_tokens = 0;
    std::vector<std::string> project_notes;
    std::vector<TodoItem> todos;
    std::string conv_id;           // empty until generateConvId() fills it
    std::string last_response_id;  // previous response id for the next run
    std::uint64_t last_submitted_count = 0;
};

// Holds one session for one run: an exclusive lock on "session.lock" beside
// the session file, released when the object goes away (or the process dies,
// so a lock left by a killed run never blocks). Move-only.
class SessionLock {
public:
    SessionLock() = default;
    SessionLock(SessionLock&& other) noexcept;
    SessionLock& operator=(SessionLock&& other) noexcept;
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    ~SessionLock();
    bool held() const { return fd_ >= 0; }

private:
    friend class SessionManager;
    explicit SessionLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

class SessionManager {
public:
    // Keeps `dir` and creates it with its parents (a failure is only logged).
    explicit SessionManager(std::string dir);

    // sessionsDirectory() of core/Paths.h: "sessions" in the data folder.
    static std::string defaultSessionsDir();
    // "conv-" and 1 to 16 lower-case hex digits of one 64-bit draw.
    static std::string generateConvId();

    // <dir>/<id>/session.json; empty for an unusable id. No disk access.
    std::string sessionPath(const std::string& id) const;
    bool exists(const std::string& id) const;
    // Writes the whole record; true once the new file is in place.
    bool save(const std::string& id, const SessionData& data);
    // Fills `data` on success; on failure `data` is left as it was.
    bool load(const std::string& id, SessionData& data);
    // Takes the session for one run without waiting. On failure the lock is
    // not held and `error` says why (another run holds it, or the folder
    // cannot be made).
    SessionLock lock(const std::string& id, std::string& error);

private:
    std::string dir_;
};

}  // namespace kelvox
