#include "platform/registry/hive_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace qxreg {

namespace {

constexpr const char* kDefaultDir = "/var/lib/kestrevane";

// Everything below is guarded by g_mutex, which is also held for the whole of
// each operation: threads of one process share the lock file's descriptor
// semantics badly, so they take turns here first.
std::mutex g_mutex;
std::string g_dir_override;

// What this process last read of one hive file.
struct Cached {
    bool valid = false;
    std::string path;
    bool absent = true;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool damaged = false;
    Key root;
};

Cached g_cache[2];

std::string state_dir() {
    if (!g_dir_override.empty()) return g_dir_override;
    const char* env = std::getenv("QX_STATEDIR");
    if (env && *env) return env;
    return kDefaultDir;
}

std::string hive_path(Hive hive) {
    std::string dir = state_dir();
    if (hive == Hive::machine) return dir + "/machine.hive";
    return dir + "/user-" + std::to_string(static_cast<unsigned long>(geteuid())) + ".hive";
}

// Both hives are owner-only: the machine hive holds sealed credentials
// (single sign-on records, the session copy), a user's hive that user's own.
constexpr mode_t kHiveMode = 0600;

LONG errno_result(int e) {
    return (e == EACCES || e == EPERM || e == EROFS) ? ERROR_ACCESS_DENIED
                                                     : ERROR_REGISTRY_IO_FAILED;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool make_dirs(const std::string& dir) {
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The lock file sits beside the hive and is never replaced, so that every
// process locks the same file while the hive itself is renamed over.
class HiveLock {
public:
    LONG acquire(const std::string& hive_file, mode_t mode, bool exclusive) {
        std::string path = hive_file + ".lock";
        if (exclusive) {
            std::string dir = hive_file.substr(0, hive_file.rfind('/'));
            if (!dir.empty() && !make_dirs(dir)) return errno_result(errno);
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
            if (fd_ < 0) return errno_result(errno);
        } else {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0 && errno == ENOENT)
                fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
            // A reader that can make no lock file still reads safely: the
            // hive is only ever replaced whole.
            if (fd_ < 0) return ERROR_SUCCESS;
        }
        while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) return ERROR_REGISTRY_IO_FAILED;
        }
        return ERROR_SUCCESS;
    }
    ~HiveLock() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    }

private:
    int fd_ = -1;
};

bool read_all(int fd, std::string& out, std::size_t size) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, out.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    // A file that grew while read is not the one stat described.
    char extra;
    return ::read(fd, &extra, 1) == 0;
}

void remember_identity(Cached& c, const struct stat& st) {
    c.absent = false;
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.size = st.st_size;
    c.mtime = st.st_mtim;
    c.ctime = st.st_ctim;
}

// Brings the cache up to date with the file; the caller holds the lock.
LONG refresh(Cached& c, const std::string& path) {
    if (c.valid && c.path != path) c.valid = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return errno_result(errno);
        if (!c.valid || !c.absent) {
            c = Cached{};
            c.valid = true;
            c.path = path;
        }
        return ERROR_SUCCESS;
    }
    struct stat st;
    LONG rc = ERROR_SUCCESS;
    if (::fstat(fd, &st) != 0) {
        rc = ERROR_REGISTRY_IO_FAILED;
    } else if (c.valid && !c.absent && c.dev == st.st_dev && c.ino == st.st_ino &&
               c.size == st.st_size && same_time(c.mtime, st.st_mtim) &&
               same_time(c.ctime, st.st_ctim)) {
        rc = ERROR_SUCCESS;  // unchanged since last read
    } else {
        c.valid = false;
        c.path = path;
        c.root = Key{};
        c.damaged = true;
        std::string text;
        if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
            static_cast<std::size_t>(st.st_size) > kMaxHiveBytes) {
            // refused below as damaged
        } else if (!read_all(fd, text, static_cast<std::size_t>(st.st_size))) {
            ::close(fd);
            return ERROR_REGISTRY_IO_FAILED;
        } else if (auto root = decode_hive(text)) {
            // A hive left readable by others by an older build is narrowed
            // by its owner as soon as it is read.
            if ((st.st_mode & 077) != 0 && st.st_uid == geteuid() &&
                ::fchmod(fd, st.st_mode & 0700) == 0)
                ::fstat(fd, &st);
            c.root = std::move(*root);
            c.damaged = false;
        }
        remember_identity(c, st);
        c.valid = true;
    }
    ::close(fd);
    if (rc != ERROR_SUCCESS) return rc;
    return c.damaged ? ERROR_BADDB : ERROR_SUCCESS;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the tree to a temporary file, makes it durable and renames it over
// the hive, so that a crash at any moment leaves either the old or the new
// hive whole.
LONG save(Cached& c, const std::string& path, mode_t mode) {
    std::string text = encode_hive(c.root);
    if (text.size() > kMaxHiveBytes) return ERROR_REGISTRY_IO_FAILED;
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return errno_result(errno);
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    int e = errno;
    struct stat st;
    ok = ok && ::fstat(fd, &st) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        e = errno;
        ::unlink(tmp.c_str());
        return errno_result(e);
    }
    std::string dir = path.substr(0, path.rfind('/'));
    int dfd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    // rename changes the file's ctime; take the identity after it.
    if (::stat(path.c_str(), &st) == 0) {
        remember_identity(c, st);
    } else {
        c.valid = false;
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG read_hive(Hive hive, const std::function<LONG(const Key& root)>& fn) {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::string path = hive_path(hive);
    HiveLock lock;
    LONG rc = lock.acquire(path, kHiveMode, false);
    if (rc != ERROR_SUCCESS) return rc;
    Cached& c = g_cache[static_cast<int>(hive)];
    rc = refresh(c, path);
    if (rc != ERROR_SUCCESS) return rc;
    return fn(c.root);
}

LONG write_hive(Hive hive, const std::function<LONG(Key& root, bool& changed)>& fn) {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::string path = hive_path(hive);
    HiveLock lock;
    LONG rc = lock.acquire(path, kHiveMode, true);
    if (rc != ERROR_SUCCESS) return rc;
    Cached& c = g_cache[static_cast<int>(hive)];
    rc = refresh(c, path);
    if (rc != ERROR_SUCCESS) return rc;  // a damaged hive is left as it is
    bool changed = false;
    rc = fn(c.root, changed);
    if (rc != ERROR_SUCCESS && changed) c.valid = false;  // drop a half change
    if (rc != ERROR_SUCCESS || !changed) return rc;
    rc = save(c, path, kHiveMode);
    if (rc != ERROR_SUCCESS) c.valid = false;  // reload the file as it stayed
    return rc;
}

void set_state_dir(const char* dir) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_dir_override = dir ? dir : "";
    for (Cached& c : g_cache) c.valid = false;
}

}  // namespace qxreg
