// search_assets: finds files of the workspace's media library by name, tags
// or description. Reads only; every call walks the folders afresh.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "core/Json.h"
#include "core/MediaLibrary.h"
#include "core/Text.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

struct AssetSearch {
    std::string query;  // lowered
    std::string type;
    std::string mediaRoot;
    std::string metaRoot;
    json results = json::array();
    // Folders already walked, by device and inode: a link back to an
    // ancestor (or to a folder seen before) is not walked again.
    std::set<std::pair<dev_t, ino_t>> seen;

    bool firstVisit(const fs::path& folder) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return false;
        return seen.insert({st.st_dev, st.st_ino}).second;
    }

    // The metadata object of one asset, or null.
    json metadata(const std::string& relative, const std::string& fileName) const {
        std::error_code ec;
        fs::path path = fs::path(metaRoot) / (relative + ".json");
        if (!fs::exists(fs::symlink_status(path, ec))) path = fs::path(metaRoot) / (fileName + ".json");
        if (!fs::exists(fs::symlink_status(path, ec))) return nullptr;
        return readAssetMeta(path.string());
    }

    bool matches(const std::string& fileName, const json& meta) const {
        if (asciiLower(fileName).find(query) != std::string::npos) return true;
        if (!meta.is_object()) return false;
        auto tags = meta.find("tags");
        if (tags != meta.end() && tags->is_array())
            for (const auto& tag : *tags)  // a tag that is not text throws: the file is dropped
                if (asciiLower(tag.get<std::string>()).find(query) != std::string::npos) return true;
        auto description = meta.find("description");
        return description != meta.end() && description->is_string() &&
               asciiLower(description->get<std::string>()).find(query) != std::string::npos;
    }

    void handleFile(const fs::path& path, const std::string& prefix) {
        const std::string fileName = path.filename().string();
        const std::string kind = searchAssetKind(fileName);
        if (kind.empty()) return;
        if (!type.empty() && type != kind) return;
        const std::string relative = prefix.empty() ? fileName : prefix + "/" + fileName;
        const json meta = metadata(relative, fileName);
        if (!matches(fileName, meta)) return;
        json item = {{"filename", fileName},
                     {"url", assetUrl(relative)},
                     {"type", kind},
                     {"path", (fs::path(mediaRoot) / relative).string()}};
        if (meta.is_object()) {
            if (meta.contains("description")) item["description"] = meta["description"];
            if (meta.contains("tags")) item["tags"] = meta["tags"];
        }
        results.push_back(std::move(item));
    }

    // Walks one folder; an entry that fails is dropped and the walk goes on.
    // Opening the top folder, or advancing its listing, may throw.
    void walk(const fs::path& folder, const std::string& prefix) {
        if (!firstVisit(folder)) return;
        fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied);
        for (const auto& entry : it) {
            try {
                const std::string name = entry.path().filename().string();
                std::error_code ec;
                const auto status = entry.status(ec);  // links followed
                if (fs::is_directory(status)) {
                    walk(entry.path(), prefix.empty() ? name : prefix + "/" + name);
                } else if (fs::is_regular_file(status)) {
                    handleFile(entry.path(), prefix);
                }
            } catch (const std::exception&) {
                // This entry (and what remained of a subfolder) is skipped.
            }
        }
    }
};

}  // namespace

std::string toolSearchAssets(ToolExecutor& ex, const json& args) {
    const std::string query = getStringArg(args, "query");
    if (query.empty()) return R"({"error": "query required"})";
    AssetSearch search;
    search.query = asciiLower(query);
    search.type = getStringArg(args, "type");
    search.mediaRoot = (fs::path(ex.workspace) / "uploads" / "kelvox-media").string();
    search.metaRoot = (fs::path(ex.workspace) / "uploads" / "asset-meta").string();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(search.mediaRoot, ec))) return R"({"results":[]})";
    search.walk(search.mediaRoot, "");
    const auto count = search.results.size();
    return toolResult({{"count", count}, {"query", query}, {"results", std::move(search.results)}});
}

}  // namespace kelvox
