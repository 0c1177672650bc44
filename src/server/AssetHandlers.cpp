/*
 * HTTP handlers of the media library: streamed upload, serving of uploads, listing with search,
 * and delete, rename, move, folder creation and meta edits. Each handler takes the workspace from
 * a fresh config snapshot and builds FolderGuards for the media, thumbnail, meta and uploads
 * folders; every path from a request goes through one of them before it is touched. A file's
 * thumbnail and meta file follow it through delete and rename on a best-effort basis, and their
 * failures never change the answer. Uploads stream into a hidden temporary file that is
 * hard-linked to a fresh unique name, so no existing file is overwritten. No state outlives a
 * request.
 */
#include "server/AssetHandlers.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/LogBuffer.h"
#include "core/MediaLibrary.h"
#include "core/Text.h"
#include "core/TimeUtil.h"
#include "server/FileAccess.h"
#include "server/HttpReply.h"
#include "server/RequestBody.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutsideMedia = "path outside the media folder";
// What a multipart body may carry besides the file part before it is refused
// unread (boundaries, part headers, small form fields).
constexpr std::uint64_t kMultipartAllowance = 1u << 20;

// Each call takes its own snapshot, so a handler reads the workspace once and keeps it for the
// whole request.
std::string workspaceOf(const ServerContext& ctx) {
    return ctx.config->snapshot().workspace;
}

bool holdsNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// An id naming an entry directly in the media folder.
bool badFlatId(const std::string& id) {
    // A slash anywhere is refused, so only direct children of the media folder qualify; the ".."
    // test also refuses names like "a..b".
    return id.empty() || id.find("..") != std::string::npos || id.find('/') != std::string::npos ||
           holdsNul(id);
}

// An id that may name folders on the way.
bool badNestedId(const std::string& id) {
    // Inner slashes are allowed, as in "trips/a.png"; a leading slash, "..", NUL and the empty id
    // are not.
    return id.empty() || id.find("..") != std::string::npos || id.front() == '/' || holdsNul(id);
}

// A relative path of a request body: non-empty, no "..", not absolute.
bool badRelativePath(const std::string& path) {
    return path.empty() || path.find("..") != std::string::npos || path.front() == '/' || holdsNul(path);
}

std::string stripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool existsNoFollow(const std::string& path) {
    struct stat st {};
    // lstat does not follow a final link, so a dangling link counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

// Removes `name` in the guard's folder, ignoring every failure.
void removeQuietly(const FolderGuard& guard, const std::string& name) {
    // An empty entry means the name falls outside the guard's folder, and nothing is touched.
    const std::string entry = guard.entry(childPath(guard.root(), name));
    if (entry.empty()) return;
    std::error_code ec;
    fs::remove(entry, ec);
}

// Renames `from` to `to` in the guard's folder, ignoring every failure.
void renameQuietly(const FolderGuard& guard, const std::string& from, const std::string& to) {
    const std::string source = guard.entry(childPath(guard.root(), from));
    const std::string target = guard.entry(childPath(guard.root(), to));
    if (source.empty() || target.empty()) return;
    std::error_code ec;
    fs::rename(source, target, ec);
}

// Short writes are resumed from where they stopped and EINTR is retried; any other error ends with
// false, and a size of 0 succeeds at once.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The file part of an upload on its way to disk: a hidden temporary in the
// media folder, removed unless it was given its final name.
class UploadFile {
public:
    // An upload that never reaches keep() leaves no temporary file behind.
    ~UploadFile() { discard(); }

    bool open(const std::string& folder) {
        folder_ = folder;
        // Up to 8 random names are tried; O_EXCL makes each a new file and O_NOFOLLOW refuses a
        // link already at that name. Only a name clash leads to another try.
        for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
            tempPath_ = childPath(folder, ".upload-" + randomHex(16) + ".part");
            fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        // Clearing the path means discard() can never unlink a file this object did not create.
        if (fd_ < 0) tempPath_.clear();
        return fd_ >= 0;
    }
    bool write(const char* data, std::size_t size) {
        if (!writeAll(fd_, data, size)) return false;
        // The count grows only after the whole chunk is on disk, so the size limit is measured on
        // data written.
        bytes_ += size;
        return true;
    }
    std::size_t bytes() const { return bytes_; }

    // Closes the file and gives it a fresh name `prefix` + 8 hex digits +
    // `extension` that no existing file has. Returns the name, or empty.
    std::string keep(const std::string& prefix, const std::string& extension) {
        // The descriptor is taken over before closing, so a later discard() does not close it a
        // second time.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return {};
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = prefix + randomHex(8) + extension;
            // link() fails with EEXIST on a taken name instead of replacing it, so an existing
            // upload is never overwritten. The temporary name stays until discard() removes it.
            if (::link(tempPath_.c_str(), childPath(folder_, name).c_str()) == 0) return name;
            if (errno != EEXIST) return {};
        }
        return {};
    }

    void discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }

private:
    std::string folder_;
    std::string tempPath_;
    int fd_ = -1;
    std::size_t bytes_ = 0;
};

void refuseTooLarge(httplib::Response& res) {
    // The rest of the body is not read, so the connection cannot carry
    // another request.
    res.set_header("Connection", "close");
    // The message is fixed text and does not read the actual limit.
    sendError(res, 413, "file too large (max 50MB)");
}

// Meta of a listed file: "<relative path>.json", else "<file name>.json".
json findListedMeta(const FolderGuard& metaGuard, const std::string& relative, const std::string& fileName) {
    // The path relative to the media root is tried first, then the bare name: for "a.png" in
    // "trips" that is "trips/a.png.json", then "a.png.json". With neither present the result is
    // null.
    for (const std::string& candidate : {relative, fileName}) {
        const std::string path = metaGuard.confine(childPath(metaGuard.root(), candidate + ".json"));
        if (path.empty() || !existsNoFollow(path)) continue;
        return readAssetMeta(path);
    }
    return nullptr;
}

// The search of the listing: name, then tags in order, then description. A
// tag that is not a string, met before a match, drops the file.
enum class SearchResult { Match, NoMatch, Drop };
// The caller lowercases the query, so matching ignores ASCII case. With tags ["Beach", 5], "bea"
// matches on the first tag, but "sun" reaches 5 and drops the file. The listing treats Drop like
// NoMatch.
SearchResult searchAsset(const std::string& fileName, const json& meta, const std::string& query) {
    if (asciiLower(fileName).find(query) != std::string::npos) return SearchResult::Match;
    if (!meta.is_object()) return SearchResult::NoMatch;
    const auto tags = meta.find("tags");
    if (tags != meta.end() && tags->is_array()) {
        for (const json& tag : *tags) {
            if (!tag.is_string()) return SearchResult::Drop;
            if (asciiLower(tag.get<std::string>()).find(query) != std::string::npos)
                return SearchResult::Match;
        }
    }
    const auto description = meta.find("description");
    if (description != meta.end() && description->is_string() &&
        asciiLower(description->get<std::string>()).find(query) != std::string::npos)
        return SearchResult::Match;
    return SearchResult::NoMatch;
}

}  // namespace

void handleUpload(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
    if (!req.is_multipart_form_data()) return sendError(res, 400, "no file uploaded");
    // The declared length is checked before any body is read; text that does not parse gives 0, so
    // only the streaming check below applies.
    const std::string declared = req.get_header_value("Content-Length");
    if (!declared.empty() &&
        std::strtoull(declared.c_str(), nullptr, 10) > kUploadMaxBytes + kMultipartAllowance)
        return refuseTooLarge(res);

    const FolderGuard media = mediaGuard(workspaceOf(ctx));
    // Uploads are refused when the media folder is unusable or lies inside the data folder.
    if (!media.usable() || media.inDataFolder(media.root())) return sendError(res, 403, kOutsideMedia);
    UploadFile file;
    bool seen = false, inFile = false, tooLarge = false, saveFailed = false;
    std::string clientName;
    const bool complete = reader(
        [&](const httplib::MultipartFormData& part) {
            // Each new part clears inFile, so data of any part after the first "file" part is
            // ignored; a second "file" part is skipped too.
            inFile = false;
            if (part.name != "file" || seen) return true;
            seen = inFile = true;
            clientName = part.filename;
            std::error_code ec;
            // The media folder is created only once a file part arrives.
            fs::create_directories(media.root(), ec);
            if (ec || !file.open(media.root())) {
                saveFailed = true;
                return false;
            }
            return true;
        },
        [&](const char* data, std::size_t size) {
            if (!inFile) return true;
            // Comparing against the remaining room avoids overflow; bytes() never exceeds the
            // maximum, so the subtraction cannot wrap.
            if (size > kUploadMaxBytes - file.bytes()) {
                tooLarge = true;
                return false;
            }
            if (!file.write(data, size)) {
                saveFailed = true;
                return false;
            }
            return true;
        });
    // These two flags come first because they stop the reader, which would otherwise look like a
    // malformed body.
    if (tooLarge) return refuseTooLarge(res);
    if (saveFailed) return sendError(res, 500, "failed to save file");
    if (!complete) return sendError(res, 400, "malformed multipart body");
    if (!seen) return sendError(res, 400, "no file uploaded");

    // The stored extension and kind come from the client's file name; only the name prefix and
    // type are chosen from them.
    const std::string extension = uploadExtension(clientName);
    const UploadKind kind = uploadKind(extension);
    // The size is taken before keep(), which closes the file.
    const std::size_t size = file.bytes();
    const std::string stored = file.keep(kind.prefix, extension);
    // This always runs: after a successful keep it removes only the temporary name, leaving the
    // linked file; after a failure it removes the partial upload.
    file.discard();
    if (stored.empty()) return sendError(res, 500, "failed to save file");
    LogBuffer::instance().info("assets", "File uploaded: " + clientName);
    sendJson(res,
             json{{"url", assetUrl(stored)}, {"type", kind.type}, {"filename", clientName}, {"size", size}});
}

void handleServeUpload(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const auto plain = [&res](int status, const char* text) {
        res.status = status;
        res.set_content(text, "text/plain");
    };
    const FolderGuard uploads = uploadsGuard(workspaceOf(ctx));
    std::string target, data, error;
    // A path outside the uploads folder, and any read that the guard does not judge Inside, gives
    // 403. The read has no size cap.
    if (uploads.check(childPath(uploads.root(), req.matches[1].str()), target) != FolderGuard::Verdict::Inside ||
        uploads.readFile(target, data, std::numeric_limits<std::size_t>::max(), error) !=
            FolderGuard::Verdict::Inside)
        return plain(403, "Forbidden");
    // A missing target or a folder is 404; any other read error is 500 with an empty body.
    if (error == "missing" || error == "folder") return plain(404, "Not found");
    if (!error.empty()) {
        res.status = 500;
        return;
    }
    const std::string type = servedContentType(target);
    res.status = 200;
    res.set_header("Cache-Control", "public, max-age=3600");
    res.set_header("X-Content-Type-Options", "nosniff");
    // Types other than image, video and audio are sent as downloads, and nosniff stops the browser
    // from guessing another type.
    if (!type.starts_with("image/") && !type.starts_with("video/") && !type.starts_with("audio/"))
        res.set_header("Content-Disposition", "attachment");
    res.set_content(std::move(data), type);
}

void handleAssetDelete(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    // Only direct children of the media folder can be deleted.
    if (badFlatId(id)) return sendError(res, 400, "invalid id");
    const std::string workspace = workspaceOf(ctx);
    const FolderGuard media = mediaGuard(workspace);
    const std::string entry = media.entry(childPath(media.root(), id));
    if (entry.empty()) return sendError(res, 403, kOutsideMedia);
    if (!existsNoFollow(entry)) return sendError(res, 404, "not found");
    // A folder that is not empty stays and the answer is the same; any other
    // failure to remove is reported.
    std::error_code ec;
    // The error_code form does not throw, and fs::remove deletes a link itself, not its target.
    fs::remove(entry, ec);
    if (ec && ec != std::errc::directory_not_empty) return sendError(res, 500, "delete failed");
    // The thumbnail and meta file go even when a non-empty folder stayed.
    removeQuietly(thumbsGuard(workspace), thumbName(id));
    removeQuietly(metaGuard(workspace), id + ".json");
    LogBuffer::instance().info("assets", "Asset deleted", json{{"id", id}});
    sendJson(res, json{{"ok", true}});
}

void handleAssetList(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string workspace = workspaceOf(ctx);
    const FolderGuard media = mediaGuard(workspace);
    const FolderGuard thumbs = thumbsGuard(workspace);
    const FolderGuard metas = metaGuard(workspace);
    if (!media.usable()) return sendError(res, 403, kOutsideMedia);
    std::error_code ec;
    // The thumbnail folder is created only when usable and outside the data folder; ec is set only
    // by this call.
    if (thumbs.usable() && !thumbs.inDataFolder(thumbs.root())) fs::create_directories(thumbs.root(), ec);
    if (ec) return sendError(res, 500, "failed to create the thumbnail folder: " + ec.message());

    const std::string folder = req.get_param_value("folder");
    const std::string type = req.get_param_value("type");
    const std::string query = asciiLower(req.get_param_value("q"));
    // A bad or missing folder parameter answers an empty list rather than an error.
    if (!folder.empty() && badRelativePath(folder)) return sendJson(res, json::array());
    const std::string listed = media.confine(folder.empty() ? media.root() : childPath(media.root(), folder));
    if (listed.empty() || !fs::exists(listed, ec)) return sendJson(res, json::array());

    // Entries that cannot be read are skipped, and an error while advancing ends the loop with
    // what was gathered so far.
    fs::directory_iterator it(listed, fs::directory_options::skip_permission_denied, ec);
    if (ec) return sendError(res, 500, "failed to list folder: " + ec.message());
    json folders = json::array();
    std::vector<json> assets;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        try {
            const std::string name = it->path().filename().string();
            // A folder "trips/" and the entry "a.png" give the id "trips/a.png".
            const std::string relative = folder.empty() ? name : stripTrailingSlashes(folder) + "/" + name;
            std::error_code kindError;
            // fs::status follows links, so a link to a folder is listed as a folder.
            const fs::file_status status = fs::status(it->path(), kindError);
            if (kindError) continue;
            if (fs::is_directory(status)) {
                folders.push_back({{"id", name}, {"filename", name}, {"type", "folder"}, {"path", relative}});
                continue;
            }
            if (!fs::is_regular_file(status)) continue;
            const std::string fileType = assetType(name);
            // An empty asset type means an unsupported file, which is never listed; the type
            // filter compares exact strings.
            if (fileType.empty() || (!type.empty() && type != fileType)) continue;
            // A link that leads out of the media folder is not part of the library.
            const std::string source = media.confine(it->path().string());
            if (source.empty()) continue;
            const json meta = findListedMeta(metas, relative, name);
            if (!query.empty()) {
                // NoMatch and Drop both leave the file out.
                if (searchAsset(name, meta, query) != SearchResult::Match) continue;
            }
            struct stat st {};
            if (::stat(source.c_str(), &st) != 0) continue;
            json entry = {{"id", relative},
                          {"filename", name},
                          {"url", assetUrl(relative)},
                          {"thumb_url", assetUrl(relative)},
                          {"type", fileType},
                          {"source", assetSource(name)},
                          {"size", static_cast<std::uint64_t>(st.st_size)},
                          {"created_at", static_cast<std::int64_t>(st.st_mtim.tv_sec)},
                          {"node_id", ""}};
            if (fileType == "image") {
                // The thumbnail is a plain copy of the original, made the first time the image is
                // listed; skip_existing leaves an existing copy as it is.
                entry["thumb_url"] = "/uploads/thumbs/" + thumbName(name);
                const std::string thumb = thumbs.entry(childPath(thumbs.root(), thumbName(name)));
                if (!thumb.empty() && !existsNoFollow(thumb)) {
                    std::error_code copyError;
                    fs::copy_file(source, thumb, fs::copy_options::skip_existing, copyError);
                }
            }
            if (meta.is_object()) {
                if (meta.contains("tags")) entry["tags"] = meta["tags"];
                if (meta.contains("description")) entry["description"] = meta["description"];
            }
            assets.push_back(std::move(entry));
        } catch (const std::exception&) {
            // An entry that cannot be handled is left out.
        }
    }
    // Files are ordered newest first, and equal times keep directory order. Folders come before
    // all files, in directory order.
    std::stable_sort(assets.begin(), assets.end(), [](const json& a, const json& b) {
        return a["created_at"].get<std::int64_t>() > b["created_at"].get<std::int64_t>();
    });
    for (json& asset : assets) folders.push_back(std::move(asset));
    sendJson(res, folders);
}

void handleAssetRename(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    if (badFlatId(id)) return sendError(res, 400, "invalid id");
    const JsonBody body = JsonBody::parseAnswering(req, "invalid json");
    // A missing name becomes "" and is refused as invalid.
    const std::string name = body.stringOr("name", "");
    if (badFlatId(name)) return sendError(res, 400, "invalid name");

    const std::string workspace = workspaceOf(ctx);
    const FolderGuard media = mediaGuard(workspace);
    const std::string source = media.entry(childPath(media.root(), id));
    const std::string target = media.entry(childPath(media.root(), name));
    if (source.empty() || target.empty()) return sendError(res, 403, kOutsideMedia);
    if (!existsNoFollow(source)) return sendError(res, 404, "not found");
    // This early check gives the usual answer; RENAME_NOREPLACE still refuses a target created
    // after it, which also answers 409.
    if (existsNoFollow(target)) return sendError(res, 409, "name already exists");
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        return sendError(res, errno == EEXIST ? 409 : 500,
                         errno == EEXIST ? "name already exists" : "rename failed");
    // The thumbnail and meta file follow the new name, so "a.png" moves "a.png.json" to
    // "b.png.json"; failures are ignored.
    renameQuietly(thumbsGuard(workspace), thumbName(id), thumbName(name));
    renameQuietly(metaGuard(workspace), id + ".json", name + ".json");
    sendJson(res, json{{"ok", true}, {"id", name}, {"url", assetUrl(name)}});
}

void handleAssetFolder(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parseAnswering(req, "invalid json");
    const std::string name = body.stringOr("name", "");
    // badFlatId forbids slashes, so one folder level is made per request; "." would name the
    // parent itself.
    if (badFlatId(name) || name == ".") return sendError(res, 400, "invalid folder name");
    const std::string parent = body.stringOr("folder", "");
    if (!parent.empty() && badRelativePath(parent)) return sendError(res, 400, "invalid path");

    const FolderGuard media = mediaGuard(workspaceOf(ctx));
    const std::string joined =
        childPath(parent.empty() ? media.root() : childPath(media.root(), parent), name);
    // The planned path is confined before anything is created, and again at 708 once it exists on
    // disk.
    if (media.confine(joined).empty()) return sendError(res, 403, kOutsideMedia);
    std::error_code ec;
    fs::create_directories(joined, ec);
    // An existing folder counts as success; anything else under that name fails.
    if (ec || !fs::is_directory(joined, ec)) return sendError(res, 500, "failed to create folder");
    if (media.confine(joined).empty()) return sendError(res, 403, kOutsideMedia);
    LogBuffer::instance().info("assets", "Folder created: " + name);
    sendJson(res, json{{"ok", true}});
}

void handleAssetMove(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = JsonBody::parseAnswering(req, "invalid json");
    // Trailing slashes are stripped, so "trips/" and "trips" name the same entry.
    const std::string src = stripTrailingSlashes(body.stringOr("src", ""));
    const std::string dst = stripTrailingSlashes(body.stringOr("dst", ""));
    if (badRelativePath(src) || badRelativePath(dst)) return sendError(res, 400, "invalid paths");

    const FolderGuard media = mediaGuard(workspaceOf(ctx));
    const std::string source = media.entry(childPath(media.root(), src));
    if (source.empty()) return sendError(res, 403, kOutsideMedia);
    if (!existsNoFollow(source)) return sendError(res, 404, "source not found");

    // An existing folder (a link to one inside the library too) takes the
    // source under its own name; anything else names the target itself.
    std::string target;
    const std::string dstFolder = media.confine(childPath(media.root(), dst));
    std::error_code ec;
    // With "x.png" and "trips" an existing folder, the target is "trips/x.png"; otherwise dst
    // names the new path itself.
    if (!dstFolder.empty() && fs::is_directory(dstFolder, ec))
        target = childPath(dstFolder, fs::path(source).filename().string());
    else
        target = media.entry(childPath(media.root(), dst));
    if (target.empty() || media.confine(target).empty()) return sendError(res, 403, kOutsideMedia);

    const fs::path targetFolder = fs::path(target).parent_path();
    // Missing parent folders are created; an error here is not checked, and the rename below fails
    // when the folder is absent.
    fs::create_directories(targetFolder, ec);
    // Confining the folder now that it exists resolves the real place the file will go, and the
    // target is rebuilt under it.
    const std::string folderNow = media.confine(targetFolder.string());
    if (folderNow.empty()) return sendError(res, 403, kOutsideMedia);
    target = childPath(folderNow, fs::path(target).filename().string());
    // rename() replaces an existing file at the target; the thumbnail and meta file are not moved.
    if (::rename(source.c_str(), target.c_str()) != 0) return sendError(res, 500, "move failed");
    sendJson(res, json{{"ok", true},
                       {"new_path", fs::path(target).lexically_relative(media.root()).generic_string()}});
}

void handleAssetTags(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    if (badNestedId(id)) return sendError(res, 400, "invalid id");
    // A body that is JSON but not an object is read and changes nothing.
    const json body = parseJsonBoundedOrDiscarded(req.body);
    if (body.is_discarded()) return sendError(res, 400, "invalid json");
    const FolderGuard metas = metaGuard(workspaceOf(ctx));
    const std::string metaPath = metas.entry(childPath(metas.root(), id + ".json"));
    // A path outside the meta folder is refused before the body's contents are used.
    if (metaPath.empty() || metas.confine(metaPath).empty()) return sendError(res, 403, kOutsideMedia);
    // A body that is not an object changes nothing.
    if (!body.is_object()) return sendJson(res, json{{"ok", true}});
    std::string error;
    const bool written = updateAssetMeta(
        metaPath,
        [&body](json& meta) {
            if (!meta.is_object()) meta = json::object();
            // The values are stored as given, of any JSON type; other keys of the meta stay.
            if (body.contains("tags")) meta["tags"] = body["tags"];
            if (body.contains("description")) meta["description"] = body["description"];
        },
        error);
    if (!written) return sendError(res, 500, "failed to write meta: " + error);
    sendJson(res, json{{"ok", true}});
}

void handleAssetMeta(const ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    if (badNestedId(id)) return sendError(res, 400, "invalid id");
    const FolderGuard metas = metaGuard(workspaceOf(ctx));
    if (!metas.usable()) return sendError(res, 403, kOutsideMedia);
    const std::string metaPath = metas.confine(childPath(metas.root(), id + ".json"));
    // A meta file that is missing, outside the folder or not an object gives an empty object,
    // still with a normal reply.
    const json meta = metaPath.empty() ? json(nullptr) : readAssetMeta(metaPath);
    sendJson(res, meta.is_object() ? meta : json::object());
}

}  // namespace kelvox
