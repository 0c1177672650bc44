#pragma once
// Custom tools: Python scripts that the agent (create_tool) or the web UI's
// tool generator writes and the executor then runs like built-in tools.
//
// Each tool is a pair of files in customToolsDirectory(): "<name>.py", the
// script, and "<name>.json", its definition ({"name", "description",
// "parameters", "script_path", "created_at", and "created_by": "ai" when the
// agent made it}), plus an entry in the tool catalogue marked as custom.
//
// Names: every path here is built from a name that passed
// isValidCustomToolName ("custom_" followed by ASCII letters, digits, "_" and
// "-"), so no name can leave the folder; the functions refuse any other name.
// Only a script run (runCustomToolScript) takes any name without "/", so the
// tool workshop can test every script in the folder.
//
// Threads: any thread may call anything here. The file operations of one
// process are serialised by one lock (customToolFilesLock), so a script and
// its definition are always written, replaced or removed as a pair. Files are
// written atomically; every failure is reported in the result.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/JsonFwd.h"
#include "core/ProcessRunner.h"

namespace kelvox {

// dataDirectory()/custom_tools.
std::string customToolsDirectory();

// True for "custom_" followed by ASCII letters, digits, "_" and "-" only.
bool isValidCustomToolName(std::string_view name);
// True for a name whose script "<name>.py" lies in the folder: no "/" and no NUL.
bool isScriptNameInToolFolder(std::string_view name);

// customToolsDirectory()/<name>.py and .../<name>.json (the name unchecked).
std::string customToolScriptPath(const std::string& name);
std::string customToolDefinitionPath(const std::string& name);

// True when `path` (lexically normalised) is the script of a valid custom
// tool name directly in customToolsDirectory() and is not a symbolic link:
// the one kind of data-folder file that undo_edit may restore.
bool isCustomToolScriptPath(const std::string& path);

// Held by whoever reads and rewrites the pair of files of a tool.
std::unique_lock<std::mutex> customToolFilesLock();

// The catalogue entry {"type": "function", "function": {"name",
// "description", "parameters"}}.
json customToolEntry(const std::string& name, const std::string& description, const json& parameters);

// Writes "<name>.py" (`script`) and then "<name>.json" (`definition`,
// indented by 2) atomically, creating the folder when missing. Caller holds
// customToolFilesLock. False with a reason when the name is invalid or a
// step fails; a script written before a failed definition stays.
bool writeCustomToolFiles(const std::string& name, const std::string& script, const json& definition,
                          std::string* error = nullptr);

// Removes "<name>.py" and "<name>.json"; missing files are no error. Caller
// holds customToolFilesLock. False, after logging why, when a file stays.
bool removeCustomToolFiles(const std::string& name);

// The "created_by" text of the tool's definition file; empty when the name is
// invalid or the file is missing, unreadable, not an object or has no string.
std::string customToolCreator(const std::string& name);

// The interpreter of custom tools: ZAZUVIZODE_PYTHON when set and not empty
// (untested), else the first of "python3" and "python" whose "--version"
// exits 0 and prints "Python", else "python3". Chosen on the first call and
// kept for the life of the process.
std::string getPythonCommand();

// The words of an interpreter command: the whole text when it names an
// existing file, else the text split at white space.
std::vector<std::string> pythonCommandWords(const std::string& command);

// Runs the script of `name` (isScriptNameInToolFolder) once: writes `input` (compact JSON) to
// "<name>_<inputTag>_<16 hex>.json" in the folder (0600), starts the
// interpreter with the script path and the input path as two arguments (no
// shell), in the folder, for at most `timeoutSeconds`, and removes the input
// file afterwards in every case. Exit code 127 when the interpreter cannot be
// started. False with a reason when the input file cannot be written (the
// script did not run).
bool runCustomToolScript(const std::string& pythonCommand, const std::string& name, const json& input,
                         const std::string& inputTag, int timeoutSeconds, ShellResult& result,
                         std::string* error = nullptr);

}  // namespace kelvox
