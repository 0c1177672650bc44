#include "session/ProjectNotes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// Workspace files are readable by others; kNotesFileMode keeps session to-do files owner-only.
constexpr unsigned kWorkspaceFileMode = 0644;
constexpr unsigned kNotesFileMode = 0600;

// Creates `path` holding `data` only when nothing exists there, missing
// parent folders included. O_EXCL keeps a file that appears meanwhile (or a
// dangling link) untouched; a failed write removes the partial file.
void createFileIfMissing(const std::string& path, const std::string& data) {
    // A quick exit only: the O_EXCL open below still decides when something appears after this
    // check.
    if (fs::exists(path)) return;
    const fs::path parent = fs::path(path).parent_path();
    // create_directories throws filesystem_error on failure, and that exception reaches the ensure
    // functions' callers.
    if (!parent.empty()) fs::create_directories(parent);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kWorkspaceFileMode);
    // Any open failure, an existing entry included, leaves the path as it is and reports nothing.
    if (fd < 0) return;
    const char* p = data.data();
    std::size_t left = data.size();
    bool ok = true;
    // write may take fewer bytes than asked, so the loop advances by n until none are left. EINTR
    // retries the same chunk.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // close can report a delayed write error, so its result also decides whether the partial file
    // is removed.
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
}

std::string todoListText(const std::vector<TodoItem>& todos) {
    json list = json::array();
    for (const auto& item : todos) {
        list.push_back({{"id", item.id},
                        {"title", item.title},
                        {"status", item.status},
                        {"description", item.description}});
    }
    return dumpJson(list, 2);
}

// Reads a to-do list file into `todos` (already empty). Stops quietly at the
// first damage and keeps the items before it.
void readTodoList(const std::string& path, std::vector<TodoItem>& todos) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    std::string text;
    if (!readFile(path, text)) return;
    // A parse error gives a discarded value rather than an exception, so a malformed file loads as
    // empty.
    const json doc = parseJsonOrDiscarded(text);
    if (doc.is_discarded() || !doc.is_array()) return;
    for (const auto& element : doc) {
        if (!element.is_object()) return;
        TodoItem item;
        // status defaults to pending when the member is absent. The other members stay empty when
        // absent.
        item.status = "pending";
        const std::pair<const char*, std::string*> members[] = {{"id", &item.id},
                                                                {"title", &item.title},
                                                                {"status", &item.status},
                                                                {"description", &item.description}};
        for (const auto& [key, field] : members) {
            auto it = element.find(key);
            if (it == element.end()) continue;
            // A present member of the wrong type stops reading altogether. Example:
            // [{"id":"a"},{"id":3},{"id":"c"}] loads only item a.
            if (!it->is_string()) return;
            *field = it->get<std::string>();
        }
        todos.push_back(std::move(item));
    }
}

// Callers check the id first, because sessionStorageDir is empty for an unusable id.
std::string sessionTodosPath(const std::string& sessionId) {
    return sessionStorageDir(sessionId) + "/todos.json";
}

}  // namespace

// These are substring tests, so "a..b" is refused as well as "..".
bool isUsableSessionId(const std::string& sessionId) {
    return !sessionId.empty() && sessionId != "." && sessionId.find('/') == std::string::npos &&
           sessionId.find("..") == std::string::npos && sessionId.find('\0') == std::string::npos;
}

const std::string& projectNotesTemplate() {
    // Built once on first use; each line is followed by a blank line.
    static const std::string text = [] {
        const char* lines[] = {
            "# Project Notes",
            "## Architecture",
            "(Describe the overall architecture.)",
            "## Key Decisions",
            "(Important decisions and rationale.)",
            "## Gotchas",
            "(Common pitfalls, edge cases, things to watch out for.)",
            "## Setup Instructions",
            "(How to build, run, configure.)",
            "## Integration Notes",
            "(External systems, APIs, dependencies.)",
            "## Future Work",
            "(Planned improvements, TODOs.)",
        };
        std::string out;
        for (const char* line : lines) {
            out += line;
            out += "\n\n";
        }
        return out;
    }();
    return text;
}

std::string todosFilePath(const std::string& workspace) {
    return joinPath(workspace, "VEDA_TODOS.json");
}

void ensureProjectNotesExist(const std::string& workspace) {
    createFileIfMissing(joinPath(workspace, "VEDA_NOTES.md"), projectNotesTemplate());
}

void ensureTodosExist(const std::string& workspace) {
    createFileIfMissing(todosFilePath(workspace), "[]");
}

bool saveTodosToFile(const std::string& workspace, const std::vector<TodoItem>& todos) {
    const std::string path = todosFilePath(workspace);
    const fs::path parent = fs::path(path).parent_path();
    // Unlike ensureTodosExist, saving replaces whatever is at the path.
    if (!parent.empty()) fs::create_directories(parent);
    return writeFileAtomic(path, todoListText(todos), kWorkspaceFileMode);
}

void loadTodosFromFile(const std::string& workspace, std::vector<TodoItem>& todos) {
    // Cleared first, so a missing or damaged file leaves an empty list rather than the caller's
    // old items.
    todos.clear();
    readTodoList(todosFilePath(workspace), todos);
}

std::string sessionStorageDir(const std::string& sessionId) {
    if (!isUsableSessionId(sessionId)) return {};
    return joinPath(sessionsDirectory(), sessionId);
}

void ensureSessionStorage(const std::string& sessionId) {
    if (!isUsableSessionId(sessionId)) return;
    ensureDataDir();  // keeps ~/.kelvox private when it is made here first
    // Throws filesystem_error when the folder cannot be made.
    fs::create_directories(sessionStorageDir(sessionId));
}

bool saveSessionTodos(const std::string& sessionId, const std::vector<TodoItem>& todos) {
    if (!isUsableSessionId(sessionId)) return false;
    ensureSessionStorage(sessionId);
    return writeFileAtomic(sessionTodosPath(sessionId), todoListText(todos), kNotesFileMode);
}

void loadSessionTodos(const std::string& sessionId, std::vector<TodoItem>& todos) {
    // Cleared before the id check, so an unusable id still yields an empty list.
    todos.clear();
    if (!isUsableSessionId(sessionId)) return;
    readTodoList(sessionTodosPath(sessionId), todos);
}

// Example: items 1, 2(done), 3, 4, 5 with limit 2 become 4 and 5. Erasing the done item leaves
// four, and the oldest two are then dropped. A limit of 0 empties the list.
void pruneDoneTodos(std::vector<TodoItem>& todos, std::uint64_t limit) {
    std::erase_if(todos, [](const TodoItem& item) { return item.status == "done"; });
    if (todos.size() > limit) todos.erase(todos.begin(), todos.end() - static_cast<std::ptrdiff_t>(limit));
}

}  // namespace kelvox
