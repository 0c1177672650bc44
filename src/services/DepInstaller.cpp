/*
 * Prepares a service's dependencies before it runs. ensurePython builds or reuses a venv under
 * serviceDir and installs a requirements file with its pip; ensureNode runs npm ci or npm install
 * in workDir. Each compares a SHA-256 fingerprint of the dependency files with the caller's
 * previousHash and skips work when they match and the installed tree exists. A real install
 * returns the new hash for the caller to keep. Progress and tool output go to the optional log
 * callback, and every failure is logged at error level.
 */
#include "services/DepInstaller.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "core/Hash.h"
#include "core/ProcessRunner.h"
#include "services/Runtimes.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// Per-step limits in seconds for venv creation, pip and npm; limit() replaces all three while a
// test override is set.
constexpr int kVenvSeconds = 120;
constexpr int kPipSeconds = 600;
constexpr int kNpmSeconds = 900;
// Only this many bytes of a failed venv run's output are logged.
constexpr std::size_t kVenvOutputShown = 2048;

// 0 means no override. It is atomic so tests and installer threads can share it.
std::atomic<int> g_timeLimitOverride{0};

int limit(int normal) {
    const int forced = g_timeLimitOverride.load();
    return forced > 0 ? forced : normal;
}

// symlink_status makes a dangling symlink count as present, and any stat error counts as absent.
bool existsAt(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void report(const DepInstallLog& log, const std::string& level, const std::string& message) {
    if (log) log(level, message);
}

// Every non-empty line of `output` (one trailing CR removed) as prefix + line.
void reportLines(const DepInstallLog& log, const std::string& output, const std::string& prefix,
                 const std::string& level) {
    // Example: "a\r\n\nb" logs prefix+"a" and prefix+"b" and skips the empty middle line. The loop
    // continues while start <= size, so a last line without a newline is still included.
    if (!log || output.empty()) return;
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) log(level, prefix + line);
        start = end + 1;
    }
}

// Every failure is logged at error before being returned, with ok left unset.
DepInstallResult failure(const DepInstallLog& log, std::string message) {
    DepInstallResult r;
    r.message = std::move(message);
    report(log, "error", r.message);
    return r;
}

DepInstallResult success(std::string message) {
    DepInstallResult r;
    r.ok = true;
    r.message = std::move(message);
    return r;
}

}  // namespace

int DepInstaller::setTimeLimitForTesting(int seconds) {
    // Negative values are stored as 0, which means no override. The previous value is returned so
    // a test can restore it.
    return g_timeLimitOverride.exchange(seconds < 0 ? 0 : seconds);
}

std::string DepInstaller::venvPython(const std::string& dir) {
    // Empty when dir is empty or the interpreter does not exist.
    if (dir.empty()) return {};
    const fs::path python = fs::path(dir) / "venv" / "bin" / "python";
    return existsAt(python) ? python.string() : std::string();
}

DepInstallResult DepInstaller::ensurePython(const std::string& serviceDir, const std::string& workDir,
                                            const std::string& requirementsFile, bool autoInstall,
                                            const std::string& previousHash, const DepInstallLog& log) {
    // With auto-install off the result is a silent success with an empty message.
    if (!autoInstall) return success("");
    if (serviceDir.empty() || workDir.empty()) return success("dep install skipped: no workdir");
    const fs::path name =
        requirementsFile.empty() ? fs::path("requirements.txt") : fs::path(requirementsFile);
    // An absolute requirements path is used as is, and a relative one is taken under workDir.
    const fs::path requirements = name.has_root_directory() ? name : fs::path(workDir) / name;
    if (!existsAt(requirements)) return success("no requirements.txt -- skipping install");

    const std::string fingerprint = sha256File(requirements.string());
    // An empty fingerprint never counts as a match. A match also needs the venv interpreter to
    // exist, or the install runs again.
    if (!fingerprint.empty() && fingerprint == previousHash && !venvPython(serviceDir).empty())
        return success("deps unchanged -- using cached venv");

    const RuntimePaths rt = detectRuntimes();
    if (!rt.hasPython) return failure(log, "python runtime not available -- cannot create venv");

    const fs::path venv = fs::path(serviceDir) / "venv";
    const fs::path pip = venv / "bin" / "pip";
    // A venv left half made by an earlier failure is made again.
    if (existsAt(venv) && (!existsAt(venv / "bin" / "python") || !existsAt(pip))) {
        std::error_code ec;
        // Removal errors are ignored. If the venv survives, creation below is skipped and the pip
        // check reports the failure.
        fs::remove_all(venv, ec);
        report(log, "info", "removing incomplete python venv at " + venv.string());
    }
    if (!existsAt(venv)) {
        report(log, "info", "creating python venv at " + venv.string());
        const ShellResult made = runShellCommand(
            serviceDir, rt.python + " -m venv " + shellQuote(venv.string()), limit(kVenvSeconds));
        if (made.exitCode != 0) {
            DepInstallResult r =
                failure(log, "venv creation failed (exit=" + std::to_string(made.exitCode) + ")");
            if (!made.output.empty()) report(log, "error", made.output.substr(0, kVenvOutputShown));
            return r;
        }
    }
    if (!existsAt(pip)) return failure(log, "venv pip not found at " + pip.string());

    report(log, "info", "pip install -r " + requirements.string());
    const ShellResult run =
        runShellCommand(workDir,
                        shellQuote(pip.string()) + " install --disable-pip-version-check --no-input -r " +
                            shellQuote(requirements.string()),
                        limit(kPipSeconds));
    // Output is logged before the exit check: at info after success, at error after failure.
    reportLines(log, run.output, "pip: ", run.exitCode == 0 ? "info" : "error");
    if (run.exitCode != 0)
        return failure(log, "pip install failed (exit=" + std::to_string(run.exitCode) + ")");
    DepInstallResult r = success("deps installed");
    r.installed = true;
    // Only a real install sets installed and the hash; skipped and cached results leave both
    // unset.
    r.hash = fingerprint;
    report(log, "info", r.message);
    return r;
}

DepInstallResult DepInstaller::ensureNode(const std::string& serviceDir, const std::string& workDir,
                                          bool autoInstall, const std::string& previousHash,
                                          const DepInstallLog& log) {
    if (!autoInstall) return success("");
    if (serviceDir.empty() || workDir.empty()) return success("dep install skipped: no workdir");
    const fs::path packageJson = fs::path(workDir) / "package.json";
    const fs::path lock = fs::path(workDir) / "package-lock.json";
    if (!existsAt(packageJson)) return success("no package.json -- skipping npm install");

    // package.json and package-lock.json feed one fingerprint, so a change to either triggers a
    // new install.
    const std::string fingerprint = sha256Files({packageJson.string(), lock.string()});
    if (!fingerprint.empty() && fingerprint == previousHash && existsAt(fs::path(workDir) / "node_modules"))
        return success("deps unchanged -- using cached node_modules");

    const RuntimePaths rt = detectRuntimes();
    if (!rt.hasNpm) return failure(log, "npm runtime not available -- cannot install node deps");

    // ci when a lock file exists, install otherwise.
    const std::string verb = existsAt(lock) ? "ci" : "install";
    report(log, "info", "npm " + verb + " (cwd=" + workDir + ")");
    // The detected command, as the probe ran it (it may carry arguments).
    const ShellResult run = runShellCommand(workDir, rt.npm + " " + verb, limit(kNpmSeconds));
    reportLines(log, run.output, "npm: ", run.exitCode == 0 ? "info" : "error");
    if (run.exitCode != 0)
        return failure(log, "npm install failed (exit=" + std::to_string(run.exitCode) + ")");
    DepInstallResult r = success("deps installed");
    r.installed = true;
    r.hash = fingerprint;
    report(log, "info", r.message);
    return r;
}

}  // namespace kelvox
