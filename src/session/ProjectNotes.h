#pragma once
// Project memory kept in small files: the workspace notes and to-do files, and
// per session (in ~/.kelvox/sessions/<id>/) a to-do list, a memory log and an
// edit history.
//
// Free functions, no state of their own, callable from any thread. Rewrites go
// through writeFileAtomic, so a reader never sees a half-written list and a
// failed save leaves the old file as it was. Memory appends and the memory
// rewrite of forgetMemory hold the memory file's FileLock, so an entry added
// while another run forgets one is never lost.
//
// Every function taking a session id does nothing for an unusable id (see
// isUsableSessionId): it touches no file, loads nothing, answers false.
// Loaders never throw: a missing, unreadable or malformed file loads as empty
// (or as the items before the damage). The ensure/save/add functions raise a
// std::filesystem::filesystem_error when a folder cannot be created, and
// report a failed write by returning false.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvox {

struct TodoItem {
    std::string id;
    std::string title;
    std::string status;  // "pending", "in_progress", "done" (only "done" matters here)
    std::string description;

    bool operator==(const TodoItem&) const = default;
};

struct MemoryEntry {
    std::string id;  // empty: addMemoryEntry stores 12 random hex digits
    std::string ts;  // UTC "%Y-%m-%dT%H:%M:%SZ"; empty: addMemoryEntry stores now
    std::string category;
    std::string content;
    std::vector<std::string> tags;
    bool pinned = false;

    bool operator==(const MemoryEntry&) const = default;
};

// One recorded file change. Assign members by name; never brace-initialise.
struct EditRecord {
    std::string file;
    std::string action;  // "edit", "create", "overwrite", "undo", ...
    std::string ts;      // UTC "%Y-%m-%dT%H:%M:%SZ"; empty: addEditRecord stores now
    std::string summary;

    bool operator==(const EditRecord&) const = default;
};

// Non-empty, not ".", and holding no "/", no ".." and no NUL byte: a usable id
// always names a folder directly inside the sessions folder.
bool isUsableSessionId(const std::string& sessionId);

// The text written to a new VEDA_NOTES.md.
const std::string& projectNotesTemplate();

// --- Workspace files -------------------------------------------------------

// <workspace>/VEDA_TODOS.json
std::string todosFilePath(const std::string& workspace);
// Create VEDA_NOTES.md (template) / VEDA_TODOS.json ("[]") with missing parent
// folders when nothing exists at the path; an existing entry is never touched,
// also when it appears while the file is being created.
void ensureProjectNotesExist(const std::string& workspace);
void ensureTodosExist(const std::string& workspace);

// Writes the list to <workspace>/VEDA_TODOS.json; false when the write failed.
bool saveTodosToFile(const std::string& workspace, const std::vector<TodoItem>& todos);
// Replaces `todos` with the items of <workspace>/VEDA_TODOS.json.
void loadTodosFromFile(const std::string& workspace, std::vector<TodoItem>& todos);

// --- Session storage folder ------------------------------------------------

// userHomeDirectoryOrFallback()/.kelvox/sessions/<id>; empty for an unusable id.
std::string sessionStorageDir(const std::string& sessionId);
void ensureSessionStorage(const std::string& sessionId);

// The session's todos.json.
bool saveSessionTodos(const std::string& sessionId, const std::vector<TodoItem>& todos);
void loadSessionTodos(const std::string& sessionId, std::vector<TodoItem>& todos);

// Drops every item whose status is exactly "done", then keeps the last `limit`.
void pruneDoneTodos(std::vector<TodoItem>& todos, std::uint64_t limit);

// --- Session memory (memory.jsonl) -----------------------------------------

// Appends one line; false when nothing could be written.
bool addMemoryEntry(const std::string& sessionId, const MemoryEntry& entry);
// Every entry that loads, oldest first; bad lines are skipped.
std::vector<MemoryEntry> loadAllMemory(const std::string& sessionId);
// Entries whose category equals `category` (when given) and whose content, a
// tag or the category contains `query` ignoring ASCII case (when given).
std::vector<MemoryEntry> searchMemory(const std::string& sessionId, const std::string& query,
                                      const std::string& category);
// Removes every entry with this id; true when one was removed. The file is
// rewritten only then, and keeps every other line byte for byte.
bool forgetMemory(const std::string& sessionId, const std::string& entryId);

// --- Edit history (edits.jsonl) --------------------------------------------

bool addEditRecord(const std::string& sessionId, const EditRecord& record);
// The last `count` records that load, oldest first.
std::vector<EditRecord> loadEditHistory(const std::string& sessionId, std::uint64_t count);

}  // namespace kelvox
