#pragma once
// Internal to the tool executor: the argument getters, the result helpers and
// the routines several tool families share, plus the entry points of the tool
// blocks (one function per tool, defined in the family's source file).
//
// Result helpers never throw on bad UTF-8: invalid bytes become U+FFFD.
// Tool blocks may throw standard exceptions; ToolExecutor::execute turns them
// into an error result. Everything here is safe to call from several runs'
// threads at once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/JsonFwd.h"
#include "tools/ToolExecutor.h"

namespace kelvox {

// The result of a tool that needs the model provider's key when none is set.
inline constexpr const char* kNoXaiKey = R"({"error": "XAI_API_KEY not set"})";

// ---- Results -------------------------------------------------------------

// A result built as a JSON value: compact, keys in ascending order.
inline std::string toolResult(const json& value) {
    return dumpJson(value);
}
// {"error": "<message>"} with the message escaped as JSON string content.
std::string toolError(std::string_view message);

// ---- Argument getters: a missing key or another JSON type gives the default.

std::string getStringArg(const json& args, const char* key, const std::string& fallback = {});
// JSON numbers only (a fraction truncates toward zero, out-of-range values
// saturate); text such as "5" gives the default.
int getIntArg(const json& args, const char* key, int fallback);
bool getBoolArg(const json& args, const char* key, bool fallback);

// ---- Paths ---------------------------------------------------------------

// The folder names the workspace walkers never enter, in their fixed order.
extern const char* const SKIP_DIRS[9];
bool isSkippedDir(std::string_view name);

// Tool paths may leave the workspace but never reach into the per-user data
// folder (keys, tokens, the vault). Returns the error result to answer when
// `resolvedPath`, with symbolic links resolved (also links whose target does
// not exist yet), is the data folder or lies inside it, or when it holds a NUL
// byte, or when it needs more links than the system follows to resolve;
// nullopt when the path may be used.
std::optional<std::string> dataFolderRefusal(const std::string& resolvedPath);

// The same test for walks over many paths: resolves the data folder once.
class DataFolderCheck {
public:
    DataFolderCheck();
    // True when `path` (symbolic links resolved) is the data folder or inside
    // it, or lies past the link limit.
    bool contains(const std::string& path) const;
    // True when the data folder lies below `folder` (or is it).
    bool isBelow(const std::string& folder) const;

private:
    std::string root_;
};

// Whole-text wildcard match, byte by byte: "*" any run (also "/"), "?" one
// character; no classes, no escapes.
bool globMatch(const std::string& text, const std::string& pattern);

// ---- Shell ---------------------------------------------------------------

// Commands that run only after the human confirms them (case-folded
// fragments such as "sudo ", "rm " with "-rf", "mkfs", "> /dev/").
bool isDangerousCommand(const std::string& command);
// A warning naming the first fragment that suggests the command wants a
// terminal (" vi ", "less ", "ssh ", ...); empty when none occurs.
std::string interactiveShellRiskHint(const std::string& command);

// ---- Undo log and diff text --------------------------------------------

// edit_undo_log.json in the data folder.
std::string undoLogPath();
// Records the text a file held before a change (newest last; at most 50
// entries and 64 MB of text over all files, the oldest dropped first). Returns
// false, after logging why, when the entry was not kept (a file larger than
// the log holds, text that is not UTF-8, a log that cannot be written); the
// caller goes on either way.
bool saveUndoEntry(const std::string& path, const std::string& previousContent);
// Sets the undo log's byte limit (0: the default 64 MB) and returns the old
// one; a seam for tests, which use a small limit.
std::size_t setUndoLogByteLimit(std::size_t bytes);
// Lines cut at "\n" (not kept); a final "\n" starts no extra line.
std::vector<std::string> splitLines(const std::string& text);
// A short line diff ("--- path", "+++ path", "@@ -N @@" hunks) capped near
// 3000 characters; empty when no line differs.
std::string generateSimpleDiff(const std::string& oldText, const std::string& newText,
                               const std::string& path);

// ---- Shared routines -----------------------------------------------------

bool hasHtmlEscapes(std::string_view text);
std::string unescapeHtml(const std::string& text);

// 16 lowercase hexadecimal digits from a process-wide generator.
std::string generateUuid();

// The xAI key for tools that call the xAI API: the settings file's
// "xai_api_key", else XAI_API_KEY, else the stored key (may be empty).
std::string resolvedXaiApiKey();

// Plain HTTP calls go through core/HttpClient.h (httpGet, httpPostJson).

// Live web or X search through the xAI responses API: the model runs its own
// search tool (`toolType` "web_search" or "x_search") on `query` and answers
// with a summary; the result holds it with the citations, and flags phrases
// typical of injected instructions. Failures come back as error results
// (an empty key makes no request). Used by web_search, x_search and the
// API-research tool.
std::string runXaiLiveSearch(const std::string& apiKey, const std::string& searchModel, const std::string& query,
                             const std::string& toolType, int maxSources);

// The wait before each poll of a video job (5 s). Tests install a pause that
// returns at once; nullptr restores sleeping. Returns the previous pause.
using VideoPollPause = void (*)(std::chrono::milliseconds);
VideoPollPause setVideoPollPause(VideoPollPause pause);

// ---- Tool blocks (one per tool; `args` is the parsed argument value) -----
// Each is named by its row in tools/BuiltinTools.cpp; a family that keeps its
// rows in its own file keeps its handlers there, file-local.

std::string toolReadFile(ToolExecutor& ex, const json& args);
std::string toolSearchFiles(ToolExecutor& ex, const json& args);
std::string toolListDirectory(ToolExecutor& ex, const json& args);
std::string toolGlobFiles(ToolExecutor& ex, const json& args);

std::string toolReadUrl(ToolExecutor& ex, const json& args);
std::string toolWebSearch(ToolExecutor& ex, const json& args);
std::string toolXSearch(ToolExecutor& ex, const json& args);
std::string toolGenerateImage(ToolExecutor& ex, const json& args);
std::string toolEditImage(ToolExecutor& ex, const json& args);
std::string toolGenerateVideo(ToolExecutor& ex, const json& args);
std::string toolEditVideo(ToolExecutor& ex, const json& args);
std::string toolExtendVideo(ToolExecutor& ex, const json& args);

std::string toolReadProjectNotes(ToolExecutor& ex, const json& args);
std::string toolUpdateProjectNotes(ToolExecutor& ex, const json& args);
std::string toolAddMemory(ToolExecutor& ex, const json& args);
std::string toolSearchMemory(ToolExecutor& ex, const json& args);
std::string toolForgetMemory(ToolExecutor& ex, const json& args);
std::string toolReadTodos(ToolExecutor& ex, const json& args);
std::string toolCreateUpdateTodo(ToolExecutor& ex, const json& args);
std::string toolAskUser(ToolExecutor& ex, const json& args);
std::string toolSummarizeAndNewChat(ToolExecutor& ex, const json& args);

std::string toolEditFile(ToolExecutor& ex, const json& args);
std::string toolWriteFile(ToolExecutor& ex, const json& args);
std::string toolUndoEdit(ToolExecutor& ex, const json& args);

std::string toolRunShell(ToolExecutor& ex, const json& args);
std::string toolRunTests(ToolExecutor& ex, const json& args);

std::string toolCreateTool(ToolExecutor& ex, const json& args);
std::string toolModifyTool(ToolExecutor& ex, const json& args);
std::string toolDeleteTool(ToolExecutor& ex, const json& args);
std::string toolListCustomTools(ToolExecutor& ex, const json& args);
// Runs the custom tool `name` with the model's argument text and its parsed value.
std::string runCustomTool(ToolExecutor& ex, const std::string& name, const std::string& arguments,
                          const json& args);

// ---- Outside APIs, vault, knowledge base, database, asset search ----------

// The vault pass phrase of a run: the executor's own, else the default
// setting (KELVOX_VAULT_PASSPHRASE); nothing when neither is set.
std::optional<std::string> vaultPassPhrase(const ToolExecutor& ex);

// The main database, opened on first use: a headless run has no server that
// opened it, and the app and service tools work there too. Throws when it
// cannot be opened.
class Database;
Database& mainDatabase();

std::string toolResearchApi(ToolExecutor& ex, const json& args);
std::string toolSetupApi(ToolExecutor& ex, const json& args);
std::string toolCallApi(ToolExecutor& ex, const json& args);
std::string toolListApiRegistry(ToolExecutor& ex, const json& args);
std::string toolVaultStore(ToolExecutor& ex, const json& args);
std::string toolVaultList(ToolExecutor& ex, const json& args);
std::string toolVaultRetrieve(ToolExecutor& ex, const json& args);
std::string toolVaultRemove(ToolExecutor& ex, const json& args);
std::string toolDbQuery(ToolExecutor& ex, const json& args);
std::string toolSaveArticle(ToolExecutor& ex, const json& args);
std::string toolSearchArticles(ToolExecutor& ex, const json& args);
std::string toolSearchAssets(ToolExecutor& ex, const json& args);
std::string toolSpawnSubagent(ToolExecutor& ex, const json& args);
std::string toolWaitSubagent(ToolExecutor& ex, const json& args);
std::string toolCancelSubagent(ToolExecutor& ex, const json& args);
std::string toolListSubagents(ToolExecutor& ex, const json& args);

}  // namespace kelvox
