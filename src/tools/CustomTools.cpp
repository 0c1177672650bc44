/*
 * Keeps each custom tool as a Python script and a JSON definition side by side in one folder under
 * the data directory, both named from a custom_ name. The path helpers check nothing, so the
 * writing, removing and running functions each test the name first, the run with a looser test.
 * One process-wide mutex from customToolFilesLock serializes the file changes callers make. A run
 * writes its input JSON to a fresh file in that folder, starts the once-probed Python command with
 * the script path and that file's path, then removes the file.
 */
#include "tools/CustomTools.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/Environment.h"
#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/TimeUtil.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "custom_";
constexpr int kProbeTimeoutSeconds = 5;

// Letters, digits, '_' and '-' only: no '/' or '.', so a valid name cannot reach outside the
// folder or add an extension.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Removes a file; a missing one counts as removed.
bool removeFile(const std::string& path) {
    // errno is read only when unlink failed, so a stale value from an earlier call never counts as
    // success.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    spdlog::warn("[Tool] Cannot remove {}: {}", sanitizeUtf8(path), std::strerror(errno));
    return false;
}

std::string probePythonCommand() {
    // A non-empty environment value wins and is used without probing.
    if (auto configured = nonEmptyEnvironmentValue("ZAZUVIZODE_PYTHON")) return *configured;
    for (const char* candidate : {"python3", "python"}) {
        const ShellResult probe = runProgram({}, {candidate, "--version"}, kProbeTimeoutSeconds);
        // A candidate must both exit 0 and print "Python"; each probe waits at most 5 seconds, and
        // with no match the fallback is "python3".
        if (probe.exitCode == 0 && probe.output.find("Python") != std::string::npos) return candidate;
    }
    return "python3";
}

}  // namespace

std::string customToolsDirectory() {
    return joinPath(dataDirectory(), "custom_tools");
}

bool isValidCustomToolName(std::string_view name) {
    if (!name.starts_with(kPrefix)) return false;
    for (char c : name)
        if (!isNameChar(c)) return false;
    return true;
}

bool isScriptNameInToolFolder(std::string_view name) {
    // Looser than isValidCustomToolName: only '/' and NUL are refused, so a name without the
    // prefix passes.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string customToolScriptPath(const std::string& name) {
    return joinPath(customToolsDirectory(), name + ".py");
}

std::string customToolDefinitionPath(const std::string& name) {
    return joinPath(customToolsDirectory(), name + ".json");
}

bool isCustomToolScriptPath(const std::string& path) {
    const fs::path normal = fs::path(path).lexically_normal();
    if (normal.parent_path() != fs::path(customToolsDirectory()).lexically_normal()) return false;
    const std::string file = normal.filename().string();
    if (!file.ends_with(".py") || !isValidCustomToolName(std::string_view(file).substr(0, file.size() - 3)))
        return false;
    struct stat st {};
    // A missing file passes because lstat fails, an existing symlink is refused, and any other
    // file passes.
    return ::lstat(normal.c_str(), &st) != 0 || !S_ISLNK(st.st_mode);
}

std::unique_lock<std::mutex> customToolFilesLock() {
    // A function-local static, created once with thread-safe initialization; callers hold the
    // returned lock across their check and their writes.
    static std::mutex filesMutex;  // guards the files of every custom tool of this process
    return std::unique_lock<std::mutex>(filesMutex);
}

json customToolEntry(const std::string& name, const std::string& description, const json& parameters) {
    return {{"type", "function"},
            {"function", {{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

bool writeCustomToolFiles(const std::string& name, const std::string& script, const json& definition,
                          std::string* error) {
    if (!isValidCustomToolName(name)) {
        setError(error, "invalid custom tool name");
        return false;
    }
    if (!ensureDataDir() || !ensureDirectory(customToolsDirectory(), 0700)) {
        setError(error, "cannot create " + customToolsDirectory());
        return false;
    }
    std::string why;
    // The script is written before the definition; each write is atomic on its own, not the pair.
    if (!writeFileAtomic(customToolScriptPath(name), script, 0644, &why)) {
        setError(error, "cannot write the script: " + why);
        return false;
    }
    if (!writeFileAtomic(customToolDefinitionPath(name), dumpJson(definition, 2), 0644, &why)) {
        setError(error, "cannot write the definition: " + why);
        return false;
    }
    return true;
}

bool removeCustomToolFiles(const std::string& name) {
    if (!isValidCustomToolName(name)) return false;
    // Both removals are attempted even when the first fails; the result is true only if both files
    // are gone or were already missing.
    const bool script = removeFile(customToolScriptPath(name));
    const bool definition = removeFile(customToolDefinitionPath(name));
    return script && definition;
}

std::string customToolCreator(const std::string& name) {
    if (!isValidCustomToolName(name)) return {};
    std::string text;
    if (!readFile(customToolDefinitionPath(name), text)) return {};
    return jsonString(parseJsonBoundedOrDiscarded(text), "created_by");
}

std::string getPythonCommand() {
    // Probed on the first call only; later changes to the environment or PATH are not seen.
    static const std::string command = probePythonCommand();
    return command;
}

std::vector<std::string> pythonCommandWords(const std::string& command) {
    struct stat st {};
    // A command naming an existing regular file stays one word, so a path with spaces still works;
    // otherwise "python3 -u" splits into ["python3", "-u"], and a blank command gives no words.
    if (::stat(command.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {command};
    std::vector<std::string> words;
    std::string word;
    for (char c : command) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool runCustomToolScript(const std::string& pythonCommand, const std::string& name, const json& input,
                         const std::string& inputTag, int timeoutSeconds, ShellResult& result,
                         std::string* error) {
    if (!isScriptNameInToolFolder(name)) {
        setError(error, "invalid custom tool name");
        return false;
    }
    const std::string folder = customToolsDirectory();
    // Name custom_a with tag "t" gives custom_a_t_<random hex>.json, or custom_a_<random hex>.json
    // with no tag, so concurrent runs do not share an input file.
    const std::string inputPath =
        joinPath(folder, name + "_" + (inputTag.empty() ? "" : inputTag + "_") + randomHex(16) + ".json");
    std::string why;
    if (!writeFileAtomic(inputPath, dumpJson(input), 0600, &why)) {
        setError(error, "cannot write the input file: " + why);
        return false;
    }
    std::vector<std::string> argv = pythonCommandWords(pythonCommand);
    if (argv.empty()) argv.push_back("python3");
    argv.push_back(customToolScriptPath(name));
    argv.push_back(inputPath);
    // Runs with the tool folder as working directory; the input file is removed after whatever the
    // run returned, and true means only that the run took place.
    result = runProgram(folder, argv, timeoutSeconds);
    removeFile(inputPath);
    return true;
}

}  // namespace kelvox
