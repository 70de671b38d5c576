#include "lib/qxu/qxasync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"

namespace {

std::atomic<const qxasync_cipher_hooks*> g_cipher{nullptr};
std::atomic<const qxasync_mux_hooks*> g_mux{nullptr};
std::atomic<qxasync_transp_end_fn> g_transp_end{nullptr};

void channel_clear(int sock) { qxcomm_setcrypto(sock, nullptr, 0); }
const qxasync_cipher_hooks channel_hooks{channel_clear, qxcomm_encrypt_inplace, comm_decrypt_buf};

const qxasync_cipher_hooks* cipher() {
    const auto* h = g_cipher.load();
    return h ? h : &channel_hooks;
}
void cipher_clear(int sock) {
    if (sock >= 0) cipher()->clear(sock);
}
void cipher_encrypt(int sock, char* buf, int len) {
    if (len > 0) cipher()->encrypt_inplace(sock, buf, len);
}
void cipher_decrypt(int sock, char* buf, int len) {
    if (len > 0) cipher()->decrypt(sock, buf, &len);
}

bool is_sub(const qxasync_conn* c) { return c->sock < 0; }

// Input is wanted when the owner asked for more than the buffer holds.
bool input_wanted(const qxasync_conn* c) { return c->wanted > c->in.count; }
bool output_queued(const qxasync_conn* c) { return c->out.count > c->out.done; }

void mux_out(qxasync_conn* c, bool after_input = false);
void in_watch(int sock, void* opaque);
void urgent_watch(int sock, void* opaque);
void out_watch(int sock, void* opaque);
void in_pass_timer(void* opaque);
void out_pass_timer(void* opaque);
void idle_timer(void* opaque);
void connect_timeout_timer(void* opaque);
void connected_timer(void* opaque);
void do_end_timer(void* opaque);

void schedule_in_pass(qxasync_conn* c) {
    if (c->in_pass_pending) return;
    if (T_event_do_timeout(c->env, 0, in_pass_timer, c)) c->in_pass_pending = 1;
}

void schedule_out_pass(qxasync_conn* c) {
    if (c->out_pass_pending) return;
    if (T_event_do_timeout(c->env, 0, out_pass_timer, c)) c->out_pass_pending = 1;
}

void suspend_read_watch(qxasync_conn* c) {
    if (!c->read_suspended) {
        T_event_do_suspend_read(c->env, c->sock);
        c->read_suspended = 1;
    }
    if (c->has_urgent_watch && !c->connecting && !c->except_suspended) {
        T_event_do_suspend_except(c->env, c->sock);
        c->except_suspended = 1;
    }
}

void resume_read_watch(qxasync_conn* c) {
    if (c->read_suspended && T_event_do_resume_read(c->env, c->sock)) c->read_suspended = 0;
    if (c->has_urgent_watch && !c->connecting && c->except_suspended &&
        T_event_do_resume_except(c->env, c->sock))
        c->except_suspended = 0;
}

int do_read(qxasync_conn* c, char* buf, int len) {
    if (c->io) return c->io->read(c->sock, buf, len);
    if (is_sub(c)) {
        const auto* mux = g_mux.load();
        if (!mux || !mux->read) {
            WSASetLastError(WSAENOTSOCK);
            return -1;
        }
        return mux->read(c, buf, len);
    }
    return static_cast<int>(os_sock_read(c->sock, buf, static_cast<size_t>(len)));
}

int do_write(qxasync_conn* c, const char* buf, int len) {
    if (c->io) return c->io->write(c->sock, buf, len);
    if (is_sub(c)) {
        const auto* mux = g_mux.load();
        if (!mux || !mux->write) {
            WSASetLastError(WSAENOTSOCK);
            return -1;
        }
        return mux->write(c, buf, len);
    }
    return static_cast<int>(os_sock_write(c->sock, buf, static_cast<size_t>(len)));
}

// The outcome of one handler call inside a pass.
enum class Verdict { go_on, stop, ended };

Verdict judge(qxasync_conn* c, int r, const char* pass) {
    if (r == -1) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: %d: handler returned with error", pass, c->sock);
        qxasync_end_conn(c);
        return Verdict::ended;
    }
    if (c->closing) return Verdict::ended;
    if (r == 0) {
        qxasync_end_conn(c);
        return Verdict::ended;
    }
    // Pending work in either direction stops the calls, suspended or not:
    // a paused direction waits for its resume, not for another call.
    if (input_wanted(c) || output_queued(c) || (c->mode & QXASYNC_ONE_CALL)) return Verdict::stop;
    return Verdict::go_on;
}

// Delivers the complete lines at the front of the buffer. Gives the last
// handler result, or 1 when none was called; *called tells which.
int deliver_lines(qxasync_conn* c, int line_room, bool* called) {
    int r = 1;
    *called = false;
    bool found = false;
    while (c->in.count > 0 && c->in.state != 1 && !c->closing && (c->mode & QXASYNC_LINE_MODE)) {
        char* b = c->in.ptr();
        int n = c->in.count;
        int at = -1;
        int term = 1;
        for (int i = 0; i < n; ++i) {
            if (b[i] == '\0' || b[i] == '\n') {
                at = i;
                break;
            }
            // A CR ends a line only before an LF; a lone CR belongs to it.
            if (b[i] == '\r' && i + 1 < n && b[i + 1] == '\n') {
                at = i;
                if (c->mode & QXASYNC_CRLF) term = 2;
                break;
            }
        }
        if (at < 0) {
            found = false;
            break;
        }
        found = true;
        b[at] = '\0';
        if (term == 2) b[at + 1] = '\0';
        *called = true;
        r = c->handler(c, b, at);
        int used = at + term;
        std::memmove(c->in.ptr(), c->in.ptr() + used, static_cast<size_t>(c->in.count - used));
        c->in.count -= used;
        if (r != 1) return r;
    }
    if (!found && !c->closing && line_room > 0 && c->in.count >= line_room) {
        if (qx_verbose)
            qx_debug_log(0, 0, "qxasync_mux_in: %d: linemode: buffer is full, %s.", c->sock,
                         "calling handler with partial line");
        if (c->in.count < c->in.capacity()) c->in.ptr()[c->in.count] = '\0';
        *called = true;
        r = c->handler(c, c->in.ptr(), c->in.count);
        c->in.count = 0;
    }
    return r;
}

void check_wanted_then_events(qxasync_conn* c, const char* pass) {
    if (c->closing) return;
    if (c->wanted > QXASYNC_BUF_LIMIT) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: requested input buffer length to big (%d)", pass, c->wanted);
        qxasync_end_conn(c);
        return;
    }
    qxasync_set_events(c);
}

// Ends the connection for a failed read or write, by its result.
void io_failure(qxasync_conn* c, int n, bool reading) {
    const char* pass = reading ? "qxasync_mux_in" : "qxasync_mux_out";
    if (n == -1) {
        if (qx_verbose)
            qx_debug_log(0, 0, "%s: %d: %s (%d)", pass, c->sock, reading ? "read" : "write", WSAGetLastError());
        c->end_reason = reading ? QXASYNC_END_READ : QXASYNC_END_WRITE;
    } else if (n == 0) {
        c->end_reason = QXASYNC_END_EOF;
    } else {
        qx_error_log(0, 0, "%s: %d Unknown error %d", pass, c->sock, n);
    }
    qxasync_end_conn(c);
}

bool retry_later(int n) {
    if (n == QXASYNC_IO_AGAIN) return true;
    if (n != -1) return false;
    int err = WSAGetLastError();
    return err == WSAEINTR || err == WSAEWOULDBLOCK;
}

void mux_in(qxasync_conn* c, bool urgent) {
    if (c->closing) return;
    int n = 0;
    bool at_mark = false;
    if (c->in.state == 2) {
        c->in.state = 0;
    } else {
        int room = c->wanted - c->in.count;
        // A full buffer takes nothing: a read of no bytes would look like
        // the end of data.
        if (room > 0 && c->wanted <= QXASYNC_BUF_LIMIT && qxasync_connbuf_realloc(&c->in, c->wanted) == 0) {
            if (urgent && !is_sub(c)) {
                int mark = 0;
                if (ioctl(c->sock, SIOCATMARK, &mark) < 0)
                    qx_error_log(0, -2, "qxasync_read: ioctl(%d, SIOCATMARK", c->sock);
                else at_mark = mark != 0;
            }
            n = do_read(c, c->in.ptr() + c->in.count, room);
            if (retry_later(n)) return;
            if (n <= 0) {
                io_failure(c, n, true);
                return;
            }
            // Only the new bytes: earlier ones were decrypted as they came.
            if (!is_sub(c)) cipher_decrypt(c->sock, c->in.ptr() + c->in.count, n);
        }
    }
    c->in.count += n;
    bool line = c->mode & QXASYNC_LINE_MODE;
    if (!(c->in.count >= c->wanted || (c->mode & QXASYNC_PARTIAL) || line)) {
        check_wanted_then_events(c, "qxasync_mux_in");
        return;
    }
    // In line mode the wanted length is the line buffer; it stays set.
    int line_room = c->wanted;
    struct InPass {
        qxasync_conn* c;
        explicit InPass(qxasync_conn* conn) : c(conn) { ++c->in_pass_depth; }
        ~InPass() { --c->in_pass_depth; }
    };
    std::optional<InPass> in_pass(std::in_place, c);
    for (int calls = 0;; ++calls) {
        if (calls >= QXASYNC_MAX_CALLS) {
            qx_error_log(0, 0, "qxasync_mux_in: %d: infinite loop", c->sock);
            qxasync_end_conn(c);
            return;
        }
        bool complete = c->in.count >= c->wanted;
        if (complete && !line && !(c->mode & QXASYNC_KEEP_LENGTH)) c->wanted = 0;
        int r;
        if (line && c->in.count > 0) {
            bool called = false;
            r = deliver_lines(c, line_room, &called);
            if (!called) break;
        } else if (urgent && at_mark && c->urgent_handler) {
            if (qx_verbose)
                qx_debug_log(0, 0, "qxasync_mux_in: %d: call: %p with %d", c->sock,
                             reinterpret_cast<void*>(c->urgent_handler), c->in.count);
            r = c->urgent_handler(c, c->in.ptr(), c->in.count);
        } else {
            r = c->handler(c, c->in.ptr(), c->in.count);
        }
        if (r != -1 && r != 0 && complete && !line && !(c->mode & QXASYNC_KEEP_LENGTH)) c->in.count = 0;
        Verdict v = judge(c, r, "qxasync_mux_in");
        if (v == Verdict::ended) return;
        if (v == Verdict::stop) break;
        urgent = false;
    }
    in_pass.reset();
    // What the handlers queued leaves now, as the write event would have
    // taken it: the write watch is armed only for what the socket does not
    // take, so a request answered at once costs no watch change and no
    // further loop pass.
    if (!c->closing && !is_sub(c) && !c->connecting && c->out.state == 0 && output_queued(c)) {
        mux_out(c, true);
        return;
    }
    check_wanted_then_events(c, "qxasync_mux_in");
}

// Writes the queued output as far as the socket takes it: one readiness is
// worth every byte the socket will hold, not one chunk and another loop
// pass. A sub-connection queues one multiplexed message per chunk and pass.
// The bytes written, 0 when none went and the socket wants waiting for, or -1
// when the connection failed (it is ended then).
int write_queued(qxasync_conn* c) {
    int total = 0;
    while (output_queued(c)) {
        int left = c->out.count - c->out.done;
        int len = is_sub(c) ? std::min(QXASYNC_WRITE_CHUNK, left) : left;
        int n = do_write(c, c->out.ptr() + c->out.done, len);
        if (retry_later(n)) break;
        if (n <= 0) {
            io_failure(c, n, false);
            return -1;
        }
        c->out.done += n;
        total += n;
        // A short write means the socket is full: asking again would only
        // be refused.
        if (n < len || is_sub(c)) break;
    }
    return total;
}

// after_input: called at the end of a read pass rather than for a write
// event.
void mux_out(qxasync_conn* c, bool after_input) {
    if (c->closing) return;
    int n = 0;
    // A write event with nothing to write: the watch goes quiet below.
    if (!after_input && !output_queued(c) && c->out.state != 2) c->write_armed_idle = 0;
    if (c->out.state == 2) {
        c->out.state = 0;
    } else if (output_queued(c) && c->out.state != 1) {
        n = write_queued(c);
        if (n < 0) return;
        // Nothing went: a write event's watch stays as it is; after input
        // the watch is armed below.
        if (n == 0 && !after_input) return;
    }
    if (n > 0 && c->out.done >= c->out.count) {
        c->out.count = c->out.done = 0;
        // More output is likely soon: the watch stays until an event finds
        // none, instead of two watch changes per drained block.
        if (!is_sub(c)) c->write_armed_idle = 1;
        for (int calls = 0;; ++calls) {
            if (calls >= QXASYNC_MAX_CALLS) {
                qx_error_log(0, 0, "qxasync_mux_out: %d: infinite loop", c->sock);
                qxasync_end_conn(c);
                return;
            }
            int r = c->handler(c, nullptr, 0);
            Verdict v = judge(c, r, "qxasync_mux_out");
            if (v == Verdict::ended) return;
            if (v == Verdict::stop) break;
        }
    }
    check_wanted_then_events(c, "qxasync_mux_out");
    if (is_sub(c) && !c->closing)
        if (const auto* mux = g_mux.load(); mux && mux->may_send) mux->may_send(c);
}

void in_watch(int, void* opaque) { mux_in(static_cast<qxasync_conn*>(opaque), false); }
void urgent_watch(int, void* opaque) { mux_in(static_cast<qxasync_conn*>(opaque), true); }
void out_watch(int, void* opaque) { mux_out(static_cast<qxasync_conn*>(opaque)); }

void in_pass_timer(void* opaque) {
    auto* c = static_cast<qxasync_conn*>(opaque);
    c->in_pass_pending = 0;
    if (!is_sub(c) && c->in.state != 2 && !(c->io && c->io->pending && c->io->pending(c->sock) > 0))
        qx_error_log(0, 0, "qxasync_call_mux_in: %d: internal error: inbuf.state=%d", c->sock, c->in.state);
    mux_in(c, false);
}

void out_pass_timer(void* opaque) {
    auto* c = static_cast<qxasync_conn*>(opaque);
    c->out_pass_pending = 0;
    mux_out(c);
}

void idle_timer(void* opaque) {
    auto* c = static_cast<qxasync_conn*>(opaque);
    c->last_rearm = 0;
    if (c->closing) return;
    if (qx_verbose) {
        qx_debug_log(0, 0, "qxasync_mux_timeout: %d: timed out after %d miliseconds", c->sock, c->idle_timeout);
        qx_debug_log(0, 0, "qxasync_mux_timeout: %d: inbuf: %d/%d outbuf: %d/%d state: %x %d", c->sock, c->in.count,
                     c->wanted, c->out.done, c->out.count, c->mode, c->state);
    }
    if (c->timeout_handler) {
        if (qx_verbose)
            qx_debug_log(0, 0, "qxasync_mux_timeout: %d: calling handler %p", c->sock,
                         reinterpret_cast<void*>(c->timeout_handler));
        if (c->timeout_handler(c, nullptr, 0) != 1) qxasync_end_conn(c);
        qxasync_set_events(c);
    } else {
        qxasync_end_conn(c);
    }
}

// Both connect reports check that the watch is the connection's own.
bool own_socket(qxasync_conn* c, int sock, const char* what) {
    if (sock == c->sock) return true;
    qx_error_log(0, 0, what, sock, c->sock);
    return false;
}

int connected(int sock, qxasync_conn* c) {
    if (!own_socket(c, sock, "qxasync_connected: internal bug: %d != %d")) return -1;
    T_event_do_untimeout(c->env, connect_timeout_timer, c);
    T_event_do_clear_write(c->env, c->sock);
    if (c->has_urgent_watch) T_event_do_clear_except(c->env, c->sock);
    c->connecting = 0;
    if (c->closing) {
        qx_error_log(0, 0, "qxasync_connected: connection already closed %d", c->sock);
        return -1;
    }
    if (c->has_urgent_watch) {
        T_event_do_set_except(c->env, c->sock, urgent_watch, c);
        c->except_suspended = 0;
    }
    qxasync_conn_params(c->sock, &c->local_addr, &c->local_port, nullptr, nullptr);
    cipher_clear(c->sock);
    if (c->handler(c, c->opaque, 0) == -1) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_connected: %d: handler returned with error", c->sock);
        // Left as it is, the connected socket would have no owner and no
        // watch: an error ends it, as on every other path.
        qxasync_end_conn(c);
        return -1;
    }
    if (c->closing) return 0;
    T_event_do_set_write(c->env, c->sock, out_watch, c);
    c->write_suspended = 0;
    qxasync_set_events(c);
    return 0;
}

void connected_watch(int sock, void* opaque) { connected(sock, static_cast<qxasync_conn*>(opaque)); }
void connected_timer(void* opaque) {
    auto* c = static_cast<qxasync_conn*>(opaque);
    connected(c->sock, c);
}

void connected_failed_watch(int sock, void* opaque) {
    auto* c = static_cast<qxasync_conn*>(opaque);
    if (!own_socket(c, sock, "qxasync_connected_failed: internal bug: %d!=%d")) return;
    T_event_do_untimeout(c->env, connect_timeout_timer, c);
    T_event_do_clear_except(c->env, c->sock);
    T_event_do_clear_write(c->env, c->sock);
    c->connecting = 0;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    int code = qx_wsa_from_errno(err);
    if (qx_verbose) qx_debug_log(0, 0, "qxasync_connected_failed: %d from exception", code);
    WSASetLastError(code);
    c->handler(nullptr, c->opaque, 0);
    qxasync_end_conn(c);
}

void connect_timeout_timer(void* opaque) {
    auto* c = static_cast<qxasync_conn*>(opaque);
    if (qx_verbose) qx_debug_log(0, 0, "qxasync_connect_timeout: %d timedout", c->sock);
    c->connecting = 0;
    WSASetLastError(WSAETIMEDOUT);
    c->handler(nullptr, c->opaque, 0);
    qxasync_end_conn(c);
}

void do_end_timer(void* opaque) {
    std::unique_ptr<qxasync_conn> c(static_cast<qxasync_conn*>(opaque));
    T_env* env = c->env;
    T_event_do_untimeout(env, idle_timer, c.get());
    T_event_do_untimeout(env, in_pass_timer, c.get());
    T_event_do_untimeout(env, out_pass_timer, c.get());
    T_event_do_untimeout(env, connect_timeout_timer, c.get());
    T_event_do_untimeout(env, connected_timer, c.get());
    if (!is_sub(c.get())) {
        T_event_do_clear_read(env, c->sock);
        T_event_do_clear_write(env, c->sock);
        T_event_do_clear_except(env, c->sock);
        if (auto fn = g_transp_end.load()) fn(c.get());
    }
    if (c->end_handler) c->end_handler(c.get());
    if (c->opaque && c->opaque_free) {
        if (qx_verbose)
            qx_debug_log(0, 0, "qxasync_do_end_conn: %d: calling %p to free opaque %p", c->sock,
                         reinterpret_cast<void*>(c->opaque_free), c->opaque);
        c->opaque_free(c->opaque);
    }
    c->opaque = nullptr;
    for (auto& saved : c->stack)
        if (saved.opaque && saved.free_fn) saved.free_fn(saved.opaque);
    c->stack.clear();
    if (is_sub(c.get())) {
        if (const auto* mux = g_mux.load(); mux && mux->end) mux->end(c.get());
    } else if (c->io) {
        c->io->close(c->sock);
    } else {
        qxasync_close(c->sock);
    }
}

}  // namespace

void qxasync_set_cipher_hooks(const qxasync_cipher_hooks* hooks) { g_cipher.store(hooks); }
void qxasync_set_mux_hooks(const qxasync_mux_hooks* hooks) { g_mux.store(hooks); }
void qxasync_set_transp_auth_end(qxasync_transp_end_fn fn) { g_transp_end.store(fn); }

int qxasync_connbuf_realloc(qxasync_buf* buf, int size) {
    if (size < 0) {
        qx_error_log(0, 0, "qxasync_connbuf_realloc: negative size (%d)", size);
        return -1;
    }
    if (size <= buf->capacity()) return 0;
    if (size > QXASYNC_BUF_LIMIT) {
        if (qx_verbose)
            qx_debug_log(0, 0, "qxasync_connbuf_realloc: cannot exceed the %d (%d) limit for reallocating %p",
                         QXASYNC_BUF_LIMIT, size, static_cast<void*>(buf->ptr()));
        return -1;
    }
    if (qx_verbose)
        qx_debug_log(0, 0, "qxasync_connbuf_realloc: reallocating %p from %d to %d", static_cast<void*>(buf->ptr()),
                     buf->capacity(), size + QXASYNC_BUF_SPARE);
    try {
        buf->data.resize(static_cast<size_t>(size) + QXASYNC_BUF_SPARE);
    } catch (const std::bad_alloc&) {
        qx_error_log(0, 0, "qxasync_connbuf_realloc: realloc(%p, %d) failed", static_cast<void*>(buf->ptr()),
                     size + QXASYNC_BUF_SPARE);
        return -1;
    }
    return 0;
}

qxasync_conn* qxasync_do_new_conn(int sock, int creation_mode, T_env* env) {
    if (!env) env = T_event_default_env();
    std::unique_ptr<qxasync_conn> c(new (std::nothrow) qxasync_conn);
    if (!c || !env) {
        qx_error_log(0, 0, "qxasync_do_new_conn: calloc(1,%d) failed", static_cast<int>(sizeof(qxasync_conn)));
        return nullptr;
    }
    c->sock = sock;
    c->env = env;
    if (sock >= 0) {
        bool ok = T_event_do_set_read(env, sock, in_watch, c.get());
        if (ok && !(creation_mode & 2)) {
            ok = T_event_do_set_except(env, sock, urgent_watch, c.get());
            c->has_urgent_watch = ok;
        }
        ok = ok && T_event_do_set_write(env, sock, out_watch, c.get());
        if (!ok) {
            T_event_do_clear_read(env, sock);
            T_event_do_clear_except(env, sock);
            T_event_do_clear_write(env, sock);
            qx_error_log(0, 0, "qxasync_do_new_conn: %d: cannot watch the socket", sock);
            return nullptr;
        }
        if (creation_mode == 0)
            qxasync_conn_params(sock, &c->local_addr, &c->local_port, &c->peer_addr, &c->peer_port);
    }
    qxasync_set_events(c.get());
    return c.release();
}

qxasync_conn* qxasync_new_conn(int sock) { return qxasync_do_new_conn(sock, 0, nullptr); }
qxasync_conn* qxasync_env_new_conn(T_env* env, int sock) { return qxasync_do_new_conn(sock, 0, env); }
qxasync_conn* qxasync_new_plain_conn(int sock) {
    cipher_clear(sock);
    return qxasync_do_new_conn(sock, 2, nullptr);
}

int qxasync_create_socket(int port_choice, qxasync_handler handler, void* opaque, int* out_sock) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto fail = [&](void) {
        if (handler) handler(nullptr, opaque, 0);
        if (s >= 0) os_closesocket(s);
        return -1;
    };
    if (s < 0) {
        qx_error_log(0, -2, "qxasync_create_socket: socket()");
        return fail();
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = qxvip_someip_configured() ? qxvip_get_someip_addr() : htonl(INADDR_ANY);
    auto bind_port = [&](int port) {
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    };
    if (port_choice == 0) {
        if (!bind_port(0) && qx_verbose) qx_debug_log(0, 0, "qxasync_create_socket: bind(any port)");
    } else if (port_choice == -1) {
        bool bound = false;
        for (int port = 1023; port >= 512 && !bound; --port) {
            if (bind_port(port)) bound = true;
            else if (WSAGetLastError() != WSAEADDRINUSE) {
                qx_error_log(0, -2, "qxasync_create_socket: bind(low port)");
                return fail();
            }
        }
        if (!bound) {
            qx_error_log(0, 0, "qxasync_create_socket: failed to bind to a reserved port");
            return fail();
        }
    } else {
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
            qx_error_log(0, -2, "qxaynnc_create_socket: setsockopt(SO_REUSEADDR)");
            return fail();
        }
        if (!bind_port(port_choice)) {
            qx_error_log(0, -2, "qxasync_create_socket: failed to bind to a reserved port");
            return fail();
        }
    }
    if (!os_set_nonblocking(s)) {
        qx_error_log(0, -2, "qxasync_create_socket: SkSetNonBlock()");
        return fail();
    }
    *out_sock = s;
    return 0;
}

qxasync_conn* qxasync_make_connection(T_env* env, int sock, uint32_t peer_addr, uint16_t peer_port,
                                      qxasync_handler handler, void* opaque, int connect_timeout_ms) {
    if (!env) env = T_event_default_env();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = peer_addr;
    peer.sin_port = peer_port;
    bool at_once = ::connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    if (!at_once) {
        int err = WSAGetLastError();
        if (err != WSAEINPROGRESS && err != WSAEWOULDBLOCK) {
            if (qx_verbose) qx_debug_log(0, 0, "qxasync_make_connection: connect to %s failed", qx_inet_ntoa(peer_addr));
            handler(nullptr, opaque, 0);
            qxasync_close(sock);
            WSASetLastError(err);
            return nullptr;
        }
    }
    qxasync_conn* c = qxasync_do_new_conn(sock, 1, env);
    if (!c) {
        handler(nullptr, opaque, 0);
        qxasync_close(sock);
        return nullptr;
    }
    c->handler = handler;
    c->opaque = opaque;
    c->opaque_free = nullptr;
    c->connect_opaque = opaque;
    c->peer_addr = peer_addr;
    c->peer_port = peer_port;
    c->connecting = 1;
    if (at_once) {
        T_event_do_timeout(env, 0, connected_timer, c);
        return c;
    }
    T_event_do_clear_write(env, sock);
    T_event_do_set_write(env, sock, connected_watch, c);
    c->write_suspended = 0;
    if (c->has_urgent_watch) {
        T_event_do_clear_except(env, sock);
        T_event_do_set_except(env, sock, connected_failed_watch, c);
        c->except_suspended = 0;
    }
    if (connect_timeout_ms > 0)
        T_event_do_timeout(env, static_cast<uint32_t>(connect_timeout_ms), connect_timeout_timer, c);
    return c;
}

qxasync_conn* qxasync_do_connect(T_env* env, uint32_t peer_addr, uint16_t peer_port, int port_choice,
                                 qxasync_handler handler, void* opaque, int connect_timeout_ms) {
    int sock = -1;
    if (qxasync_create_socket(port_choice, handler, opaque, &sock) < 0) return nullptr;
    return qxasync_make_connection(env, sock, peer_addr, peer_port, handler, opaque, connect_timeout_ms);
}

qxasync_conn* qxasync_connect(uint32_t peer_addr, uint16_t peer_port, int port_choice, qxasync_handler handler,
                              void* opaque, int connect_timeout_ms) {
    return qxasync_do_connect(nullptr, peer_addr, peer_port, port_choice, handler, opaque, connect_timeout_ms);
}

int qxasync_accept(int listen_sock) {
    int s = ::accept4(listen_sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) return -1;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    cipher_clear(s);
    return s;
}

int qxasync_close(int sock) {
    if (sock < 0) return -1;
    cipher_clear(sock);
    return os_closesocket(sock);
}

int qxasync_conn_params(int sock, uint32_t* local_addr, uint16_t* local_port, uint32_t* peer_addr,
                        uint16_t* peer_port) {
    int rc = 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (local_addr && local_port && *local_addr == 0 && *local_port == 0) {
        if (::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            *local_addr = a.sin_addr.s_addr;
            *local_port = a.sin_port;
        } else rc = -1;
    }
    len = sizeof a;
    if (peer_addr && peer_port && *peer_addr == 0 && *peer_port == 0) {
        if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            *peer_addr = a.sin_addr.s_addr;
            *peer_port = a.sin_port;
        } else rc = -1;
    }
    return rc;
}

int qxasync_conn_pre_send_check(qxasync_conn* conn, int length) {
    if (length < 0) return -1;
    // Written bytes at the front make room first: a buffer that never drains
    // completely must not creep up to the ceiling.
    qxasync_buf& out = conn->out;
    if (out.done > 0 && out.count + length > out.capacity()) {
        std::memmove(out.ptr(), out.ptr() + out.done, static_cast<size_t>(out.count - out.done));
        out.count -= out.done;
        out.done = 0;
    }
    if (out.count > QXASYNC_BUF_LIMIT - length) return -1;
    return qxasync_connbuf_realloc(&out, out.count + length);
}

int qxasync_conn_send(qxasync_conn* conn, const void* data, int length) {
    if (conn->closing) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_conn_send: connection closing");
        return -1;
    }
    if (qxasync_conn_pre_send_check(conn, length) < 0) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_conn_send: qxasync_connbuf_realloc() failed");
        return -1;
    }
    char* at = conn->out.ptr() + conn->out.count;
    if (length > 0) std::memcpy(at, data, static_cast<size_t>(length));
    if (!is_sub(conn)) cipher_encrypt(conn->sock, at, length);
    conn->out.count += length;
    conn->out.state = 0;
    return 0;
}

int qxasync_conn_send_int(qxasync_conn* conn, uint32_t value) {
    uint32_t wire = htonl(value);
    return qxasync_conn_send(conn, &wire, 4);
}

int qxasync_conn_send_counted(qxasync_conn* conn, const void* data, int length) {
    // Room for both parts first, so a failure queues neither.
    if (conn->closing) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_conn_send: connection closing");
        return -1;
    }
    if (length < 0 || length > QXASYNC_BUF_LIMIT - 4 || qxasync_conn_pre_send_check(conn, length + 4) < 0) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_conn_send: qxasync_connbuf_realloc() failed");
        return -1;
    }
    if (qxasync_conn_send_int(conn, static_cast<uint32_t>(length)) < 0) return -1;
    return qxasync_conn_send(conn, data, length);
}

int qxasync_conn_send_string(qxasync_conn* conn, const char* text) {
    if (!text) return -1;
    return qxasync_conn_send_counted(conn, text, static_cast<int>(std::strlen(text)) + 1);
}

void qxasync_set_opaque(qxasync_conn* conn, void* opaque, qxasync_free_fn free_fn) {
    if (conn->opaque && conn->opaque_free) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_set_opaque: %d: purging opaque %p", conn->sock, conn->opaque);
        conn->opaque_free(conn->opaque);
    }
    conn->opaque = opaque;
    conn->opaque_free = free_fn;
}

int qxasync_conn_pending(qxasync_conn* conn) {
    int r = 0;
    if (conn->wanted > 0 && conn->in.state != 1) r |= 1;
    if (output_queued(conn) && conn->out.state != 1) r |= 2;
    return r;
}

int qxasync_conn_read_pending(qxasync_conn* conn) {
    if (is_sub(conn)) {
        qx_error_log(0, 0, "%s: Not supported for subconns!", "qxasync_conn_read_pending");
        return -1;
    }
    pollfd p{conn->sock, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0 || (p.revents & POLLNVAL)) return -1;
    return n > 0 ? 1 : 0;
}

void qxasync_set_events(qxasync_conn* c) {
    if (c->closing) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_set_events: connection %d already closed", c->sock);
        return;
    }
    bool keep_timer = false;
    bool reading = input_wanted(c) && c->in.state != 1 && c->wanted <= QXASYNC_BUF_LIMIT;
    if (!reading) {
        // A full buffer inside a read pass is the block being handed over:
        // the pass's end decides, so the watch does not leave and rejoin
        // the poll set for each block.
        if (!is_sub(c) && c->in_pass_depth == 0) suspend_read_watch(c);
    } else {
        if (!is_sub(c)) {
            bool io_holds = c->io && c->io->pending && c->io->pending(c->sock) > 0;
            if (!io_holds) {
                resume_read_watch(c);
                // A pass that delivers a resumed block or an unfinished line
                // buffer stays.
                bool keep_pass = c->in.state == 2 || ((c->mode & QXASYNC_LINE_MODE) && c->in.count > 0);
                if (c->in_pass_pending && !keep_pass) {
                    T_event_do_untimeout(c->env, in_pass_timer, c);
                    c->in_pass_pending = 0;
                }
            } else {
                schedule_in_pass(c);
            }
        } else if (const auto* mux = g_mux.load(); mux && mux->has_input && mux->has_input(c)) {
            schedule_in_pass(c);
        }
        if (!(c->mode & QXASYNC_NO_INPUT_TIMER)) keep_timer = true;
    }
    if (output_queued(c) && c->out.state != 1) {
        // Inside a read pass the output is written at its end, and the watch
        // armed then only for what the socket did not take.
        if (is_sub(c)) schedule_out_pass(c);
        else if (!c->connecting && c->write_suspended && c->in_pass_depth == 0 &&
                 T_event_do_resume_write(c->env, c->sock))
            c->write_suspended = 0;
        keep_timer = true;
    } else if (!is_sub(c) && !c->connecting && !c->write_suspended && (!c->write_armed_idle || output_queued(c))) {
        // A watch left armed after a drain stays only while there is nothing
        // to write: output a suspended write holds must not leave on it.
        T_event_do_suspend_write(c->env, c->sock);
        c->write_suspended = 1;
    }
    if (c->idle_timeout > 0 && keep_timer) {
        double now = T_event_now(c->env);
        if (c->idle_timeout < 10000 || c->last_rearm == 0 || now - c->last_rearm >= 1000) {
            T_event_do_timeout(c->env, static_cast<uint32_t>(c->idle_timeout), idle_timer, c);
            c->last_rearm = now;
        }
    } else {
        T_event_do_untimeout(c->env, idle_timer, c);
        c->last_rearm = 0;
    }
}

int qxasync_peer_is_local(qxasync_conn* conn) {
    uint32_t addr = conn->peer_addr;
    if (addr == 0 && conn->peer && !conn->peer->addrs.empty()) addr = conn->peer->addrs[0];
    // An unknown peer is not taken for a local one.
    if (addr == 0) return 0;
    if (addr == htonl(INADDR_LOOPBACK)) return 1;
    return qxvip_someip_configured() && addr == qxvip_get_someip_addr() ? 1 : 0;
}

void qxasync_end_conn(qxasync_conn* conn) {
    if (conn->closing) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_end_conn: connection %d already closed", conn->sock);
        return;
    }
    conn->closing = 1;
    T_event_do_timeout(conn->env, 0, do_end_timer, conn);
}

int qxasync_abort_connect(qxasync_conn* conn) {
    if (!conn->connecting || conn->closing) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_abort_connect: %d: not connecting", conn->sock);
        return -1;
    }
    conn->connecting = 0;
    qxasync_end_conn(conn);
    return 0;
}

void qxasync_conn_suspend_read(qxasync_conn* conn) {
    if (conn->wanted > 0) conn->in.state = 1;
}

void qxasync_conn_suspend_write(qxasync_conn* conn) {
    if (output_queued(conn)) conn->out.state = 1;
}

void qxasync_conn_resume_read(qxasync_conn* conn) {
    if (conn->in.state != 1) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_conn_resume_read: %d: not suspended", conn->sock);
        return;
    }
    conn->in.state = 2;
    schedule_in_pass(conn);
}

void qxasync_conn_resume_write(qxasync_conn* conn) {
    if (conn->out.state != 1) {
        if (qx_verbose) qx_debug_log(0, 0, "qxasync_conn_resume_write: %d: not suspended", conn->sock);
        return;
    }
    conn->out.state = 2;
    schedule_out_pass(conn);
}

int qxasync_push_handler(qxasync_conn* conn, qxasync_handler handler, int return_state) {
    try {
        conn->stack.push_back({conn->handler, return_state, conn->opaque, conn->opaque_free});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    conn->handler = handler;
    conn->state = 0;
    conn->opaque = nullptr;
    conn->opaque_free = nullptr;
    return 1;
}

int qxasync_pop_handler(qxasync_conn* conn) {
    if (conn->stack.empty()) return -1;
    qxasync_saved_handler saved = conn->stack.back();
    conn->stack.pop_back();
    qxasync_set_opaque(conn, saved.opaque, saved.free_fn);
    conn->handler = saved.handler;
    conn->state = saved.state;
    return 1;
}

void qxasync_conn_detach_events(qxasync_conn* conn) {
    if (is_sub(conn)) return;
    T_event_do_clear_read(conn->env, conn->sock);
    T_event_do_suspend_write(conn->env, conn->sock);
    if (conn->has_urgent_watch) T_event_do_suspend_except(conn->env, conn->sock);
}

void qxasync_resume_after_ssl(qxasync_conn* conn) {
    if (is_sub(conn)) return;
    T_event_do_set_read(conn->env, conn->sock, in_watch, conn);
    if (conn->read_suspended) T_event_do_suspend_read(conn->env, conn->sock);
    if (conn->write_suspended) T_event_do_suspend_write(conn->env, conn->sock);
    else T_event_do_resume_write(conn->env, conn->sock);
    if (conn->has_urgent_watch) {
        if (conn->except_suspended) T_event_do_suspend_except(conn->env, conn->sock);
        else T_event_do_resume_except(conn->env, conn->sock);
    }
}
