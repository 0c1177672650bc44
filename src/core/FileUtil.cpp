/*
 * Implements whole-file reads, atomic writes through a uniquely named temporary in the target's
 * folder, cleanup of temporaries left by dead writers, locked appends and a per-path lock.
 * writeFileAtomic and replaceFileAtomic both end in writeViaTemporary; replaceFileAtomic first
 * resolves symbolic links, checks the target and clears that target's stale temporaries. Temporary
 * names carry the writer's pid, which temporaryOwner parses back so removeStaleTemporaries can ask
 * whether that process still runs. FileLock pairs a process-wide mutex per path with flock on a
 * sibling ".lock" file.
 */
#include "core/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kelvox {

namespace {

std::string errnoText(const char* what, const std::string& path) {
    // Callers use this right after the failing call, before anything else can change errno.
    // Example: "cannot create /d/.a.kelvox-tmp-42-…: Permission denied".
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal before any byte was written retries the call. A short write advances `data`
            // and loops until every byte is out.
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    // Examples: "a" gives ".", "/a" gives "/", and "/d/a" gives "/d".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinDir(const std::string& dir, const std::string& name) {
    // Keeps a root folder from producing "//name".
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Hands the descriptor out so the destructor will not close it. This is used when the caller
    // must check close() itself, or when fdopendir takes ownership.
    int release() { return std::exchange(fd, -1); }
};

constexpr std::string_view kTempMarker = ".kelvox-tmp-";
// Long target names are cut so that the temporary's name stays within NAME_MAX.
constexpr std::size_t kTempStemMax = 200;

// ".<target name>.kelvox-tmp-"
std::string tempStem(const std::string& targetName) {
    // Example: the target "state.json" gives ".state.json.kelvox-tmp-".
    return "." + targetName.substr(0, kTempStemMax) + std::string(kTempMarker);
}

std::string tempPathFor(const std::string& path) {
    // One generator per thread, seeded once, so threads share no generator state. The pid in the
    // name separates processes, and O_EXCL below still refuses any name that already exists.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char tail[48];
    // %016llx pads to exactly 16 hex digits, the length temporaryOwner requires. Example tail:
    // "4321-0123456789abcdef".
    std::snprintf(tail, sizeof tail, "%ld-%016llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(rng()));
    return joinDir(dirOf(path), tempStem(baseOf(path)) + tail);
}

// The writer's pid when `name` is one of our temporaries (of `targetName`
// when that is given); 0 otherwise.
pid_t temporaryOwner(std::string_view name, const std::string& targetName) {
    std::size_t marker;
    if (targetName.empty()) {
        // rfind takes the last marker, so a target name that itself contains the marker still
        // parses. The name must start with "." and have something before the marker.
        marker = name.rfind(kTempMarker);
        if (marker == std::string_view::npos || marker == 0 || name[0] != '.') return 0;
    } else {
        const std::string stem = tempStem(targetName);
        if (!name.starts_with(stem)) return 0;
        // The marker ends the stem, so the tail starts right after the stem.
        marker = stem.size() - kTempMarker.size();
    }
    const std::string_view tail = name.substr(marker + kTempMarker.size());
    const std::size_t dash = tail.find('-');
    // The pid must have 1 to 9 digits and exactly 16 characters must follow the dash. Example:
    // ".state.json.kelvox-tmp-4321-0123456789abcdef" yields 4321. Nine digits keep the value
    // within a 32-bit pid_t.
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || tail.size() - dash - 1 != 16) return 0;
    long pid = 0;
    for (char c : tail.substr(0, dash)) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    for (char c : tail.substr(dash + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    // A pid written as "0" returns 0, which callers treat as not a temporary.
    return static_cast<pid_t>(pid);
}

bool processRuns(pid_t pid) {
    // Signal 0 only probes for the process. EPERM means it exists but belongs to another user, so
    // it counts as running; ESRCH gives false.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Writes `data` into a new temporary beside `path` and renames it over
// `path`. `keep` is the stat of the file being replaced, whose permission bits
// (and owner, where allowed) the new file takes. Without it the new file gets
// `mode`: exactly when `exactMode`, else less the umask, as a plain create.
ReplaceFailure writeViaTemporary(const std::string& path, const std::string& data, unsigned mode,
                                 bool exactMode, const struct stat* keep, std::string* error) {
    const std::string tmp = tempPathFor(path);
    // Masking with 0777 keeps the old file's rwx bits but not its setuid, setgid or sticky bits.
    const unsigned bits = keep ? (keep->st_mode & 0777) : (mode & 07777);
    // O_EXCL with O_NOFOLLOW makes the open fail on any existing name, link or not, instead of
    // writing into it.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits));
    if (fd.fd < 0) {
        setError(error, errnoText("cannot create", tmp));
        return ReplaceFailure::Open;
    }
    // The chown is tried only when the old owner or group differs from this process's; its failure
    // is ignored.
    if (keep && (keep->st_uid != ::geteuid() || keep->st_gid != ::getegid()))
        (void)!::fchown(fd.fd, keep->st_uid, keep->st_gid);  // best effort: only root may give a file away
    // open() applies the umask; set the exact bits asked for.
    const bool modeSet = !(keep || exactMode) || ::fchmod(fd.fd, bits) == 0;
    // Without keep or exactMode, fchmod is skipped so the umask stays applied as in a plain
    // create. fsync puts the data on disk before the rename makes it visible under the target's
    // name.
    if (!modeSet || !writeAll(fd.fd, data.data(), data.size()) || ::fsync(fd.fd) != 0) {
        setError(error, errnoText("cannot write", tmp));
        ::unlink(tmp.c_str());
        return ReplaceFailure::Write;
    }
    // Some write errors surface only at close, so its result is checked. release() keeps the Fd
    // destructor from closing the descriptor a second time.
    if (::close(fd.release()) != 0) {
        setError(error, errnoText("cannot close", tmp));
        ::unlink(tmp.c_str());
        return ReplaceFailure::Write;
    }
    // rename within one folder replaces the target in a single step. On every failure path the
    // temporary is unlinked so it does not linger.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        setError(error, errnoText("cannot rename onto", path));
        ::unlink(tmp.c_str());
        return ReplaceFailure::Write;
    }
    // fsync of the folder makes the rename itself durable. Its failure is not reported, since the
    // new content is already in place.
    Fd dir(::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) ::fsync(dir.fd);
    return ReplaceFailure::None;
}

// Follows the chain of symbolic links at `path` (also to a target that does
// not exist yet). Returns false on a loop.
bool followLinks(std::string& path) {
    // After 40 links the chain counts as a loop.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // The loop stops at the first path that is not a link or does not exist, so a dangling
        // link resolves to its absent target, which is then created.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::string target(PATH_MAX, '\0');
        // readlink does not add a terminator; n gives the length used below.
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return true;
        target.resize(static_cast<std::size_t>(n));
        // A relative target is taken from the link's folder: the link "/d/l" pointing to "../f"
        // becomes "/d/../f".
        path = target.starts_with('/') ? target : joinDir(dirOf(path), target);
    }
    // Setting errno lets replaceFileAtomic's errnoText report the loop.
    errno = ELOOP;
    return false;
}

}  // namespace

bool readFile(const std::string& path, std::string& out, struct stat* info) {
    // O_NONBLOCK: opening a FIFO that has no writer must not wait for one.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0) return false;
    struct stat st {};
    // fstat on the opened descriptor checks the very file that is then read.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    try {
        std::string data;
        // st_size is only a hint, because the loop reads to end of file. A huge size that cannot
        // be reserved is caught below as bad_alloc or length_error.
        data.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        // `out` is assigned only on success, so a failure leaves the caller's string as it was.
        out = std::move(data);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    if (info) *info = st;
    return true;
}

bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode, std::string* error) {
    // exactMode gives `mode` regardless of the umask, and nothing of an existing file's
    // permissions or owner is kept.
    return writeViaTemporary(path, data, mode, true, nullptr, error) == ReplaceFailure::None;
}

ReplaceFailure replaceFileAtomic(const std::string& path, const std::string& data, std::string* error) {
    std::string target = path;
    if (!followLinks(target)) {
        setError(error, errnoText("cannot resolve", path));
        return ReplaceFailure::Open;
    }
    struct stat st {};
    // The stat is taken on the resolved target. A missing file (also the end of a dangling link)
    // leaves exists false and is created fresh.
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        setError(error, path + " is not a regular file");
        return ReplaceFailure::Open;
    }
    removeStaleTemporaries(dirOf(target), baseOf(target));
    // With umask 022, a new file gets 0666 less 022, which is 0644.
    return writeViaTemporary(target, data, 0666, false, exists ? &st : nullptr, error);
}

std::size_t removeStaleTemporaries(const std::string& folder, const std::string& targetName) {
    Fd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.fd < 0) return 0;
    // When fdopendir fails, dirFd still owns the descriptor and closes it.
    DIR* dir = ::fdopendir(dirFd.fd);
    if (!dir) return 0;
    dirFd.release();  // owned by `dir` from here
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t owner = temporaryOwner(entry->d_name, targetName);
        // Temporaries of running writers are left alone, since they may be in the middle of a
        // write.
        if (owner <= 0 || processRuns(owner)) continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW stats a link named like a temporary as the link itself, so it is
        // skipped as not a regular file.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

bool appendFileLocked(const std::string& path, const std::string& data, unsigned mode, std::string* error) {
    // With O_APPEND, each write lands at the current end even while other processes append.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode & 07777);
    if (fd < 0) {
        setError(error, errnoText("cannot open", path));
        return false;
    }
    ::flock(fd, LOCK_EX);
    bool ok = writeAll(fd, data.data(), data.size());
    if (!ok) setError(error, errnoText("cannot append to", path));
    ::flock(fd, LOCK_UN);
    // A close error is reported only when writing succeeded, so the first error is the one kept.
    if (::close(fd) != 0 && ok) {
        setError(error, errnoText("cannot close", path));
        ok = false;
    }
    return ok;
}

FileLock::FileLock(const std::string& path) {
    static std::mutex registryMutex;  // guards `registry`
    static std::map<std::string, std::shared_ptr<std::mutex>> registry;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        // The registry is keyed by the path text as given. Every FileLock for that text shares one
        // mutex, and the map entry stays after the lock is gone.
        auto& slot = registry[path];
        if (!slot) slot = std::make_shared<std::mutex>();
        mutex_ = slot;
    }
    // The in-process mutex is taken first and, in the destructor, released last.
    mutex_->lock();
    // If the lock file cannot be opened, only the in-process mutex is held.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    mutex_->unlock();
}

FileStamp FileStamp::of(const std::string& path) {
    struct stat st {};
    FileStamp stamp;
    // A failed stat leaves the stamp all zero with exists false, so two missing files compare
    // equal.
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    // Nanoseconds since the epoch: tv_sec 2 and tv_nsec 5 give 2000000005.
    stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

bool FileStamp::recent() const {
    if (!exists) return false;
    const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    // The later of the modification and status-change times decides. Example: a file changed 1 s
    // ago is recent, while one changed 4 s ago is not.
    return nowNs - std::max(modifiedNs, changedNs) < 3'000'000'000;
}

}  // namespace kelvox
