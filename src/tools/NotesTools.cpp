// The model's working memory and its line to the human: project notes,
// session memory, to-dos, ask_user and the hand-over to a new session.
// Memory and session to-dos live in the session's storage (sessionId); runs
// without a session have no memory and keep their to-dos in the workspace.
#include <map>
#include <vector>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "session/ProjectNotes.h"
#include "session/SessionManager.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace {

// Notes longer than 4096 bytes are cut before they are returned.
constexpr std::size_t kNotesCut = 4096;
// Passed to pruneDoneTodos as its limit after every update.
constexpr std::uint64_t kTodoLimit = 20;

// Returned by add, search and forget whenever the run has no session.
constexpr const char* kNoSession = R"({"error": "No session - memory requires --session flag"})";

// The session store is used when a session id is set, else the workspace file. The loaders'
// results are not checked, so the list holds whatever they filled in, possibly nothing.
std::vector<TodoItem> loadRunTodos(const ToolExecutor& ex) {
    std::vector<TodoItem> todos;
    if (!ex.sessionId.empty())
        loadSessionTodos(ex.sessionId, todos);
    else
        loadTodosFromFile(ex.workspace, todos);
    return todos;
}

// Uses the same split as loadRunTodos, so a write lands in the store the next read comes from.
bool saveRunTodos(const ToolExecutor& ex, const std::vector<TodoItem>& todos) {
    return ex.sessionId.empty() ? saveTodosToFile(ex.workspace, todos)
                                : saveSessionTodos(ex.sessionId, todos);
}

json todoJson(const TodoItem& item) {
    return {
        {"description", item.description}, {"id", item.id}, {"status", item.status}, {"title", item.title}};
}

}  // namespace

// Reads VEDA_NOTES.md at the workspace root, adds session memory when there is a session, and
// returns both in one result.
std::string toolReadProjectNotes(ToolExecutor& ex, const json&) {
    const std::string path = resolveWorkspacePath(ex.workspace, "VEDA_NOTES.md");
    json result;
    std::string notes;
    // A missing or unreadable file gives a placeholder text, not an error.
    if (!readFile(path, notes)) {
        result["project_notes"] = "(VEDA_NOTES.md not found)";
    } else {
        // For example, a 10 000-byte file returns its first 4096 bytes plus the "... (truncated)"
        // marker.
        if (notes.size() > kNotesCut) notes = utf8Truncate(notes, kNotesCut) + "\n... (truncated)";
        result["project_notes"] = notes;
    }
    if (!ex.sessionId.empty()) {
        json memory = json::array();
        for (const auto& entry : loadAllMemory(ex.sessionId))
            memory.push_back({{"category", entry.category},
                              {"content", entry.content},
                              {"id", entry.id},
                              {"pinned", entry.pinned},
                              {"tags", entry.tags}});
        // The count is taken before the array is moved into the result.
        result["memory_count"] = memory.size();
        result["session_memory"] = std::move(memory);
    }
    return toolResult(result);
}

std::string toolUpdateProjectNotes(ToolExecutor& ex, const json& args) {
    const std::string section = getStringArg(args, "section");
    const std::string content = getStringArg(args, "content");
    if (section.empty() || content.empty()) return R"({"error": "section and content required"})";

    // With a session, the note goes to session memory with the section as its category, and the
    // file is left untouched.
    if (!ex.sessionId.empty()) {
        MemoryEntry entry;
        entry.category = section;
        entry.content = content;
        if (!addMemoryEntry(ex.sessionId, entry))
            return toolError("Failed to save the note to session memory");
        return toolResult(
            {{"note", "Saved to session memory (category: " + section + ")"}, {"status", "ok"}});
    }
    const std::string path = resolveWorkspacePath(ex.workspace, "VEDA_NOTES.md");
    std::string error;
    // Appended as a Markdown section, e.g. section "Build" with content "use make" adds "\n##
    // Build\nuse make\n". The locked append keeps concurrent writers from interleaving.
    if (!appendFileLocked(path, "\n## " + section + "\n" + content + "\n", 0644, &error))
        return toolError("Cannot write project notes: " + error);
    return toolResult({{"path", path}, {"status", "ok"}});
}

std::string toolAddMemory(ToolExecutor& ex, const json& args) {
    const std::string category = getStringArg(args, "category");
    const std::string content = getStringArg(args, "content");
    const bool pinned = getBoolArg(args, "pinned", false);
    if (content.empty()) return R"({"error": "content required"})";
    if (ex.sessionId.empty()) return kNoSession;

    MemoryEntry entry;
    // An empty category is stored as "custom".
    entry.category = category.empty() ? "custom" : category;
    entry.content = content;
    entry.pinned = pinned;
    // Tags that are not strings are skipped silently.
    if (args.is_object() && args.contains("tags") && args["tags"].is_array())
        for (const auto& tag : args["tags"])
            if (tag.is_string()) entry.tags.push_back(tag.get<std::string>());
    if (!addMemoryEntry(ex.sessionId, entry)) return toolError("Failed to save the memory entry");
    // The id is reported as "(auto)" because addMemoryEntry returns only success, not the new id.
    return toolResult({{"category", entry.category}, {"id", "(auto)"}, {"status", "ok"}});
}

std::string toolSearchMemory(ToolExecutor& ex, const json& args) {
    if (ex.sessionId.empty()) return kNoSession;
    json results = json::array();
    // Query and category may both be empty; the filtering itself is done by searchMemory.
    for (const auto& entry :
         searchMemory(ex.sessionId, getStringArg(args, "query"), getStringArg(args, "category")))
        results.push_back({{"category", entry.category},
                           {"content", entry.content},
                           {"id", entry.id},
                           {"pinned", entry.pinned},
                           {"tags", entry.tags},
                           {"ts", entry.ts}});
    const std::size_t count = results.size();
    return toolResult({{"count", count}, {"results", std::move(results)}});
}

std::string toolForgetMemory(ToolExecutor& ex, const json& args) {
    if (ex.sessionId.empty()) return kNoSession;
    const std::string id = getStringArg(args, "id");
    if (id.empty()) return R"({"error": "id required"})";
    // An unknown id yields status "not_found" rather than an error.
    return toolResult({{"status", forgetMemory(ex.sessionId, id) ? "ok" : "not_found"}});
}

std::string toolReadTodos(ToolExecutor& ex, const json&) {
    json todos = json::array();
    for (const auto& item : loadRunTodos(ex)) todos.push_back(todoJson(item));
    return toolResult({{"todos", std::move(todos)}});
}

std::string toolCreateUpdateTodo(ToolExecutor& ex, const json& args) {
    if (!args.is_object() || !args.contains("todos") || !args["todos"].is_array())
        return R"({"error": "todos array required"})";

    std::vector<TodoItem> todos = loadRunTodos(ex);
    std::map<std::string, std::size_t> position;
    // Maps each id to its index so an update replaces the item in place and keeps the list order.
    for (std::size_t k = 0; k < todos.size(); ++k) position[todos[k].id] = k;

    for (const auto& element : args["todos"]) {
        // Elements missing id, title or status are skipped without an error.
        if (!element.is_object() || !element.contains("id") || !element.contains("title") ||
            !element.contains("status"))
            continue;
        TodoItem item;
        item.id = element["id"].get<std::string>();
        item.title = element["title"].get<std::string>();
        item.status = element["status"].get<std::string>();
        if (element.contains("description")) item.description = element["description"].get<std::string>();
        // A repeated id in the same call overwrites the earlier entry, because new ids are added
        // to the map too.
        if (auto found = position.find(item.id); found != position.end()) {
            todos[found->second] = std::move(item);
        } else {
            position[item.id] = todos.size();
            todos.push_back(std::move(item));
        }
    }

    // Pruning runs before the save, so the stored list and the returned count are both the pruned
    // ones.
    pruneDoneTodos(todos, kTodoLimit);
    if (!saveRunTodos(ex, todos)) return toolError("Failed to save the to-do list");
    return toolResult({{"count", todos.size()}, {"status", "ok"}});
}

std::string toolAskUser(ToolExecutor& ex, const json& args) {
    const std::string question = getStringArg(args, "question");
    if (question.empty()) return R"({"error": "question required"})";
    // Without a UI callback there is nobody to ask, so the tool fails instead of waiting.
    if (!ex.askUser) return R"({"error": "ask_user not configured - no UI callback"})";
    return toolResult({{"answer", ex.askUser(question)}});
}

std::string toolSummarizeAndNewChat(ToolExecutor& ex, const json& args) {
    const std::string summary = getStringArg(args, "summary");
    const std::string continuation = getStringArg(args, "continuation_prompt");
    if (summary.empty()) return R"({"error": "summary required"})";
    if (continuation.empty()) return R"({"error": "continuation_prompt required"})";

    // The new session goes into the session store, so the user can switch to it.
    const std::string id = "continued_" + generateUuid();
    SessionData session;
    // The new session keeps the current mode, and its only message is the summary followed by the
    // continuation prompt.
    session.mode = ex.mode;
    Message first;
    first.role = "user";
    first.content = "## Conversation Summary (continued from previous session)\n\n" + summary +
                    "\n\n---\n\n" + continuation;
    session.messages.push_back(std::move(first));
    // The session is saved to the default sessions folder, and the current session is left
    // unchanged.
    SessionManager store(SessionManager::defaultSessionsDir());
    if (!store.save(id, session)) return toolError("Failed to save the new session " + id);

    return toolResult(
        {{"message",
          "New session created with conversation summary. The user should switch to this session to "
          "continue."},
         {"session", id},
         {"status", "ok"}});
}

}  // namespace kelvox
