// Remote calls on a command connection: a command word naming the service
// and the type and direction of up to four arguments, the codec of every
// argument type, the service table and the client side of a call.
//
// Command word: bits 0-7 the command number; bits 8, 14, 20 and 26 begin the
// 6-bit codes of arguments 1 to 4 (0 ends the list); in a code, bit 5 marks
// an out-argument (server to caller) and bits 0-4 are the type.
//
// The walkers take C variable arguments, per argument in order:
//   type        put (value)                    get (pointer)
//   1 strings   char** (null-terminated)       char*** (allocated)
//   2 buffer    const void*, int length        char** data, int* length
//   3 integer   int                            int32_t*
//   4 rc        int                            int*
//   5 string    const char*                    char** (allocated)
//   6 int array const int32_t*, int count      int32_t**, int* count
//   16 qxid_t   const qxid_t*                  qxid_t** (null for none)
//   17 qxload_t const qxload_t*                qxload_t** (allocated)
//   18 scopes   qxscope_t** (null-terminated)  qxscope_t*** (allocated)
//   19 tables   qxtab_t** (null-terminated)    qxtab_t*** (allocated)
//   20 domains  char** (null-terminated)       char*** (allocated)
//   21 ifaces   qxiface_t** (null-terminated)  qxiface_t*** (allocated)
//   22 qxinfo   const qxinfo_t*, int count     qxinfo_t**, int* count
//   24 qxtab_t  const qxtab_t*                 qxtab_t** (allocated)
//   25 qxloadx  const qxloadx_t*               qxloadx_t** (null for none)
//   26 loaddb   const qxloaddb_t*              qxloaddb_t** (allocated)
//   27 loaddb3  const qxloaddb3_t*             qxloaddb3_t** (allocated; may be null)
//   28 qxifs    const qxifs_t*, int count      qxifs_t**, int* count
//   29 hainfo   const qxhainfo_t*              qxhainfo_t* (filled)
// Everything a reader allocates is freed with al_free_value (type, value).
#pragma once

#include <cstdint>

#include "qxd/qxwire.h"

class QxSet;

// The peer's error word after a failed call on this thread.
extern thread_local int qxd_errno;

enum al_type : int {
    AL_STRINGS = 1,
    AL_BUFFER = 2,
    AL_INT = 3,
    AL_RC = 4,
    AL_STRING = 5,
    AL_INT_ARRAY = 6,
    AL_QXID = 16,
    AL_QXLOAD = 17,
    AL_SCOPES = 18,
    AL_TABLES = 19,
    AL_DOMAINS = 20,
    AL_IFACES = 21,
    AL_QXINFO = 22,
    AL_QXTAB = 24,
    AL_QXLOADX = 25,
    AL_QXLOADDB = 26,
    AL_QXLOADDB3 = 27,
    AL_QXIFS = 28,
    AL_QXHAINFO = 29,
};
constexpr int AL_OUT = 0x20;

// A command word from the command number and up to four argument codes.
constexpr uint32_t al_word(int command, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0) {
    return static_cast<uint32_t>(command & 0xff) | static_cast<uint32_t>(a1 & 0x3f) << 8 |
           static_cast<uint32_t>(a2 & 0x3f) << 14 | static_cast<uint32_t>(a3 & 0x3f) << 20 |
           static_cast<uint32_t>(a4 & 0x3f) << 26;
}

constexpr uint32_t AL_REFRESH = 0x240d;
constexpr uint32_t AL_GETTOPO = 0x2590521;
constexpr uint32_t AL_GETTOPOSSL = 0x2590524;
constexpr uint32_t AL_ROP = 0x2290222;

// Results of al_call besides 0 and -1.
constexpr int AL_TOPO_NEEDS_SSL = -10;
constexpr int AL_TOPO_REFUSED = -11;
// Error word of a server that is still working.
constexpr int AL_STILL_RUNNING = -99;

// Records carried as counted buffers; only the words the codec converts
// have a meaning here.
struct qxid_t {
    uint8_t bytes[48];
};
struct qxinfo_t {
    uint8_t bytes[88];
};
struct qxifs_t {
    uint8_t bytes[24];
};
struct qxiface_t {
    uint8_t bytes[20];
};
struct qxhainfo_t {
    uint16_t field[7];
};

struct qxscope_t {
    int32_t from;
    int32_t to;
    // n + 1 string lists each (the last null); targets count up to the
    // first absent hosts list.
    char*** hosts;
    char*** interfaces;
    char*** directions;
    int32_t max_display;
};

struct qxload_t {
    int32_t* ints;
    int nints;
    char* buf1;
    int buf1_len;
    char* buf2;  // not carried to peers before 0x10300000
    int buf2_len;
    qxid_t* id;
    qxscope_t** scopes;
    qxtab_t** tables;
    char** domains;
    qxiface_t** interfaces;
};

constexpr int kQxLoadxMax = 100;
struct qxloadx_entry {
    char* name;
    char* buf;
    int len;
};
struct qxloadx_t {
    qxloadx_entry entry[kQxLoadxMax];
    int count;
};

struct qxloaddb_t {
    char* db;
    int db_len;
    char* objects;
    int objects_len;
};
struct qxloaddb3_t {
    char* buf[3];
    int len[3];
};

// Longest list (types 1, 18-21) a reader accepts from a peer, by default
// 65536 items; a negative or larger count ends the exchange.
void al_set_max_list(int count);
// Rounds of the error word -99 a caller waits through before it gives up
// (default 3600).
void al_set_max_wait_rounds(int rounds);

// One service of the table.
struct al_service {
    uint32_t word;
    const char* name;
};
// The first row whose low byte matches; null when none does.
const al_service* al_find_service(uint32_t word);
const char* al_service_name(uint32_t word);

// 1 for a peer that is this host (the configured local address, else
// 127.0.0.1), 0 for another, -1 for a local-only command from another.
int qxd_check_local_command(uint32_t word, uint32_t peer_addr);

// The client's side of the authentication exchange (set by the command
// authentication code): 0 when the peer accepted, negative otherwise. The
// default knows "none" (nothing to prove); every other type fails.
using al_negotiate_fn = int (*)(int fd, const char* service, const char* auth_type);
void al_set_negotiate(al_negotiate_fn fn);

// The SSL login of the topology service. al_call checks the request (the
// "certfile" mode's key and certificate-store context are handle-table
// tokens, never addresses) and sends the peer's root CAs; the login routine
// then connects over SSL and proves the login (by default qxd_ssl_login of
// qxd/qxssllogin.h; null restores it).
struct al_ssl_login {
    QxSet* request;
    bool certfile;
    void* key;          // "RsaKey" resolved
    void* store;        // "EntrustCtx" resolved
    uint8_t cert[4096];  // "MyCert"
    int cert_len;
    bool fd_closed;      // set by a routine that has closed the descriptor itself
};
using al_ssl_connect_fn = int (*)(int fd, al_ssl_login* login);
void al_set_ssl_login(al_ssl_connect_fn fn);
// The request checks and the first step of the login: 0 to go on with the
// SSL connect, else the login's code (1028 no usable key or certificate,
// 1031 a secret too long). Closes nothing.
int al_ssl_login_prepare(int fd, QxSet* request, al_ssl_login* login);

// 0 when the in-arguments were written; -1 on failure (the descriptor is
// closed where the call says so); -10 or -11 for gettopo; the login's code
// for gettopossl. Word 0 is sent alone and ends the session.
int al_call(int fd, uint32_t word, ...);
// The walkers: 0, or -1 after a communication failure.
int al_putin(int fd, uint32_t word, ...);
int al_getout(int fd, uint32_t word, ...);
int al_getin(int fd, uint32_t word, ...);

// Strict: rc, and qxd_errno when rc is negative.
void al_put_return_code(int fd, int rc);
// Strict: reads rc (and the error word when rc < 0); 0, or -1 after a
// failure or when the server stayed busy too long.
int al_get_return_code(int fd, int* rc);

// Frees what a reader of the type allocated.
void al_free_value(int type, void* value);
