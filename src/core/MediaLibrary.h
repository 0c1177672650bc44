#pragma once
// The media library's storage inside a workspace:
//
//   uploads/                everything served under "/uploads/"
//   uploads/kelvox-media/   the media files (sub-folders of any depth)
//   uploads/thumbs/         "th_" + an image's file name: a byte copy of it
//   uploads/asset-meta/     "<asset id>.json": {"tags": [...], "description": "..."}
//
// An asset id is a media file's path relative to the media folder, "/"
// between folder names. This header names the folders, the generated file
// names and the type tables, and keeps the meta files: every read-modify-write
// of a meta file runs under one process-wide lock and replaces the file
// atomically. Folders are computed from the workspace at each call and
// created only on demand. Any thread may call everything here.
#include <cstddef>
#include <functional>
#include <string>

#include "core/JsonFwd.h"
#include "core/PathGuard.h"

namespace kelvox {

// Largest file part an upload may carry (50 MiB; exactly this is accepted).
constexpr std::size_t kUploadMaxBytes = 52428800;

std::string uploadsFolder(const std::string& workspace);
std::string mediaFolder(const std::string& workspace);
std::string thumbsFolder(const std::string& workspace);
std::string metaFolder(const std::string& workspace);
// Guards over those folders, each closed unless its folder resolves inside the
// resolved workspace (an "uploads" link to "/" opens nothing).
PathGuard uploadsGuard(const std::string& workspace);
PathGuard mediaGuard(const std::string& workspace);
PathGuard thumbsGuard(const std::string& workspace);
PathGuard metaGuard(const std::string& workspace);

// "/uploads/kelvox-media/<id>"
std::string assetUrl(const std::string& id);
// "th_<file name>"
std::string thumbName(const std::string& fileName);

// The extension a stored upload keeps: the client's name from its last "."
// (dot included) when 1 to 10 ASCII letters and digits follow it, else ".bin".
std::string uploadExtension(const std::string& clientName);
struct UploadKind {
    const char* prefix;  // "upload_img_", "upload_vid_" or "upload_doc_"
    const char* type;    // "image", "video" or "document"
};
// By the extension, compared exactly (".PNG" is a document).
UploadKind uploadKind(const std::string& extension);

// Content type of a served file by its extension (exact case);
// "application/octet-stream" for any other.
std::string servedContentType(const std::string& path);

// "image", "video", "document" or "code" by the lower-cased extension of the
// file name; empty for a file the library does not list.
std::string assetType(const std::string& fileName);
// The kind search_assets gives a file: assetType's, except that a name
// starting with its only dot has no extension and ".env" is no kind.
std::string searchAssetKind(const std::string& fileName);
// "generated", "edited", "uploaded" or "unknown" by the file name's prefix.
std::string assetSource(const std::string& fileName);

// A meta file's content: the parsed object, or null when the file is
// missing, unreadable, not JSON or not an object.
json readAssetMeta(const std::string& metaPath);
// Read-modify-write of one meta file under the meta lock: creates its folder,
// reads the current object (null when there is none), hands it to `change`
// and writes the result pretty-printed (indent 2) atomically. False, with
// `error` set, when the folder cannot be made or the write fails.
bool updateAssetMeta(const std::string& metaPath, const std::function<void(json&)>& change,
                     std::string& error);

}  // namespace kelvox
