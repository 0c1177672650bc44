#pragma once
// Copies of an app's files in the workspace, and the one check that decides
// whether a path made from a stored name stays inside the folder it belongs to.
//
// Stateless; any thread may call. Database failures throw.
#include <optional>
#include <string>
#include <vector>

namespace kelvox::apps {

// True when `name` names a place strictly inside the folder it is joined to:
// not empty, not absolute, and no ".." climbing above its start.
bool isNameInside(const std::string& name);

// `root`/`relative` with every symbolic link resolved, when `relative` passes
// isNameInside and the result lies inside `root` (also resolved) and is not
// `root` itself; nothing otherwise. The one place that confines app paths.
std::optional<std::string> resolveInside(const std::string& root, const std::string& relative);

struct Skipped {
    std::string name;
    std::string reason;
};

struct ExportResult {
    enum class Outcome { Exported, AppNotFound, InvalidPath } outcome = Outcome::Exported;
    int files = 0;     // rows read
    std::string path;  // "apps/<slug>"
    std::vector<std::string> written;
    std::vector<Skipped> skipped;  // unsafe names, folders in the way, write failures
    int failures = 0;              // files that could not be written
};

// Writes the app's files below <workspace>/apps/<slug>/, byte for byte,
// replacing each file atomically; never follows a link out of that folder.
ExportResult exportApp(const std::string& appId, const std::string& workspace);

}  // namespace kelvox::apps
