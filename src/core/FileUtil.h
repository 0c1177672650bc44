#pragma once
// Whole-file reads, atomic state-file writes and per-file locks.
//
// Every state file is written through writeFileAtomic: the caller serialises
// first, then a temporary file is created in the same folder with the final
// mode, written, fsynced and renamed over the target. A failure at any step
// leaves the old file untouched and is reported. Thread-safe.
//
// Temporaries are named ".<target name>.kelvox-tmp-<pid>-<16 hex digits>", so
// one left behind by a killed process can be told from the temporaries of a
// live one and removed (removeStaleTemporaries).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct stat;

namespace kelvox {

// Stores `text` in `*error` when the caller asked for the error.
inline void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Reads the whole file. Returns false when it cannot be opened or read, is not
// a regular file (a folder, FIFO or device is never read, and opening one never
// blocks) or cannot be held in memory. When `info` is given it receives the
// stat of the file that was read.
bool readFile(const std::string& path, std::string& out, struct stat* info = nullptr);
// What a stat tells of a file, to see cheaply whether it changed since it was
// read: replaced (every atomic write renames a new file into place), edited
// in place, or created or removed. File times advance in clock ticks of a few
// milliseconds, so an edit soon after the last one may keep size and times:
// a caller that keeps what it read should read again while `recent()`.
struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    // The stamp of `path` now (a stamp that does not exist when stat fails).
    static FileStamp of(const std::string& path);
    // Modified or changed within the last few seconds.
    bool recent() const;
    bool operator==(const FileStamp&) const = default;
};

// Writes `data` to `path` atomically with permission bits `mode`. Creates no
// folders. On failure returns false and, when `error` is given, a reason.
bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644,
                     std::string* error = nullptr);

// How replaceFileAtomic failed; the old file is untouched in every case.
enum class ReplaceFailure {
    None,
    Open,   // the target is not a regular file, or no temporary could be created beside it
    Write,  // writing, syncing or renaming the temporary failed
};
// Replaces a user's file atomically (temporary beside it, fsync, rename), so a
// kill at any moment leaves the old or the new content. The file keeps its
// permission bits and, where allowed, its owner; a new file gets what a plain
// create gives (0666 less the umask). A symbolic link at `path` (also one
// whose target does not exist yet) is followed: the file it leads to is
// replaced and the link stays. Stale temporaries of the target are removed
// first. Creates no folders.
ReplaceFailure replaceFileAtomic(const std::string& path, const std::string& data,
                                 std::string* error = nullptr);

// Removes from `folder` the temporaries of this file utility whose writing
// process no longer runs (killed mid-write); with `targetName`, only those of
// that file name. Never follows links; removes regular files only. Returns how
// many were removed. Start-up calls it on the data folder.
std::size_t removeStaleTemporaries(const std::string& folder, const std::string& targetName = {});
// Appends `data` to `path` (created with `mode` when missing) in one write
// under an exclusive advisory lock, so concurrent appenders never interleave.
bool appendFileLocked(const std::string& path, const std::string& data, unsigned mode = 0600,
                      std::string* error = nullptr);

// Exclusive lock for a read-modify-write of one file: an in-process mutex per
// path plus flock() on "<path>.lock" against other processes. Released on
// destruction. Lock order: take at most one FileLock at a time.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::shared_ptr<std::mutex> mutex_;
    int fd_ = -1;
};

}  // namespace kelvox
