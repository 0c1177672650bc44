#pragma once
// The one confinement rule for paths that come from outside (requests, the
// model's tool calls, media attached to a chat).
//
// Every decision is made on resolved paths: symbolic links (also links whose
// target does not exist yet), "." and ".." resolved the way the system will
// resolve them, so a path that leads out of its folder is caught whether or
// not its target exists. A path that needs more than kMaxLinkHops links to
// resolve is refused (it is never handed to the kernel, which would start a
// fresh count). The per-user data folder is never reachable, even when it lies
// inside the folder.
//
// A guard's root may be required to lie inside an enclosing folder (the
// uploads, media, thumbnail and metadata folders inside the workspace; app and
// service folders likewise): when the root resolves anywhere else (say
// "uploads" is a link to "/"), the guard is closed and refuses every path.
//
// openChecked opens a checked path component by component without following
// any link, so what is opened is what was checked: a folder swapped for a
// link between the check and the open makes the open fail.
//
// Stateless apart from the folders resolved at construction; any thread may
// use its own instance.
#include <cstddef>
#include <string>

#include "core/Paths.h"

namespace kelvox {

// `name` inside `folder`, with one "/" between ("/" + name for the root).
std::string childPath(const std::string& folder, const std::string& name);

class PathGuard {
public:
    enum class Verdict { Inside, Outside, DataFolder };

    // `folder` is resolved now; it need not exist.
    explicit PathGuard(const std::string& folder);
    // As above, and the guard is closed unless `folder` resolves inside (or
    // to) the resolved `enclosing` folder.
    PathGuard(const std::string& folder, const std::string& enclosing);

    const std::string& root() const { return root_; }
    // False when the root did not resolve or lies outside its enclosing
    // folder: every check then answers Outside.
    bool usable() const { return usable_; }
    // Resolves `path` into `resolved` and tells whether it lies inside the
    // folder and outside the data folder. A path holding a NUL byte, or one
    // past the link limit, is Outside (and `resolved` empty).
    Verdict check(const std::string& path, std::string& resolved) const;
    // The resolved form of `path` when check() finds it Inside; empty otherwise.
    std::string confine(const std::string& path) const;
    // The entry that `path` names, with its folder resolved and confined and
    // its own name kept as it is (so a link is the entry itself, not what it
    // points to); empty when the folder is refused or the name is empty, "."
    // or "..". Trailing "/" are ignored.
    std::string entry(const std::string& path) const;
    // True when `resolved` (already resolved) is the data folder or inside it.
    bool inDataFolder(const std::string& resolved) const;

    // Opens `resolved` (a path check() found Inside) with `flags` (O_CLOEXEC
    // and O_NOFOLLOW are added), walking from "/" one component at a time
    // without following links. Returns the descriptor, or -1 with errno set
    // (ELOOP or ENOTDIR when a component has become a link).
    static int openChecked(const std::string& resolved, int flags);
    // Checks `path` and reads the regular file it names through openChecked.
    // Returns the verdict; on Inside, `error` is empty and `content` holds the
    // file, or `error` is "missing", "name too long", "folder", "not regular"
    // (a pipe or device), "too large" (more than `maxBytes`) or "unreadable".
    Verdict readFile(const std::string& path, std::string& content, std::size_t maxBytes,
                     std::string& error) const;

private:
    std::string root_;
    std::string dataDir_;
    bool usable_ = true;
};

// A checked folder held open for a write: path() names exactly the folder
// that was opened (through /proc/self/fd) for as long as this lives, so a
// folder on the way swapped for a link after the check changes nothing.
// Where /proc is not mounted, path() is the checked path itself.
class CheckedFolder {
public:
    // `resolved`: a folder check() found Inside. Opened without following links.
    explicit CheckedFolder(const std::string& resolved);
    ~CheckedFolder();
    CheckedFolder(const CheckedFolder&) = delete;
    CheckedFolder& operator=(const CheckedFolder&) = delete;

    // False when the folder could not be opened as checked.
    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace kelvox
