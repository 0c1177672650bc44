#pragma once
// Home folder, per-user data folder and workspace path helpers. Stateless and
// thread-safe; nothing here touches the disk except ensureDataDir and
// resolvePath.
#include <optional>
#include <string>

namespace kelvox {

// The most symbolic links one path resolution follows (the kernel's own limit).
constexpr int kMaxLinkHops = 40;

// HOME exactly as set (empty when unset).
std::string userHomeDirectory();
// HOME, else TMPDIR, else "/tmp"; never empty and always absolute: a variable
// that is unset, empty or not an absolute path is passed over.
std::string userHomeDirectoryOrFallback();
// The per-user data folder: userHomeDirectoryOrFallback()/.kelvox. Every
// state file of the program lives in it and derives its path from here, so
// all of them share one folder whatever HOME holds.
std::string dataDirectory();
// dataDirectory()/name.
std::string dataFilePath(const std::string& name);
// The saved-sessions folder, dataDirectory()/sessions.
std::string sessionsDirectory();
// Creates the data folder (mode 0700) with its parents when missing and
// tightens an existing one to 0700. Returns false when it cannot be created.
bool ensureDataDir();
// Creates `dir` and its parents; the last component gets `mode`.
bool ensureDirectory(const std::string& dir, unsigned mode = 0755);

bool pathIsAbsolute(const std::string& path);
// The lexical normal form of workspace/path (or of path when it is absolute);
// confines nothing.
std::string resolveWorkspacePath(const std::string& workspace, const std::string& path);
// Absolute form of `path` with every symbolic link, "." and ".." resolved,
// also a link whose target does not exist yet (a write through it would
// create that target), without a trailing "/"; the components after a
// missing one are taken as written. A link loop (or more than 40 links) ends
// the resolution where it was found. Reads the disk (lstat, readlink). For
// display and bookkeeping only: a confinement decision uses resolvePathStrict.
std::string resolvePath(const std::string& path);
// resolvePath, but nothing when more than kMaxLinkHops links (a loop too)
// stand in the way: the rest would be handed to the kernel unresolved, which
// starts a count of its own, so such a path is refused rather than guessed.
std::optional<std::string> resolvePathStrict(const std::string& path);
// `inner` is `outer` or lies below it (both resolved): a mere common prefix of
// characters is not enough. An empty path (one that did not resolve) is never
// within anything, nor is anything within it.
bool pathWithin(const std::string& inner, const std::string& outer);
// Joins two path components with exactly one "/".
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace kelvox
