#include "server/WorkspaceFiles.h"

#include <httplib.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/PathGuard.h"
#include "server/FileAccess.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutside = "path outside workspace";
constexpr const char* kDataFolder = "access to the data folder is refused";

const std::set<std::string>& treeSkips() {
    static const std::set<std::string> names = {"node_modules", ".git",   "build",
                                                "vendor",       ".cache", "__pycache__"};
    return names;
}

const std::set<std::string>& listSkips() {
    static const std::set<std::string> names = {".git",   "node_modules", "vendor", "build", "__pycache__",
                                                ".cache", ".DS_Store",    "dist",   ".next", ".nuxt"};
    return names;
}

// The canonical workspace folder of the current settings; throws
// fs::filesystem_error when it cannot be resolved (e.g. it does not exist).
std::string workspaceRoot(const ServerContext& ctx) {
    return fs::canonical(ctx.config->snapshot().workspace).string();
}

// The request's path joined to the root (an absolute path replaces it).
std::string joinRequestPath(const std::string& root, const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    return root + "/" + path;
}

// 403 for a path the guard refuses; false when it may be used.
bool refused(httplib::Response& res, FolderGuard::Verdict verdict) {
    if (verdict == FolderGuard::Verdict::Inside) return false;
    sendError(res, 403, verdict == FolderGuard::Verdict::DataFolder ? kDataFolder : kOutside);
    return true;
}

std::string relativeTo(const fs::path& path, const std::string& root) {
    const fs::path rel = path.lexically_relative(root);
    if (rel.empty()) return path.filename().string();
    return rel.generic_string();
}

struct FolderEntry {
    fs::path path;
    std::string name;
    bool isDir = false;
};

// The folder's entries, folders first, then by name byte-wise. A folder that
// may not be opened for lack of permission has none; any other failure to
// open it throws; a failure while reading ends the reading quietly. Reading
// stops after `limit` entries, setting `cut`.
std::vector<FolderEntry> readFolder(const fs::path& folder, std::size_t limit = SIZE_MAX,
                                    bool* cut = nullptr) {
    std::vector<FolderEntry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        if (ec == std::errc::permission_denied) return out;
        throw fs::filesystem_error("cannot open folder", folder, ec);
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (out.size() >= limit) {
            if (cut) *cut = true;
            break;
        }
        std::error_code kindError;
        FolderEntry entry{it->path(), it->path().filename().string(), false};
        entry.isDir = it->is_directory(kindError);
        out.push_back(std::move(entry));
        if (ec) break;
    }
    std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) {
        if (a.isDir != b.isDir) return a.isDir;
        return a.name < b.name;
    });
    return out;
}

class TreeBuilder {
public:
    explicit TreeBuilder(const FolderGuard& guard) : guard_(guard) { chain_.push_back(guard.root()); }

    json build(const fs::path& folder, int level) {
        json nodes = json::array();
        if (level >= kFileTreeLevels) return nodes;
        for (const FolderEntry& entry : readFolder(folder, kFileTreeMaxEntries, &truncated_)) {
            if (entries_ >= kFileTreeMaxEntries) {
                truncated_ = true;
                break;
            }
            try {
                if (auto node = buildNode(entry, level)) nodes.push_back(std::move(*node));
            } catch (const std::exception&) {
                // An entry that cannot be handled is left out; the rest is listed.
            }
        }
        return nodes;
    }

private:
    std::optional<json> buildNode(const FolderEntry& entry, int level) {
        if (entry.name.starts_with(".") && entry.name != ".kelvox") return std::nullopt;
        if (treeSkips().count(entry.name)) return std::nullopt;
        std::error_code ec;
        const fs::file_status status = fs::status(entry.path, ec);
        if (ec) return std::nullopt;
        json node = {{"name", entry.name}, {"path", relativeTo(entry.path, guard_.root())}};
        ++entries_;
        if (fs::is_directory(status)) {
            node["type"] = "dir";
            node["children"] = json::array();
            // Links that lead out of the workspace, into the data folder or back
            // to a folder being listed are shown but not entered.
            const std::string resolved = guard_.confine(entry.path.string());
            const bool enter = !resolved.empty() &&
                               std::find(chain_.begin(), chain_.end(), resolved) == chain_.end();
            if (enter) {
                chain_.push_back(resolved);
                try {
                    node["children"] = build(entry.path, level + 1);
                } catch (const std::exception&) {
                    node["unreadable"] = true;
                }
                chain_.pop_back();
            }
            return node;
        }
        if (!fs::is_regular_file(status)) return std::nullopt;
        node["type"] = "file";
        const std::uintmax_t size = fs::file_size(entry.path, ec);
        node["size"] = ec ? 0 : size;
        if (ec) node["unreadable"] = true;
        return node;
    }

public:
    // True when entries were left out to stay within kFileTreeMaxEntries.
    bool truncated() const { return truncated_; }

private:
    const FolderGuard& guard_;
    std::vector<std::string> chain_;  // resolved folders from the root to the one being listed
    std::size_t entries_ = 0;         // nodes listed so far
    bool truncated_ = false;
};

std::size_t countLines(const std::string& content) {
    std::size_t lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    if (!content.empty() && content.back() != '\n') ++lines;
    return lines;
}

}  // namespace

void handleFileTree(const ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
    try {
        const FolderGuard guard(workspaceRoot(ctx));
        if (guard.inDataFolder(guard.root())) return sendError(res, 403, kDataFolder);
        TreeBuilder builder(guard);
        json reply{{"tree", builder.build(guard.root(), 0)}, {"workspace", guard.root()}};
        if (builder.truncated()) reply["truncated"] = true;
        sendJson(res, reply);
    } catch (const std::exception& e) {
        sendError(res, 500, std::string("failed to read workspace: ") + e.what());
    }
}

void handleFileRead(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.get_param_value("path");
    if (path.empty()) return sendError(res, 400, "path parameter required");
    try {
        const FolderGuard guard(workspaceRoot(ctx));
        std::string target;
        if (refused(res, guard.check(joinRequestPath(guard.root(), path), target))) return;
        // The file is opened along the path that was checked, never through a link.
        std::string content, error;
        if (refused(res, guard.readFile(target, content, kFileReadMaxBytes, error))) return;
        if (error == "missing") return sendError(res, 404, "file not found");
        if (error == "name too long") return sendError(res, 400, "path too long");
        if (error == "folder") return sendError(res, 400, "read failed: the path names a folder");
        // A pipe or device would block the reader or never end.
        if (error == "not regular") return sendError(res, 400, "read failed: not a regular file");
        if (error == "too large") return sendError(res, 413, "file exceeds 1MB limit");
        if (!error.empty()) return sendError(res, 500, "failed to open file");
        // Replacing bad bytes would hand the editor a changed copy to save back.
        if (!isValidUtf8(content))
            return sendError(res, 500, "read failed: the file is not valid UTF-8 text");
        sendJson(res, json{{"path", relativeTo(target, guard.root())},
                           {"content", content},
                           {"size", content.size()},
                           {"lines", countLines(content)}});
    } catch (const fs::filesystem_error& e) {
        // A name the file system cannot take is the caller's; anything else is
        // ours, with its detail (paths included) in the log only.
        if (e.code() == std::errc::filename_too_long) return sendError(res, 400, "path too long");
        spdlog::error("Reading a workspace file failed: {}", e.what());
        sendError(res, 500, "read failed");
    } catch (const std::exception& e) {
        spdlog::error("Reading a workspace file failed: {}", e.what());
        sendError(res, 500, "read failed");
    }
}

void handleFileWrite(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parseAnswering(req, "invalid JSON");
    const std::string path = body.stringOr("path", "");
    const std::string content = body.stringOr("content", "");
    if (path.empty()) return sendError(res, 400, "path required");

    try {
        const FolderGuard guard(workspaceRoot(ctx));
        // The file itself is not followed when it is a link: its folder is
        // resolved and the name taken as it is.
        const fs::path joined(joinRequestPath(guard.root(), path));
        const std::string name = joined.filename().string();
        std::string target;
        if (name.empty() || name == "." || name == "..") {
            if (refused(res, guard.check(joined.string(), target))) return;
        } else {
            std::string folder;
            if (refused(res, guard.check(joined.parent_path().string(), folder))) return;
            target = childPath(folder, name);
            std::string resolvedTarget;
            if (refused(res, guard.check(target, resolvedTarget))) return;
        }
        const fs::path parent = fs::path(target).parent_path();
        fs::create_directories(parent);
        // Check again now that the folders exist: one of them may have been
        // swapped for a link in the meantime.
        std::string folderNow;
        if (refused(res, guard.check(parent.string(), folderNow))) return;
        // The write goes into the folder that was checked, held open.
        const CheckedFolder held(folderNow);
        if (!held.ok()) return sendError(res, 403, kOutside);
        const std::string fileName = fs::path(target).filename().string();
        target = childPath(held.path(), fileName);

        struct stat st {};
        unsigned mode = 0644;
        if (::lstat(target.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return sendError(res, 403, "path is a symbolic link");
            if (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0)
                return sendError(res, 500, "failed to open file for writing");
            mode = st.st_mode & 07777;
        }
        std::string why;
        if (!writeFileAtomic(target, content, mode, &why)) {
            // Name the folder as checked, not the descriptor it is held by.
            if (held.path() != folderNow) {
                for (auto at = why.find(held.path()); at != std::string::npos;
                     at = why.find(held.path(), at + folderNow.size()))
                    why.replace(at, held.path().size(), folderNow);
            }
            return sendError(res, 500, "write failed: " + why);
        }
        sendJson(res, json{{"success", true}, {"path", path}, {"size", content.size()}});
    } catch (const std::exception& e) {
        sendError(res, 500, std::string("write failed: ") + e.what());
    }
}

void handleFileList(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string dir = req.get_param_value("dir");
    try {
        const FolderGuard guard(workspaceRoot(ctx));
        std::string folder;
        if (refused(res,
                    guard.check(dir.empty() ? guard.root() : joinRequestPath(guard.root(), dir), folder)))
            return;
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return sendError(res, 404, "directory not found");
        json entries = json::array();
        for (const FolderEntry& entry : readFolder(folder)) {
            try {
                if (listSkips().count(entry.name)) continue;
                std::error_code ec;
                const fs::file_status status = fs::status(entry.path, ec);
                if (ec) continue;
                json item = {{"name", entry.name}, {"path", relativeTo(entry.path, guard.root())}};
                if (fs::is_directory(status)) {
                    item["type"] = "dir";
                } else if (fs::is_regular_file(status)) {
                    item["type"] = "file";
                    const std::uintmax_t size = fs::file_size(entry.path, ec);
                    item["size"] = ec ? 0 : size;
                } else {
                    continue;
                }
                entries.push_back(std::move(item));
            } catch (const std::exception&) {
                // An entry that cannot be handled is left out.
            }
        }
        sendJson(res, json{{"entries", entries}, {"dir", dir}, {"workspace", guard.root()}});
    } catch (const std::exception& e) {
        sendError(res, 500, std::string("list failed: ") + e.what());
    }
}

}  // namespace kelvox
