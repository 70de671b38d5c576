// The loop waits with one poll(2) over the watched sockets, the descriptors of
// the handles it waits for and its wake-up descriptor. What a caller sees is
// the dispatch of a select-based loop: a ready batch of sockets runs read
// watches, then write, then exception, each in the order the sockets were
// added; clients run in wait-array order after it; timers run after each.

#include "lib/qxu/qxevent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/qxu/qxhash.h"
#include "lib/qxu/qxpool.h"
#include "lib/qxu/qxprint.h"
#include "platform/win/thread.h"
#include "platform/win/wsaerror.h"

namespace {

struct T_timer {
    uint32_t interval;
    int pass_env;
    T_timer_fn handler;
    void* opaque;
};

struct HeapElem {
    double due;
    T_timer* timer;
    void** pos;  // the index entry's value: this element's position
};

struct T_event_handler {
    T_event_handler* next;
    T_watch_fn handler;
    void* opaque;
    void* spare;
};

struct T_event_watch {
    T_event_watch* next;
    T_event_watch* prev;
    uint32_t sock;
    int32_t kind;
    int suspended;
    int cleared;
    int renewed;
    T_event_handler* handlers;
    T_env* env;
};

struct NT_client {
    int type = 0;
    T_file_fn file_handler = nullptr;
    T_sem_fn sem_handler = nullptr;
    T_object_fn object_handler = nullptr;
    void* opaque = nullptr;
    HANDLE handle = nullptr;
    int file = -1;
    std::vector<char> buffer;
    int count = 0;
    int deleted = 0;
    int remove_after_call = 0;
    int slots = 1;  // a file reader stands for its event and its thread
};

constexpr int kTimerBuckets = 128;
constexpr int kWatchBuckets = 256;
constexpr size_t kHeapGrowth = 1024;
// Reserved wait slots: the socket event and the socket side of the loop.
constexpr int kOwnSlots = 2;
// How often the loop looks at handles that cannot be polled.
constexpr int kBlindSliceMs = 5;

}  // namespace

struct T_env {
    std::vector<HeapElem> heap;
    qx_hash* timer_index = nullptr;
    std::vector<int> master[3];
    int highest = -1;
    int32_t active = 0;
    T_event_watch* watches = nullptr;
    qx_hash* watch_table = nullptr;
    void* log_servers[9] = {};
    int log_server_index = -1;
    std::vector<std::unique_ptr<NT_client>> clients;
    std::vector<NT_client*> wait;  // clients in wait-array order, after the own slots
    int handle_count = kOwnSlots;
    int wake_fd = -1;
    std::atomic<bool> exit_flag{false};
    bool socket_ended = false;
    double delay = 0;
    int32_t refs = 1;
    int created = 1;
    T_clock_fn clock = nullptr;
    void* clock_arg = nullptr;
    // The timer whose handler runs now, and whether it touched its own pair.
    T_timer* running = nullptr;
    bool running_touched = false;

    ~T_env();
};

namespace {

std::mutex default_mutex;
T_env* default_env = nullptr;

T_env* env_or_default(T_env* env) { return env ? env : T_event_default_env(); }

double system_now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec / 1000);
}

void wake(T_env* env) {
    if (env->wake_fd < 0) return;
    uint64_t one = 1;
    while (write(env->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// ---- timers ----

uint32_t timer_hash(const void* key, void*) {
    const auto* t = static_cast<const T_timer*>(key);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t->handler) ^ reinterpret_cast<uintptr_t>(t->opaque));
}

int timer_cmp(const void* a, const void* b, void*) {
    const auto* x = static_cast<const T_timer*>(a);
    const auto* y = static_cast<const T_timer*>(b);
    return x->handler == y->handler && x->opaque == y->opaque ? 0 : 1;
}

void heap_place(T_env* env, size_t i, const HeapElem& e) {
    env->heap[i] = e;
    *e.pos = reinterpret_cast<void*>(i);
}

// Rises while strictly earlier than the parent: never passes an equal one.
void sift_up(T_env* env, size_t i) {
    HeapElem e = env->heap[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!(e.due < env->heap[parent].due)) break;
        heap_place(env, i, env->heap[parent]);
        i = parent;
    }
    heap_place(env, i, e);
}

// Sinks below the smaller child (the left one on a tie) only when that
// child is strictly earlier.
void sift_down(T_env* env, size_t i) {
    size_t n = env->heap.size();
    HeapElem e = env->heap[i];
    for (;;) {
        size_t c = 2 * i + 1;
        if (c >= n) break;
        if (c + 1 < n && env->heap[c + 1].due < env->heap[c].due) ++c;
        if (!(env->heap[c].due < e.due)) break;
        heap_place(env, i, env->heap[c]);
        i = c;
    }
    heap_place(env, i, e);
}

// Takes the element at i out of the heap and the index; returns its timer.
T_timer* heap_remove_at(T_env* env, size_t i) {
    T_timer* t = env->heap[i].timer;
    HeapElem last = env->heap.back();
    env->heap.pop_back();
    if (i < env->heap.size()) {
        heap_place(env, i, last);
        sift_down(env, i);
        sift_up(env, reinterpret_cast<uintptr_t>(*last.pos));
    }
    hash_remove_env(env, env->timer_index, t);
    return t;
}

// Removes the pending timer of the pair; true when there was one.
bool timer_remove_pair(T_env* env, T_timer_fn handler, void* opaque) {
    T_timer probe{0, 0, handler, opaque};
    if (env->running && env->running->handler == handler && env->running->opaque == opaque)
        env->running_touched = true;
    void** pos = hash_lookup_ref(env->timer_index, &probe);
    if (!pos) return false;
    T_timer* t = heap_remove_at(env, reinterpret_cast<uintptr_t>(*pos));
    qx_pool_free(env, t);
    return true;
}

// Enters a timer record (owned by the heap from now on). 0 when out of memory.
int timer_insert(T_env* env, T_timer* t, double due) {
    if (env->heap.size() == env->heap.capacity()) {
        try {
            env->heap.reserve(env->heap.size() + kHeapGrowth);
        } catch (...) {
            return 0;
        }
    }
    if (!hash_insert(env, env->timer_index, t, nullptr)) return 0;
    void** pos = hash_lookup_ref(env->timer_index, t);
    env->heap.push_back({due, t, pos});
    sift_up(env, env->heap.size() - 1);
    return 1;
}

// ---- watches ----

void* watch_key(int sock, int kind) {
    return qx_hash_key((static_cast<uint32_t>(kind) << 30) | (static_cast<uint32_t>(sock) & 0x3fffffffu));
}

void free_handlers(T_env* env, T_event_handler* h) {
    while (h) {
        T_event_handler* next = h->next;
        qx_pool_free(env, h);
        h = next;
    }
}

// The watch table's value release: unlinks the record from the list first.
void free_watch(void* item) {
    auto* w = static_cast<T_event_watch*>(item);
    T_env* env = w->env;
    if (w->prev) w->prev->next = w->next;
    else env->watches = w->next;
    if (w->next) w->next->prev = w->prev;
    free_handlers(env, w->handlers);
    qx_pool_free(env, w);
}

bool in_master(T_env* env, int kind, int sock) {
    auto& set = env->master[kind];
    return std::find(set.begin(), set.end(), sock) != set.end();
}

// Adds the socket to the kind's set; false when the set is full. The count
// of active watches follows the sets, so the loop can tell when none is left.
bool master_add(T_env* env, int kind, int sock) {
    auto& set = env->master[kind];
    if (std::find(set.begin(), set.end(), sock) != set.end()) return true;
    if (set.size() >= static_cast<size_t>(T_EVENT_MAX_SOCKETS)) return false;
    set.push_back(sock);
    env->highest = std::max(env->highest, sock);
    ++env->active;
    wake(env);
    return true;
}

void master_remove(T_env* env, int kind, int sock) {
    auto& set = env->master[kind];
    auto it = std::find(set.begin(), set.end(), sock);
    if (it == set.end()) return;
    set.erase(it);  // the following entries keep their order
    --env->active;
    wake(env);
}

T_event_watch* find_watch(T_env* env, int sock, int kind) {
    return static_cast<T_event_watch*>(hash_lookup(env->watch_table, watch_key(sock, kind)));
}

bool valid_kind(int kind) { return kind >= T_EVENT_READ && kind <= T_EVENT_EXCEPT; }

// ---- clients ----

bool slots_free(T_env* env, int slots) { return env->handle_count + slots <= T_EVENT_MAX_HANDLES; }

NT_client* add_client(T_env* env, std::unique_ptr<NT_client> c) {
    if (!slots_free(env, c->slots)) {
        qx_error_log(0, 0, "T_event: wait array full (%d handles)", env->handle_count);
        return nullptr;
    }
    NT_client* raw = c.get();
    try {
        env->clients.push_back(std::move(c));
        env->wait.push_back(raw);
    } catch (...) {
        if (!env->clients.empty() && env->clients.back().get() == raw) env->clients.pop_back();
        return nullptr;
    }
    env->handle_count += raw->slots;
    wake(env);
    return raw;
}

// Takes the client out of the wait array: the last entry fills the hole.
void remove_from_wait(T_env* env, NT_client* c) {
    auto it = std::find(env->wait.begin(), env->wait.end(), c);
    if (it == env->wait.end()) return;
    *it = env->wait.back();
    env->wait.pop_back();
    env->handle_count -= c->slots;
}

void release_client(NT_client* c) {
    if (c->type == NT_CLIENT_THREAD && c->handle) CloseHandle(c->handle);
    c->handle = nullptr;
}

void free_deleted_clients(T_env* env) {
    auto& list = env->clients;
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->deleted) {
            release_client(it->get());
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

int apply_client_callback(T_env* env, NT_client* c) {
    switch (c->type) {
    case NT_CLIENT_FILE:
        c->file_handler(c->buffer.data(), c->count, c->opaque);
        return 0;
    case NT_CLIENT_SEMAPHORE:
        ResetEvent(c->handle);  // only a manual-reset event needs it
        c->sem_handler(c->handle);
        return 0;
    case NT_CLIENT_THREAD:
        remove_from_wait(env, c);
        c->object_handler(c->opaque);
        c->deleted = 1;
        return 0;
    case NT_CLIENT_OBJECT:
        c->object_handler(c->opaque);
        if (c->remove_after_call) {
            remove_from_wait(env, c);
            c->deleted = 1;
        }
        return 0;
    default:
        qx_error_log(0, 0, "apply_client_callback: unknown client type %d", c->type);
        return -1;
    }
}

// One read of a file client; false when the reader has ended.
bool read_file_client(NT_client* c) {
    ssize_t n;
    while ((n = read(c->file, c->buffer.data(), c->buffer.size())) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        c->count = static_cast<int>(n);
        return true;
    }
    if (n < 0 && errno == EAGAIN) {
        c->count = 0;
        return true;
    }
    // The writer is gone (end of file) or the read failed: the reader ends.
    qx_error_log(0, -1, "file_worker: ReadFileEx(%d) failed. error=%d", c->file, n == 0 ? 0 : errno);
    return false;
}

void store_delay(T_env* env) { env->delay = T_event_run_timers(env); }

// Runs the watches of one kind for the sockets found ready.
void dispatch_kind(T_env* env, int kind, const std::vector<int>& ready) {
    for (int sock : ready) {
        auto* w = find_watch(env, sock, kind);
        if (!w) continue;
        if (w->cleared) {
            hash_remove_env(env, env->watch_table, watch_key(sock, kind));
            continue;
        }
        if (w->suspended) continue;
        w->renewed = 0;
        for (T_event_handler* h = w->handlers; h;) {
            h->handler(sock, h->opaque);
            // A handler that cleared, suspended or renewed its watch ends the
            // walk; after a renewal h itself may be gone.
            if (w->cleared || w->suspended || w->renewed) break;
            h = h->next;
        }
    }
}

bool has_work(T_env* env) { return !env->wait.empty() || env->active > 0 || !env->heap.empty(); }

}  // namespace

T_env::~T_env() {
    for (auto& c : clients) release_client(c.get());
    for (auto& e : heap) qx_pool_free(this, e.timer);
    if (timer_index) hash_destroy_env(this, timer_index);
    if (watch_table) hash_destroy_env(this, watch_table);
    if (wake_fd >= 0) close(wake_fd);
}

// ---- environments ----

T_env* qxd_env_init() {
    std::unique_ptr<T_env> env;
    try {
        env = std::make_unique<T_env>();
    } catch (...) {
        qx_error_log(0, 0, "qxd_env_init: calloc failed");
        return nullptr;
    }
    env->timer_index = hash_create(kTimerBuckets, timer_hash, timer_cmp, nullptr, nullptr, nullptr);
    if (!env->timer_index) {
        qx_error_log(0, 0, "T_env_new: heap_create failed");
        return nullptr;
    }
    env->watch_table = hash_create(kWatchBuckets, nullptr, nullptr, free_watch, nullptr, nullptr);
    if (!env->watch_table) {
        qx_error_log(0, 0, "T_env_new: hash_create failed");
        return nullptr;
    }
    hash_set_free_on_remove(env->watch_table);
    env->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (env->wake_fd < 0) {
        qx_error_log(0, -1, "NT_add_socket_client: failed to create signals socket");
        return nullptr;
    }
    return env.release();
}

void qxd_env_destroy(T_env* env) {
    if (!env) return;
    if (qx_verbose) qx_debug_log(0, 0, "qxd_env_destroy: env 0x%p (alloced = %d)", static_cast<void*>(env), env->created);
    if (qx_verbose) qx_debug_log(0, 0, "NT_mainloop_cleanup: env 0x%p re_cnt %d", static_cast<void*>(env), env->refs);
    if (--env->refs > 0 || !env->created) return;
    if (qx_verbose) qx_debug_log(0, 0, "do_qxd_env_destroy: 0x%p", static_cast<void*>(env));
    {
        std::lock_guard lock(default_mutex);
        if (default_env == env) default_env = nullptr;
    }
    std::unique_ptr<T_env> owner(env);
}

T_env* T_event_default_env() {
    std::lock_guard lock(default_mutex);
    if (!default_env) default_env = qxd_env_init();
    return default_env;
}

void T_event_set_clock(T_env* env, T_clock_fn clock, void* arg) {
    env = env_or_default(env);
    env->clock = clock;
    env->clock_arg = arg;
}

double T_event_now(T_env* env) {
    env = env_or_default(env);
    return env->clock ? env->clock(env->clock_arg) : system_now();
}

void** T_env_log_servers(T_env* env) { return env_or_default(env)->log_servers; }
int* T_env_log_server_index(T_env* env) { return &env_or_default(env)->log_server_index; }

// ---- timers ----

int T_event_do_sched(T_env* env, double due, uint32_t interval, T_timer_fn handler, void* opaque, int pass_env) {
    env = env_or_default(env);
    if (!env || !handler) return 0;
    timer_remove_pair(env, handler, opaque);
    auto* t = static_cast<T_timer*>(qx_pool_alloc(env, sizeof(T_timer)));
    if (!t) {
        if (qx_verbose) qx_debug_log(0, 0, "T_event_do_sched: calloc()");
        return 0;
    }
    *t = {interval, pass_env, handler, opaque};
    if (!timer_insert(env, t, due)) {
        if (qx_verbose) qx_debug_log(0, 0, "T_event_do_sched: heap_insert()");
        qx_pool_free(env, t);
        return 0;
    }
    wake(env);
    return 1;
}

int T_event_periodic(uint32_t interval, T_timer_fn handler, void* opaque) {
    T_env* env = T_event_default_env();
    return T_event_do_sched(env, T_event_now(env) + interval, interval, handler, opaque, 0);
}

int T_event_do_timeout(T_env* env, uint32_t delay, T_timer_fn handler, void* opaque) {
    env = env_or_default(env);
    return T_event_do_sched(env, T_event_now(env) + delay, 0, handler, opaque, 0);
}

int T_event_timeout(uint32_t delay, T_timer_fn handler, void* opaque) {
    return T_event_do_timeout(nullptr, delay, handler, opaque);
}

int T_event_do_untimeout(T_env* env, T_timer_fn handler, void* opaque) {
    env = env_or_default(env);
    if (!env) return 0;
    bool removed = timer_remove_pair(env, handler, opaque);
    if (removed) wake(env);
    return removed ? 1 : 0;
}

int T_event_untimeout(T_timer_fn handler, void* opaque) { return T_event_do_untimeout(nullptr, handler, opaque); }

int T_event_do_retimeout(T_env* env, uint32_t delay, T_timer_fn handler, void* opaque) {
    T_event_do_untimeout(env, handler, opaque);
    return T_event_do_timeout(env, delay, handler, opaque);
}

int T_event_retimeout(uint32_t delay, T_timer_fn handler, void* opaque) {
    return T_event_do_retimeout(nullptr, delay, handler, opaque);
}

double T_event_run_timers(T_env* env) {
    env = env_or_default(env);
    for (;;) {
        if (env->heap.empty()) return 0;
        double now = T_event_now(env);
        if (env->heap[0].due > now) return env->heap[0].due - now;
        T_timer* t = heap_remove_at(env, 0);
        T_timer* outer = env->running;
        bool outer_touched = env->running_touched;
        env->running = t;
        env->running_touched = false;
        if (t->pass_env)
            reinterpret_cast<void (*)(T_env*, void*)>(reinterpret_cast<void (*)()>(t->handler))(env, t->opaque);
        else t->handler(t->opaque);
        bool touched = env->running_touched;
        env->running = outer;
        env->running_touched = outer_touched;
        // A periodic timer whose handler rescheduled or removed its own pair
        // keeps what the handler decided.
        if (t->interval != 0 && !touched && timer_insert(env, t, now + t->interval)) continue;
        qx_pool_free(env, t);
    }
}

// ---- watches ----

int T_event_do_set(T_env* env, int sock, T_watch_fn handler, void* opaque, int kind) {
    env = env_or_default(env);
    if (!env || sock < 0 || !valid_kind(kind) || !handler) return 0;
    if (!in_master(env, kind, sock) && env->master[kind].size() >= static_cast<size_t>(T_EVENT_MAX_SOCKETS)) {
        qx_error_log(0, 0, "T_event_do_set: too many sockets (%d) for kind %d", T_EVENT_MAX_SOCKETS, kind);
        return 0;
    }
    auto* h = static_cast<T_event_handler*>(qx_pool_alloc(env, sizeof(T_event_handler)));
    if (!h) {
        if (qx_verbose) qx_debug_log(0, 0, "T_event_do_set: calloc(1,%d)", static_cast<int>(sizeof(T_event_handler)));
        return 0;
    }
    T_event_watch* w = find_watch(env, sock, kind);
    if (!w) {
        w = static_cast<T_event_watch*>(qx_pool_alloc(env, sizeof(T_event_watch)));
        if (!w) {
            if (qx_verbose) qx_debug_log(0, 0, "T_event_do_set: calloc(1,%d)", static_cast<int>(sizeof(T_event_watch)));
            qx_pool_free(env, h);
            return 0;
        }
        std::memset(w, 0, sizeof *w);
        w->sock = static_cast<uint32_t>(sock);
        w->kind = kind;
        w->env = env;
        if (!hash_insert(env, env->watch_table, watch_key(sock, kind), w)) {
            if (qx_verbose) qx_debug_log(0, 0, "T_event_do_set: hash_insert()");
            qx_pool_free(env, w);
            qx_pool_free(env, h);
            return 0;
        }
        w->next = env->watches;
        if (w->next) w->next->prev = w;
        env->watches = w;
    }
    if (w->cleared) {
        free_handlers(env, w->handlers);
        w->handlers = nullptr;
        w->cleared = 0;
        w->renewed = 1;
    }
    w->suspended = 0;
    *h = {w->handlers, handler, opaque, nullptr};
    w->handlers = h;
    master_add(env, kind, sock);  // room was checked above
    return 1;
}

int T_event_set_read(int sock, T_watch_fn handler, void* opaque) {
    return T_event_do_set(nullptr, sock, handler, opaque, T_EVENT_READ);
}
int T_event_set_write(int sock, T_watch_fn handler, void* opaque) {
    return T_event_do_set(nullptr, sock, handler, opaque, T_EVENT_WRITE);
}
int T_event_set_except(int sock, T_watch_fn handler, void* opaque) {
    return T_event_do_set(nullptr, sock, handler, opaque, T_EVENT_EXCEPT);
}
int T_event_do_set_read(T_env* env, int sock, T_watch_fn handler, void* opaque) {
    return T_event_do_set(env, sock, handler, opaque, T_EVENT_READ);
}
int T_event_do_set_write(T_env* env, int sock, T_watch_fn handler, void* opaque) {
    return T_event_do_set(env, sock, handler, opaque, T_EVENT_WRITE);
}
int T_event_do_set_except(T_env* env, int sock, T_watch_fn handler, void* opaque) {
    return T_event_do_set(env, sock, handler, opaque, T_EVENT_EXCEPT);
}

void T_event_do_clear(T_env* env, int sock, int kind) {
    env = env_or_default(env);
    if (!env || !valid_kind(kind)) return;
    T_event_watch* w = find_watch(env, sock, kind);
    if (!w || w->cleared) return;
    w->cleared = 1;
    master_remove(env, kind, sock);
}

void T_event_clear_read(int sock) { T_event_do_clear(nullptr, sock, T_EVENT_READ); }
void T_event_clear_write(int sock) { T_event_do_clear(nullptr, sock, T_EVENT_WRITE); }
void T_event_clear_except(int sock) { T_event_do_clear(nullptr, sock, T_EVENT_EXCEPT); }
void T_event_do_clear_read(T_env* env, int sock) { T_event_do_clear(env, sock, T_EVENT_READ); }
void T_event_do_clear_write(T_env* env, int sock) { T_event_do_clear(env, sock, T_EVENT_WRITE); }
void T_event_do_clear_except(T_env* env, int sock) { T_event_do_clear(env, sock, T_EVENT_EXCEPT); }

void T_event_do_suspend(T_env* env, int sock, int kind) {
    env = env_or_default(env);
    if (!env || !valid_kind(kind)) return;
    T_event_watch* w = find_watch(env, sock, kind);
    if (!w || w->suspended) return;
    w->suspended = 1;
    master_remove(env, kind, sock);
}

void T_event_do_suspend_read(T_env* env, int sock) { T_event_do_suspend(env, sock, T_EVENT_READ); }
void T_event_do_suspend_write(T_env* env, int sock) { T_event_do_suspend(env, sock, T_EVENT_WRITE); }
void T_event_do_suspend_except(T_env* env, int sock) { T_event_do_suspend(env, sock, T_EVENT_EXCEPT); }

int T_event_do_resume(T_env* env, int sock, int kind) {
    env = env_or_default(env);
    if (!env || !valid_kind(kind)) return 0;
    T_event_watch* w = find_watch(env, sock, kind);
    // A cleared watch stays cleared: only a new set brings it back.
    if (!w || !w->suspended || w->cleared) return 1;
    if (!master_add(env, kind, sock)) {
        qx_error_log(0, 0, "T_event_do_resume: too many sockets (%d) for kind %d", T_EVENT_MAX_SOCKETS, kind);
        return 0;
    }
    w->suspended = 0;
    return 1;
}

int T_event_do_resume_read(T_env* env, int sock) { return T_event_do_resume(env, sock, T_EVENT_READ); }
int T_event_do_resume_write(T_env* env, int sock) { return T_event_do_resume(env, sock, T_EVENT_WRITE); }
int T_event_do_resume_except(T_env* env, int sock) { return T_event_do_resume(env, sock, T_EVENT_EXCEPT); }

int T_event_active_watches(T_env* env) { return env_or_default(env)->active; }

// ---- clients ----

int T_event_do_add_file(T_env* env, int fd, T_file_fn handler, void* opaque) {
    env = env_or_default(env);
    if (!env || fd < 0 || !handler) return 0;
    std::unique_ptr<NT_client> c;
    try {
        c = std::make_unique<NT_client>();
        c->buffer.resize(T_EVENT_FILE_BUFFER);
    } catch (...) {
        qx_error_log(0, 0, "NT_add_file_client malloc failed");
        return 0;
    }
    c->type = NT_CLIENT_FILE;
    c->file = fd;
    c->file_handler = handler;
    c->opaque = opaque;
    c->slots = 2;
    if (!add_client(env, std::move(c))) {
        qx_error_log(0, 0, "set file: Create thread failed");
        return 0;
    }
    return 1;
}

int T_event_add_file(int fd, T_file_fn handler, void* opaque) {
    return T_event_do_add_file(nullptr, fd, handler, opaque);
}

namespace {

NT_client* add_handle_client(T_env* env, int type, HANDLE h) {
    if (!env) return nullptr;
    SetLastError(ERROR_SUCCESS);
    if (qx_handle_fd(h) < 0 && GetLastError() == ERROR_INVALID_HANDLE) return nullptr;
    std::unique_ptr<NT_client> c;
    try {
        c = std::make_unique<NT_client>();
    } catch (...) {
        return nullptr;
    }
    c->type = type;
    c->handle = h;
    return add_client(env, std::move(c));
}

}  // namespace

int T_event_do_add_thread(T_env* env, HANDLE h, T_object_fn handler, void* opaque) {
    env = env_or_default(env);
    if (!handler) return 0;
    NT_client* c = add_handle_client(env, NT_CLIENT_THREAD, h);
    if (!c) return 0;
    c->object_handler = handler;
    c->opaque = opaque;
    return 1;
}

int T_event_add_object(HANDLE h, T_object_fn handler, void* opaque) {
    return T_event_do_add_thread(nullptr, h, handler, opaque);
}

int NT_semaphore(T_env* env, HANDLE h, T_sem_fn handler) {
    env = env_or_default(env);
    if (!handler) return 0;
    NT_client* c = add_handle_client(env, NT_CLIENT_SEMAPHORE, h);
    if (!c) return 0;
    c->sem_handler = handler;
    return 1;
}

int T_event_do_NT_add_object(T_env* env, HANDLE h, T_object_fn handler, void* opaque, int remove_after_call) {
    env = env_or_default(env);
    NT_client* c = handler ? add_handle_client(env, NT_CLIENT_OBJECT, h) : nullptr;
    if (!c) {
        qx_error_log(0, 0, "T_event_NT_add_object: failed to allocate memory");
        return -1;
    }
    c->object_handler = handler;
    c->opaque = opaque;
    c->remove_after_call = remove_after_call;
    return 0;
}

int T_event_NT_add_object(HANDLE h, T_object_fn handler, void* opaque, int remove_after_call) {
    return T_event_do_NT_add_object(nullptr, h, handler, opaque, remove_after_call);
}

// ---- the loop ----

void T_event_do_exit(T_env* env) {
    env = env_or_default(env);
    if (!env) return;
    env->exit_flag.store(true);
    wake(env);
}

int T_event_do_mainloop(T_env* env) {
    env = env_or_default(env);
    if (!env) return -1;
    env->exit_flag.store(false);
    env->socket_ended = false;
    store_delay(env);

    std::vector<pollfd> fds;
    std::vector<NT_client*> polled;  // the client of each descriptor after the sockets
    std::vector<int> ready[3];
    std::unordered_map<int, size_t> slot_of;  // socket -> its pollfd
    for (;;) {
        free_deleted_clients(env);
        if (env->socket_ended || env->exit_flag.load()) return 0;
        if (!has_work(env)) return 0;

        // One descriptor per socket, asked for every kind it is watched for.
        fds.clear();
        polled.clear();
        fds.push_back({env->wake_fd, POLLIN, 0});
        slot_of.clear();
        for (int kind = 0; kind < 3; ++kind) {
            static const short want[3] = {POLLIN, POLLOUT, POLLPRI};
            for (int sock : env->master[kind]) {
                auto [it, fresh] = slot_of.try_emplace(sock, fds.size());
                if (fresh) fds.push_back({sock, want[kind], 0});
                else fds[it->second].events = static_cast<short>(fds[it->second].events | want[kind]);
            }
        }
        size_t first_client = fds.size();
        bool blind = false;
        for (NT_client* c : env->wait) {
            int fd = c->type == NT_CLIENT_FILE ? c->file : qx_handle_fd(c->handle);
            if (fd < 0) {
                blind = true;
                fd = -1;  // poll ignores it
            }
            fds.push_back({fd, POLLIN, 0});
            polled.push_back(c);
        }
        int timeout = env->delay > 0 ? static_cast<int>(std::min(std::ceil(env->delay), 2147483647.0)) : -1;
        if (blind && (timeout < 0 || timeout > kBlindSliceMs)) timeout = kBlindSliceMs;

        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            qx_error_log(0, -1, "T_evenet_NT_mainloop: wait failed");
            return -1;
        }
        bool woken = fds[0].revents & POLLIN;
        if (woken) {
            uint64_t drained;
            while (read(env->wake_fd, &drained, sizeof drained) > 0) {
            }
        }

        // The socket batch, as select would report it.
        bool any_socket = false;
        for (auto& r : ready) r.clear();
        for (size_t i = 1; i < first_client; ++i) {
            if (fds[i].revents & POLLNVAL) {
                WSASetLastError(WSAENOTSOCK);
                qx_error_log(0, -2, "socket_worker (%u): select failed", GetCurrentThreadId());
                env->socket_ended = true;
            }
        }
        if (env->socket_ended) {
            if (qx_verbose) qx_debug_log(0, 0, "T_event_mainloop: socket thread aborted");
            continue;
        }
        for (int kind = 0; kind < 3; ++kind) {
            for (int sock : env->master[kind]) {
                short re = fds[slot_of[sock]].revents;
                bool hit = false;
                switch (kind) {
                case T_EVENT_READ: hit = re & (POLLIN | POLLHUP | POLLERR); break;
                // A failed connect is an exception, not a writable socket.
                case T_EVENT_WRITE: hit = (re & POLLOUT) && !(re & POLLERR); break;
                case T_EVENT_EXCEPT: hit = re & (POLLPRI | POLLERR); break;
                }
                if (hit) {
                    ready[kind].push_back(sock);
                    any_socket = true;
                }
            }
        }
        // A batch, a time-out or a change all end with the due timers.
        if (any_socket || n == 0 || woken) {
            for (int kind = 0; kind < 3; ++kind) dispatch_kind(env, kind, ready[kind]);
            store_delay(env);
        }

        // Clients, in wait-array order as one wait each would find them.
        for (size_t i = 0; i < polled.size(); ++i) {
            NT_client* c = polled[i];
            if (c->deleted || std::find(env->wait.begin(), env->wait.end(), c) == env->wait.end()) continue;
            bool maybe = fds[first_client + i].fd < 0 || fds[first_client + i].revents != 0;
            if (!maybe) continue;
            if (c->type == NT_CLIENT_FILE) {
                if (!read_file_client(c)) {
                    remove_from_wait(env, c);
                    c->deleted = 1;
                    qx_error_log(0, 0, "T_event_mainloop: file thread aborted");
                    store_delay(env);
                    continue;
                }
                if (c->count == 0) continue;
            } else if (uint32_t r = WaitForSingleObject(c->handle, 0); r != WAIT_OBJECT_0) {
                if (r == WAIT_FAILED && GetLastError() == ERROR_INVALID_HANDLE) {
                    // Closed under us: nothing will ever signal it.
                    remove_from_wait(env, c);
                    c->deleted = 1;
                }
                continue;
            }
            apply_client_callback(env, c);
            store_delay(env);
        }
    }
}

int T_event_mainloop() { return T_event_do_mainloop(nullptr); }

// ---- emulated signals ----

int NT_kill(int pid, int sig) {
    HANDLE process = OpenProcess(pid);
    if (!process) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) errno = ESRCH;
        return -1;
    }
    char name[64];
    std::snprintf(name, sizeof name, "EVENT_%d_%d", pid, sig);
    if (HANDLE ev = OpenEvent(name)) {
        bool ok = SetEvent(ev) != 0;
        CloseHandle(ev);
        if (!ok) {
            qx_error_log(0, -1, "NT_kill: SetEvent failed");
            CloseHandle(process);
            return -1;
        }
    } else if (qx_verbose) {
        qx_debug_log(0, 0, "NT_kill: open event %s failed", name);
    }
    CloseHandle(process);
    return 0;
}
