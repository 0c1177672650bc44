/*
 * Builds the text placed in front of a conversation. The base system prompt is read from a file in
 * the workspace or its parent directory, or else taken from the built-in default. The context
 * snapshot holds project notes, open to-dos and, for a session, its memory entries and recent
 * edits. Notes files are read with a byte cap, cut on a character boundary and made valid UTF-8,
 * and a section with nothing to show is left out.
 */
#include "agent/SystemPrompt.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/Json.h"
#include "core/Paths.h"
#include "session/ProjectNotes.h"

namespace kelvox {

namespace {

constexpr const char* kFence = "```";
constexpr std::uint64_t kNotesMaxBytes = 4096;
constexpr std::uint64_t kTodosMaxBytes = 8192;
constexpr std::uint64_t kSessionTodosShown = 20;
constexpr std::size_t kUnpinnedMemoriesShown = 15;
constexpr std::uint64_t kEditsShown = 15;

bool existsAt(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A read error (badbit) fails the read; reaching end of file does not.
    return !in.bad();
}

// Open project to-dos as printed JSON, or the raw text when the file is not a
// JSON array of objects with string statuses.
std::string projectTodosText(const std::string& workspace) {
    // A file over 8192 bytes comes back cut, with the truncation marker appended, which is not
    // valid JSON, so it is shown as raw text.
    std::string raw = readFileContents(joinPath(workspace, "VEDA_TODOS.json"), kTodosMaxBytes);
    if (raw.empty()) return raw;
    json parsed = parseJsonOrDiscarded(raw);
    if (!parsed.is_array()) return raw;
    json open = json::array();
    for (const auto& item : parsed) {
        if (!item.is_object()) return raw;
        auto status = item.find("status");
        // Items with no status count as open; an item of the wrong shape makes the whole file show
        // as raw text.
        if (status != item.end()) {
            if (!status->is_string()) return raw;
            if (status->get_ref<const std::string&>() == "done") continue;
        }
        open.push_back(item);
    }
    // When every item is done, the section is left out.
    return open.empty() ? std::string() : dumpJson(open, 2);
}

// Open session to-dos (id, status, title) as printed JSON; empty when none.
std::string sessionTodosText(const std::string& sessionId) {
    std::vector<TodoItem> items;
    loadSessionTodos(sessionId, items);
    // The list is pruned with the cap of 20 before the remaining done items are filtered out.
    pruneDoneTodos(items, kSessionTodosShown);
    json open = json::array();
    for (const auto& item : items) {
        if (item.status == "done") continue;
        open.push_back(json{{"id", item.id}, {"status", item.status}, {"title", item.title}});
    }
    return open.empty() ? std::string() : dumpJson(open, 2);
}

// Pinned entries in file order, then the newest unpinned ones, newest first.
std::string memorySection(const std::string& sessionId) {
    std::vector<MemoryEntry> entries = loadAllMemory(sessionId);
    std::vector<const MemoryEntry*> selected;
    for (const auto& e : entries) {
        if (e.pinned) selected.push_back(&e);
    }
    std::size_t unpinned = 0;
    // Walks from the end of the file, so with 20 unpinned entries only the last 15 are shown,
    // newest first, after all the pinned ones.
    for (auto it = entries.rbegin(); it != entries.rend() && unpinned < kUnpinnedMemoriesShown; ++it) {
        if (it->pinned) continue;
        selected.push_back(&*it);
        ++unpinned;
    }
    if (selected.empty()) return {};
    std::string out = "\n## Session Memory\n";
    for (const MemoryEntry* e : selected) {
        out += "- [" + e->category + "] " + e->content;
        if (e->pinned) out += " (pinned)";
        out += "\n";
    }
    return sanitizeUtf8(out);
}

std::string editsSection(const std::string& sessionId) {
    std::vector<EditRecord> records = loadEditHistory(sessionId, kEditsShown);
    if (records.empty()) return {};
    std::string out = "\n## Recent File Edits\n";
    for (const auto& r : records) {
        out += "- " + r.action + " " + r.file;
        if (!r.summary.empty()) out += " (" + r.summary + ")";
        out += "\n";
    }
    return sanitizeUtf8(out);
}

}  // namespace

std::string readFileContents(const std::string& path, std::uint64_t maxBytes) {
    if (!existsAt(path)) return {};
    std::string data;
    if (!readWhole(path, data)) return {};
    // E.g. a 5000-byte file with a 4096 cap keeps at most its first 4096 bytes, ending on a
    // character boundary, then "\n... (truncated)".
    if (data.size() > maxBytes) {
        return sanitizeUtf8(utf8Truncate(data, static_cast<std::size_t>(maxBytes))) + "\n... (truncated)";
    }
    return sanitizeUtf8(data);
}

std::string buildUnifiedPrompt(const std::string& workspace) {
    const std::string parent = std::filesystem::path(workspace).parent_path().string();
    // The workspace's own file is tried before the parent directory's; an empty or unreadable file
    // is passed over for the next candidate.
    const std::string candidates[] = {workspace + "/VEDA_SYSTEM_PROMPT.md",
                                      parent + "/VEDA_SYSTEM_PROMPT.md"};
    std::string prompt;
    for (const auto& candidate : candidates) {
        if (!existsAt(candidate)) continue;
        std::string content;
        if (!readWhole(candidate, content) || content.empty()) continue;
        spdlog::info("Loaded system prompt from {}", candidate);
        prompt = sanitizeUtf8(content);
        break;
    }
    // The Environment line naming the workspace is added whichever prompt was chosen.
    if (prompt.empty()) prompt = DEFAULT_SYSTEM_PROMPT;
    prompt += "\n\n## Environment\n- Workspace: ";
    prompt += workspace;
    prompt += "\n";
    return prompt;
}

std::string loadContextSnapshot(const std::string& workspace, const std::string& sessionId) {
    std::string out;

    std::string notes = readFileContents(joinPath(workspace, "VEDA_NOTES.md"), kNotesMaxBytes);
    if (!notes.empty()) {
        out += "\n\n## Project Notes (VEDA_NOTES.md)\n";
        out += kFence;
        out += "\n" + notes + "\n";
        out += kFence;
        out += "\n";
    }

    // Without a session, to-dos come from the project file; with one, they come from the session's
    // own list, and the memory and edit sections are added.
    std::string todos = sessionId.empty() ? projectTodosText(workspace) : sessionTodosText(sessionId);
    if (!todos.empty()) {
        out += "\n## Active TODOs\n";
        out += kFence;
        out += "json\n" + todos + "\n";
        out += kFence;
        out += "\n";
    }
    if (!sessionId.empty()) {
        out += memorySection(sessionId);
        out += editsSection(sessionId);
    }
    return out;
}

}  // namespace kelvox
