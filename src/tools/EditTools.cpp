// edit_file, write_file and undo_edit, the undo log they share, and the diff
// text edit_file answers with.
//
// The undo log (edit_undo_log.json in the data folder) holds the previous
// text of edited files: it is rewritten whole, atomically, with mode 0600,
// under its file lock, and keeps the newest kUndoLogLimit entries.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/TimeUtil.h"
#include "session/ProjectNotes.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUndoLogLimit = 50;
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

// Writes `content` over the file at `path`, byte for byte. Returns an error
// text, empty on success.
std::string overwriteFile(const std::string& path, const std::string& content, const char* openFailure) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return openFailure + path;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (out.fail()) return "Failed to write file: " + path;
    return {};
}

void recordEdit(ToolExecutor& ex, const std::string& file, const char* action, std::string summary) {
    if (ex.sessionId.empty()) return;
    EditRecord record;
    record.file = file;
    record.action = action;
    record.summary = std::move(summary);
    if (!addEditRecord(ex.sessionId, record))
        spdlog::warn("[Tool] Edit of {} not recorded in session {}", sanitizeUtf8(file), ex.sessionId);
    ex.edits.push_back(std::move(record));
}

}  // namespace

std::string undoLogPath() {
    return joinPath(dataDirectory(), "edit_undo_log.json");
}

void saveUndoEntry(const std::string& path, const std::string& previousContent) {
    // The log is JSON text: a file that is not valid UTF-8 cannot be kept in
    // it byte for byte, and a damaged copy must never be restored.
    if (!isValidUtf8(previousContent) || !isValidUtf8(path)) {
        spdlog::warn("[Tool] No undo entry for {}: the file is not UTF-8 text", sanitizeUtf8(path));
        return;
    }
    try {
        ensureDataDir();
        FileLock lock(undoLogPath());
        json log = readUndoLog();
        log.push_back({{"content", previousContent}, {"file", path}, {"timestamp", utcTimestamp()}});
        if (log.size() > kUndoLogLimit) log.erase(log.begin(), log.end() - kUndoLogLimit);
        std::string error;
        if (!writeUndoLog(log, &error)) spdlog::warn("[Tool] Undo log not saved: {}", error);
    } catch (const std::exception& e) {
        spdlog::warn("[Tool] Undo log not saved: {}", e.what());
    }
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

std::string generateSimpleDiff(const std::string& oldText, const std::string& newText,
                               const std::string& path) {
    const auto a = splitLines(oldText);
    const auto b = splitLines(newText);
    const std::size_t n = a.size(), m = b.size();
    std::string out = "--- " + path + "\n+++ " + path + "\n";
    std::size_t i = 0, j = 0;
    for (;;) {
        while (i < n && j < m && a[i] == b[j]) ++i, ++j;
        if (i >= n && j >= m) break;

        std::string hunk;
        auto capped = [&] { return out.size() + hunk.size() > kDiffCap; };
        const std::size_t c = std::max<std::size_t>(i, 2) - 2;
        hunk += "@@ -" + std::to_string(c + 1) + " @@\n";
        for (std::size_t k = c; k < std::min(i, n); ++k) hunk += " " + a[k] + "\n";

        while (i < n && (j >= m || a[i] != b[j])) {
            hunk += "-" + a[i++] + "\n";
            if (capped()) break;
        }
        while (j < m && (i >= n || b[j] != a[i])) {
            hunk += "+" + b[j++] + "\n";
            if (capped()) break;
        }
        for (int t = 0; t < 2 && i < n && j < m && a[i] == b[j]; ++t, ++i, ++j) hunk += " " + a[i] + "\n";

        out += hunk;
        if (out.size() > kDiffCap) {
            out += "... (truncated)\n";
            break;
        }
    }
    return out.size() > 2 * path.size() + 20 ? out : std::string();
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

    saveUndoEntry(path, oldText);
    if (std::string failure = overwriteFile(path, text, "Cannot open file for writing: "); !failure.empty())
        return toolError(failure);
    recordEdit(ex, path, "edit", std::to_string(replacements) + " replacement(s)");

    json result = {{"edits_applied", replacements}, {"path", path}, {"status", "ok"}};
    if (std::string diff = generateSimpleDiff(oldText, text, path); !diff.empty()) result["diff"] = diff;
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
    if (auto refusal = dataFolderRefusal(path)) return *refusal;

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
