/*
 * Builds named and unnamed shared memory blocks on shm_open, memfd_create and mmap. A create or
 * open turns the caller's name into a scoped one, gets a locked descriptor from open_block and
 * wraps it in a Mapping behind a handle; mapping a view looks that object up again. For a named
 * block the flock tells whether anyone holds it, and a size of 0 marks one still being made. Views
 * sit in a process-wide table of their own, apart from the handles.
 */
#include "platform/win/sharedmem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/win/object.h"
#include "platform/win/rundir.h"

namespace qxwin {

namespace {

// "/qx<uid>-<hash of the run directory>-<name>": two run directories (two
// test runs, two users) never meet in the one shared-memory namespace.
std::string shm_name(const char* name) {
    std::string dir = qx_rundir();
    // qx_rundir_path is called just for its verdict on the name; the empty result becomes
    // ERROR_INVALID_NAME in the create and open calls.
    if (dir.empty() || qx_rundir_path(name, "").empty()) return {};
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : dir) h = (h ^ c) * 1099511628211ull;
    // The longest prefix is 3 + 10 + 1 + 16 + 1 = 31 characters, so 64 bytes cannot cut it short.
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "/qx%u-%016llx-", static_cast<unsigned>(geteuid()),
                  static_cast<unsigned long long>(h));
    return prefix + std::string(name);
}

class Mapping : public Object {
public:
    Mapping(int fd, std::string name) : fd_(fd), name_(std::move(name)), owner_(getpid()) {}
    // Asking for the exclusive lock converts the shared one held through fd_, which fails while
    // another open of the block holds its own. An unnamed block skips this, as it has no name to
    // remove.
    ~Mapping() override {
        // The last holder anywhere gets the exclusive lock and removes the name,
        // unless the name already stands for a newer block.
        if (!name_.empty() && getpid() == owner_ && flock(fd_, LOCK_EX | LOCK_NB) == 0 && linked(fd_, name_))
            shm_unlink(name_.c_str());
        close(fd_);
    }
    int fd() const override { return -1; }
    bool signalled() override { return false; }
    bool acquire() override { return false; }
    int file() const { return fd_; }
    size_t size() const {
        struct stat st {};
        return fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }
    // Compares inode and device, since a name can be removed and made again between an open and
    // its lock.
    static bool linked(int fd, const std::string& name) {
        int again = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (again < 0) return false;
        struct stat a {}, b {};
        bool same = fstat(fd, &a) == 0 && fstat(again, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
        close(again);
        return same;
    }

private:
    int fd_;
    std::string name_;
    pid_t owner_;  // a copy inherited through fork does not remove the name
};

// Lengths by start address: munmap needs the length, but UnmapViewOfFile is given just the
// pointer.
struct Views {
    std::mutex mutex;
    std::map<const void*, size_t> map;
};

Views& views() {
    static Views v;
    return v;
}

// A single group or other permission bit refuses the block: 0600 & 077 is 0, while 0640 & 077 is
// 040.
bool ours(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Opens (create: or makes) the named block and takes a shared lock on it.
// Sets *existed; -1 with the last error set on failure.
int open_block(const std::string& name, bool create, DWORD size, bool* existed) {
    // Each pass starts again from the name, because the block can vanish or be replaced between
    // two steps.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (create) {
            int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                // The lock keeps openers waiting until the size is set. The fchmod below restores
                // mode bits that the umask may have taken away.
                flock(fd, LOCK_EX);
                if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                    shm_unlink(name.c_str());
                    close(fd);
                    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                    return -1;
                }
                flock(fd, LOCK_SH);
                *existed = false;
                return fd;
            }
            if (errno != EEXIST) {
                SetLastError(ERROR_ACCESS_DENIED);
                return -1;
            }
        }
        int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
        if (fd < 0) {
            if (errno == ENOENT && create) continue;  // removed meanwhile: make it anew
            SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
            return -1;
        }
        if (!ours(fd)) {
            close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody holds it: left by holders that died, or a creator has
            // made it and not yet locked it (its size is still 0).
            struct stat st {};
            // A size of 0 gets about 49 ms to change (attempts 0 to 48, 1 ms each); attempt 49
            // treats the block as abandoned.
            bool sizing = fstat(fd, &st) == 0 && st.st_size == 0 && attempt < 49;
            if (sizing || !Mapping::linked(fd, name)) {
                close(fd);
                if (sizing) usleep(1000);
                continue;
            }
            if (!create) {
                shm_unlink(name.c_str());
                close(fd);
                SetLastError(ERROR_FILE_NOT_FOUND);
                return -1;
            }
            // Cutting to 0 first drops the old contents, so the block reads as zeros at its new
            // size.
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                close(fd);
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return -1;
            }
            flock(fd, LOCK_SH);
            *existed = false;
            return fd;
        }
        // Held: wait out a creator still sizing it or a closer removing it.
        while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
        struct stat st {};
        // During the wait the last holder may have removed the name; staying on that block would
        // mean sharing it with nobody who opens the name later.
        if (!Mapping::linked(fd, name) || fstat(fd, &st) != 0 || st.st_size == 0) {
            close(fd);
            usleep(1000);
            continue;
        }
        *existed = true;
        return fd;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
}

}  // namespace

}  // namespace qxwin

using namespace qxwin;

std::string qx_file_mapping_path(const char* name) {
    std::string n = shm_name(name);
    return n.empty() ? n : "/dev/shm" + n;
}

// Size 0 is refused before anything is opened, because open_block reads an empty block as
// unfinished.
HANDLE CreateFileMapping(DWORD size, const char* name) {
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!name) {
        int fd = memfd_create("qx-mapping", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, size) != 0) {
            if (fd >= 0) close(fd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        HANDLE h = make_handle(std::make_shared<Mapping>(fd, std::string()));
        if (h) SetLastError(ERROR_SUCCESS);
        return h;
    }
    std::string n = shm_name(name);
    if (n.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    bool existed = false;
    int fd = open_block(n, true, size, &existed);
    if (fd < 0) return nullptr;
    HANDLE h = make_handle(std::make_shared<Mapping>(fd, n));
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenFileMapping(const char* name) {
    std::string n = shm_name(name);
    if (n.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    bool existed = false;
    int fd = open_block(n, false, 0, &existed);
    if (fd < 0) return nullptr;
    HANDLE h = make_handle(std::make_shared<Mapping>(fd, n));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

// With a 4096-byte block, bytes 0 maps 4096 and bytes 5000 is refused. The second test for 0
// catches a block whose size could not be read.
void* MapViewOfFile(HANDLE mapping, size_t bytes) {
    auto m = lookup_as<Mapping>(mapping);
    if (!m) return nullptr;
    size_t size = m->size();
    if (bytes == 0) bytes = size;
    if (bytes == 0 || bytes > size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m->file(), 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Views& v = views();
    std::lock_guard lock(v.mutex);
    v.map[p] = bytes;
    return p;
}

int UnmapViewOfFile(const void* view) {
    Views& v = views();
    std::lock_guard lock(v.mutex);
    auto it = v.map.find(view);
    if (it == v.map.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The mutex stays held over both steps: once unmapped, the address may go to another
    // MapViewOfFile, whose new entry the erase could otherwise remove.
    munmap(const_cast<void*>(it->first), it->second);
    v.map.erase(it);
    return 1;
}

size_t qx_file_mapping_size(HANDLE mapping) {
    auto m = lookup_as<Mapping>(mapping);
    return m ? m->size() : 0;
}
