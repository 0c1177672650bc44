/*
 * Parses the command line with CLI11 into one CommandLine holder, then runs exactly one action in
 * a fixed order of precedence: model listing, saving the API key, generating or setting the admin
 * password, UI extraction, login, logout, and otherwise the agent application. declareOptions
 * binds every option and flag straight to fields of the holder, so parsing fills them in place,
 * and it keeps the subcommand handles so later steps can ask which one was given. runApplication
 * turns the parsed values into the Config that Application takes: a chat message becomes a
 * non-interactive task, and a call with neither a task nor chat serves.
 */
#include "agent/Cli.h"

#include <spdlog/spdlog.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "agent/Application.h"
#include "agent/ModelRegistry.h"
#include "core/ApiKeyStorage.h"
#include "core/Config.h"
#include "core/Environment.h"
#include "core/Logger.h"
#include "security/MasterKeyManager.h"
#include "server/UIFileServer.h"

namespace kelvox {

namespace {

// Used only for the footer of the model table; --model takes its default from Config, not from
// this constant.
constexpr const char* kDefaultModel = "veda-4-1-reasoning";

// Everything the command line can ask for besides the Config itself.
struct CommandLine {
    // Mode text stays a string until runApplication converts it with modeFromString after parsing.
    Config config;
    std::string modeText = "question";
    std::string apiKey;
    bool listModels = false;
    bool listModelsJson = false;
    std::string masterKey;
    bool generateMasterKey = false;
    std::string uiDir;
    bool uiEmbedded = false;
    std::string uiTheme;
    bool uiInit = false;
    std::string chatMessage;
    // Handles owned by the CLI::App; they are valid only while that app lives, and runApplication
    // and runCommandLine ask them parsed().
    CLI::App* serve = nullptr;
    CLI::App* chat = nullptr;
    CLI::App* login = nullptr;
    CLI::App* logout = nullptr;
};

// Every option writes into `cl` by reference, so `cl` must outlive parsing; capture_default_str
// makes the help text show the value already in the field.
void declareOptions(CLI::App& app, CommandLine& cl) {
    Config& c = cl.config;
    app.add_option("--model", c.model, "Model ID")->capture_default_str();
    app.add_option("--mode", cl.modeText, "Mode: question, plan, or agent")->capture_default_str();
    app.add_option("--session,-s", c.session, "Session name for save/resume");
    app.add_option("--workspace,--dir,-d", c.workspace, "Working directory");
    app.add_option("--task,-t", c.task, "Task (for non-interactive mode)");
    app.add_flag("--non-interactive", c.nonInteractive, "Run without interactive UI");
    app.add_option("--format", c.format, "Output format (text, json, or stream-json)");
    // The value "-" makes runCommandLine read the key as one line of standard input instead.
    app.add_option("--set-api-key", cl.apiKey, "Save API key to ~/.kelvox/config.json and exit");
    app.add_flag("--list-models", cl.listModels, "List available models and exit");
    app.add_flag("--list-models-json", cl.listModelsJson, "Output available models as JSON and exit");
    app.add_option("--set-master-key", cl.masterKey, "Set password for the default admin account");
    app.add_flag("--generate-master-key", cl.generateMasterKey,
                 "Generate a random password for the default admin account");

    // Serve options land in CommandLine, not Config; runApplication copies them into Config only
    // when serving is chosen.
    cl.serve = app.add_subcommand("serve", "Start HTTP server with web UI");
    cl.serve->add_option("--port,-p", c.port, "Server port")->capture_default_str();
    cl.serve->add_option("--host", c.host, "Bind host")->capture_default_str();
    cl.serve->add_option("--ui-dir", cl.uiDir, "Custom UI directory (default: ~/.kelvox/ui/)");
    cl.serve->add_flag("--ui-embedded", cl.uiEmbedded, "Force compiled-in UI, ignore disk files");
    cl.serve->add_option("--ui-theme", cl.uiTheme, "Active UI theme name");
    cl.serve->add_flag("--ui-init", cl.uiInit, "Extract built-in UI to ~/.kelvox/ui/ and exit");

    cl.chat = app.add_subcommand("chat", "Send a one-shot chat message");
    // A chat call without a message fails parsing and is reported through app.exit.
    cl.chat->add_option("message", cl.chatMessage, "Message to send")->required();
    cl.login = app.add_subcommand("login", "Authenticate with master key");
    cl.logout = app.add_subcommand("logout", "Clear authentication session");
}

// --ui-init: writes the compiled-in UI as an editable folder.
int extractUi(const std::string& uiDir) {
    // An empty --ui-dir falls back to the default UI folder.
    std::string folder = uiDir.empty() ? UIFileServer::defaultUiDir() : uiDir;
    std::printf("Extracting built-in UI to %s ...\n", folder.c_str());
    if (!UIFileServer::extractEmbeddedUI(folder)) {
        std::fprintf(stderr, "Failed to extract UI.\n");
        return 1;
    }
    std::printf("Done. You can now customize files in %s/\n", folder.c_str());
    std::printf("  css/variables.css  \u2014 theme tokens (colors, fonts, radii)\n");
    std::printf("  css/style.css      \u2014 all UI styles\n");
    std::printf("  js/app.js          \u2014 application logic\n");
    std::printf("  themes/            \u2014 drop theme CSS overrides here\n");
    return 0;
}

// One line of standard input without its line break (and a carriage return before it).
std::string readSecretLine() {
    std::string line;
    std::getline(std::cin, line);
    // Drops one trailing carriage return so a line ending in CRLF is not stored with it; at end of
    // input the result is empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string listingKey() {
    // The environment variable wins over the stored key; the key only serves to fetch the model
    // list.
    if (auto env = nonEmptyEnvironmentValue("XAI_API_KEY")) return *env;
    return ApiKeyStorage::load();
}

void printModelTable() {
    std::string out = "Available models:\n\n";
    out += fmt::format("{:<50}{:<10}{:<12}{}\n", "MODEL ID", "CONTEXT", "MAX OUTPUT", "REASONING");
    out += std::string(82, '-') + "\n";
    for (const auto& m : ModelRegistry::listAll()) {
        // Integer division by 1024, so 131072 shows as "128k" and any value below 1024 as "0k".
        const std::string ctx = std::to_string(m.context_window / 1024) + "k";
        const std::string max = std::to_string(m.max_tokens / 1024) + "k";
        out += fmt::format("{:<50}{:<10}{:<12}{}\n", m.id, ctx, max, m.reasoning ? "yes" : "no");
    }
    out += std::string("\nDefault: ") + kDefaultModel + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

// Reads one password line; the terminal's echo is off while it is typed.
std::string readPasswordLine() {
    termios saved{};
    // Echo is turned off only when standard input is a terminal whose settings could be read;
    // piped input is read unchanged.
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        // Only ECHO is cleared; line input stays on, so getline still receives the whole typed
        // line.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The user's Enter was not echoed, so the newline is printed here to end the prompt line.
        std::printf("\n");
    }
    return line;
}

int login() {
    // Without a configured account there is nothing to check, so no password is asked for.
    if (!MasterKeyManager::isConfigured()) {
        std::fprintf(stderr,
                     "No accounts configured. Run: kelvox --set-master-key <password> or kelvox "
                     "--generate-master-key\n");
        return 1;
    }
    std::printf("Enter password: ");
    std::fflush(stdout);
    // The outcome is reported only through the message and exit code of this function.
    if (MasterKeyManager::verify(readPasswordLine())) {
        std::printf("Login successful.\n");
        return 0;
    }
    std::fprintf(stderr, "Invalid credentials.\n");
    return 1;
}

int runApplication(CommandLine& cl) {
    Config& c = cl.config;
    // A chat call is a one-shot task: its message becomes the task and the run is non-interactive.
    const bool chat = cl.chat->parsed();
    if (chat) {
        c.task = cl.chatMessage;
        c.nonInteractive = true;
    }
    // Serving is chosen by the serve subcommand or by the absence of both a task and chat;
    // `kelvox` alone serves, `kelvox -t "x"` runs headless.
    if (cl.serve->parsed() || (c.task.empty() && !chat)) {
        c.serve = true;
        c.uiDir = cl.uiDir;
        c.uiEmbedded = cl.uiEmbedded;
        c.uiTheme = cl.uiTheme;
    }
    c.mode = modeFromString(cl.modeText);
    // An empty workspace is made "." before the Config is handed over.
    if (c.workspace.empty()) c.workspace = ".";
    // Non-interactive runs log only warnings and above, so info logs do not mix into the run's
    // output.
    if (c.nonInteractive) initLogger(spdlog::level::warn);
    // The model list is fetched with the configured key before Application is built, for serving
    // and headless runs alike.
    ModelRegistry::fetchFromApi(c.xaiApiKey());
    // Any std::exception from building or running the Application becomes an error line and exit
    // code 1.
    try {
        Application app(std::move(c));
        return app.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}

}  // namespace

int runCommandLine(int argc, char** argv) {
    // Logging starts at info level; runApplication may lower it later.
    initLogger(spdlog::level::info);
    // Runs on every call, before parsing, so it also happens for --help and parse errors.
    MasterKeyManager::migrateFromLegacy();

    CLI::App app{"kelvox - Autonomous AI agent for xAI Veda models"};
    CommandLine cl;
    declareOptions(app, cl);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the parse error and returns the matching exit code.
        return app.exit(e);
    }

    // Listing comes first and ends the process; when both flags are given only the JSON form is
    // written.
    if (cl.listModels || cl.listModelsJson) {
        ModelRegistry::fetchFromApi(listingKey());
        if (cl.listModelsJson) {
            std::string out = ModelRegistry::listModelsJson() + "\n";
            std::fwrite(out.data(), 1, out.size(), stdout);
        } else {
            printModelTable();
        }
        return 0;
    }
    // An empty key, whether given or read from standard input, counts as a failure.
    if (!cl.apiKey.empty()) {
        std::string key = cl.apiKey == "-" ? readSecretLine() : cl.apiKey;
        if (!key.empty() && ApiKeyStorage::save(key)) {
            std::printf("API key saved. You can now run kelvox without setting XAI_API_KEY.\n");
            return 0;
        }
        std::fprintf(stderr, "Failed to save API key.\n");
        return 1;
    }
    // Checked before --set-master-key, so when both are given only a new password is generated.
    if (cl.generateMasterKey) {
        std::string password = MasterKeyManager::generateMasterKey();
        if (password.empty()) {
            std::fprintf(stderr, "Failed to generate admin password.\n");
            return 1;
        }
        std::printf(
            "Admin account created (username: admin). Save this password:\n\n  %s\n\n"
            "Use these credentials to log in to the web UI.\n",
            password.c_str());
        return 0;
    }
    if (!cl.masterKey.empty()) {
        std::string password = cl.masterKey == "-" ? readSecretLine() : cl.masterKey;
        if (MasterKeyManager::setMasterKey(password)) {
            std::printf("Admin account configured (username: admin). Use these credentials to log in.\n");
            return 0;
        }
        // setMasterKey has already failed; the length only picks which message explains it.
        if (password.size() < 8) {
            std::fprintf(stderr, "Failed to set admin password (minimum 8 characters).\n");
        } else {
            // Long enough: the account file could not be read or written; the log says why.
            std::fprintf(stderr, "Failed to set admin password: the account file could not be updated.\n");
        }
        return 1;
    }
    // --ui-init belongs to the serve subcommand but ends the process here, before anything is
    // served.
    if (cl.uiInit) return extractUi(cl.uiDir);
    if (cl.login->parsed()) return login();
    // Logout only prints its message; nothing is changed in this function.
    if (cl.logout->parsed()) {
        std::printf("Logged out.\n");
        return 0;
    }
    // No one-off action was asked for, so the agent application runs.
    return runApplication(cl);
}

}  // namespace kelvox
