#include "platform/win/handle.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win/object.h"

namespace qxwin {

namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, ObjectPtr> map;
    uintptr_t next = 0x100;
};

HandleTable& handles() {
    static HandleTable t;
    return t;
}

// Serialises the taking phase of wait-all, so that two of them never hold
// parts of each other's sets at once.
std::mutex& wait_all_mutex() {
    static std::mutex m;
    return m;
}

thread_local uint32_t last_error = 0;

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Slice for objects without a descriptor: how often their waits look again.
constexpr int kPollSliceMs = 5;

}  // namespace

HANDLE make_handle(ObjectPtr obj) {
    if (!obj) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HandleTable& t = handles();
    std::lock_guard lock(t.mutex);
    uintptr_t id = t.next;
    t.next += 4;
    t.map.emplace(id, std::move(obj));
    return reinterpret_cast<HANDLE>(id);
}

ObjectPtr lookup(HANDLE h) {
    HandleTable& t = handles();
    std::lock_guard lock(t.mutex);
    auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.map.end()) {
        last_error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return it->second;
}

bool fd_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace qxwin

using namespace qxwin;

uint32_t GetLastError() { return last_error; }
void SetLastError(uint32_t code) { last_error = code; }

int CloseHandle(HANDLE h) {
    ObjectPtr victim;  // released after the table lock, the destructor may do I/O
    {
        HandleTable& t = handles();
        std::lock_guard lock(t.mutex);
        auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.map.end()) {
            last_error = ERROR_INVALID_HANDLE;
            return 0;
        }
        victim = std::move(it->second);
        t.map.erase(it);
    }
    return 1;
}

HANDLE DuplicateHandle(HANDLE h) {
    ObjectPtr obj = lookup(h);
    return obj ? make_handle(std::move(obj)) : nullptr;
}

int qx_handle_fd(HANDLE h) {
    ObjectPtr obj = lookup(h);
    return obj ? obj->fd() : -1;
}

uint32_t WaitForSingleObject(HANDLE h, uint32_t ms) { return WaitForMultipleObjects(1, &h, 0, ms); }

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, int wait_all, uint32_t ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        last_error = ERROR_INVALID_PARAMETER;
        return WAIT_FAILED;
    }
    std::vector<ObjectPtr> objs;
    objs.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        ObjectPtr o = lookup(handles[i]);
        if (!o) return WAIT_FAILED;
        objs.push_back(std::move(o));
    }
    const int64_t deadline = ms == INFINITE ? 0 : monotonic_ms() + ms;
    std::vector<pollfd> fds;
    for (;;) {
        if (!wait_all) {
            for (uint32_t i = 0; i < count; ++i)
                if (objs[i]->acquire()) return WAIT_OBJECT_0 + i;
        } else {
            std::lock_guard lock(wait_all_mutex());
            uint32_t taken = 0;
            while (taken < count && objs[taken]->acquire()) ++taken;
            if (taken == count) return WAIT_OBJECT_0;
            while (taken > 0) objs[--taken]->unacquire();
        }
        int timeout = -1;
        if (ms != INFINITE) {
            int64_t left = deadline - monotonic_ms();
            if (left <= 0) return WAIT_TIMEOUT;
            timeout = static_cast<int>(left);
        }
        // Wait-all polls only what is not yet signalled; otherwise one
        // signalled object would keep the poll from ever sleeping.
        fds.clear();
        bool blind = false;
        for (auto& o : objs) {
            if (wait_all && o->signalled()) continue;
            int fd = o->fd();
            if (fd < 0) {
                blind = true;
                continue;
            }
            fds.push_back({fd, POLLIN, 0});
        }
        if (blind && (timeout < 0 || timeout > kPollSliceMs)) timeout = kPollSliceMs;
        if (fds.empty() && timeout < 0) timeout = kPollSliceMs;
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            last_error = ERROR_INVALID_HANDLE;
            return WAIT_FAILED;
        }
    }
}
