// edit_file, write_file and undo_edit, the undo log they share, and the diff
// text edit_file answers with.
//
// The undo log (edit_undo_log.json in the data folder) holds the previous
// text of edited files: it is rewritten whole, atomically, with mode 0600,
// under its file lock, and keeps the newest entries within kUndoLogLimit
// entries and kUndoLogBytes of text.
//
// The user's files are replaced atomically (replaceFileAtomic): a kill at any
// moment leaves the old or the new text. Once a file is written, the tool
// answers with success; bookkeeping that fails after that is only logged, so
// the model never applies an edit twice.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/TimeUtil.h"
#include "session/ProjectNotes.h"
#include "tools/CustomTools.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUndoLogLimit = 50;
constexpr std::size_t kUndoLogBytes = 64u << 20;
std::atomic<std::size_t> undoLogBytes{kUndoLogBytes};
constexpr std::size_t kDiffCap = 3000;
constexpr std::size_t kPreviewLines = 30;

// The log as stored; anything but a readable JSON array reads as empty.
json readUndoLog() {
    std::string text;
    if (!readFile(undoLogPath(), text)) return json::array();
    json log = parseJsonOrDiscarded(text);
    return log.is_array() ? log : json::array();
}

bool writeUndoLog(const json& log, std::string* error) {
    if (!ensureDataDir()) {
        if (error) *error = "cannot create the data folder";
        return false;
    }
    return writeFileAtomic(undoLogPath(), dumpJson(log), 0600, error);
}

// The bytes an entry holds in the log (its texts).
std::size_t entryBytes(const json& entry) {
    std::size_t bytes = 0;
    if (!entry.is_object()) return bytes;
    for (const char* key : {"content", "file"})
        if (auto it = entry.find(key); it != entry.end() && it->is_string())
            bytes += it->get_ref<const std::string&>().size();
    return bytes;
}

// Replaces the file at `path` with `content`, byte for byte. Returns an error
// text, empty on success.
std::string overwriteFile(const std::string& path, const std::string& content, const char* openFailure) {
    std::string why;
    switch (replaceFileAtomic(path, content, &why)) {
        case ReplaceFailure::None:
            return {};
        case ReplaceFailure::Open:
            spdlog::warn("[Tool] {}", sanitizeUtf8(why));
            return openFailure + path;
        case ReplaceFailure::Write:
            break;
    }
    spdlog::warn("[Tool] {}", sanitizeUtf8(why));
    return "Failed to write file: " + path;
}

// Called after the file was written: a failure here is logged, never answered.
void recordEdit(ToolExecutor& ex, const std::string& file, const char* action, std::string summary) {
    if (ex.sessionId.empty()) return;
    EditRecord record;
    record.file = file;
    record.action = action;
    record.summary = std::move(summary);
    bool recorded = false;
    try {
        recorded = addEditRecord(ex.sessionId, record);
    } catch (const std::exception& e) {
        spdlog::warn("[Tool] Edit history of session {}: {}", ex.sessionId, sanitizeUtf8(e.what()));
    }
    if (!recorded)
        spdlog::warn("[Tool] Edit of {} not recorded in session {}", sanitizeUtf8(file), ex.sessionId);
    ex.edits.push_back(std::move(record));
}

}  // namespace

std::string undoLogPath() {
    return joinPath(dataDirectory(), "edit_undo_log.json");
}

std::size_t setUndoLogByteLimit(std::size_t bytes) {
    return undoLogBytes.exchange(bytes == 0 ? kUndoLogBytes : bytes);
}

bool saveUndoEntry(const std::string& path, const std::string& previousContent) {
    // The log is JSON text: a file that is not valid UTF-8 cannot be kept in
    // it byte for byte, and a damaged copy must never be restored.
    if (!isValidUtf8(previousContent) || !isValidUtf8(path)) {
        spdlog::warn("[Tool] No undo entry for {}: the file is not UTF-8 text", sanitizeUtf8(path));
        return false;
    }
    const std::size_t byteLimit = undoLogBytes.load();
    if (previousContent.size() + path.size() > byteLimit) {
        spdlog::warn("[Tool] No undo entry for {}: the file is larger than the undo log holds",
                     sanitizeUtf8(path));
        return false;
    }
    try {
        ensureDataDir();
        FileLock lock(undoLogPath());
        json log = readUndoLog();
        log.push_back({{"content", previousContent}, {"file", path}, {"timestamp", utcTimestamp()}});
        std::size_t bytes = 0;
        for (const auto& entry : log) bytes += entryBytes(entry);
        std::size_t drop = 0;
        while (log.size() - drop > kUndoLogLimit || bytes > byteLimit) bytes -= entryBytes(log[drop++]);
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(drop));
        std::string error;
        if (writeUndoLog(log, &error)) return true;
        spdlog::warn("[Tool] Undo log not saved: {}", error);
    } catch (const std::exception& e) {
        spdlog::warn("[Tool] Undo log not saved: {}", e.what());
    }
    return false;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

namespace {

// Lines of context around each change, as `diff -u` shows.
constexpr std::size_t kDiffContext = 3;
// Above this many cells the middle part is not matched line by line: it is
// shown as removed and added whole (the diff is cut near kDiffCap anyway).
constexpr std::size_t kDiffMaxCells = 4u << 20;

struct DiffOp {
    char mark;  // ' ', '-' or '+'
    const std::string* line;
};

// The edit script from `a` to `b`: common head and tail kept, the middle
// matched by a longest common subsequence of lines.
std::vector<DiffOp> diffOps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;
    const std::size_t n = a.size() - head - tail, m = b.size() - head - tail;

    std::vector<DiffOp> ops;
    for (std::size_t k = 0; k < head; ++k) ops.push_back({' ', &a[k]});
    if (n > 0 && m > 0 && (n + 1) * (m + 1) <= kDiffMaxCells) {
        // lcs[i][j]: length of the common subsequence of a[i..] and b[j..] (middle only).
        std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
        auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t j = m; j-- > 0;)
                at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
        std::size_t i = 0, j = 0;
        while (i < n && j < m) {
            if (a[head + i] == b[head + j]) {
                ops.push_back({' ', &a[head + i]});
                ++i, ++j;
            } else if (at(i + 1, j) >= at(i, j + 1)) {
                ops.push_back({'-', &a[head + i++]});
            } else {
                ops.push_back({'+', &b[head + j++]});
            }
        }
        for (; i < n; ++i) ops.push_back({'-', &a[head + i]});
        for (; j < m; ++j) ops.push_back({'+', &b[head + j]});
    } else {
        for (std::size_t i = 0; i < n; ++i) ops.push_back({'-', &a[head + i]});
        for (std::size_t j = 0; j < m; ++j) ops.push_back({'+', &b[head + j]});
    }
    for (std::size_t k = a.size() - tail; k < a.size(); ++k) ops.push_back({' ', &a[k]});
    return ops;
}

// "start,count" of a hunk side; a single line is just its number, and an
// empty side names the line before it.
std::string hunkRange(std::size_t start, std::size_t count) {
    if (count == 1) return std::to_string(start + 1);
    return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

}  // namespace

std::string generateSimpleDiff(const std::string& oldText, const std::string& newText,
                               const std::string& path) {
    const auto a = splitLines(oldText);
    const auto b = splitLines(newText);
    const std::vector<DiffOp> ops = diffOps(a, b);
    std::string out = "--- " + path + "\n+++ " + path + "\n";
    bool any = false;
    bool cut = false;
    // A line longer than what is left of the cap (a minified file is one
    // line) is cut there, and the diff ends after it.
    auto line = [&](char mark, const std::string& text) {
        if (cut) return;
        const std::size_t used = out.size() + 2;
        const std::size_t room = used < kDiffCap ? kDiffCap - used : 0;
        std::size_t take = text.size();
        if (take > room) {
            take = room;
            while (take > 0 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
            cut = true;
        }
        out += mark;
        out.append(text, 0, take);
        out += '\n';
        if (out.size() > kDiffCap) cut = true;
    };

    // Line numbers before each operation.
    std::vector<std::size_t> oldAt(ops.size() + 1, 0), newAt(ops.size() + 1, 0);
    for (std::size_t k = 0; k < ops.size(); ++k) {
        oldAt[k + 1] = oldAt[k] + (ops[k].mark != '+');
        newAt[k + 1] = newAt[k] + (ops[k].mark != '-');
    }
    std::size_t k = 0;
    while (k < ops.size() && !cut) {
        while (k < ops.size() && ops[k].mark == ' ') ++k;
        if (k == ops.size()) break;
        // One hunk: from kDiffContext lines before this change to
        // kDiffContext lines after the last change that lies within
        // 2 * kDiffContext unchanged lines of the one before.
        const std::size_t first = k >= kDiffContext ? k - kDiffContext : 0;
        std::size_t last = k;  // one past the last change
        for (std::size_t scan = k; scan < ops.size(); ++scan) {
            if (ops[scan].mark != ' ') {
                last = scan + 1;
            } else if (scan - last >= 2 * kDiffContext) {
                break;
            }
        }
        const std::size_t end = std::min(ops.size(), last + kDiffContext);
        out += "@@ -" + hunkRange(oldAt[first], oldAt[end] - oldAt[first]) + " +" +
               hunkRange(newAt[first], newAt[end] - newAt[first]) + " @@\n";
        any = true;
        for (std::size_t t = first; t < end && !cut; ++t) line(ops[t].mark, *ops[t].line);
        k = end;
    }
    if (cut) out += "... (truncated)\n";
    return any ? out : std::string();
}

std::string toolEditFile(ToolExecutor& ex, const json& args) {
    const std::string path = resolveWorkspacePath(ex.workspace, getStringArg(args, "path"));
    if (!args.is_object() || !args.contains("edits") || !args["edits"].is_array())
        return R"({"error": "edits array required"})";
    if (auto refusal = dataFolderRefusal(path)) return *refusal;

    std::string oldText;
    if (!readFile(path, oldText)) return toolError("Cannot open file: " + path);

    std::string text = oldText;
    long long replacements = 0;
    for (const auto& edit : args["edits"]) {
        if (!edit.is_object() || !edit.contains("search") || !edit.contains("replace")) continue;
        const std::string search = edit["search"].get<std::string>();
        const std::string replace = edit["replace"].get<std::string>();
        // The empty text occurs everywhere; replacing it has no meaning.
        if (search.empty()) return R"({"error": "edit search text must not be empty"})";
        for (std::size_t at = text.find(search); at != std::string::npos; at = text.find(search, at)) {
            text.replace(at, search.size(), replace);
            at += replace.size();
            ++replacements;
        }
    }

    const bool undoKept = saveUndoEntry(path, oldText);
    if (std::string failure = overwriteFile(path, text, "Cannot open file for writing: "); !failure.empty())
        return toolError(failure);
    recordEdit(ex, path, "edit", std::to_string(replacements) + " replacement(s)");

    json result = {{"edits_applied", replacements}, {"path", path}, {"status", "ok"}};
    if (std::string diff = generateSimpleDiff(oldText, text, path); !diff.empty()) result["diff"] = diff;
    if (!undoKept) result["undo_available"] = false;
    return toolResult(result);
}

std::string toolWriteFile(ToolExecutor& ex, const json& args) {
    const std::string path = resolveWorkspacePath(ex.workspace, getStringArg(args, "path"));
    const std::string content = getStringArg(args, "content");
    if (path.empty()) return R"({"error": "path required"})";
    if (auto refusal = dataFolderRefusal(path)) return *refusal;

    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return toolError("Failed to create directories: " + ec.message());
    }
    std::error_code ec;
    const bool existed = fs::exists(path, ec);
    if (std::string failure = overwriteFile(path, content, "Cannot open file for writing: ");
        !failure.empty())
        return toolError(failure);
    recordEdit(ex, path, existed ? "overwrite" : "create", std::to_string(content.size()) + " bytes");

    const auto lines = splitLines(content);
    std::string preview;
    for (std::size_t k = 0; k < lines.size() && k < kPreviewLines; ++k) preview += "+" + lines[k] + "\n";
    if (lines.size() > kPreviewLines) preview += "... (" + std::to_string(lines.size()) + " lines total)\n";

    json result = {{"path", path}, {"status", "ok"}};
    if (!preview.empty()) result["diff"] = "--- /dev/null\n+++ " + path + "\n@@ new file @@\n" + preview;
    return toolResult(result);
}

std::string toolUndoEdit(ToolExecutor& ex, const json& args) {
    const std::string path = resolveWorkspacePath(ex.workspace, getStringArg(args, "path"));
    // modify_tool keeps the previous script of a custom tool in the undo log:
    // those scripts are the one part of the data folder undo_edit restores.
    if (auto refusal = dataFolderRefusal(path); refusal && !isCustomToolScriptPath(path)) return *refusal;

    // The entry leaves the log only once the file has been restored.
    ensureDataDir();
    FileLock lock(undoLogPath());
    json log = readUndoLog();
    std::size_t index = log.size();
    while (index > 0 && log[index - 1].value("file", std::string()) != path) --index;
    if (index == 0) return toolError("No undo history found for: " + path);
    --index;
    const std::string content = log[index].value("content", std::string());

    try {
        if (std::string failure = overwriteFile(path, content, "Cannot write file: "); !failure.empty())
            return toolError(failure);
    } catch (const std::exception& e) {
        return toolError(std::string("Failed to restore: ") + e.what());
    }

    log.erase(log.begin() + static_cast<std::ptrdiff_t>(index));
    std::string error;
    if (!writeUndoLog(log, &error))
        spdlog::warn("[Tool] Undo log not updated after restoring {}: {}", path, error);
    recordEdit(ex, path, "undo", "Restored from undo log");
    return toolResult(
        {{"message", "Restored previous version from undo log"}, {"path", path}, {"status", "ok"}});
}

}  // namespace kelvox
