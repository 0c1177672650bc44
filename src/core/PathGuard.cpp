/*
 * Implements confinement by resolving paths with the link-counting resolver and comparing them by
 * whole components against the guard's root and the data folder. Both folders are resolved once,
 * at construction. A root that fails to resolve, or that escapes its enclosing folder, leaves the
 * guard closed. Reads and CheckedFolder then open the checked path through openChecked, which
 * walks from "/" with openat and O_NOFOLLOW, so a link swapped in after the check makes the open
 * fail instead of being followed.
 */
#include "core/PathGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// An empty result is what closes a guard, because usable_ is set from whether the root resolved.
std::string resolvedOrEmpty(const std::string& path) {
    return resolvePathStrict(path).value_or(std::string());
}

// The data folder as resolved as it gets: a data folder behind too many links
// is still kept out by its lax form.
std::string resolvedDataFolder() {
    if (auto strict = resolvePathStrict(dataDirectory())) return *strict;
    return resolvePath(dataDirectory());
}

}  // namespace

std::string childPath(const std::string& folder, const std::string& name) {
    // Example: ("/", "a") gives "/a" rather than "//a", and ("/srv", "a") gives "/srv/a".
    return (folder == "/" ? "" : folder) + "/" + name;
}

PathGuard::PathGuard(const std::string& folder)
    : root_(resolvedOrEmpty(folder)), dataDir_(resolvedDataFolder()), usable_(!root_.empty()) {}

PathGuard::PathGuard(const std::string& folder, const std::string& enclosing) : PathGuard(folder) {
    // This can only narrow the guard: an unresolved root stays closed, and an unresolved enclosing
    // folder comes back empty, which pathWithin rejects.
    if (usable_) usable_ = pathWithin(root_, resolvedOrEmpty(enclosing));
}

PathGuard::Verdict PathGuard::check(const std::string& path, std::string& resolved) const {
    resolved.clear();
    if (!usable_) return Verdict::Outside;
    // The system calls would see the path only up to the NUL, not what was checked.
    if (path.find('\0') != std::string::npos) return Verdict::Outside;
    std::optional<std::string> strict = resolvePathStrict(path);
    if (!strict) return Verdict::Outside;
    resolved = std::move(*strict);
    if (inDataFolder(resolved)) return Verdict::DataFolder;
    return pathWithin(resolved, root_) ? Verdict::Inside : Verdict::Outside;
}

std::string PathGuard::confine(const std::string& path) const {
    std::string resolved;
    return check(path, resolved) == Verdict::Inside ? resolved : std::string();
}

std::string PathGuard::entry(const std::string& path) const {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const fs::path entryPath(trimmed);
    const std::string name = entryPath.filename().string();
    if (name.empty() || name == "." || name == "..") return {};
    const std::string folder = confine(entryPath.parent_path().string());
    if (folder.empty()) return {};
    return childPath(folder, name);
}

bool PathGuard::inDataFolder(const std::string& resolved) const {
    return pathWithin(resolved, dataDir_);
}

int PathGuard::openChecked(const std::string& resolved, int flags) {
    if (resolved.empty() || resolved.front() != '/') {
        // Only absolute paths are accepted, since the walk always starts at the root.
        errno = EINVAL;
        return -1;
    }
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    const fs::path path(resolved);
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    // A resolved "/" has no components, so the root itself is opened with the caller's flags.
    if (parts.empty()) {
        const int fd = ::openat(dir, ".", flags | O_CLOEXEC);
        // errno is saved around close so that the caller sees the open's error and not one from
        // closing.
        const int saved = errno;
        ::close(dir);
        errno = saved;
        return fd;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        // Intermediate parts must be real folders, opened with O_DIRECTORY and O_NOFOLLOW, and
        // only the last part gets the caller's flags; for "/srv/a/f", "srv" and "a" are opened as
        // folders and then "f" is opened.
        const int next = last ? ::openat(dir, parts[i].c_str(), flags | O_CLOEXEC | O_NOFOLLOW)
                              : ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        ::close(dir);
        errno = saved;
        if (next < 0) return -1;
        // Each step closes the previous descriptor, so at most two are open at once, and the last
        // one opened is returned.
        dir = next;
    }
    return dir;
}

PathGuard::Verdict PathGuard::readFile(const std::string& path, std::string& content, std::size_t maxBytes,
                                       std::string& error) const {
    content.clear();
    error.clear();
    std::string resolved;
    const Verdict verdict = check(path, resolved);
    if (verdict != Verdict::Inside) return verdict;
    // O_NONBLOCK: opening a FIFO never waits for a writer.
    const int fd = openChecked(resolved, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        error = errno == ENOENT || errno == ENOTDIR ? "missing"
                : errno == EISDIR                   ? "folder"
                : errno == ENAMETOOLONG             ? "name too long"
                                                    : "unreadable";
        return verdict;
    }
    struct stat st {};
    // Type and size come from the opened descriptor, so they describe the file actually opened,
    // not whatever the path names now.
    if (::fstat(fd, &st) != 0) {
        error = "unreadable";
    } else if (S_ISDIR(st.st_mode)) {
        error = "folder";
    } else if (!S_ISREG(st.st_mode)) {
        error = "not regular";
    } else if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        error = "too large";
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = "unreadable";
                break;
            }
            if (n == 0) break;
            // The size is checked again while reading because the file may grow after fstat;
            // content of exactly maxBytes is still accepted.
            if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
                error = "too large";
                break;
            }
            content.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // No partial content is left behind when an error is reported.
    if (!error.empty()) content.clear();
    return verdict;
}

CheckedFolder::CheckedFolder(const std::string& resolved)
    : fd_(PathGuard::openChecked(resolved, O_PATH | O_DIRECTORY)) {
    // A failed open leaves path_ empty, so callers must test ok() before using path().
    if (fd_ < 0) return;
    const std::string held = "/proc/self/fd/" + std::to_string(fd_);
    struct stat st {};
    path_ = ::stat(held.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? held : resolved;
}

CheckedFolder::~CheckedFolder() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvox
