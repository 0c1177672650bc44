#pragma once
// Home folder, per-user data folder and workspace path helpers. Stateless and
// thread-safe; nothing here touches the disk except ensureDataDir.
#include <string>

namespace kelvox {

// HOME exactly as set (empty when unset).
std::string userHomeDirectory();
// HOME, else TMPDIR, else "/tmp"; never empty.
std::string userHomeDirectoryOrFallback();
// The per-user data folder: userHomeDirectoryOrFallback()/.kelvox
std::string dataDirectory();
// Creates the data folder (mode 0700) with its parents when missing and
// tightens an existing one to 0700. Returns false when it cannot be created.
bool ensureDataDir();
// Creates `dir` and its parents; the last component gets `mode`.
bool ensureDirectory(const std::string& dir, unsigned mode = 0755);

bool pathIsAbsolute(const std::string& path);
// The lexical normal form of workspace/path (or of path when it is absolute);
// confines nothing.
std::string resolveWorkspacePath(const std::string& workspace, const std::string& path);
// Joins two path components with exactly one "/".
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace kelvox
