// The function-chain engine: instances, queues of connections to workers,
// waits for returns, and the traffic between processes.
#include "qxauth/qxfc.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxdir.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "platform/win/thread.h"

extern char** environ;

namespace {

enum { kConnFree = 1, kConnParent = 2 };

struct Instance;

struct Conn {
    int fd = -1;
    int state = kConnFree;
    int index = 0;
    int side = 0;
    std::string out;
    std::string in;
    // Waits of this process whose requests went out through here: (side,
    // serial). They are dropped with their clean-ups when the connection is
    // lost, so that no caller waits for an answer that cannot come.
    std::vector<std::pair<int, uint32_t>> outstanding;
    Instance* inst = nullptr;
    // Counts the uses of this slot: a closed connection's slot serves the
    // next one, and a worker's end must not reset its successor's pipe.
    uint64_t use = 0;
};

struct Queue {
    bool failed = false;
    std::vector<std::unique_ptr<Conn>> conns;
};

struct Pending {
    uint32_t serial;
    void* user;
    fc_cleanup_fn cleanup;
    bool timed;
    Instance* inst;
    int side;
};

struct Instance {
    std::string name;
    const fc_chain_def* def = nullptr;
    int highest_side = 0;
    std::vector<fc_side_row> sides;  // indexed by side number
    bool ready = false;
    std::array<Queue, FC_MAX_SIDES> queues;
    std::array<std::list<Pending*>, FC_MAX_SIDES> pending;
};

struct Worker {
    int pid = 0;
    int side = 0;
    Instance* inst = nullptr;
    Conn* conn = nullptr;
    uint64_t conn_use = 0;  // the use of conn that is this worker's pipe
};

struct State {
    std::recursive_mutex mu;
    std::vector<std::unique_ptr<Instance>> chains;
    bool registered_once = false;
    uint32_t serial = 1;
    std::array<Worker, FC_MAX_WORKERS> workers{};
    int nworkers = 0;
    std::string log_name;
    bool log_name_set = false;
    bool in_worker = false;
};

State& st() {
    static State s;
    return s;
}

using Lock = std::lock_guard<std::recursive_mutex>;

void fc_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fc_log(const char* fmt, ...) {
    char body[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(body, sizeof body, fmt, ap);
    va_end(ap);
    time_t now = time(nullptr);
    char tbuf[64];
    struct tm tmv;
    localtime_r(&now, &tmv);
    asctime_r(&tmv, tbuf);
    tbuf[strcspn(tbuf, "\n")] = 0;
    std::string line = std::string("[") + tbuf + "] [pid=" + std::to_string(getpid()) + "] " + body;
    if (line.size() > 1023) line.resize(1023);
    qx_error_log(0, 0, "%s", line.c_str());
}

std::string side_attr(const char* prefix, const Instance* inst, int side) {
    return std::string(prefix) + inst->name + std::to_string(side);
}

int set_int_attr(QxSet* req, const std::string& attr, long long v) {
    return qxobj_set_str(req, attr.c_str(), std::to_string(v).c_str());
}

long long get_num_attr(const QxSet* req, const std::string& attr, long long fallback) {
    const char* t = qxobj_get_str(req, attr.c_str());
    if (!t || !*t) return fallback;
    char* end = nullptr;
    long long v = std::strtoll(t, &end, 10);
    return (end && *end == 0) ? v : fallback;
}

Instance* find_instance(const char* name) {
    if (!name) return nullptr;
    for (auto& c : st().chains)
        if (c->name == name) return c.get();
    return nullptr;
}

const fc_chain_def* find_definition(const char* name) {
    const char* colon = std::strchr(name, ':');
    size_t n = colon ? static_cast<size_t>(colon - name) : std::strlen(name);
    for (const fc_chain_def* d = fc_chain_definitions; d->name; ++d)
        if (std::strlen(d->name) == n && std::strncmp(d->name, name, n) == 0) return d;
    return nullptr;
}

const fc_func_row* find_function(const Instance* inst, const char* name) {
    if (!name) return nullptr;
    for (const fc_func_row* r = inst->def->functions; r->name; ++r)
        if (std::strcmp(r->name, name) == 0) return r;
    return nullptr;
}

int side_mode(const Instance* inst, int side) {
    if (side < 0 || side >= static_cast<int>(inst->sides.size())) return 0;
    return inst->sides[side].side == side ? inst->sides[side].mode : 0;
}

void convert_sides(Instance* inst) {
    int highest = 0;
    for (const fc_side_row* s = inst->def->sides; s->side >= 0; ++s)
        if (s->side < FC_MAX_SIDES && s->side > highest) highest = s->side;
    inst->highest_side = highest;
    inst->sides.assign(highest + 2, fc_side_row{-1, 0, 0});
    for (const fc_side_row* s = inst->def->sides; s->side >= 0; ++s)
        if (s->side < FC_MAX_SIDES) inst->sides[s->side] = *s;
}

// --- waits -----------------------------------------------------------------

void pending_timeout(void* opaque);

void free_pending(Pending* p, bool run_cleanup) {
    if (p->timed) T_event_untimeout(pending_timeout, p);
    fc_cleanup_fn cleanup = p->cleanup;
    void* user = p->user;
    delete p;
    if (run_cleanup && cleanup && user) cleanup(user);
}

void unlink_pending(Pending* p) { p->inst->pending[p->side].remove(p); }

void pending_timeout(void* opaque) {
    Pending* p = static_cast<Pending*>(opaque);
    {
        Lock l(st().mu);
        p->timed = false;
        unlink_pending(p);
    }
    free_pending(p, true);
}

// Registers a wait on side for the request's return; stores its serial.
void register_return(Instance* inst, QxSet* req, int side, void* user, fc_cleanup_fn cleanup,
                     int timeout) {
    std::string attr = side_attr("serial_number_", inst, side);
    if (!user) {
        set_int_attr(req, attr, 0);
        return;
    }
    auto* p = new Pending{st().serial++, user, cleanup, false, inst, side};
    set_int_attr(req, attr, p->serial);
    auto& list = inst->pending[side];
    list.push_back(p);
    if (timeout > 0) p->timed = T_event_timeout(static_cast<uint32_t>(timeout) * 1000u, pending_timeout, p) == 1;
    if (list.size() > static_cast<size_t>(FC_MAX_PENDING_PER_SIDE)) {
        Pending* oldest = list.front();
        list.pop_front();
        free_pending(oldest, true);
    }
}

Pending* take_pending(Instance* inst, int side, uint32_t serial) {
    if (!serial || side < 0 || side >= FC_MAX_SIDES) return nullptr;
    auto& list = inst->pending[side];
    for (auto it = list.begin(); it != list.end(); ++it)
        if ((*it)->serial == serial) {
            Pending* p = *it;
            list.erase(it);
            return p;
        }
    return nullptr;
}

// The user value waiting on side for this request (0 when none); the wait ends.
void* take_back(Instance* inst, QxSet* req, int side) {
    long long serial = get_num_attr(req, side_attr("serial_number_", inst, side), 0);
    Pending* p = take_pending(inst, side, static_cast<uint32_t>(serial));
    if (!p) return nullptr;
    void* user = p->user;
    free_pending(p, false);
    return user;
}

// --- connections -------------------------------------------------------------

void read_handler(int sock, void* opaque);
void write_handler(int sock, void* opaque);

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

Conn* add_conn(Instance* inst, int side, int fd, int state) {
    Queue& q = inst->queues[side];
    Conn* c = nullptr;
    for (auto& slot : q.conns)
        if (slot->fd == -1) {
            c = slot.get();
            break;
        }
    if (!c) {
        q.conns.push_back(std::make_unique<Conn>());
        c = q.conns.back().get();
        c->index = static_cast<int>(q.conns.size()) - 1;
    }
    c->fd = fd;
    ++c->use;
    c->state = state;
    c->side = side;
    c->inst = inst;
    c->in.clear();
    c->out.clear();
    c->outstanding.clear();
    T_event_set_read(fd, read_handler, c);
    return c;
}

Conn* live_conn(Instance* inst, int side, int index) {
    Queue& q = inst->queues[side];
    if (index < 0 || index >= static_cast<int>(q.conns.size())) return nullptr;
    Conn* c = q.conns[index].get();
    return c->fd >= 0 ? c : nullptr;
}

void reset_conn(Conn* c) {
    if (c->fd < 0) return;
    T_event_clear_read(c->fd);
    T_event_clear_write(c->fd);
    close(c->fd);
    c->fd = -1;
    c->state = kConnFree;
    c->in.clear();
    c->in.shrink_to_fit();
    c->out.clear();
    c->out.shrink_to_fit();
    auto lost = std::move(c->outstanding);
    c->outstanding.clear();
    std::vector<Pending*> dropped;
    for (auto [side, serial] : lost)
        if (Pending* p = take_pending(c->inst, side, serial)) dropped.push_back(p);
    for (Pending* p : dropped) free_pending(p, true);
}

void parent_gone(const char* why) {
    fc_log("exiting:%s\n", why);
    fc_log("pipe closed by parent\n");
    _exit(0);
}

void handle_read_error(Conn* c, int err, bool closed) {
    if (closed)
        fc_log("fc_handle_read_error : connection closed by other side : side = %d, client = %d, fd = %d :%s",
               c->side, c->index, c->fd, std::strerror(err));
    else
        fc_log("fc_handle_read_error : read error side = %d, client = %d, fd = %d :%s", c->side, c->index,
               c->fd, std::strerror(err));
    bool parent = c->state == kConnParent;
    reset_conn(c);
    if (parent) parent_gone(closed ? "connection closed" : std::strerror(err));
}

void queue_text(Conn* c, const char* text) {
    bool was_empty = c->out.empty();
    c->out.append(text);
    c->out.push_back('\0');
    if (was_empty) T_event_set_write(c->fd, write_handler, c);
}

void write_handler(int, void* opaque) {
    Lock l(st().mu);
    Conn* c = static_cast<Conn*>(opaque);
    if (c->fd < 0) return;
    while (!c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            if (qx_verbose)
                qx_debug_log(0, 0, "write_from_queue : side = %d, clnt = %d, %zd bytes", c->side, c->index, n);
            c->out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        fc_log("fc_handle_write_error : write error side = %d, client = %d, fd = %d :%s", c->side, c->index,
               c->fd, std::strerror(errno));
        bool parent = c->state == kConnParent;
        reset_conn(c);
        if (parent) parent_gone(std::strerror(errno));
        return;
    }
    T_event_clear_write(c->fd);
}

void dispatch(Conn* c, QxSet* req) {
    Instance* inst = find_instance(qxobj_get_str(req, "chain_name"));
    if (!inst || inst != c->inst) {
        qxset_free(req);
        return;
    }
    set_int_attr(req, side_attr("client_number_", inst, c->side), c->index);
    int current = static_cast<int>(get_num_attr(req, "current_side", 0));
    void* user = take_back(inst, req, current);
    const fc_func_row* row = find_function(inst, qxobj_get_str(req, "call_function"));
    if (!row || !row->function) {
        qxset_free(req);
        return;
    }
    row->function(req, user);
}

void read_handler(int, void* opaque) {
    Lock l(st().mu);
    Conn* c = static_cast<Conn*>(opaque);
    if (c->fd < 0) return;
    char buf[4000];
    ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        handle_read_error(c, errno, false);
        return;
    }
    if (n == 0) {
        handle_read_error(c, 0, true);
        return;
    }
    if (qx_verbose) qx_debug_log(0, 0, "read_to_queue : side = %d, clnt = %d, %zd bytes", c->side, c->index, n);
    c->in.append(buf, static_cast<size_t>(n));
    int fd = c->fd;
    size_t zero;
    while (c->fd == fd && (zero = c->in.find('\0')) != std::string::npos) {
        std::string msg = c->in.substr(0, zero);
        c->in.erase(0, zero + 1);
        QxSet* req = qxset_read_text(msg.c_str());
        if (!req) continue;
        dispatch(c, req);
    }
    if (c->fd == fd && c->in.size() > static_cast<size_t>(FC_MAX_MESSAGE)) {
        fc_log("read_to_queue : message over %d bytes, side = %d, clnt = %d", FC_MAX_MESSAGE, c->side, c->index);
        bool parent = c->state == kConnParent;
        reset_conn(c);
        if (parent) parent_gone("message too long");
    }
}

// --- workers ---------------------------------------------------------------

Conn* start_worker(Instance* inst, int side, int calling_side) {
    Queue& q = inst->queues[side];
    if (!q.conns.empty() && q.conns[0]->fd >= 0) return q.conns[0].get();
    if (q.failed) return nullptr;
    State& s = st();
    if (s.nworkers >= FC_MAX_WORKERS) return nullptr;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        fc_log("create_queue: socketpair failed");
        q.failed = true;
        return nullptr;
    }
    set_nonblocking(sv[0]);
    std::string program = qx_install_dir() + "/bin/stepworker";
    std::string log = s.log_name_set ? s.log_name : "__DEFAULT_LOGFILE__";
    std::string serve = std::to_string(side);
    // The calling side is the request's: a worker may start one for a
    // further side of its own chain, or be side 0 of a nested instance.
    std::string calling = std::to_string(calling_side);
    std::vector<std::string> args = {program, log, serve, calling, inst->name};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The worker finds its parent through SPAWNED_PARENT_PID.
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "SPAWNED_PARENT_PID=", 19) != 0) envp.push_back(*e);
    env_store.push_back("SPAWNED_PARENT_PID=" + std::to_string(getpid()));
    envp.push_back(env_store.back().data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(sv[1]);
    if (rc != 0) {
        std::string cmd;
        for (auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
        fc_log("stepworker: Create Child process failed %s", cmd.c_str());
        q.failed = true;
        close(sv[0]);
        return nullptr;
    }
    Conn* c = add_conn(inst, side, sv[0], kConnFree);
    if (c->index != 0) {
        // The worker's pipe is always the side's first connection.
        std::swap(q.conns[0], q.conns[c->index]);
        q.conns[c->index]->index = c->index;
        c->index = 0;
    }
    int slot = 0;
    while (slot < FC_MAX_WORKERS && s.workers[slot].pid) ++slot;
    s.workers[slot] = Worker{pid, side, inst, c, c->use};
    ++s.nworkers;
    HANDLE h = OpenProcess(pid);
    if (!h || T_event_add_object(h, fc_fireman, &s.workers[slot]) != 1) {
        fc_log("create_queue: OpenProcess failed");
        if (h) CloseHandle(h);
    }
    return c;
}

// A port file is trusted only when this user (or root) owns it and nobody
// else may write it; otherwise another local user could steer the chain's
// requests to a listener of their own.
int read_port_file(const Instance* inst, int side) {
    char name[160];
    std::snprintf(name, sizeof name, "%.100s%d.prt", inst->name.c_str(), side);
    std::string path = qx_install_dir() + "/log/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat sb;
    char buf[16] = {};
    int port = -1;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_uid == geteuid() || sb.st_uid == 0) &&
        (sb.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        ssize_t n = read(fd, buf, sizeof buf - 1);
        if (n > 0) {
            char* end = nullptr;
            long v = std::strtol(buf, &end, 10);
            while (end && (*end == '\n' || *end == '\r' || *end == ' ')) ++end;
            if (end && *end == 0 && v > 0 && v < 65536) port = static_cast<int>(v);
        }
    } else {
        fc_log("port file %s is not owned by this user or is writable by others; ignored", path.c_str());
    }
    close(fd);
    return port;
}

Conn* connect_server(Instance* inst, int side, int own_side) {
    int port = read_port_file(inst, side);
    if (port < 0) return nullptr;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (qx_verbose) fc_log("Failed to connect to server for side = %d at port %d", side, port);
        close(fd);
        return nullptr;
    }
    set_nonblocking(fd);
    Conn* c = add_conn(inst, side, fd, kConnFree);
    fc_log("Connected to server for side = %d at port %d", side, port);
    QxSet* hs = qxset_new("handshake");
    qxobj_set_str(hs, "chain_name", inst->name.c_str());
    set_int_attr(hs, "client_side", own_side);
    const char* text = qxset_sprint(nullptr, 0, hs);
    if (text) queue_text(c, text);
    qxset_free(hs);
    return c;
}

// A connection to the side for this request, or null when the side cannot
// be reached through a worker.
Conn* reach_side(Instance* inst, QxSet* req, int side, int own_side) {
    if (st().registered_once == false) return nullptr;
    int index = static_cast<int>(get_num_attr(req, side_attr("client_number_", inst, side), 0));
    Queue& q = inst->queues[side];
    // The pipe to the parent is the way back whatever the side's mode.
    if (!q.conns.empty() && q.conns[0]->state == kConnParent && q.conns[0]->fd >= 0) return q.conns[0].get();
    switch (side_mode(inst, side)) {
    case FC_MODE_WORKER:
        if (!start_worker(inst, side, own_side)) return nullptr;
        break;
    case FC_MODE_SERVER:
        if (q.failed) return nullptr;
        if (!live_conn(inst, side, index)) {
            bool any = false;
            for (auto& c : q.conns) any = any || c->fd >= 0;
            if (!any && !connect_server(inst, side, own_side) && !start_worker(inst, side, own_side)) return nullptr;
        }
        break;
    default:
        return nullptr;
    }
    Conn* c = live_conn(inst, side, index);
    if (!c)
        for (auto& slot : q.conns)
            if (slot->fd >= 0) return slot.get();
    return c;
}

}  // namespace

// --- public ------------------------------------------------------------------

int fc_define_chain(const char* name, int reset) {
    if (!name) return 0;
    Lock l(st().mu);
    State& s = st();
    if (!s.registered_once) {
        s.registered_once = true;
        s.workers = {};
        s.nworkers = 0;
        s.serial = 1;
    }
    if (reset) {
        for (auto& c : s.chains)
            if (c->name != name && c->ready) fc_destroy_chain(c->name.c_str());
    }
    Instance* inst = find_instance(name);
    if (!inst) {
        const fc_chain_def* def = find_definition(name);
        if (!def) return 0;
        s.chains.push_back(std::make_unique<Instance>());
        inst = s.chains.back().get();
        inst->name = name;
        inst->def = def;
    }
    if (inst->ready) return 0;
    convert_sides(inst);
    inst->ready = true;
    return 1;
}

QxSet* fc_make_request(const char* chain, QxSet* data, const char* call, const char* ret) {
    QxSet* req = qxset_new("request");
    if (!req) return nullptr;
    qxobj_set_str(req, "chain_name", chain ? chain : "");
    if (data) qxobj_set_member(req, "data", data);
    fc_set_call_return(req, call, ret);
    return req;
}

int fc_set_call_return(QxSet* request, const char* call, const char* ret) {
    if (!request) return -1;
    if (call) qxobj_set_str(request, "call_function", call);
    if (ret) qxobj_set_str(request, "return_function", ret);
    return 0;
}

int fc_make_reply_via(QxSet* request, const char* ret) {
    if (!request) return -1;
    const char* back = qxobj_get_str(request, "return_function");
    std::string call = back ? back : "";
    qxobj_set_str(request, "call_function", call.c_str());
    qxobj_set_str(request, "return_function", ret ? ret : "");
    return 0;
}

int fc_make_reply(QxSet* request) { return fc_make_reply_via(request, ""); }

int fc_set_data(QxSet* request, QxSet* data, int copy) {
    if (!request || !data) return -1;
    QxSet* d = copy ? qxobj_copy(data) : data;
    if (!d) return -1;
    return qxobj_set_member(request, "data", d) < 0 ? -1 : 0;
}

int fc_nest_request(QxSet* outer, QxSet* inner, const char* name) {
    if (!outer || !inner) return -1;
    std::string attr = name ? std::string("nested_clobj_") + name : "nested_clobj";
    QxSet* inner_data = qxobj_find_or_add(inner, "data", 0);
    if (!qxobj_find_or_add(outer, "data", 0) && inner_data) {
        qxobj_set_member(outer, "data", inner_data);
        qxobj_remove_member(inner, "data");
    }
    return qxobj_set_member(outer, attr.c_str(), inner) < 0 ? -1 : 0;
}

QxSet* fc_unnest_request(QxSet* outer, const char* name) {
    if (!outer) return nullptr;
    std::string attr = name ? std::string("nested_clobj_") + name : "nested_clobj";
    QxSet* inner = qxobj_find_or_add(outer, attr.c_str(), 0);
    if (!inner) return nullptr;
    QxSet_ref(inner);
    qxobj_remove_member(outer, attr.c_str());
    return inner;
}

int fc_call(QxSet* request, void* user, fc_cleanup_fn cleanup, int timeout) {
    if (!request) return -1;
    Lock l(st().mu);
    Instance* inst = find_instance(qxobj_get_str(request, "chain_name"));
    if (!inst || !inst->ready) {
        qxset_free(request);
        return -1;
    }
    const fc_func_row* row = find_function(inst, qxobj_get_str(request, "call_function"));
    int target = row ? row->side : FC_MAX_SIDES;
    int current = static_cast<int>(get_num_attr(request, "current_side", 0));
    bool valid = target >= 0 && target < FC_MAX_SIDES;
    if (!valid || target == current) {
        if (row && row->function) return row->function(request, user);
        qxset_free(request);
        if (cleanup && user) cleanup(user);
        return -1;
    }
    if (Conn* c = reach_side(inst, request, target, current)) {
        register_return(inst, request, current, user, cleanup, timeout);
        set_int_attr(request, "current_side", target);
        // Remember every wait of ours this request carries, so that the
        // loss of this connection ends them.
        for (int k = 0; k < FC_MAX_SIDES; ++k) {
            long long serial = get_num_attr(request, side_attr("serial_number_", inst, k), 0);
            if (serial <= 0) continue;
            for (Pending* p : inst->pending[k])
                if (p->serial == static_cast<uint32_t>(serial)) c->outstanding.emplace_back(k, p->serial);
        }
        const char* text = qxset_sprint(nullptr, 0, request);
        if (!text) {
            fc_log("add_set_to_queue: Memory allocation error (q->out_str)");
            void* u = take_back(inst, request, current);
            qxset_free(request);
            if (cleanup && u) cleanup(u);
            return -1;
        }
        queue_text(c, text);
        qxset_free(request);
        return 1;
    }
    // Runs here.
    register_return(inst, request, current, user, cleanup, 0);
    set_int_attr(request, "current_side", target);
    void* back = take_back(inst, request, target);
    if (!row->function) {
        void* u = take_back(inst, request, current);
        qxset_free(request);
        if (cleanup && u) cleanup(u);
        return -1;
    }
    return row->function(request, back);
}

int fc_cancel_session(void* user) {
    Lock l(st().mu);
    std::vector<Pending*> found;
    for (auto& c : st().chains)
        for (auto& list : c->pending)
            for (auto it = list.begin(); it != list.end();) {
                if ((*it)->user == user) {
                    found.push_back(*it);
                    it = list.erase(it);
                } else {
                    ++it;
                }
            }
    for (Pending* p : found) free_pending(p, false);
    return found.empty() ? -1 : 0;
}

int fc_destroy_chain(const char* name) {
    if (!name) return -1;
    Lock l(st().mu);
    int n = 0;
    for (auto& c : st().chains) {
        if (c->name != name || !c->ready) continue;
        ++n;
        for (auto& q : c->queues) {
            for (auto& conn : q.conns) {
                conn->outstanding.clear();
                reset_conn(conn.get());
            }
            q.failed = false;
        }
        std::vector<Pending*> dropped;
        for (auto& list : c->pending) {
            for (Pending* p : list) dropped.push_back(p);
            list.clear();
        }
        for (Pending* p : dropped) free_pending(p, true);
        c->ready = false;
    }
    return n ? 0 : -1;
}

int fc_set_log_name(const char* name) {
    Lock l(st().mu);
    st().log_name_set = name != nullptr;
    st().log_name = name ? name : "";
    return 0;
}

const char* fc_log_name() {
    Lock l(st().mu);
    return st().log_name_set ? st().log_name.c_str() : nullptr;
}

void fc_fireman(void* opaque) {
    Lock l(st().mu);
    State& s = st();
    Worker* w = static_cast<Worker*>(opaque);
    if (!w || !w->pid) return;
    uint32_t code = 0;
    int status = 0;
    if (waitpid(w->pid, &status, 0) == w->pid)
        code = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                 : 128u + static_cast<uint32_t>(WTERMSIG(status));
    else
        fc_log("fc_fireman: GetExitCodeProcess failed");
    --s.nworkers;
    fc_log("process %d terminated(q_nprocess=%d) exit code %u", w->pid, s.nworkers, code);
    // The pipe's end may have been seen first, and its slot already serve
    // the worker started after this one.
    Conn* c = w->conn && w->conn->use == w->conn_use ? w->conn : nullptr;
    Instance* inst = w->inst;
    *w = Worker{};
    if (c) reset_conn(c);
    // A worker that lost its own worker cannot answer what it forwarded.
    if (s.in_worker && inst) {
        for (auto& q : inst->queues)
            if (!q.conns.empty() && q.conns[0]->state == kConnParent) parent_gone("a worker of this worker ended");
    }
}

int fc_worker_pids(int* pids, int max) {
    Lock l(st().mu);
    int n = 0;
    for (auto& w : st().workers)
        if (w.pid && n < max) pids[n++] = w.pid;
    return n;
}

int fc_worker_main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: stepworker log side calling-side chain\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const char* log = argv[1];
    int side = std::atoi(argv[2]);
    int calling = std::atoi(argv[3]);
    const char* chain = argv[4];
    if (side <= 0 || side >= FC_MAX_SIDES || calling < 0 || calling >= FC_MAX_SIDES || side == calling) return 2;
    if (std::strcmp(log, "__DEFAULT_LOGFILE__") != 0) {
        fc_set_log_name(log);
        qx_log_open(log, 1);
    }
    if (!fc_define_chain(chain, 0) && !find_instance(chain)) return 2;
    {
        Lock l(st().mu);
        st().in_worker = true;
        Instance* inst = find_instance(chain);
        int fd = dup(0);
        if (fd < 0) return 2;
        int nul = open("/dev/null", O_RDWR);
        if (nul >= 0) {
            dup2(nul, 0);
            dup2(nul, 1);
            close(nul);
        }
        set_nonblocking(fd);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        add_conn(inst, calling, fd, kConnParent);
    }
    T_event_mainloop();
    return 0;
}
