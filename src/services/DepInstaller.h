#pragma once
// Installs what a Python or npm service depends on, and skips the work when
// nothing changed since the last install.
//
// A Python service gets a venv in its service folder (serviceDir/venv) with
// the packages of its requirements file; an npm project gets its node_modules
// from "npm ci" (with a lock file) or "npm install". The dependency files are
// fingerprinted (SHA-256); when the fingerprint equals the one the caller
// stored after the last install and the installed tree is there, nothing runs.
// The caller stores `hash` when `installed` is set.
//
// The functions keep no state, never throw for a failed install (the result
// and `log` tell), and block the calling thread while pip or npm runs (at most
// 120 s for the venv, 600 s for pip, 900 s for npm; a time-out kills the
// installer's whole process group). `log` gets (level, message) with level
// "info" or "error"; it may be empty.
#include <functional>
#include <string>

namespace kelvox {

struct DepInstallResult {
    bool ok = false;         // nothing to do, or the install succeeded
    bool installed = false;  // an install command ran and exited with 0
    std::string message;     // one-line outcome
    std::string hash;        // the fingerprint to store; only with `installed`
};

using DepInstallLog = std::function<void(const std::string& level, const std::string& message)>;

class DepInstaller {
public:
    DepInstaller() = delete;

    // dir/venv/bin/python when anything exists there, else empty.
    static std::string venvPython(const std::string& dir);
    static DepInstallResult ensurePython(const std::string& serviceDir, const std::string& workDir,
                                         const std::string& requirementsFile, bool autoInstall,
                                         const std::string& previousHash, const DepInstallLog& log);
    static DepInstallResult ensureNode(const std::string& serviceDir, const std::string& workDir,
                                       bool autoInstall, const std::string& previousHash,
                                       const DepInstallLog& log);

    // Tests: every install command gets at most `seconds` (0 restores the
    // normal limits). Returns the previous override.
    static int setTimeLimitForTesting(int seconds);
};

}  // namespace kelvox
