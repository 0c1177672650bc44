// Session memory (memory.jsonl) and edit history (edits.jsonl): JSON-lines
// files in the session storage folder, one compact object per line.
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "core/FileUtil.h"
#include "core/TimeUtil.h"
#include "core/Json.h"
#include "session/ProjectNotes.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// Both files live in the folder from sessionStorageDir(sessionId); each public function below
// checks the id with isUsableSessionId before building either path.
std::string memoryPath(const std::string& sessionId) {
    return sessionStorageDir(sessionId) + "/memory.jsonl";
}
std::string editsPath(const std::string& sessionId) {
    return sessionStorageDir(sessionId) + "/edits.jsonl";
}

// Splits a JSON-lines text into its non-empty lines (the last may lack "\n").
std::vector<std::string_view> splitLines(std::string_view text) {
    // The returned views point into `text`, so the caller must keep that string alive while using
    // them; each caller here keeps it in a local optional. Example: "a\n\nb" gives {"a", "b"}, and
    // the empty middle line is skipped. A "\r" before a "\n" stays in the line.
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        if (end > pos) lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// The whole file, or nothing when it is missing or unreadable.
std::optional<std::string> readJsonLines(const std::string& path) {
    std::error_code ec;
    // The error_code form does not throw: a file-system error reads as a missing file, the same as
    // absence.
    if (!fs::exists(path, ec)) return std::nullopt;
    std::string text;
    if (!readFile(path, text)) return std::nullopt;
    return text;
}

// Copies member `key` into `out` when it is a string; false when it is
// present with another type.
bool takeString(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A line is rejected when it is not a JSON object, or when id, ts, category, content or pinned is
// present with the wrong type; absent members keep MemoryEntry's defaults. A tags member that is
// not an array is ignored, and non-string tags are dropped one by one.
std::optional<MemoryEntry> parseMemoryLine(std::string_view line) {
    const json obj = parseJsonOrDiscarded(line);
    if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
    MemoryEntry entry;
    if (!takeString(obj, "id", entry.id) || !takeString(obj, "ts", entry.ts) ||
        !takeString(obj, "category", entry.category) || !takeString(obj, "content", entry.content))
        return std::nullopt;
    if (auto it = obj.find("pinned"); it != obj.end()) {
        if (!it->is_boolean()) return std::nullopt;
        entry.pinned = it->get<bool>();
    }
    if (auto it = obj.find("tags"); it != obj.end() && it->is_array()) {
        for (const auto& tag : *it)
            if (tag.is_string()) entry.tags.push_back(tag.get<std::string>());
    }
    return entry;
}

// Rejects only non-objects and string members of another type; absent members stay empty, and
// other members are ignored.
std::optional<EditRecord> parseEditLine(std::string_view line) {
    const json obj = parseJsonOrDiscarded(line);
    if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
    EditRecord record;
    if (!takeString(obj, "file", record.file) || !takeString(obj, "action", record.action) ||
        !takeString(obj, "ts", record.ts) || !takeString(obj, "summary", record.summary))
        return std::nullopt;
    return record;
}

// Case folding covers ASCII A to Z only, so other bytes must match exactly, and an empty needle
// matches any text. Example: containsCI("Build", "UIL") lowercases both and finds "uil" in
// "build".
bool containsCI(const std::string& text, const std::string& needle) {
    if (needle.empty()) return true;
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    return lower(text).find(lower(needle)) != std::string::npos;
}

}  // namespace

bool addMemoryEntry(const std::string& sessionId, const MemoryEntry& entry) {
    if (!isUsableSessionId(sessionId)) return false;
    ensureSessionStorage(sessionId);
    // An empty id is replaced by randomHex(12) and an empty ts by utcTimestamp(); the values
    // written are not returned to the caller.
    const json obj = {{"id", entry.id.empty() ? randomHex(12) : entry.id},
                      {"ts", entry.ts.empty() ? utcTimestamp() : entry.ts},
                      {"category", entry.category},
                      {"content", entry.content},
                      {"tags", entry.tags},
                      {"pinned", entry.pinned}};
    const std::string path = memoryPath(sessionId);
    FileLock lock(path);  // excludes a concurrent forgetMemory rewrite
    return appendFileLocked(path, dumpJson(obj) + "\n");
}

std::vector<MemoryEntry> loadAllMemory(const std::string& sessionId) {
    std::vector<MemoryEntry> entries;
    if (!isUsableSessionId(sessionId)) return entries;
    // Unparseable lines are skipped without notice, and entries keep file order, so an id written
    // twice appears twice.
    auto text = readJsonLines(memoryPath(sessionId));
    if (!text) return entries;
    for (std::string_view line : splitLines(*text))
        if (auto entry = parseMemoryLine(line)) entries.push_back(std::move(*entry));
    return entries;
}

std::vector<MemoryEntry> searchMemory(const std::string& sessionId, const std::string& query,
                                      const std::string& category) {
    std::vector<MemoryEntry> found;
    for (auto& entry : loadAllMemory(sessionId)) {
        // The category filter is an exact, case-sensitive match. The query is then tried
        // case-insensitively on content, each tag and the category, stopping at the first hit, and
        // an empty query keeps every entry that passed the filter.
        if (!category.empty() && entry.category != category) continue;
        bool match = query.empty() || containsCI(entry.content, query);
        for (std::size_t i = 0; !match && i < entry.tags.size(); ++i)
            match = containsCI(entry.tags[i], query);
        if (!match) match = containsCI(entry.category, query);
        if (match) found.push_back(std::move(entry));
    }
    return found;
}

bool forgetMemory(const std::string& sessionId, const std::string& entryId) {
    if (!isUsableSessionId(sessionId) || entryId.empty()) return false;
    const std::string path = memoryPath(sessionId);
    // The lock is held across both the read and the rewrite, so an addMemoryEntry append made
    // meanwhile, which takes the same lock, is not lost when the file is rewritten.
    FileLock lock(path);
    auto text = readJsonLines(path);
    // A missing file means there is nothing to forget; this path does not create the storage
    // folder.
    if (!text) return false;
    // Every line that is not a loadable entry with this id stays as it was,
    // unloadable lines and unknown members included.
    std::string kept;
    bool removed = false;
    for (std::string_view line : splitLines(*text)) {
        auto entry = parseMemoryLine(line);
        // Every line carrying the id is dropped, so duplicates of one id go together.
        if (entry && entry->id == entryId) {
            removed = true;
            continue;
        }
        kept.append(line);
        kept += '\n';
    }
    // Nothing is written when no line matched.
    if (!removed) return false;
    return writeFileAtomic(path, kept, 0600);
}

bool addEditRecord(const std::string& sessionId, const EditRecord& record) {
    if (!isUsableSessionId(sessionId)) return false;
    ensureSessionStorage(sessionId);
    const json obj = {{"file", record.file},
                      {"action", record.action},
                      {"ts", record.ts.empty() ? utcTimestamp() : record.ts},
                      {"summary", record.summary}};
    return appendFileLocked(editsPath(sessionId), dumpJson(obj) + "\n");
}

std::vector<EditRecord> loadEditHistory(const std::string& sessionId, std::uint64_t count) {
    std::vector<EditRecord> records;
    if (!isUsableSessionId(sessionId) || count == 0) return records;
    auto text = readJsonLines(editsPath(sessionId));
    if (!text) return records;
    for (std::string_view line : splitLines(*text))
        if (auto record = parseEditLine(line)) records.push_back(std::move(*record));
    // Keeps the newest `count` records, because appends put the latest last: with 5 records and
    // count 3, the first 2 are erased. The cast stays in range because count is below size here.
    if (records.size() > count)
        records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(count));
    return records;
}

}  // namespace kelvox
