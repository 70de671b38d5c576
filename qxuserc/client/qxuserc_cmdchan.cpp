#include "qxuserc/client/qxuserc_cmdchan.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "platform/win/thread.h"
#include "platform/win/token.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_report.h"

namespace {

struct Channel {
    std::mutex mutex;
    int m2s[2] = {-1, -1};  // master to slave: read end, write end
    int s2m[2] = {-1, -1};  // slave to master
    HANDLE slave_sem = nullptr;
    HANDLE master_sem = nullptr;
    HANDLE self_event = nullptr;
    // Records written to a pipe and not yet read. A send reserves its place
    // here before it writes, so a record that the semaphore could not count
    // is never written: a refused command leaves nothing behind that would
    // make every later command run one send late.
    std::atomic<int32_t> slave_outstanding{0};
    std::atomic<int32_t> master_outstanding{0};
    int self_signals = 0;
};

Channel& chan() {
    static Channel c;
    return c;
}

std::atomic<QxusercSwitchFn> g_switch{nullptr};

bool is_code(uint32_t word) {
    int32_t v = static_cast<int32_t>(word);
    return v == 0 || v == -1 || v == -2 || v == -3;
}

bool reserve(std::atomic<int32_t>& count) {
    int32_t n = count.load();
    do {
        if (n >= QXUSERC_MAX_POSTS) return false;
    } while (!count.compare_exchange_weak(n, n + 1));
    return true;
}

void free_objects(QxusercError* error, QxSet* set) {
    qxuserc_error_free(error);
    if (set) QxSet_unref(set);
}

// Resolves the object words of a record read from a pipe; the tokens are
// dropped.
void take_objects(const UsercPost& p, QxusercError** error, int* code, QxSet** set) {
    *error = nullptr;
    *code = 0;
    if (is_code(p.object_a)) *code = static_cast<int32_t>(p.object_a);
    else *error = static_cast<QxusercError*>(qx_token_take(p.object_a));
    *set = p.object_b ? static_cast<QxSet*>(qx_token_take(p.object_b)) : nullptr;
}

int close_fd(int* fd) {
    if (*fd == -1) return 0;
    if (close(*fd) != 0 && errno != EINTR) return -1;
    *fd = -1;
    return 0;
}

// Frees the objects of records nobody will read.
void drain(int fd, std::atomic<int32_t>& count) {
    if (fd == -1) return;
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    UsercPost p;
    while (read(fd, &p, sizeof p) == static_cast<ssize_t>(sizeof p)) {
        QxusercError* error;
        int code;
        QxSet* set;
        take_objects(p, &error, &code, &set);
        free_objects(error, set);
        --count;
    }
}

}  // namespace

void qxuserc_error_free(QxusercError* error) {
    auto v = reinterpret_cast<intptr_t>(error);
    if (v == 0 || v == -1 || v == -2 || v == -3) return;
    std::unique_ptr<QxusercError> owned(error);
}

int qxuserc_msg_start() {
    Channel& c = chan();
    std::lock_guard lock(c.mutex);
    if (pipe2(c.s2m, O_CLOEXEC) != 0) {
        c.s2m[0] = c.s2m[1] = -1;
        qx_error_log(0, -1, "qxuserc_msg_start: failed to create pipe from slave to master %d.", errno);
        return -1;
    }
    if (pipe2(c.m2s, O_CLOEXEC) != 0) {
        c.m2s[0] = c.m2s[1] = -1;
        qx_error_log(0, -1, "qxuserc_msg_start: failed to create pipe from master to slave %d.", errno);
        return -1;
    }
    c.slave_sem = CreateSemaphore(0, QXUSERC_MAX_POSTS, nullptr);
    if (!c.slave_sem) {
        qx_error_log(0, -1, "qxuserc_msg_start: failed to create slave semaphore %d.",
                     static_cast<int>(GetLastError()));
        return -1;
    }
    c.master_sem = CreateSemaphore(0, QXUSERC_MAX_POSTS, nullptr);
    if (!c.master_sem) {
        qx_error_log(0, -1, "qxuserc_msg_start: failed to create master semaphore %d.",
                     static_cast<int>(GetLastError()));
        return -1;
    }
    c.slave_outstanding = 0;
    c.master_outstanding = 0;
    return 0;
}

int qxuserc_msg_end() {
    Channel& c = chan();
    std::lock_guard lock(c.mutex);
    // Unread records still own their objects.
    drain(c.m2s[0], c.slave_outstanding);
    drain(c.s2m[0], c.master_outstanding);
    if (close_fd(&c.m2s[1]) != 0) {
        qx_error_log(0, -1, "qxuserc_msg_end: failed to close master write %d.", errno);
        return -1;
    }
    if (close_fd(&c.m2s[0]) != 0) {
        qx_error_log(0, -1, "qxuserc_msg_end: failed to close slave read %d.", errno);
        return -1;
    }
    if (close_fd(&c.s2m[0]) != 0) {
        qx_error_log(0, -1, "qxuserc_msg_end: failed to close master read %d.", errno);
        return -1;
    }
    if (close_fd(&c.s2m[1]) != 0) {
        qx_error_log(0, -1, "qxuserc_msg_end: failed to close slave write %d.", errno);
        return -1;
    }
    for (HANDLE* h : {&c.self_event, &c.slave_sem, &c.master_sem}) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
    return 0;
}

int qxuserc_master_write_fd() {
    Channel& c = chan();
    std::lock_guard lock(c.mutex);
    return c.m2s[1];
}

int qxuserc_slave_write_fd() {
    Channel& c = chan();
    std::lock_guard lock(c.mutex);
    return c.s2m[1];
}

HANDLE qxuserc_slave_semaphore() {
    Channel& c = chan();
    std::lock_guard lock(c.mutex);
    return c.slave_sem;
}

int qxuserc_send_post(int fd, int command, QxusercError* error, int code, QxSet* set) {
    Channel& c = chan();
    HANDLE sem = nullptr;
    std::atomic<int32_t>* count = nullptr;
    bool to_slave = false;
    {
        std::lock_guard lock(c.mutex);
        if (fd != -1 && fd == c.m2s[1]) {
            sem = c.slave_sem;
            count = &c.slave_outstanding;
            to_slave = true;
        } else if (fd != -1 && fd == c.s2m[1]) {
            sem = c.master_sem;
            count = &c.master_outstanding;
        }
    }
    // The channel's reference: a maker-owned set is adopted.
    if (set && set->refcount() == 0) QxSet_ref(set);
    if (count && !reserve(*count)) {
        if (to_slave) qx_error_log(0, -1, "qxuserc_send_post: failed to relase slave %d", ERROR_TOO_MANY_POSTS);
        else qx_error_log(0, -1, "qxuserc_send_post: failed to relase master %d", ERROR_TOO_MANY_POSTS);
        free_objects(error, set);
        return -1;
    }
    UsercPost post{command, static_cast<uint32_t>(code), 0};
    bool tokens_ok = true;
    uint32_t token_a = 0;
    if (error) {
        token_a = qx_token_put(error);
        post.object_a = token_a;
        tokens_ok = token_a != 0 && !is_code(token_a);
    }
    if (set && tokens_ok) {
        post.object_b = qx_token_put(set);
        tokens_ok = post.object_b != 0;
    }
    ssize_t n = -1;
    int err = ENOMEM;
    if (tokens_ok) {
        do n = write(fd, &post, sizeof post);
        while (n < 0 && errno == EINTR);
        err = errno;
    }
    if (n != static_cast<ssize_t>(sizeof post)) {
        qx_error_log(0, -1, "qxuserc_send_post: failed to send message. %d %d", fd, n < 0 || !tokens_ok ? err : 0);
        if (token_a) qx_token_take(token_a);
        if (post.object_b) qx_token_take(post.object_b);
        free_objects(error, set);
        if (count) --*count;
        return -1;
    }
    if (sem && !ReleaseSemaphore(sem, 1, nullptr)) {
        // The record is in the pipe; it and its objects are freed when the
        // channel closes.
        if (to_slave) qx_error_log(0, -1, "qxuserc_send_post: failed to relase slave %d", static_cast<int>(GetLastError()));
        else qx_error_log(0, -1, "qxuserc_send_post: failed to relase master %d", static_cast<int>(GetLastError()));
        return -1;
    }
    return 0;
}

int qxuserc_exec(int command, QxSet* set) {
    int fd = qxuserc_master_write_fd();
    if (fd == -1) {
        qx_error_log(0, 0, "qxuserc_exec: master write fd not defined.");
        if (set) QxSet_unref(set);
        return -1;
    }
    if (qxuserc_send_post(fd, command, nullptr, 0, set) != 0) {
        qx_error_log(0, 0, "qxuserc_exec: failed to send.");
        return -1;
    }
    return 0;
}

void qxuserc_set_switch(QxusercSwitchFn fn) { g_switch.store(fn); }

void qxuserc_slave_callback(HANDLE) {
    Channel& c = chan();
    int fd;
    {
        std::lock_guard lock(c.mutex);
        fd = c.m2s[0];
    }
    if (fd == -1) return;
    UsercPost post{};
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&post);
    while (got < sizeof post) {
        ssize_t n = read(fd, bytes + got, sizeof post - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (got > 0) break;
            // Not silent: the record the semaphore counted stays unread.
            qx_error_log(0, -1, "qxuserc_slave_callback: failed to read the command pipe %d", errno);
            return;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > 0) --c.slave_outstanding;
    QxusercSwitchFn fn = g_switch.load();
    qxuserc_catch_post(fd, fn ? fn : qxuserc_exec_switch, &post, static_cast<int>(got));
}

int qxuserc_catch_post(int fd, QxusercSwitchFn fn, const UsercPost* post, int bytes) {
    if (bytes != static_cast<int>(sizeof(UsercPost))) {
        qx_error_log(0, -1, "qxuserc_catch_post: failed to receive message %d %d", fd, bytes);
        return -1;
    }
    QxusercError* error;
    int code;
    QxSet* set;
    take_objects(*post, &error, &code, &set);
    if (!fn) {
        qx_error_log(0, 0, "qxuserc_catch_post: switch routine is missing. %d", fd);
        free_objects(error, set);
        return -1;
    }
    int result = fn(post->command, error, code, set);
    free_objects(error, set);
    if (result == 0) return 0;
    if (result == -1 && qxuserc_post_to_gui(post->command, nullptr, nullptr, QXUSERC_ERROR_MARKER) != 0)
        qx_error_log(0, 0, "qxuserc_catch_post: failed to report error.");
    return -1;
}

int qxuserc_signal_self() {
    Channel& c = chan();
    std::lock_guard lock(c.mutex);
    if (!c.self_event) {
        char name[64];
        std::snprintf(name, sizeof name, "EVENT_%d_%d", static_cast<int>(GetCurrentProcessId()), 100);
        c.self_event = CreateEvent(1, 0, name);
        if (!c.self_event) {
            qx_error_log(0, 0, "open event %s failed", name);
            return -1;
        }
    }
    ++c.self_signals;
    if (!SetEvent(c.self_event)) {
        qx_error_log(0, -1, "NT_kill: SetEvent failed");
        return -1;
    }
    return 0;
}
