/*
 * Derives the media library's folders, guards, URLs and file names from a workspace path, and
 * classifies files by extension and by name prefix. Folder paths are plain string joins that are
 * recomputed at each call. Each guard pairs one folder with the workspace as its enclosing folder.
 * Meta files are parsed as bounded JSON and rewritten only through updateAssetMeta, which runs
 * every read-modify-write behind one static mutex so that concurrent updates cannot lose each
 * other's changes.
 */
#include "core/MediaLibrary.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Text.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// A function-local static is created on first use, so the lock exists before any caller needs it,
// whatever the static initialization order.
std::mutex& metaMutex() {
    static std::mutex mutex;  // guards every read-modify-write of a meta file
    return mutex;
}

// Everything from the last dot, dot included: "a.tar.gz" gives ".gz", "notes" gives empty, and
// ".env" gives ".env" because a dot at position 0 still counts.
std::string extensionOf(const std::string& fileName) {
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos) return {};
    return fileName.substr(dot);
}

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), value) != options.end();
}

}  // namespace

std::string uploadsFolder(const std::string& workspace) {
    return workspace + "/uploads";
}
std::string mediaFolder(const std::string& workspace) {
    return workspace + "/uploads/kelvox-media";
}
std::string thumbsFolder(const std::string& workspace) {
    return workspace + "/uploads/thumbs";
}
std::string metaFolder(const std::string& workspace) {
    return workspace + "/uploads/asset-meta";
}

PathGuard uploadsGuard(const std::string& workspace) {
    return PathGuard(uploadsFolder(workspace), workspace);
}
PathGuard mediaGuard(const std::string& workspace) {
    return PathGuard(mediaFolder(workspace), workspace);
}
PathGuard thumbsGuard(const std::string& workspace) {
    return PathGuard(thumbsFolder(workspace), workspace);
}
PathGuard metaGuard(const std::string& workspace) {
    return PathGuard(metaFolder(workspace), workspace);
}

std::string assetUrl(const std::string& id) {
    return "/uploads/kelvox-media/" + id;
}

std::string thumbName(const std::string& fileName) {
    return "th_" + fileName;
}

// Examples: "clip.MP4" keeps ".MP4" and "x.tar.gz" keeps ".gz", while "photo.", "a.b c" (a space
// follows the dot) and a name with no dot all give ".bin".
std::string uploadExtension(const std::string& clientName) {
    const auto dot = clientName.rfind('.');
    if (dot == std::string::npos) return ".bin";
    const std::string_view rest = std::string_view(clientName).substr(dot + 1);
    if (rest.empty() || rest.size() > 10 || !std::all_of(rest.begin(), rest.end(), isAsciiAlnum))
        return ".bin";
    return clientName.substr(dot);
}

// Returns pointers to string literals, which live for the whole program, so an UploadKind may be
// copied and kept freely.
UploadKind uploadKind(const std::string& extension) {
    if (oneOf(extension, {".mp4", ".webm", ".mov"})) return {"upload_vid_", "video"};
    if (oneOf(extension, {".png", ".jpg", ".jpeg", ".gif", ".webp"})) return {"upload_img_", "image"};
    return {"upload_doc_", "document"};
}

// Only the last path component's extension counts: "a.png/file" has no extension and is served as
// octet-stream.
std::string servedContentType(const std::string& path) {
    const std::string ext = extensionOf(fs::path(path).filename().string());
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    if (ext == ".mp4") return "video/mp4";
    if (ext == ".webm") return "video/webm";
    if (ext == ".mov") return "video/quicktime";
    return "application/octet-stream";
}

// The extension is lower-cased first, so "Photo.PNG" is an image here even though uploadKind would
// call it a document.
std::string assetType(const std::string& fileName) {
    const std::string ext = asciiLower(extensionOf(fileName));
    if (ext.empty()) return {};
    if (oneOf(ext, {".mp4", ".webm", ".mov"})) return "video";
    if (oneOf(ext, {".png", ".jpg", ".jpeg", ".gif", ".webp"})) return "image";
    if (oneOf(ext, {".pdf", ".doc", ".docx", ".txt", ".md", ".html", ".xml", ".csv", ".json", ".yaml", ".yml",
                    ".toml", ".ini", ".env"}))
        return "document";
    if (oneOf(ext, {".py",   ".js", ".ts", ".tsx", ".jsx",  ".cpp", ".c",   ".h",   ".hpp",   ".rs", ".go",
                    ".java", ".rb", ".sh", ".css", ".scss", ".sql", ".lua", ".zig", ".swift", ".kt", ".cs"}))
        return "code";
    return {};
}

std::string searchAssetKind(const std::string& fileName) {
    // A name that starts with its only dot (".png", ".env") has no extension.
    if (fileName.rfind('.') == 0) return {};
    // Catches ".env" as the final extension of a longer name such as "prod.env", which assetType
    // would list as a document.
    if (asciiLower(extensionOf(fileName)) == ".env") return {};
    return assetType(fileName);
}

std::string assetSource(const std::string& fileName) {
    // Prefix tests are case-sensitive, so "IMG_1.png" is "unknown".
    if (fileName.starts_with("img_")) return "generated";
    if (fileName.starts_with("edit_") || fileName.starts_with("edited_")) return "edited";
    if (fileName.starts_with("vid_") || fileName.starts_with("ext_")) return "generated";
    if (fileName.starts_with("upload_")) return "uploaded";
    return "unknown";
}

json readAssetMeta(const std::string& metaPath) {
    std::string text;
    // A missing or unreadable file gives null, and updateAssetMeta hands that null to its callback
    // as the starting value.
    if (!readFile(metaPath, text)) return nullptr;
    json meta = parseJsonBoundedOrDiscarded(text);
    if (meta.is_discarded() || !meta.is_object()) return nullptr;
    return meta;
}

bool updateAssetMeta(const std::string& metaPath, const std::function<void(json&)>& change,
                     std::string& error) {
    std::lock_guard<std::mutex> lock(metaMutex());
    std::error_code ec;
    // An already existing folder leaves ec clear, so only a real failure to create it stops the
    // update.
    fs::create_directories(fs::path(metaPath).parent_path(), ec);
    if (ec) {
        error = "cannot create the meta folder: " + ec.message();
        return false;
    }
    // The callback runs while the meta lock is held, so it must not call updateAssetMeta itself;
    // the non-recursive mutex would deadlock.
    json meta = readAssetMeta(metaPath);
    change(meta);
    return writeFileAtomic(metaPath, dumpJson(meta, 2), 0644, &error);
}

}  // namespace kelvox
