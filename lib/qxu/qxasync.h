// Asynchronous connections: one non-blocking TCP socket served by an event
// loop. The layer reads until the block the owner asked for is complete (or
// a line, or whatever arrived, by mode), calls the owner's handler with it,
// writes the queued output as the socket takes it, and reports connect, end
// of data, errors and idle time-outs. Every call into an owner happens on the
// loop thread; ending a connection always waits for a fresh loop pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/qxu/qxevent.h"

struct qxasync_conn;
struct QxPeer;
struct qxclient_command;

// handler(connection, data, length): -1 error, 0 end, anything else goes on.
// The connect result comes as handler(connection or null, opaque, 0).
using qxasync_handler = int (*)(qxasync_conn* conn, void* data, int length);
using qxasync_end_fn = void (*)(qxasync_conn* conn);
using qxasync_free_fn = void (*)(void* opaque);

// Mode bits.
enum : uint32_t {
    QXASYNC_PARTIAL = 1,         // deliver whatever has arrived
    QXASYNC_ONE_CALL = 2,        // one handler call per event
    QXASYNC_NO_INPUT_TIMER = 4,  // wanted input alone does not keep the idle timer running
    QXASYNC_LINE_MODE = 8,
    QXASYNC_KEEP_LENGTH = 16,    // the owner manages the wanted length and the buffer count
    QXASYNC_CRLF = 32,           // in line mode CR LF is one terminator
    QXASYNC_TRANSP_AUTH_A = 64,  // owned by the transparent-authentication code
    QXASYNC_TRANSP_AUTH_B = 128,
};

// End reasons.
enum : uint8_t { QXASYNC_END_EOF = 1, QXASYNC_END_READ = 4, QXASYNC_END_WRITE = 8 };

// Result of an I/O table read or write that cannot go on now: retry on the
// next readiness.
constexpr int QXASYNC_IO_AGAIN = -6;
// Largest size a buffer may be asked to grow to; a grown buffer gets this
// many spare bytes more than asked.
constexpr int QXASYNC_BUF_LIMIT = 1048576;
constexpr int QXASYNC_BUF_SPARE = 1024;
constexpr int QXASYNC_WRITE_CHUNK = 8192;
// Handler calls one pass may make before it is taken for a loop.
constexpr int QXASYNC_MAX_CALLS = 101;

// A layer between the connection and its socket (the SSL layer).
struct qxasync_io_ops {
    int (*read)(int sock, char* buf, int len);
    int (*write)(int sock, const char* buf, int len);
    int (*close)(int sock);
    int (*pending)(int sock);  // bytes held inside the layer
};

struct qxasync_buf {
    std::vector<char> data;  // its size is the capacity
    int count = 0;           // bytes in the buffer (input) or queued (output)
    int done = 0;            // output: bytes already written
    int state = 0;           // 0 active, 1 suspended, 2 resumed
    char* ptr() { return data.data(); }
    int capacity() const { return static_cast<int>(data.size()); }
};

struct qxasync_saved_handler {
    qxasync_handler handler;
    int state;
    void* opaque;
    qxasync_free_fn free_fn;
};

// The connection record. Fields marked "owner" are read and set by owners.
struct qxasync_conn {
    int closing = 0;  // set by qxasync_end_conn
    int sock = -1;    // negative: a sub-connection of the multiplexing layer
    T_env* env = nullptr;
    qxasync_handler handler = nullptr;          // owner
    int state = 0;                              // owner; saved by the handler stack
    qxasync_handler urgent_handler = nullptr;   // owner
    qxasync_handler timeout_handler = nullptr;  // owner; 1 keeps the connection
    uintptr_t spare = 0;
    double last_rearm = 0;  // ms of the last idle-timer re-arm, 0 when none
    int idle_timeout = 0;   // owner; ms, 0 none
    qxasync_end_fn end_handler = nullptr;  // owner; called just before the record is freed
    int read_suspended = 0;
    int write_suspended = 0;
    int except_suspended = 0;
    int in_pass_pending = 0;
    int out_pass_pending = 0;
    qxasync_buf in;
    int wanted = 0;  // owner: input length wanted
    qxasync_buf out;
    uint32_t mode = 0;  // owner
    uint32_t local_addr = 0;  // network order
    uint16_t local_port = 0;
    uint32_t peer_addr = 0;
    uint16_t peer_port = 0;
    qxasync_free_fn opaque_free = nullptr;
    void* opaque = nullptr;
    std::vector<qxasync_saved_handler> stack;
    // The daemon command client's words: the command, the method being
    // performed, the peer (owned by the socket's channel record) and the
    // peer's protocol version.
    const qxclient_command* command = nullptr;
    std::string auth;
    QxPeer* peer = nullptr;
    uint32_t peer_version = 0;
    // The multiplexing layer's words.
    void* mux_parent = nullptr;
    void* mux_queue = nullptr;
    void* mux_last = nullptr;
    int has_urgent_watch = 0;
    uint8_t sub_end_flags = 0;
    uint8_t end_reason = 0;
    const qxasync_io_ops* io = nullptr;  // null for a plain socket
    // Internal: a connect in progress, the connect handler's opaque.
    int connecting = 0;
    void* connect_opaque = nullptr;
    int in_pass_depth = 0;  // inside the handler calls of a read pass
    // Internal: output drained since the last write event that found none,
    // so the write watch is left armed rather than changed for every
    // datagram of a steady stream.
    int write_armed_idle = 0;
};

// The channel cipher of a descriptor: the encrypted daemon channel unless
// another one is set (tests); null sets the channel back.
struct qxasync_cipher_hooks {
    void (*clear)(int sock);
    void (*encrypt_inplace)(int sock, char* buf, int len);
    int (*decrypt)(int sock, char* buf, int* len);
};
void qxasync_set_cipher_hooks(const qxasync_cipher_hooks* hooks);

// What sub-connections need from the multiplexing layer; without it a
// sub-connection reads nothing and its writes fail.
struct qxasync_mux_hooks {
    // Bytes read; 0 at end of data; -1 with WSAEWOULDBLOCK when none is queued.
    int (*read)(qxasync_conn* sub, char* buf, int len);
    int (*write)(qxasync_conn* sub, const char* buf, int len);   // queues one message; bytes or -1
    int (*has_input)(qxasync_conn* sub);
    void (*end)(qxasync_conn* sub);        // sends end of data and forgets the sub-connection
    void (*may_send)(qxasync_conn* sub);   // the parent's owner may send more
};
void qxasync_set_mux_hooks(const qxasync_mux_hooks* hooks);

// Clean-up of the transparent-authentication code, called for every real
// socket as its connection ends.
using qxasync_transp_end_fn = void (*)(qxasync_conn* conn);
void qxasync_set_transp_auth_end(qxasync_transp_end_fn fn);

qxasync_conn* qxasync_do_new_conn(int sock, int creation_mode, T_env* env);
qxasync_conn* qxasync_new_conn(int sock);
qxasync_conn* qxasync_env_new_conn(T_env* env, int sock);
qxasync_conn* qxasync_new_plain_conn(int sock);

// port_choice: 0 any port, -1 a reserved port (1023 down to 512), else that
// port. 0, or -1 after handler(null, opaque, 0).
int qxasync_create_socket(int port_choice, qxasync_handler handler, void* opaque, int* out_sock);
qxasync_conn* qxasync_make_connection(T_env* env, int sock, uint32_t peer_addr, uint16_t peer_port,
                                      qxasync_handler handler, void* opaque, int connect_timeout_ms);
qxasync_conn* qxasync_connect(uint32_t peer_addr, uint16_t peer_port, int port_choice, qxasync_handler handler,
                              void* opaque, int connect_timeout_ms);
qxasync_conn* qxasync_do_connect(T_env* env, uint32_t peer_addr, uint16_t peer_port, int port_choice,
                                 qxasync_handler handler, void* opaque, int connect_timeout_ms);
int qxasync_accept(int listen_sock);
int qxasync_close(int sock);
int qxasync_conn_params(int sock, uint32_t* local_addr, uint16_t* local_port, uint32_t* peer_addr,
                        uint16_t* peer_port);

int qxasync_conn_send(qxasync_conn* conn, const void* data, int length);
int qxasync_conn_pre_send_check(qxasync_conn* conn, int length);
int qxasync_conn_send_int(qxasync_conn* conn, uint32_t value);
int qxasync_conn_send_counted(qxasync_conn* conn, const void* data, int length);
int qxasync_conn_send_string(qxasync_conn* conn, const char* text);
// Grows buf to hold size bytes; 0 or -1.
int qxasync_connbuf_realloc(qxasync_buf* buf, int size);

void qxasync_set_opaque(qxasync_conn* conn, void* opaque, qxasync_free_fn free_fn);
int qxasync_conn_pending(qxasync_conn* conn);
int qxasync_conn_read_pending(qxasync_conn* conn);
void qxasync_set_events(qxasync_conn* conn);
int qxasync_peer_is_local(qxasync_conn* conn);
void qxasync_end_conn(qxasync_conn* conn);
int qxasync_abort_connect(qxasync_conn* conn);
void qxasync_conn_suspend_read(qxasync_conn* conn);
void qxasync_conn_suspend_write(qxasync_conn* conn);
void qxasync_conn_resume_read(qxasync_conn* conn);
void qxasync_conn_resume_write(qxasync_conn* conn);
// Push saves the handler, the given state to return to, the opaque value and
// its free function, and installs the new handler in state 0 with no opaque;
// a pushed handler that needs the caller's opaque sets it again without a
// free function (the saved entry keeps ownership). Pop frees the current
// opaque through its free function and restores the saved entry; the loop
// then calls the restored handler as for any handler that asks for nothing.
// 1, or -1 when out of memory (push) or the stack is empty (pop).
int qxasync_push_handler(qxasync_conn* conn, qxasync_handler handler, int return_state);
int qxasync_pop_handler(qxasync_conn* conn);
void qxasync_conn_detach_events(qxasync_conn* conn);
void qxasync_resume_after_ssl(qxasync_conn* conn);
