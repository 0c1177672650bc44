/*
 * Decides whether a requested path may be used under one root folder. Every path is resolved first
 * and then judged: the server's data folder is reported on its own, and anything else counts only
 * if it lies within the root. entry() applies the same test to a path's parent folder only.
 */
#include "server/FileAccess.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <vector>

#include "core/Paths.h"

namespace kelvox {

namespace fs = std::filesystem;

// For example, "/" and "a" give "/a", and "/x" and "a" give "/x/a", so the root never produces a
// double slash.
std::string childPath(const std::string& folder, const std::string& name) {
    return (folder == "/" ? "" : folder) + "/" + name;
}

FolderGuard::FolderGuard(const std::string& folder)
    : root_(resolvePath(folder)), dataDir_(resolvePath(dataDirectory())) {}

FolderGuard::Verdict FolderGuard::check(const std::string& path, std::string& resolved) const {
    resolved.clear();
    // The system calls would see the path only up to the NUL, not what was checked.
    if (path.find('\0') != std::string::npos) return Verdict::Outside;
    resolved = resolvePath(path);
    // The data folder is tested before the root, so a data folder inside the root still gives
    // DataFolder.
    if (inDataFolder(resolved)) return Verdict::DataFolder;
    return pathWithin(resolved, root_) ? Verdict::Inside : Verdict::Outside;
}

std::string FolderGuard::confine(const std::string& path) const {
    std::string resolved;
    return check(path, resolved) == Verdict::Inside ? resolved : std::string();
}

std::string FolderGuard::entry(const std::string& path) const {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const fs::path entryPath(trimmed);
    const std::string name = entryPath.filename().string();
    if (name.empty() || name == "." || name == "..") return {};
    // Only the parent is resolved and confined. The last name is appended as given, so the result
    // names the entry itself and not whatever it might point to.
    const std::string folder = confine(entryPath.parent_path().string());
    if (folder.empty()) return {};
    return childPath(folder, name);
}

bool FolderGuard::inDataFolder(const std::string& resolved) const {
    return pathWithin(resolved, dataDir_);
}

}  // namespace kelvox
