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

std::string resolvePath(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    std::deque<std::string> todo;
    for (const auto& part : (ec ? fs::path(path) : absolute)) todo.push_back(part.string());
    std::string done = "/";
    int hops = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == "/" || part == ".") continue;
        if (part == "..") {
            done = fs::path(done).parent_path().string();
            continue;
        }
        std::string next = done == "/" ? "/" + part : done + "/" + part;
        struct stat st {};
        if (hops < 40 && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n > 0) {
                ++hops;
                target.resize(static_cast<std::size_t>(n));
                const fs::path link(target);
                std::vector<std::string> parts;
                for (const auto& piece : link) parts.push_back(piece.string());
                todo.insert(todo.begin(), parts.begin(), parts.end());
                if (link.is_absolute()) done = "/";
                continue;
            }
        }
        done = std::move(next);
    }
    return done;
}

bool pathWithin(const std::string& inner, const std::string& outer) {
    if (outer == "/") return true;
    return inner == outer ||
           (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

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
    const std::string folder = confine(entryPath.parent_path().string());
    if (folder.empty()) return {};
    return childPath(folder, name);
}

bool FolderGuard::inDataFolder(const std::string& resolved) const {
    return pathWithin(resolved, dataDir_);
}

}  // namespace kelvox
