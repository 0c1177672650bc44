// run_shell and run_tests: one shell command for the model, and the project's
// test suite found by the files in a folder. Both run through the shell
// runner (own process group, /dev/null as input, merged output, time-out).
#include <filesystem>
#include <system_error>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/ProcessRunner.h"
#include "core/Text.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// run_tests always uses this fixed limit, while run_shell takes its timeout from the arguments
// with a default of 60.
constexpr int kTestTimeoutSeconds = 120;

// Only run_shell attaches this note; run_tests sets timed_out alone.
constexpr const char* kTimeoutNote =
    "Stopped after timeout; output may be partial. The process may still have been running, blocked on "
    "network, or waiting for input despite non-interactive stdin. Retry with a higher timeout, "
    "non-interactive flags, or run long jobs in screen/tmux over SSH.";

// The same refusal is returned when there is no askUser callback and when the human's answer lacks
// "yes".
constexpr const char* kDeclined = R"({"error": "User declined to run dangerous command"})";

bool present(const fs::path& path) {
    // The error_code overload makes an inaccessible path count as absent instead of throwing.
    std::error_code ec;
    return fs::exists(path, ec);
}

// The command that runs the test suite of `folder`; empty when none is found.
std::string detectTestCommand(const fs::path& folder) {
    // The first match wins in this order: Makefile, Cargo.toml, package.json, go.mod,
    // CMakeLists.txt, then Python files. A folder with both a Makefile and package.json therefore
    // gets a make command. If the Makefile cannot be read, the text stays empty and plain "make"
    // is chosen.
    if (present(folder / "Makefile")) {
        std::string makefile;
        readFile((folder / "Makefile").string(), makefile);
        if (makefile.find("test:") != std::string::npos) return "make test";
        if (makefile.find("check:") != std::string::npos) return "make check";
        return "make";
    }
    if (present(folder / "Cargo.toml")) return "cargo test";
    if (present(folder / "package.json")) return "npm test";
    if (present(folder / "go.mod")) return "go test ./...";
    if (present(folder / "CMakeLists.txt")) {
        // With an existing build folder, the project is built and then ctest runs in build, then
        // in the folder; "|| true" keeps a missing ctest from failing the command. Without a build
        // folder the project is only configured and built, and no tests run.
        if (present(folder / "build"))
            return "cmake --build build 2>/dev/null && (ctest --test-dir build 2>/dev/null || ctest "
                   "2>/dev/null || true)";
        return "cmake -B build -S . 2>/dev/null && cmake --build build 2>/dev/null";
    }
    if (present(folder / "pyproject.toml") || present(folder / "pytest.ini") || present(folder / "setup.py"))
        return "pytest -v 2>/dev/null || python -m pytest -v 2>/dev/null";
    return {};
}

// A run the stop ended failed: its result says so.
void markCancelled(const ShellResult& run, json& result) {
    // A run that was not cancelled leaves the result untouched.
    if (!run.cancelled) return;
    result["cancelled"] = true;
    result["error"] = "Cancelled: the run was stopped and the command's processes were killed";
}

}  // namespace

bool isDangerousCommand(const std::string& command) {
    // The match is a plain substring test on the lowercased text. "rm " and "-rf" may appear
    // anywhere: "rm -rf build" matches, while "ls -rf" alone does not.
    const std::string text = asciiLower(command);
    auto has = [&](const char* fragment) { return text.find(fragment) != std::string::npos; };
    return (has("rm ") && has("-rf")) || has("sudo ") || has(" sudo") || has("> /dev/") || has(">/dev/") ||
           has("dd if=") || has("mkfs") || has(":(){") || has("chmod 777");
}

std::string interactiveShellRiskHint(const std::string& command) {
    static constexpr const char* kFragments[] = {
        " vi ",  "vim ", "nano ", "emacs ", "less ",   "more ", "fdisk", "parted", " cfdisk",  "htop",
        " top ", "ssh ", "mysql", "psql ",  "telnet ", "ftp ",  " -it ", "read -", "whiptail", "dialog"};
    static constexpr const char* kBefore =
        "This command may need an interactive terminal or stdin (matched fragment: \"";
    static constexpr const char* kAfter =
        "\"). run_shell uses no TTY and stdin is /dev/null; use non-interactive flags or run in a real SSH "
        "session.";
    // The hint names the first fragment in list order that occurs. Fragments with a leading space
    // match only after another character, for example " vi " in "sudo vi x".
    const std::string text = asciiLower(command);
    for (const char* fragment : kFragments)
        if (text.find(fragment) != std::string::npos) return kBefore + std::string(fragment) + kAfter;
    return {};
}

std::string toolRunShell(ToolExecutor& ex, const json& args) {
    const std::string command = getStringArg(args, "command");
    const std::string folder = resolveWorkspacePath(ex.workspace, getStringArg(args, "working_dir", "."));
    const int timeout = getIntArg(args, "timeout", 60);
    // The folder is resolved before this check, so the working_dir argument is resolved even when
    // the command is empty.
    if (command.empty()) return R"({"error": "command required"})";
    if (auto refusal = dataFolderRefusal(folder)) return *refusal;

    if (isDangerousCommand(command)) {
        if (!ex.askUser) return kDeclined;
        const std::string answer =
            ex.askUser("Dangerous command detected: \"" + command + "\". Run anyway? (yes/no)");
        // The test is case-sensitive, so an answer of "Yes" declines.
        if (answer.find("yes") == std::string::npos) return kDeclined;
    }

    // Passing the cancel flag lets a raised flag kill the child's process group, and that run then
    // comes back with cancelled set.
    const ShellResult run = runShellCommand(folder, command, timeout, ex.cancelFlag);
    json result = {{"exit_code", run.exitCode}, {"stdout", run.output}};
    markCancelled(run, result);
    if (run.timedOut) {
        result["timed_out"] = true;
        result["note"] = kTimeoutNote;
    }
    // The hint only annotates the result. It is computed after the run and never stops a command.
    if (std::string hint = interactiveShellRiskHint(command); !hint.empty())
        result["interactive_warning"] = hint;
    return toolResult(result);
}

std::string toolRunTests(ToolExecutor& ex, const json& args) {
    const std::string folder = resolveWorkspacePath(ex.workspace, getStringArg(args, "working_dir", "."));
    if (auto refusal = dataFolderRefusal(folder)) return *refusal;
    std::error_code ec;
    // A missing path or one that is not a directory is refused before any test detection.
    if (!fs::is_directory(folder, ec)) return R"({"error": "Working directory does not exist"})";

    const std::string command = detectTestCommand(folder);
    if (command.empty())
        return R"({"error": "No supported test framework detected", "hint": "Use run_shell with a specific command instead"})";

    const ShellResult run = runShellCommand(folder, command, kTestTimeoutSeconds, ex.cancelFlag);
    json result = {{"command", command}, {"exit_code", run.exitCode}, {"stdout", run.output}};
    markCancelled(run, result);
    if (run.timedOut) result["timed_out"] = true;
    return toolResult(result);
}

}  // namespace kelvox
