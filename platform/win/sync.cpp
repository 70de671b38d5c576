// Events, semaphores and mutexes.
//
// Named events are FIFOs in the run directory. The process that creates one
// keeps it open for reading and writing, so setting it from anywhere is a
// non-blocking one-byte write; the event is signalled while the FIFO holds a
// byte; taking an auto-reset event drains it, which only one reader can do.
// FIFOs rather than POSIX named semaphores because they can be polled beside
// sockets, and a FIFO that nobody holds open any more (its creator died)
// refuses writers, so a stale name is told from a live one.
// Named mutexes are flock(2) locks on files of the run directory.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/win/handle.h"
#include "platform/win/object.h"
#include "platform/win/rundir.h"
#include "platform/win/thread.h"

namespace qxwin {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void efd_add(int fd, uint64_t n) {
    while (write(fd, &n, sizeof n) < 0 && errno == EINTR) {
    }
}

uint64_t efd_take(int fd) {
    uint64_t n = 0;
    while (read(fd, &n, sizeof n) < 0 && errno == EINTR) {
    }
    return n;
}

class EventBase : public Object {
public:
    virtual bool set() = 0;
    virtual bool reset() = 0;
};

class LocalEvent : public EventBase {
public:
    LocalEvent(bool manual, bool initial) : efd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), manual_(manual) {
        if (initial) set();
    }
    bool ok() const { return efd_.get() >= 0; }
    int fd() const override { return efd_.get(); }
    bool signalled() override {
        std::lock_guard lock(m_);
        return on_;
    }
    bool acquire() override {
        std::lock_guard lock(m_);
        if (!on_) return false;
        if (!manual_) off();
        return true;
    }
    void unacquire() override {
        if (!manual_) set();
    }
    bool set() override {
        std::lock_guard lock(m_);
        if (!on_) {
            efd_add(efd_.get(), 1);
            on_ = true;
        }
        return true;
    }
    bool reset() override {
        std::lock_guard lock(m_);
        if (on_) off();
        return true;
    }

private:
    void off() {
        efd_take(efd_.get());
        on_ = false;
    }
    Fd efd_;
    bool manual_;
    std::mutex m_;
    bool on_ = false;
};

class NamedEvent : public EventBase {
public:
    NamedEvent(int fd, bool manual, std::string owned_path)
        : fifo_(fd), manual_(manual), owned_path_(std::move(owned_path)) {}
    ~NamedEvent() override {
        if (!owned_path_.empty()) {
            unlink(owned_path_.c_str());
            unlink((owned_path_ + ".mode").c_str());
        }
    }
    int fd() const override { return fifo_.get(); }
    bool signalled() override { return fd_readable(fifo_.get()); }
    bool acquire() override {
        if (manual_) return signalled();
        return drain() > 0;
    }
    void unacquire() override {
        if (!manual_) set();
    }
    bool set() override {
        char one = 1;
        ssize_t n;
        while ((n = write(fifo_.get(), &one, 1)) < 0 && errno == EINTR) {
        }
        // A full FIFO is signalled already.
        return n == 1 || errno == EAGAIN;
    }
    bool reset() override {
        drain();
        return true;
    }
    bool manual() const { return manual_; }

private:
    ssize_t drain() {
        char buf[256];
        ssize_t total = 0, n;
        while ((n = read(fifo_.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) total += n;
        return total;
    }
    Fd fifo_;
    bool manual_;
    std::string owned_path_;
};

class Semaphore : public Object {
public:
    Semaphore(int32_t initial, int32_t maximum)
        : efd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE)), count_(initial), max_(maximum) {
        if (ok() && initial > 0) efd_add(efd_.get(), static_cast<uint64_t>(initial));
    }
    bool ok() const { return efd_.get() >= 0; }
    int fd() const override { return efd_.get(); }
    bool signalled() override {
        std::lock_guard lock(m_);
        return count_ > 0;
    }
    bool acquire() override {
        std::lock_guard lock(m_);
        if (count_ == 0) return false;
        efd_take(efd_.get());
        --count_;
        return true;
    }
    void unacquire() override { release(1, nullptr); }
    bool release(int32_t n, int32_t* previous) {
        std::lock_guard lock(m_);
        if (n <= 0 || n > max_ - count_) return false;
        if (previous) *previous = count_;
        efd_add(efd_.get(), static_cast<uint64_t>(n));
        count_ += n;
        return true;
    }

private:
    Fd efd_;
    std::mutex m_;
    int32_t count_;
    int32_t max_;
};

// Owner thread and recursion depth; the kind says how the underlying lock is
// taken and given back.
class MutexBase : public Object {
public:
    bool signalled() override {
        std::lock_guard lock(m_);
        if (owner_ != 0) return owner_ == GetCurrentThreadId();
        return free_now();
    }
    bool acquire() override {
        std::lock_guard lock(m_);
        uint32_t self = GetCurrentThreadId();
        if (owner_ == self) {
            ++depth_;
            return true;
        }
        if (owner_ != 0 || !take()) return false;
        owner_ = self;
        depth_ = 1;
        return true;
    }
    void unacquire() override { release(); }
    bool release() {
        std::lock_guard lock(m_);
        if (owner_ != GetCurrentThreadId()) return false;
        if (--depth_ == 0) {
            owner_ = 0;
            give();
        }
        return true;
    }

protected:
    virtual bool free_now() = 0;  // unowned here: free for the taking?
    virtual bool take() = 0;
    virtual void give() = 0;

private:
    std::mutex m_;
    uint32_t owner_ = 0;
    int depth_ = 0;
};

// Readable while nobody owns it.
class LocalMutex : public MutexBase {
public:
    LocalMutex() : efd_(eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    bool ok() const { return efd_.get() >= 0; }
    int fd() const override { return efd_.get(); }

protected:
    bool free_now() override { return true; }
    bool take() override {
        efd_take(efd_.get());
        return true;
    }
    void give() override { efd_add(efd_.get(), 1); }

private:
    Fd efd_;
};

// flock is held per open file: the owner thread and depth are kept in the
// base so that other threads of this process are excluded too.
class NamedMutex : public MutexBase {
public:
    explicit NamedMutex(int fd) : file_(fd) {}
    int fd() const override { return -1; }

protected:
    bool free_now() override {
        if (flock(file_.get(), LOCK_EX | LOCK_NB) != 0) return false;
        flock(file_.get(), LOCK_UN);
        return true;
    }
    bool take() override { return flock(file_.get(), LOCK_EX | LOCK_NB) == 0; }
    void give() override { flock(file_.get(), LOCK_UN); }

private:
    Fd file_;
};

// Named objects of this process, so that a second create or open of a name
// reaches the same object, as another process's open does through its file.
// A child made by fork starts with its parent's table; it forgets it, so that
// its own opens get files of their own (a flock is held per open file).
struct NameTable {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Object>> map;
    pid_t pid = 0;
    void forget_if_forked() {
        if (pid != getpid()) {
            map.clear();
            pid = getpid();
        }
    }
};

NameTable& names() {
    static NameTable t;
    return t;
}

// A FIFO with no reader: nobody holds the event any more.
bool fifo_has_holder(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int open_fifo(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// Named events whose manual/auto choice another process made: read from a
// one-byte side file "<name>.event.mode".
void write_mode(const std::string& path, bool manual) {
    std::string mode_path = path + ".mode";
    int fd = open(mode_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    char c = manual ? 'm' : 'a';
    if (write(fd, &c, 1) != 1) {
    }
    close(fd);
}

bool read_mode(const std::string& path) {
    int fd = open((path + ".mode").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    char c = 'm';
    if (fd >= 0) {
        if (read(fd, &c, 1) != 1) c = 'm';
        close(fd);
    }
    return c == 'm';
}

HANDLE named_event(bool create, bool manual, bool initial, const char* name) {
    std::string path = qx_rundir_path(name, ".event");
    if (path.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    NameTable& t = names();
    std::lock_guard lock(t.mutex);
    t.forget_if_forked();
    if (auto it = t.map.find(path); it != t.map.end()) {
        if (auto obj = it->second.lock()) {
            if (!std::dynamic_pointer_cast<NamedEvent>(obj)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            HANDLE h = make_handle(obj);
            if (h) SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            return h;
        }
    }
    if (fifo_has_holder(path)) {
        int fd = open_fifo(path);
        if (fd < 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        auto obj = std::make_shared<NamedEvent>(fd, read_mode(path), std::string());
        t.map[path] = obj;
        HANDLE h = make_handle(obj);
        if (h) SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return h;
    }
    if (!create) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // Nobody holds the name: a FIFO left by a process that died is taken over.
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int fd = open_fifo(path);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    write_mode(path, manual);
    auto obj = std::make_shared<NamedEvent>(fd, manual, path);
    obj->reset();  // bytes a dead holder left behind
    if (initial) obj->set();
    t.map[path] = obj;
    HANDLE h = make_handle(obj);
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE named_mutex(bool create, bool owned, const char* name) {
    std::string path = qx_rundir_path(name, ".mutex");
    if (path.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    NameTable& t = names();
    std::unique_lock lock(t.mutex);
    t.forget_if_forked();
    std::shared_ptr<NamedMutex> obj;
    bool existed = false;
    if (auto it = t.map.find(path); it != t.map.end()) {
        if (auto o = it->second.lock()) {
            obj = std::dynamic_pointer_cast<NamedMutex>(o);
            if (!obj) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            existed = true;
        }
    }
    if (!obj) {
        int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
        int fd = open(path.c_str(), flags, 0600);
        if (fd < 0) {
            SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
            return nullptr;
        }
        obj = std::make_shared<NamedMutex>(fd);
        t.map[path] = obj;
    }
    lock.unlock();
    if (create && owned) obj->acquire();
    HANDLE h = make_handle(obj);
    if (h) SetLastError(create && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

}  // namespace

}  // namespace qxwin

using namespace qxwin;

HANDLE CreateEvent(int manual_reset, int initial_state, const char* name) {
    if (name) return named_event(true, manual_reset != 0, initial_state != 0, name);
    auto ev = std::make_shared<LocalEvent>(manual_reset != 0, initial_state != 0);
    if (!ev->ok()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return make_handle(ev);
}

HANDLE OpenEvent(const char* name) { return named_event(false, true, false, name); }

int SetEvent(HANDLE h) {
    auto ev = lookup_as<EventBase>(h);
    return ev && ev->set() ? 1 : 0;
}

int ResetEvent(HANDLE h) {
    auto ev = lookup_as<EventBase>(h);
    return ev && ev->reset() ? 1 : 0;
}

HANDLE CreateSemaphore(int32_t initial, int32_t maximum, const char* name) {
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto sem = std::make_shared<Semaphore>(initial, maximum);
    if (!sem->ok()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return make_handle(sem);
}

int ReleaseSemaphore(HANDLE h, int32_t count, int32_t* previous) {
    auto sem = lookup_as<Semaphore>(h);
    if (!sem) return 0;
    if (!sem->release(count, previous)) {
        SetLastError(count <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
        return 0;
    }
    return 1;
}

HANDLE CreateMutex(int initially_owned, const char* name) {
    if (name) return named_mutex(true, initially_owned != 0, name);
    auto mtx = std::make_shared<LocalMutex>();
    if (!mtx->ok()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (initially_owned) mtx->acquire();
    return make_handle(mtx);
}

HANDLE OpenMutex(const char* name) { return named_mutex(false, false, name); }

int ReleaseMutex(HANDLE h) {
    auto mtx = lookup_as<MutexBase>(h);
    if (!mtx) return 0;
    if (!mtx->release()) {
        SetLastError(ERROR_NOT_OWNER);
        return 0;
    }
    return 1;
}
