/*
 * Writes an app's stored files into workspace/apps/<slug>. isNameInside checks a relative name
 * lexically so it stays below its root, and resolveInside adds the same check after links are
 * resolved. exportApp applies both checks to the slug folder and to each file name. A file that is
 * refused or fails to write goes into the result with its reason, and the export carries on with
 * the next file.
 */
#include "apps/AppExport.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/Database.h"
#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"

namespace kelvox::apps {

namespace fs = std::filesystem;

// Tracks the depth while walking the parts. Example: "a/../b" goes 1, 0, 1 and passes; "../x" and
// "a/.." fail; "./" and "a//" count only the real parts, giving 0 and 1.
bool isNameInside(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
    int depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return depth > 0;
}

// The root itself is refused as a target, so every name must point at something below the root.
std::optional<std::string> resolveInside(const std::string& root, const std::string& relative) {
    if (!isNameInside(relative)) return std::nullopt;
    const std::string resolvedRoot = resolvePath(root);
    const std::string target = resolvePath(joinPath(root, relative));
    if (target == resolvedRoot || !pathWithin(target, resolvedRoot)) return std::nullopt;
    return target;
}

ExportResult exportApp(const std::string& appId, const std::string& workspace) {
    ExportResult result;
    const json app = Database::instance().queryOne("SELECT slug FROM apps WHERE id = ?1", {appId});
    if (app.is_null()) {
        result.outcome = ExportResult::Outcome::AppNotFound;
        return result;
    }
    const std::string slug = jsonString(app, "slug");
    // The export folder itself must lie where it belongs: workspace/apps/<slug>.
    const std::string workspaceRoot = resolvePath(workspace);
    const auto folder = resolveInside(workspaceRoot, "apps/" + slug);
    // The folder must resolve to exactly workspace/apps/<slug>, so a link anywhere on that path
    // that leads elsewhere is refused.
    if (!isNameInside(slug) || !folder || *folder != joinPath(workspaceRoot, "apps/" + slug) ||
        fs::path(slug).lexically_normal().string() != slug) {
        result.outcome = ExportResult::Outcome::InvalidPath;
        return result;
    }
    // This form throws std::filesystem::filesystem_error on failure.
    fs::create_directories(*folder);
    result.path = "apps/" + slug;

    const json rows = Database::instance().query(
        "SELECT filename, content FROM app_files WHERE app_id = ?1 ORDER BY filename", {appId});
    // Counts every stored row, including files that are skipped later.
    result.files = static_cast<int>(rows.size());
    for (const json& row : rows) {
        const std::string name = jsonString(row, "filename");
        const auto target = resolveInside(*folder, name);
        if (!target) {
            result.skipped.push_back({name, "the name leads outside the export folder"});
            continue;
        }
        std::error_code ec;
        // The name cannot be empty here, because resolveInside refuses empty names. Skipped names
        // are not counted in failures.
        if (fs::is_directory(*target, ec) || name.back() == '/') {
            result.skipped.push_back({name, "a folder is in the way"});
            continue;
        }
        fs::create_directories(fs::path(*target).parent_path(), ec);
        std::string error;
        if (ec) {
            error = "cannot create its folder: " + ec.message();
        } else if (!writeFileAtomic(*target, jsonString(row, "content"), 0644, &error) && error.empty()) {
            error = "write failed";
        }
        if (!error.empty()) {
            result.skipped.push_back({name, error});
            ++result.failures;
            continue;
        }
        result.written.push_back(name);
    }
    return result;
}

}  // namespace kelvox::apps
