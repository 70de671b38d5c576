// The loop waits on Linux with epoll: the watched sockets stay registered
// from one pass to the next, and a pass hands the kernel only what changed
// since the last one, so a watch cleared and set again before the next wait
// costs no system call. What a caller sees is the dispatch of a select-based
// loop: a ready batch of sockets runs read watches, then write, then
// exception, each in the order the sockets entered their set; clients run in
// wait-array order after it; timers run after each. The wait objects'
// descriptors, when there are any, are polled together with the epoll
// descriptor.

#include "lib/qxu/qxevent.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/qxu/qxhash.h"
#include "lib/qxu/qxpool.h"
#include "lib/qxu/qxprint.h"
#include "platform/win/thread.h"
#include "platform/win/wsaerror.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QX_TIMER_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QX_TIMER_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QX_TIMER_POISON(p, n) ((void)(p), (void)(n))
#define QX_TIMER_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

struct T_timer {
    uint32_t interval;
    int pass_env;
    T_timer_fn handler;
    void* opaque;
    size_t pos;        // its place in the heap
    T_timer* next_free;
};

struct HeapElem {
    double due;
    T_timer* timer;
};

// The timer index: (handler, opaque) -> timer, open addressing with linear
// probing, so that a look-up costs a probe or two however many timers wait.
class TimerIndex {
public:
    bool init() {
        try {
            slots_.assign(kInitial, nullptr);
        } catch (...) {
            return false;
        }
        return true;
    }
    T_timer* find(T_timer_fn handler, void* opaque) const {
        for (size_t i = home(handler, opaque);; i = (i + 1) & mask()) {
            T_timer* t = slots_[i];
            if (!t || (t->handler == handler && t->opaque == opaque)) return t;
        }
    }
    // False when out of memory; the pair must not be present.
    bool insert(T_timer* t) {
        if ((count_ + 1) * 2 > slots_.size() && !grow()) return false;
        place(t);
        ++count_;
        return true;
    }
    void erase(const T_timer* t) {
        size_t i = home(t->handler, t->opaque);
        while (slots_[i] != t) i = (i + 1) & mask();
        // Backward shift: every entry after the hole that may sit there moves up.
        slots_[i] = nullptr;
        for (size_t j = (i + 1) & mask(); slots_[j]; j = (j + 1) & mask()) {
            size_t k = home(slots_[j]->handler, slots_[j]->opaque);
            bool between = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (between) continue;
            slots_[i] = slots_[j];
            slots_[j] = nullptr;
            i = j;
        }
        --count_;
    }

private:
    static constexpr size_t kInitial = 256;
    size_t mask() const { return slots_.size() - 1; }
    size_t home(T_timer_fn handler, const void* opaque) const {
        uint64_t x = reinterpret_cast<uintptr_t>(handler) ^ reinterpret_cast<uintptr_t>(opaque);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        return static_cast<size_t>(x) & mask();
    }
    void place(T_timer* t) {
        size_t i = home(t->handler, t->opaque);
        while (slots_[i]) i = (i + 1) & mask();
        slots_[i] = t;
    }
    bool grow() {
        std::vector<T_timer*> old;
        try {
            old.assign(slots_.size() * 2, nullptr);
        } catch (...) {
            return false;
        }
        old.swap(slots_);
        for (T_timer* t : old)
            if (t) place(t);
        return true;
    }
    std::vector<T_timer*> slots_;
    size_t count_ = 0;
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

// What the loop knows of one descriptor: the kinds it is in the sets for,
// when it entered each set (the order of a batch), and what epoll has.
struct FdState {
    uint64_t seq[3] = {};
    uint32_t registered = 0;  // events epoll has for it
    uint32_t gen = 0;         // of its registration, carried in its events
    uint64_t ino = 0;         // the file registered under the number
    uint8_t kinds = 0;        // bit per kind in the sets
    bool in_epoll = false;
    bool dirty = false;       // on the change list
    bool renew = false;       // hand it to epoll again even when unchanged
    bool parked = false;      // reported something no watch sees; left out
};

struct Ready {
    uint64_t seq;
    int sock;
};

constexpr int kWatchBuckets = 256;
constexpr size_t kHeapGrowth = 1024;
constexpr size_t kTimerSlab = 256;
// Reserved wait slots: the socket event and the socket side of the loop.
constexpr int kOwnSlots = 2;
// How often the loop looks at handles that cannot be polled.
constexpr int kBlindSliceMs = 5;
constexpr uint64_t kWakeTag = ~uint64_t{0};
constexpr size_t kMostEvents = 3 * T_EVENT_MAX_SOCKETS + 1;  // and the wake-up
// Descriptor numbers the loop keeps state for (the kernel's own ceiling).
constexpr int kMostFds = 1 << 20;

constexpr uint32_t epoll_events_of(uint8_t kinds) {
    return ((kinds & 1) ? EPOLLIN : 0u) | ((kinds & 2) ? EPOLLOUT : 0u) | ((kinds & 4) ? EPOLLPRI : 0u);
}

// The thread that runs a loop marks it with the address of this.
thread_local char loop_thread_mark;

}  // namespace

struct T_env {
    std::vector<HeapElem> heap;
    TimerIndex timer_index;
    std::vector<std::unique_ptr<T_timer[]>> timer_slabs;
    T_timer* free_timers = nullptr;
    int counts[3] = {};  // sockets in each kind's set
    uint64_t next_seq = 0;
    std::vector<FdState> fds;
    std::vector<int> changed;  // descriptors whose epoll entry is due a change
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
    int epoll_fd = -1;
    std::atomic<bool> exit_flag{false};
    // Set while a loop runs: the running thread's mark. Only other threads
    // need to wake it.
    std::atomic<const void*> loop_thread{nullptr};
    bool socket_ended = false;
    double delay = 0;
    int32_t refs = 1;
    int created = 1;
    T_clock_fn clock = nullptr;
    void* clock_arg = nullptr;
    // The timer whose handler runs now, and whether it touched its own pair.
    T_timer* running = nullptr;
    bool running_touched = false;
    // One pass's working lists, kept to spare allocations.
    std::vector<epoll_event> events;
    std::vector<Ready> ready[3];
    std::vector<pollfd> client_fds;
    std::vector<NT_client*> polled;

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

// Interrupts a wait in progress. The loop's own thread never waits while it
// changes its loop, and a loop that is not running reads every change when
// it starts, so only a change from another thread to a running loop writes.
void wake(T_env* env) {
    const void* runner = env->loop_thread.load();
    if (!runner || runner == &loop_thread_mark || env->wake_fd < 0) return;
    uint64_t one = 1;
    while (write(env->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// ---- timers ----

T_timer* timer_alloc(T_env* env) {
    if (!env->free_timers) {
        try {
            auto slab = std::make_unique<T_timer[]>(kTimerSlab);
            for (size_t i = 0; i < kTimerSlab; ++i) {
                slab[i].next_free = env->free_timers;
                env->free_timers = &slab[i];
            }
            env->timer_slabs.push_back(std::move(slab));
        } catch (...) {
            return nullptr;
        }
    }
    T_timer* t = env->free_timers;
    env->free_timers = t->next_free;
    QX_TIMER_UNPOISON(t, sizeof *t);
    return t;
}

// A free record is poisoned up to its link, so that the sanitizer reports a
// timer used after it was freed.
void timer_free(T_env* env, T_timer* t) {
    t->next_free = env->free_timers;
    env->free_timers = t;
    QX_TIMER_POISON(t, offsetof(T_timer, next_free));
}

void heap_place(T_env* env, size_t i, const HeapElem& e) {
    env->heap[i] = e;
    e.timer->pos = i;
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
        sift_up(env, last.timer->pos);
    }
    env->timer_index.erase(t);
    return t;
}

// Removes the pending timer of the pair; true when there was one.
bool timer_remove_pair(T_env* env, T_timer_fn handler, void* opaque) {
    if (env->running && env->running->handler == handler && env->running->opaque == opaque)
        env->running_touched = true;
    T_timer* t = env->timer_index.find(handler, opaque);
    if (!t) return false;
    timer_free(env, heap_remove_at(env, t->pos));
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
    if (!env->timer_index.insert(t)) return 0;
    env->heap.push_back({due, t});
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

// The state of a descriptor, made when first needed; null when out of memory.
FdState* fd_state(T_env* env, int sock) {
    if (static_cast<size_t>(sock) < env->fds.size()) return &env->fds[static_cast<size_t>(sock)];
    if (sock >= kMostFds) return nullptr;
    try {
        size_t size = std::max(static_cast<size_t>(sock) + 1, env->fds.size() * 2);
        env->fds.resize(size);
        // The change list holds a descriptor at most once, so it never grows
        // while the loop runs.
        env->changed.reserve(size);
    } catch (...) {
        return nullptr;
    }
    return &env->fds[static_cast<size_t>(sock)];
}

FdState* known_fd(T_env* env, int sock) {
    return sock >= 0 && static_cast<size_t>(sock) < env->fds.size() ? &env->fds[static_cast<size_t>(sock)] : nullptr;
}

// Puts the descriptor on the change list that the next pass hands to epoll.
// A change to its watches also takes it back from being left out.
void fd_changed(T_env* env, int sock, FdState* s) {
    s->parked = false;
    if (s->dirty) return;
    s->dirty = true;
    env->changed.push_back(sock);
    wake(env);
}

bool in_master(T_env* env, int kind, int sock) {
    FdState* s = known_fd(env, sock);
    return s && (s->kinds & (1u << kind));
}

// Adds the socket to the kind's set; false when the set is full. The count
// of active watches follows the sets, so the loop can tell when none is left.
bool master_add(T_env* env, int kind, int sock) {
    FdState* s = fd_state(env, sock);
    if (!s) return false;
    if (s->kinds & (1u << kind)) return true;
    if (env->counts[kind] >= T_EVENT_MAX_SOCKETS) return false;
    s->kinds = static_cast<uint8_t>(s->kinds | (1u << kind));
    s->seq[kind] = ++env->next_seq;
    ++env->counts[kind];
    env->highest = std::max(env->highest, sock);
    ++env->active;
    fd_changed(env, sock, s);
    return true;
}

void master_remove(T_env* env, int kind, int sock) {
    FdState* s = known_fd(env, sock);
    if (!s || !(s->kinds & (1u << kind))) return;
    s->kinds = static_cast<uint8_t>(s->kinds & ~(1u << kind));
    --env->counts[kind];
    --env->active;
    // Left in epoll until the next pass: most watches are set again before
    // then. A socket the owner closes meanwhile leaves epoll with its last
    // copy; a copy another process holds keeps it there, and its events,
    // which carry a registration the loop no longer has, renew the set.
    fd_changed(env, sock, s);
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
    // Ready when polled is not ready now: a second reader of the descriptor
    // may have taken the data, and a read of a blocking descriptor would then
    // stop the loop.
    pollfd p{c->file, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) {
        c->count = 0;
        return true;
    }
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
void dispatch_kind(T_env* env, int kind, const std::vector<Ready>& ready) {
    for (const Ready& r : ready) {
        int sock = r.sock;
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
    if (watch_table) hash_destroy_env(this, watch_table);
    if (wake_fd >= 0) close(wake_fd);
    if (epoll_fd >= 0) close(epoll_fd);
}

// ---- environments ----

T_env* qxd_env_init() {
    std::unique_ptr<T_env> env;
    try {
        env = std::make_unique<T_env>();
        // Room for every socket the sets can hold, so that one wait takes
        // in the whole batch, as a select would.
        env->events.resize(kMostEvents);
        for (auto& r : env->ready) r.reserve(T_EVENT_MAX_SOCKETS);
        env->client_fds.reserve(T_EVENT_MAX_HANDLES);
        env->polled.reserve(T_EVENT_MAX_HANDLES);
    } catch (...) {
        qx_error_log(0, 0, "qxd_env_init: calloc failed");
        return nullptr;
    }
    if (!env->timer_index.init()) {
        qx_error_log(0, 0, "T_env_new: heap_create failed");
        return nullptr;
    }
    env->watch_table = hash_create(kWatchBuckets, nullptr, nullptr, free_watch, nullptr, nullptr);
    if (!env->watch_table) {
        qx_error_log(0, 0, "T_env_new: hash_create failed");
        return nullptr;
    }
    hash_set_free_on_remove(env->watch_table);
    env->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (env->epoll_fd < 0) {
        qx_error_log(0, -1, "NT_add_socket_client Create socket event failed");
        return nullptr;
    }
    env->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (env->wake_fd < 0 || epoll_ctl(env->epoll_fd, EPOLL_CTL_ADD, env->wake_fd, &ev) != 0) {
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
    T_timer* t = timer_alloc(env);
    if (!t) {
        if (qx_verbose) qx_debug_log(0, 0, "T_event_do_sched: calloc()");
        return 0;
    }
    *t = {interval, pass_env, handler, opaque, 0, nullptr};
    if (!timer_insert(env, t, due)) {
        if (qx_verbose) qx_debug_log(0, 0, "T_event_do_sched: heap_insert()");
        timer_free(env, t);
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

// The clock is read once for the timers found due, and again only when the
// earliest one left is not due by that reading: a timer that came due while
// the handlers ran still runs in this pass.
double T_event_run_timers(T_env* env) {
    env = env_or_default(env);
    if (env->heap.empty()) return 0;
    double now = T_event_now(env);
    for (;;) {
        if (env->heap.empty()) return 0;
        if (env->heap[0].due > now) {
            now = T_event_now(env);
            if (env->heap[0].due > now) return env->heap[0].due - now;
        }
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
        timer_free(env, t);
    }
}

// ---- watches ----

namespace {

// renew: hand the socket to epoll again even when its kinds stay, as the
// number may belong to a socket opened since the last one closed.
int set_watch(T_env* env, int sock, T_watch_fn handler, void* opaque, int kind, bool renew) {
    if (!env || sock < 0 || !valid_kind(kind) || !handler) return 0;
    if (!in_master(env, kind, sock) && env->counts[kind] >= T_EVENT_MAX_SOCKETS) {
        qx_error_log(0, 0, "T_event_do_set: too many sockets (%d) for kind %d", T_EVENT_MAX_SOCKETS, kind);
        return 0;
    }
    FdState* s = fd_state(env, sock);
    if (!s) {
        qx_error_log(0, 0, "T_event_do_set: cannot watch socket %d", sock);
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
    if (renew) {
        s = known_fd(env, sock);
        s->renew = true;
        fd_changed(env, sock, s);
    }
    return 1;
}

}  // namespace

int T_event_do_set(T_env* env, int sock, T_watch_fn handler, void* opaque, int kind) {
    return set_watch(env_or_default(env), sock, handler, opaque, kind, true);
}

int T_event_do_set_held(T_env* env, int sock, T_watch_fn handler, void* opaque, int kind) {
    return set_watch(env_or_default(env), sock, handler, opaque, kind, false);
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

int T_event_do_remove_file(T_env* env, int fd, T_file_fn handler, void* opaque) {
    env = env_or_default(env);
    if (!env) return 0;
    int ended = 0;
    for (auto& c : env->clients) {
        if (c->deleted || c->type != NT_CLIENT_FILE || c->file != fd || c->file_handler != handler ||
            c->opaque != opaque)
            continue;
        // Freed with the other deleted clients, never under a running pass.
        remove_from_wait(env, c.get());
        c->deleted = 1;
        ++ended;
    }
    if (ended) wake(env);
    return ended;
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

int T_event_do_on_loop_thread(T_env* env) {
    env = env_or_default(env);
    if (!env) return 1;
    const void* runner = env->loop_thread.load();
    return !runner || runner == &loop_thread_mark ? 1 : 0;
}

void T_event_do_exit(T_env* env) {
    env = env_or_default(env);
    if (!env) return;
    env->exit_flag.store(true);
    wake(env);
}

namespace {

// Marks the loop as run by this thread for as long as it runs.
class LoopThread {
public:
    explicit LoopThread(T_env* env) : env_(env), outer_(env->loop_thread.exchange(&loop_thread_mark)) {}
    ~LoopThread() { env_->loop_thread.store(outer_); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

private:
    T_env* env_;
    const void* outer_;
};

// Whether the loop ends before the next pass. An exit asked for at any time
// since the loop last ended, also before it started, is taken here once.
bool loop_ends(T_env* env) {
    free_deleted_clients(env);
    if (env->socket_ended) {
        if (qx_verbose) qx_debug_log(0, 0, "T_event_mainloop: socket thread aborted");
        return true;
    }
    if (env->exit_flag.exchange(false)) return true;
    return !has_work(env);
}

// The socket a descriptor number names now; 0 when it names none, or a
// file whose inode others share (an eventfd's), which tells nothing.
uint64_t file_of(int sock) {
    struct stat st{};
    return fstat(sock, &st) == 0 && S_ISSOCK(st.st_mode) ? static_cast<uint64_t>(st.st_ino) : 0;
}

uint64_t event_tag(int sock, uint32_t gen) { return (static_cast<uint64_t>(gen) << 32) | static_cast<uint32_t>(sock); }

// Hands epoll what changed in the sets since the last pass. A descriptor
// that cannot be watched ends the socket side of the loop, as a select over
// it would fail; it is tried again when the loop runs next.
void flush_changes(T_env* env) {
    size_t failed = 0;
    for (size_t i = 0; i < env->changed.size(); ++i) {
        int sock = env->changed[i];
        FdState& s = env->fds[static_cast<size_t>(sock)];
        s.dirty = false;
        uint32_t want = s.parked ? 0 : epoll_events_of(s.kinds);
        if (want == s.registered && !s.renew) continue;
        s.renew = false;
        if (want == 0) {
            // A socket closed meanwhile has left epoll already.
            if (s.in_epoll) epoll_ctl(env->epoll_fd, EPOLL_CTL_DEL, sock, nullptr);
            s.in_epoll = false;
            s.registered = 0;
            continue;
        }
        // A watch set again keeps its registration while the number still
        // names the file registered: nothing to tell epoll.
        uint64_t file = file_of(sock);
        if (want == s.registered && s.in_epoll && file != 0 && file == s.ino) continue;
        epoll_event ev{};
        ev.events = want;
        ev.data.u64 = event_tag(sock, s.gen);
        int r = s.in_epoll && file == s.ino ? epoll_ctl(env->epoll_fd, EPOLL_CTL_MOD, sock, &ev) : -1;
        if (r < 0) {
            // New to epoll, or closed and opened again under the same number:
            // a registration of its own, which events of the old one do not
            // carry.
            ev.data.u64 = event_tag(sock, ++s.gen);
            r = epoll_ctl(env->epoll_fd, EPOLL_CTL_ADD, sock, &ev);
            if (r < 0 && errno == EEXIST) r = epoll_ctl(env->epoll_fd, EPOLL_CTL_MOD, sock, &ev);
        }
        if (r < 0) {
            WSASetLastError(WSAENOTSOCK);
            qx_error_log(0, -2, "socket_worker (%u): select failed", GetCurrentThreadId());
            env->socket_ended = true;
            s.in_epoll = false;
            s.registered = 0;
            s.renew = s.dirty = true;
            env->changed[failed++] = sock;  // behind the ones already read
            continue;
        }
        s.in_epoll = true;
        s.registered = want;
        s.ino = file;
    }
    env->changed.resize(failed);
}

// A registration the loop no longer has, left by a socket closed while
// another process holds a copy, cannot be taken out by its number: a new
// epoll set of what the watches want leaves it behind.
void renew_epoll_set(T_env* env) {
    int fresh = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (fresh < 0 || epoll_ctl(fresh, EPOLL_CTL_ADD, env->wake_fd, &ev) != 0) {
        if (fresh >= 0) close(fresh);
        qx_error_log(0, -1, "T_event_mainloop: cannot renew the socket set");
        return;
    }
    close(env->epoll_fd);
    env->epoll_fd = fresh;
    if (qx_verbose) qx_debug_log(0, 0, "T_event_mainloop: socket set renewed");
    for (size_t sock = 0; sock < env->fds.size(); ++sock) {
        FdState& s = env->fds[sock];
        if (!s.in_epoll) continue;
        s.in_epoll = false;
        s.registered = 0;
        fd_changed(env, static_cast<int>(sock), &s);
    }
}

// Waits for the sockets, the clients, a wake-up or the next timer, and
// returns how many epoll events were read (-1 when the wait failed). The
// clients' descriptors, when there are clients, are polled beside the epoll
// descriptor; the clients found ready are left in client_fds.
int wait_for_events(T_env* env) {
    int timeout = env->delay > 0 ? static_cast<int>(std::min(std::ceil(env->delay), 2147483647.0)) : -1;
    env->client_fds.clear();
    env->polled.clear();
    if (!env->wait.empty()) {
        env->client_fds.push_back({env->epoll_fd, POLLIN, 0});
        bool blind = false;
        for (NT_client* c : env->wait) {
            int fd = c->type == NT_CLIENT_FILE ? c->file : qx_handle_fd(c->handle);
            if (fd < 0) blind = true;  // poll passes over -1
            env->client_fds.push_back({fd, POLLIN, 0});
            env->polled.push_back(c);
        }
        if (blind && (timeout < 0 || timeout > kBlindSliceMs)) timeout = kBlindSliceMs;
        int n = poll(env->client_fds.data(), env->client_fds.size(), timeout);
        if (n < 0) return errno == EINTR ? 0 : -1;
        if (!(env->client_fds[0].revents & POLLIN)) return 0;
        timeout = 0;
    }
    int n = epoll_wait(env->epoll_fd, env->events.data(), static_cast<int>(env->events.size()), timeout);
    return n < 0 ? (errno == EINTR ? 0 : -1) : n;
}

// What a select-based loop would report for a kind of watch. A failed
// connect is an exception, not a writable socket; a read sees an error or
// the end of data.
bool watch_sees(int kind, uint32_t events) {
    switch (kind) {
    case T_EVENT_READ: return events & (EPOLLIN | EPOLLHUP | EPOLLERR);
    case T_EVENT_WRITE: return (events & EPOLLOUT) && !(events & EPOLLERR);
    default: return events & (EPOLLPRI | EPOLLERR);
    }
}

// Sorts what epoll reported into the read, write and exception batches, each
// in the order the sockets entered their set. A socket that reports an error
// or a hang-up that none of its watches sees is left out of the wait until
// its watches change: waiting on it again would return at once, for ever,
// and starve the timers.
void collect_batch(T_env* env, int n) {
    for (auto& r : env->ready) r.clear();
    bool stale = false;
    for (int i = 0; i < n; ++i) {
        const epoll_event& ev = env->events[static_cast<size_t>(i)];
        if (ev.data.u64 == kWakeTag) {
            uint64_t drained;
            while (read(env->wake_fd, &drained, sizeof drained) < 0 && errno == EINTR) {
            }
            continue;
        }
        int sock = static_cast<int>(ev.data.u64 & 0xffffffffu);
        FdState* s = known_fd(env, sock);
        if (!s || !s->in_epoll || event_tag(sock, s->gen) != ev.data.u64) {
            stale = true;
            continue;
        }
        bool seen = false;
        for (int kind = 0; kind < 3; ++kind) {
            if ((s->kinds & (1u << kind)) && watch_sees(kind, ev.events)) {
                env->ready[kind].push_back({s->seq[kind], sock});
                seen = true;
            }
        }
        if (!seen) {
            if (qx_verbose)
                qx_debug_log(0, 0, "T_event_mainloop: socket %d reports 0x%x, which none of its watches sees; left out",
                             sock, ev.events);
            fd_changed(env, sock, s);
            s->parked = true;
        }
    }
    if (stale) renew_epoll_set(env);
    for (auto& r : env->ready)
        if (r.size() > 1) std::sort(r.begin(), r.end(), [](const Ready& a, const Ready& b) { return a.seq < b.seq; });
}

// Runs the clients found ready, in wait-array order as one wait each would
// find them; the timers run after each.
void run_ready_clients(T_env* env) {
    for (size_t i = 0; i < env->polled.size(); ++i) {
        NT_client* c = env->polled[i];
        if (c->deleted || std::find(env->wait.begin(), env->wait.end(), c) == env->wait.end()) continue;
        const pollfd& p = env->client_fds[i + 1];
        if (p.fd >= 0 && p.revents == 0) continue;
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

}  // namespace

int T_event_do_mainloop(T_env* env) {
    env = env_or_default(env);
    if (!env) return -1;
    LoopThread mark(env);
    env->socket_ended = false;
    // An exit asked for before the start ends the run before anything runs.
    if (env->exit_flag.exchange(false)) return 0;
    store_delay(env);
    while (!loop_ends(env)) {
        flush_changes(env);
        if (env->socket_ended) continue;
        int n = wait_for_events(env);
        if (n < 0) {
            qx_error_log(0, -1, "T_evenet_NT_mainloop: wait failed");
            return -1;
        }
        collect_batch(env, n);
        for (int kind = 0; kind < 3; ++kind) dispatch_kind(env, kind, env->ready[kind]);
        // A batch, a time-out or a change all end with the due timers.
        store_delay(env);
        run_ready_clients(env);
    }
    return 0;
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
