/*
 * Builds the per-user data folder paths from environment values and resolves paths by walking each
 * component with lstat and readlink, expanding links in place. resolvePath and resolvePathStrict
 * share that walk; they differ only in whether hitting the link limit yields a partial result or
 * nothing. pathWithin then compares resolved strings by whole components.
 */
#include "core/Paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/Environment.h"

namespace kelvox {

namespace fs = std::filesystem;

std::string userHomeDirectory() {
    // An unset HOME gives an empty string, with no fallback.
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
    // Exactly one "/" is kept between the parts: ("a/", "/b") and ("a", "b") both give "a/b".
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
    // An existing folder keeps its mode; only a folder created here is given `mode`, which
    // overrides the umask.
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
    // Unlike ensureDirectory, this also narrows an existing data folder to owner-only access when
    // its permission bits differ.
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 0777) != 0700) ::chmod(dir.c_str(), 0700);
    return true;
}

bool pathIsAbsolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

std::string resolveWorkspacePath(const std::string& workspace, const std::string& path) {
    if (path.empty()) return workspace;
    // An absolute path ignores the workspace, and lexically_normal folds "." and ".." as text,
    // without looking at links.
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

namespace {

// resolvePath's walk; `overLimit` tells whether it ended at the link limit
// (more than kMaxLinkHops links, a loop among them) with the rest unresolved.
std::string resolveLinks(const std::string& path, bool& overLimit) {
    overLimit = false;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    std::deque<std::string> todo;
    // When the absolute form cannot be built, the path is walked as given, so a relative one then
    // resolves from "/".
    for (const auto& part : (ec ? fs::path(path) : absolute)) todo.push_back(part.string());
    std::string done = "/";
    int hops = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == "/" || part == ".") continue;
        if (part == "..") {
            // ".." is applied to what has been resolved so far, after links are expanded, as the
            // kernel does; at "/" it stays at "/".
            done = fs::path(done).parent_path().string();
            continue;
        }
        std::string next = done == "/" ? "/" + part : done + "/" + part;
        struct stat st {};
        // Once the limit is reached no further links are followed, and the remaining parts are
        // appended as written.
        if (!overLimit && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (hops >= kMaxLinkHops) {
                overLimit = true;
            } else {
                // readlink does not add a terminating NUL, so the returned length is used to trim
                // the buffer.
                std::string target(PATH_MAX, '\0');
                const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
                if (n > 0) {
                    ++hops;
                    target.resize(static_cast<std::size_t>(n));
                    const fs::path link(target);
                    std::vector<std::string> parts;
                    for (const auto& piece : link) parts.push_back(piece.string());
                    // The link's parts are queued ahead of the rest, so "/a/l/b" with l pointing
                    // to "x/y" continues as "/a/x/y/b"; an absolute target restarts from "/".
                    todo.insert(todo.begin(), parts.begin(), parts.end());
                    if (link.is_absolute()) done = "/";
                    continue;
                }
            }
        }
        // A non-link, a missing component or a failed readlink is kept as written.
        done = std::move(next);
    }
    return done;
}

}  // namespace

std::string resolvePath(const std::string& path) {
    bool overLimit = false;
    return resolveLinks(path, overLimit);
}

std::optional<std::string> resolvePathStrict(const std::string& path) {
    bool overLimit = false;
    std::string resolved = resolveLinks(path, overLimit);
    if (overLimit) return std::nullopt;
    return resolved;
}

bool pathWithin(const std::string& inner, const std::string& outer) {
    if (inner.empty() || outer.empty()) return false;
    if (outer == "/") return true;
    // The '/' check keeps "/srv/ab" from counting as inside "/srv/a".
    return inner == outer ||
           (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

}  // namespace kelvox
