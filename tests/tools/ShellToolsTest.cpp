/*
 * Tests run_shell, run_tests and the command screening done by isDangerousCommand and
 * interactiveShellRiskHint. ShellToolsTest runs tools through the ToolTest fixture; RunTestsTest
 * puts stub scripts for each test runner first on PATH, each printing its name, arguments and
 * working directory, so the chosen command and folder can be read from stdout. Dangerous commands
 * run only after an askUser answer that the tool accepts, while interactive ones run and only add
 * a warning.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tools/ToolSupport.h"
#include "tools/ToolTestUtil.h"

namespace kelvox {
namespace {

namespace fs = std::filesystem;

class ShellToolsTest : public test::ToolTest {};

TEST_F(ShellToolsTest, RunShellReportsExitCodeAndOutput) {
    // stderr is merged into stdout, so "err\n" shows up as stdout.
    EXPECT_EQ(call("run_shell", {{"command", "echo hi"}}), R"({"exit_code":0,"stdout":"hi\n"})");
    EXPECT_EQ(call("run_shell", {{"command", "echo err >&2; exit 3"}}),
              R"({"exit_code":3,"stdout":"err\n"})");
    fs::create_directories(ws("sub dir"));
    // working_dir is taken relative to the workspace, and spaces in it are handled.
    EXPECT_EQ(callJson("run_shell", {{"command", "pwd"}, {"working_dir", "sub dir"}})["stdout"],
              ws("sub dir") + "\n");
    // A missing working directory is reported as exit code 127, not as a tool error.
    EXPECT_EQ(callJson("run_shell", {{"command", "pwd"}, {"working_dir", "missing"}})["exit_code"], 127);
    // Binary output is answered, with replacement characters.
    EXPECT_EQ(callJson("run_shell", {{"command", "printf 'a\\377'"}})["stdout"], "a\xEF\xBF\xBD");
    EXPECT_EQ(call("run_shell", {{"command", ""}}), R"({"error": "command required"})");

    // Question mode does not offer run_shell, and Plan mode does not offer run_tests.
    ToolExecutor question(workspace, Mode::Question, {});
    EXPECT_EQ(question.execute("run_shell", R"({"command":"echo hi"})"),
              R"({"error": "Unknown tool: run_shell"})");
    ToolExecutor plan(workspace, Mode::Plan, {});
    EXPECT_EQ(plan.execute("run_tests", "{}"), R"({"error": "Unknown tool: run_tests"})");
}

TEST_F(ShellToolsTest, RunShellTimeOut) {
    // Both 1 and 0 stop the 20-second sleep within 10 seconds, so 0 does not mean no limit; output
    // printed before the stop is kept and the exit code is -1.
    for (int timeout : {1, 0}) {
        auto start = std::chrono::steady_clock::now();
        json result = callJson("run_shell", {{"command", "echo started; sleep 20"}, {"timeout", timeout}});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(result["timed_out"], true);
        EXPECT_EQ(result["exit_code"], -1);
        EXPECT_EQ(result["stdout"], "started\n");
        EXPECT_TRUE(
            result["note"].get<std::string>().starts_with("Stopped after timeout; output may be partial."));
    }
}

TEST(ShellCommandRulesTest, DangerousAndInteractiveCommands) {
    // The cases show matching that ignores case ("RM -RF"), a literal "-rf" anywhere after rm,
    // even in a later command, and redirects to /dev/null flagged along with devices.
    for (const char* flagged :
         {"RM -RF /tmp/x", "rm x; ls -rf", "visudo -c", "echo | sudo tee", "ls > /dev/null", "ls >/dev/sda",
          "dd if=/dev/zero of=x", "mkfs.ext4 /dev/x", ":(){ :|:& };:", "chmod 777 f"})
        EXPECT_TRUE(isDangerousCommand(flagged)) << flagged;
    // "-fr" and split "-r -f" are not flagged, "pseudo" does not count as sudo, and only mode 777
    // is flagged for chmod.
    for (const char* fine : {"rm -fr x", "rm -r -f x", "pseudo x", "ls", "chmod 755 f"})
        EXPECT_FALSE(isDangerousCommand(fine)) << fine;

    // Fragments keep their trailing space: "vi a.txt" and a piped "less" with no following space
    // give no hint, and "VIM" matches but is reported in lower case.
    struct Case {
        const char* command;
        const char* fragment;  // empty: no warning
    } cases[] = {{"vim a.txt", "vim "},
                 {"less notes.txt", "less "},
                 {"git log | less", ""},
                 {"vi a.txt", ""},
                 {"echo x | VIM -", "vim "},
                 {"docker run -it img", " -it "},
                 {"ls", ""}};
    for (const auto& c : cases) {
        std::string hint = interactiveShellRiskHint(c.command);
        if (!*c.fragment) {
            EXPECT_EQ(hint, "") << c.command;
            continue;
        }
        EXPECT_EQ(
            hint,
            std::string("This command may need an interactive terminal or stdin (matched fragment: \"") +
                c.fragment +
                "\"). run_shell uses no TTY and stdin is /dev/null; use non-interactive flags or run in a "
                "real SSH session.")
            << c.command;
    }
}

TEST_F(ShellToolsTest, DangerousCommandsNeedTheUsersYes) {
    // The command itself is harmless; the ">/dev/null" redirect alone makes it count as dangerous.
    const std::string command = "touch marker >/dev/null";
    const std::string declined = R"({"error": "User declined to run dangerous command"})";
    // Headless: no callback, nothing runs.
    EXPECT_EQ(call("run_shell", {{"command", command}}), declined);
    EXPECT_FALSE(fs::exists(ws("marker")));

    std::string asked;
    // "Yes" and "YES" are declined as well as "no" and "", while "ok, yes please" below is
    // accepted.
    for (const char* answer : {"no", "Yes", "YES", ""}) {
        ex->askUser = [&](const std::string& question) {
            asked = question;
            return std::string(answer);
        };
        EXPECT_EQ(call("run_shell", {{"command", command}}), declined) << answer;
        EXPECT_FALSE(fs::exists(ws("marker")));
    }
    // asked holds the last question, showing the command quoted in the prompt.
    EXPECT_EQ(asked, "Dangerous command detected: \"touch marker >/dev/null\". Run anyway? (yes/no)");

    ex->askUser = [](const std::string&) { return std::string("ok, yes please"); };
    EXPECT_EQ(call("run_shell", {{"command", command}}), R"({"exit_code":0,"stdout":""})");
    EXPECT_TRUE(fs::exists(ws("marker")));
}

TEST_F(ShellToolsTest, InteractiveCommandsRunWithAWarning) {
    // "vim " appears only as echoed text, yet it still triggers the warning, and the command runs
    // normally.
    json result = callJson("run_shell", {{"command", "echo vim x"}});
    EXPECT_EQ(result["stdout"], "vim x\n");
    EXPECT_EQ(result["exit_code"], 0);
    EXPECT_EQ(result["interactive_warning"], interactiveShellRiskHint("vim "));
}

class RunTestsTest : public test::ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        // Stub runners that say who they are, with which arguments and where.
        const std::string bin = root + "/bin";
        // Each stub prints "tool args in dir"; /usr/bin and /bin stay on PATH so the shell and pwd
        // still resolve.
        for (const char* tool : {"make", "cargo", "npm", "go", "cmake", "ctest", "pytest", "python"}) {
            const std::string path = bin + "/" + tool;
            test::writeTextFile(path, std::string("#!/bin/sh\necho \"") + tool + " $* in $(pwd)\"\n");
            ::chmod(path.c_str(), 0755);
        }
        ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    }
};

TEST_F(RunTestsTest, DetectsTheRunnerAndRunsItInTheFolder) {
    const std::string cmakeTest =
        "cmake --build build 2>/dev/null && (ctest --test-dir build 2>/dev/null || ctest 2>/dev/null || "
        "true)";
    const std::string cmakeBuild = "cmake -B build -S . 2>/dev/null && cmake --build build 2>/dev/null";
    // Cases show the detection order: a Makefile beats package.json, "unittest:" still yields
    // "make test", "check:" yields "make check", and with neither target plain make runs, so the
    // stub prints two spaces; Cargo.toml beats go.mod; CMake builds and runs ctest only when a
    // build folder already exists, otherwise it configures and builds.
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        std::string command;
        std::string output;  // "{dir}" stands for the project folder
    } cases[] = {
        {{{"Makefile", "all:\nunittest:\n"}, {"package.json", "{}"}}, "make test", "make test in {dir}\n"},
        {{{"Makefile", "check:\n"}, {"package.json", "{}"}}, "make check", "make check in {dir}\n"},
        {{{"Makefile", "all:\n"}}, "make", "make  in {dir}\n"},
        {{{"Cargo.toml", ""}, {"go.mod", ""}}, "cargo test", "cargo test in {dir}\n"},
        {{{"package.json", "{}"}}, "npm test", "npm test in {dir}\n"},
        {{{"go.mod", ""}}, "go test ./...", "go test ./... in {dir}\n"},
        {{{"CMakeLists.txt", ""}, {"build/x", ""}},
         cmakeTest,
         "cmake --build build in {dir}\nctest --test-dir build in {dir}\n"},
        {{{"CMakeLists.txt", ""}},
         cmakeBuild,
         "cmake -B build -S . in {dir}\ncmake --build build in {dir}\n"},
        {{{"setup.py", ""}},
         "pytest -v 2>/dev/null || python -m pytest -v 2>/dev/null",
         "pytest -v in {dir}\n"},
        {{{"pytest.ini", ""}},
         "pytest -v 2>/dev/null || python -m pytest -v 2>/dev/null",
         "pytest -v in {dir}\n"},
    };
    // Each case gets its own p<n> folder so files from earlier cases do not affect detection.
    int n = 0;
    for (const auto& c : cases) {
        const std::string project = "p" + std::to_string(n++);
        for (const auto& [file, text] : c.files) test::writeTextFile(ws(project + "/" + file), text);
        std::string output = c.output;
        // Replaces every "{dir}" (5 characters) with the case's absolute project path.
        for (std::size_t at; (at = output.find("{dir}")) != std::string::npos;)
            output.replace(at, 5, ws(project));
        EXPECT_EQ(call("run_tests", {{"working_dir", project}}),
                  dumpJson({{"command", c.command}, {"exit_code", 0}, {"stdout", output}}))
            << project;
    }
}

TEST_F(RunTestsTest, FailingSuitesAndMissingProjects) {
    test::writeTextFile(ws("Makefile"), "test:\n");
    // Overwrites the make stub so the suite fails with exit code 2, which is returned as a normal
    // result rather than an error.
    test::writeTextFile(root + "/bin/make", "#!/bin/sh\necho FAIL\nexit 2\n");
    EXPECT_EQ(call("run_tests", json::object()),
              R"({"command":"make test","exit_code":2,"stdout":"FAIL\n"})");

    fs::create_directories(ws("empty"));
    EXPECT_EQ(
        call("run_tests", {{"working_dir", "empty"}}),
        R"({"error": "No supported test framework detected", "hint": "Use run_shell with a specific command instead"})");
    EXPECT_EQ(call("run_tests", {{"working_dir", "missing"}}),
              R"({"error": "Working directory does not exist"})");
    // A regular file given as working_dir is reported the same as a missing folder.
    EXPECT_EQ(call("run_tests", {{"working_dir", "Makefile"}}),
              R"({"error": "Working directory does not exist"})");
}

}  // namespace
}  // namespace kelvox
