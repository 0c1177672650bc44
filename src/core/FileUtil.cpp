#include "core/FileUtil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>

namespace kelvox {

namespace {

std::string errnoText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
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
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool readFile(const std::string& path, std::string& out, struct stat* info) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out = std::move(data);
    if (info) *info = st;
    return true;
}

bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode, std::string* error) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(rng()));
    const std::string tmp = path + suffix;

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (fd < 0) {
        setError(error, errnoText("cannot create", tmp));
        return false;
    }
    // open() applies the umask; set the exact bits asked for.
    if (::fchmod(fd, mode & 07777) != 0 || !writeAll(fd, data.data(), data.size()) || ::fsync(fd) != 0) {
        setError(error, errnoText("cannot write", tmp));
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        setError(error, errnoText("cannot close", tmp));
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        setError(error, errnoText("cannot rename onto", path));
        ::unlink(tmp.c_str());
        return false;
    }
    int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool appendFileLocked(const std::string& path, const std::string& data, unsigned mode, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode & 07777);
    if (fd < 0) {
        setError(error, errnoText("cannot open", path));
        return false;
    }
    ::flock(fd, LOCK_EX);
    bool ok = writeAll(fd, data.data(), data.size());
    if (!ok) setError(error, errnoText("cannot append to", path));
    ::flock(fd, LOCK_UN);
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
        auto& slot = registry[path];
        if (!slot) slot = std::make_shared<std::mutex>();
        mutex_ = slot;
    }
    mutex_->lock();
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

}  // namespace kelvox
