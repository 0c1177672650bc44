#pragma once
// Path confinement for the routes that take file paths from requests (the
// workspace file routes and the media library).
//
// Every decision is made on resolved paths: symbolic links (also links whose
// target does not exist yet), "." and ".." resolved the way the system will
// resolve them, so a path that leads out of its folder is caught whether or
// not its target exists. The per-user data folder is never reachable, even
// when it lies inside the folder. Stateless apart from the folders resolved
// at construction; any thread may use its own instance.
#include <string>

#include "core/Paths.h"

namespace kelvox {

// `name` inside `folder`, with one "/" between ("/" + name for the root).
std::string childPath(const std::string& folder, const std::string& name);

// One confining folder, resolved once.
class FolderGuard {
public:
    // `folder` is resolved now; it need not exist.
    explicit FolderGuard(const std::string& folder);

    enum class Verdict { Inside, Outside, DataFolder };

    const std::string& root() const { return root_; }
    // Resolves `path` into `resolved` and tells whether it lies inside the
    // folder and outside the data folder. A path holding a NUL byte is Outside.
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

private:
    std::string root_;
    std::string dataDir_;
};

}  // namespace kelvox
