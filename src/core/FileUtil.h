#pragma once
// Whole-file reads, atomic state-file writes and per-file locks.
//
// Every state file is written through writeFileAtomic: the caller serialises
// first, then a temporary file is created in the same folder with the final
// mode, written, fsynced and renamed over the target. A failure at any step
// leaves the old file untouched and is reported. Thread-safe.
#include <memory>
#include <mutex>
#include <string>

struct stat;

namespace kelvox {

// Reads the whole file. Returns false when it cannot be opened or read (or is
// a folder). When `info` is given it receives the stat of the file that was read.
bool readFile(const std::string& path, std::string& out, struct stat* info = nullptr);
// Writes `data` to `path` atomically with permission bits `mode`. Creates no
// folders. On failure returns false and, when `error` is given, a reason.
bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644,
                     std::string* error = nullptr);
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
