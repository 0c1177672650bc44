#include "core/Paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/Environment.h"

namespace kelvox {

namespace fs = std::filesystem;

std::string userHomeDirectory() {
    return environmentValue("HOME").value_or(std::string());
}

std::string userHomeDirectoryOrFallback() {
    // A relative folder would move with the current folder of the process.
    for (const char* name : {"HOME", "TMPDIR"}) {
        std::optional<std::string> value = environmentValue(name);
        if (value && pathIsAbsolute(*value)) return *value;
    }
    return "/tmp";
}

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back() == '/') return b.front() == '/' ? a + b.substr(1) : a + b;
    return b.front() == '/' ? a + b : a + "/" + b;
}

std::string dataDirectory() {
    return joinPath(userHomeDirectoryOrFallback(), ".kelvox");
}

std::string dataFilePath(const std::string& name) {
    return joinPath(dataDirectory(), name);
}

std::string sessionsDirectory() {
    return dataFilePath("sessions");
}

bool ensureDirectory(const std::string& dir, unsigned mode) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        fs::create_directories(dir, ec);
        if (!fs::is_directory(dir, ec)) return false;
        ::chmod(dir.c_str(), mode);
    }
    return true;
}

bool ensureDataDir() {
    const std::string dir = dataDirectory();
    if (!ensureDirectory(dir, 0700)) return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 0777) != 0700) ::chmod(dir.c_str(), 0700);
    return true;
}

bool pathIsAbsolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

std::string resolveWorkspacePath(const std::string& workspace, const std::string& path) {
    if (path.empty()) return workspace;
    if (pathIsAbsolute(path)) return fs::path(path).lexically_normal().string();
    std::string joined;
    if (workspace.empty())
        joined = path;
    else if (workspace.back() == '/')
        joined = workspace + path;
    else
        joined = workspace + "/" + path;
    return fs::path(joined).lexically_normal().string();
}

}  // namespace kelvox
