#include "qxd/auth/qxdauth.h"

#include <openssl/crypto.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxcrypto/auth/qxauthmsg.h"
#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxskey/qxskeyfile.h"
#include "lib/qxskey/qxskeyid.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxclient.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxcrypto/ssl/qxssl.h"
#include "qxd/auth/qxauthssl.h"
#include "qxd/auth/qxauthstep.h"
#include "qxd/qxconnect.h"

using qxauthstep::expect;
using qxauthstep::expect_counted;

namespace {

// The state in which a connection waits for its S/Key turn; input that
// comes meanwhile is a protocol error.
constexpr int kSkeyWaiting = 50;

struct SkeyTurn {
    qxasync_conn* current = nullptr;
    std::deque<qxasync_conn*> waiting;
};
std::map<std::string, SkeyTurn> g_turns;

const char* label(qxasync_conn* conn) {
    QxPeer* p = qxauthstep::peer_of(conn);
    return p ? names_peer_label(p) : qx_inet_ntoa(conn->peer_addr);
}

int unknown(qxasync_conn* conn, const char* name) {
    if (qx_verbose) qx_debug_log(0, 0, "%s: %d: unknown state %d", name, conn->sock, conn->state);
    return 0;
}

int succeed(qxasync_conn* conn) { return qxasync_pop_handler(conn) == 1 ? 1 : 0; }

int error_handler(qxasync_conn* conn, void*, int) { return qxd_error(conn); }

void free_skey(void* p) {
    std::unique_ptr<skey_state> st(static_cast<skey_state*>(p));
    skeyclose(st.get());
}
void free_set(void* p) { qxset_free(static_cast<QxSet*>(p)); }

skey_state* skey_of(qxasync_conn* conn) { return static_cast<skey_state*>(conn->opaque); }

// Bytes of the peer's control security key into key: the length, or -1.
int peer_key(int index, const char* name, uint8_t* key) { return qxauth_peer_key(index, name, key, kQxauthKeyMax); }

// The first or second half of the S/Key answer: counted string, chain
// length, counted key. A send that fails gives false.
bool send_answer(qxasync_conn* conn, const char* response, int length, const char* key) {
    return qxasync_conn_send_string(conn, response) >= 0 &&
           qxasync_conn_send_int(conn, static_cast<uint32_t>(length)) >= 0 &&
           (length == 0 || qxasync_conn_send_string(conn, key) >= 0);
}

// Calls the handler as the loop would, while it asks for no input.
void run_now(qxasync_conn* conn) {
    for (int calls = 0; calls < QXASYNC_MAX_CALLS && !conn->closing; calls++) {
        int r = conn->handler(conn, nullptr, 0);
        if (r == 0 || r == -1) {
            qxasync_end_conn(conn);
            return;
        }
        if (conn->wanted > 0) break;
    }
    if (!conn->closing) qxasync_set_events(conn);
}

}  // namespace

qxasync_handler qxd_auth_handler(const char* method) {
    static const struct {
        const char* name;
        qxasync_handler fn;
    } kTable[] = {
        {"none", qxd_authenticate_none}, {"deny", qxd_authenticate_deny}, {"skey", qxd_authenticate_skey},
        {"skey2", qxd_authenticate_skey2}, {"qxa1", qxd_authenticate_qxa1}, {"qxn1", qxd_authenticate_qxn1},
        {"sslclear", qxd_authenticate_ssl_clear}, {"ssl", qxd_authenticate_ssl},
    };
    if (!method) return nullptr;
    for (const auto& r : kTable)
        if (std::strcmp(r.name, method) == 0) return r.fn;
    return nullptr;
}

int qxd_authenticate_failed(qxasync_conn* conn) {
    qx_error_log(0, 0, "Authentication from %s failed", label(conn));
    conn->handler = error_handler;
    conn->state = 0;
    conn->wanted = 0;
    qxasync_conn_send_int(conn, 0);
    return 1;
}

int qxd_authenticate_none(qxasync_conn* conn, void*, int) {
    if (conn->state == 0) return succeed(conn);
    return unknown(conn, "qxd_authenticate_none");
}

int qxd_authenticate_deny(qxasync_conn* conn, void*, int) {
    if (conn->state == 0) return qxd_authenticate_failed(conn);
    return unknown(conn, "qxd_authenticate_none");
}

// ---- S/Key turns ----

int qxd_skey_acquire(const char* name, qxasync_conn* conn) {
    try {
        SkeyTurn& t = g_turns[name];
        if (!t.current || t.current == conn) {
            if (qx_verbose)
                qx_debug_log(0, 0, t.current ? "qxd_authentication_skey->InitSkeyEndHandler"
                                             : "the skey process for %s is moved to busy", name);
            t.current = conn;
            return 1;
        }
        bool listed = false;
        for (qxasync_conn* w : t.waiting) listed = listed || w == conn;
        if (!listed) t.waiting.push_back(conn);
        if (qx_verbose) qx_debug_log(0, 0, "insert the current connection in the waiting connection list");
        return 0;
    } catch (const std::bad_alloc&) {
        if (qx_verbose) qx_debug_log(0, 0, "skeyClient_t is NULL");
        return -1;
    }
}

int FreeSkeyClient(qxasync_conn* conn) {
    for (auto it = g_turns.begin(); it != g_turns.end(); ++it) {
        SkeyTurn& t = it->second;
        if (t.current != conn) {
            for (auto w = t.waiting.begin(); w != t.waiting.end(); ++w) {
                if (*w == conn) {
                    t.waiting.erase(w);
                    return 1;
                }
            }
            continue;
        }
        t.current = nullptr;
        while (!t.waiting.empty() && !t.current) {
            qxasync_conn* next = t.waiting.front();
            t.waiting.pop_front();
            if (next->closing) continue;
            t.current = next;
            // It starts again: the line has changed while it waited.
            next->state = 0;
            next->wanted = 0;
            next->in.count = 0;
            run_now(next);
        }
        if (!t.current && t.waiting.empty()) g_turns.erase(it);
        return 1;
    }
    return -1;
}

void SkeyEndHandler(qxasync_conn* conn) {
    if (FreeSkeyClient(conn) != 1 && qx_verbose)
        qx_debug_log(0, 0, "SkeyEndHandler: FreeSkeyClient for conn %d failed\n", conn->sock);
}

namespace {

// Ends a check that passed: the file closed, the turn given up.
int skey_done(qxasync_conn* conn, bool serialised) {
    skeyclose(skey_of(conn));
    if (serialised) {
        if (FreeSkeyClient(conn) != 1) return -1;
        conn->end_handler = nullptr;
    }
    return 0;
}

// The checking half shared by "skey" and "skey2" from the counted response
// on: states first .. first + 5 (response length, response, chain length,
// key length, key). 1 to go on, 0 when the chain was read (or is empty), -1
// to fail.
int skey_check_step(qxasync_conn* conn, void* data, int length, int first, const char* who) {
    skey_state* st = skey_of(conn);
    int s = conn->state - first;
    uint32_t w = 0;
    switch (s) {
    case 0: return expect(conn, 4, conn->state + 1);
    case 1:
        if (!qxauthstep::word_of(data, length, &w)) return -1;
        if (w == 0) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: empty response", who, conn->sock);
            return -1;
        }
        return expect_counted(conn, data, length, kQxdSkeyMaxString, conn->state + 1) ? 1 : -1;
    case 2: {
        std::string response = qxauthstep::text_of(data, length);
        if (qx_verbose) qx_debug_log(0, 0, "%s: %d: response = '%s'", who, conn->sock, response.c_str());
        if (skeyverify(st, response.c_str(), nullptr) != 0) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: skeyverify() failed", who, conn->sock);
            return -1;
        }
        return expect(conn, 4, conn->state + 1);
    }
    case 3:
        if (!qxauthstep::word_of(data, length, &w)) return -1;
        st->new_chain = static_cast<int>(w);
        if (qx_verbose) qx_debug_log(0, 0, "%s: %d: new chain length is %d", who, conn->sock, st->new_chain);
        if (w == 0) return 0;
        if (w > static_cast<uint32_t>(kSkeyMaxCount)) return -1;
        return expect(conn, 4, conn->state + 1);
    case 4: return expect_counted(conn, data, length, kQxdSkeyMaxString, conn->state + 1) ? 1 : -1;
    case 5: {
        std::string key = qxauthstep::text_of(data, length);
        if (qx_verbose) qx_debug_log(0, 0, "%s: %d: new chain key = '%s'", who, conn->sock, key.c_str());
        // A key or count that does not fit the line fails the check: the
        // peer then keeps its old secret.
        if (skeynewchain(st, st->name, key.c_str(), st->new_chain, 1) != 1) return -1;
        return 0;
    }
    default: return -1;
    }
}

// State 0 of both S/Key handlers: the record and the challenge. 1 sent, 0
// waiting for the turn, -1 resource failure, -2 check failed.
int skey_start(qxasync_conn* conn, const char* who, bool serialised) {
    std::unique_ptr<skey_state> st(new (std::nothrow) skey_state);
    if (!st) return -1;
    if (qx_verbose) qx_debug_log(0, 0, "%s: %d", who, conn->sock);
    if (skey_lookup_peer(qxauthstep::peer_of(conn), st.get()) != 0 || st->count < 1) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: %d: skeylookup() failed", who, conn->sock);
        skeyclose(st.get());
        return -2;
    }
    if (qx_verbose) qx_debug_log(0, 0, "%s: %d: logname=%s n=%d ", who, conn->sock, st->name, st->count);
    if (serialised) {
        int turn = qxd_skey_acquire(st->name, conn);
        if (turn <= 0) {
            skeyclose(st.get());
            if (turn < 0) return -1;
            // Waiting keeps the connection's watch on its socket, so a peer
            // that goes away, or the idle time-out, takes it off the list.
            conn->end_handler = SkeyEndHandler;
            expect(conn, 1, kSkeyWaiting);
            return 0;
        }
        conn->end_handler = SkeyEndHandler;
    }
    if (qxasync_conn_send_int(conn, static_cast<uint32_t>(st->count - 1)) < 0) {
        skeyclose(st.get());
        return -1;
    }
    qxasync_set_opaque(conn, st.release(), free_skey);
    return 1;
}

}  // namespace

int qxd_authenticate_skey(qxasync_conn* conn, void* data, int length) {
    if (qxauthstep::only_drained(conn, data)) return 1;
    constexpr const char* kWho = "qxd_authenticate_skey";
    if (!qxauthstep::peer_of(conn)) return -1;
    if (conn->state == 0) {
        int rc = skey_start(conn, kWho, true);
        if (rc == -2) return qxd_authenticate_failed(conn);
        if (rc <= 0) return rc < 0 ? -1 : 1;  // 0: waits for its turn
        conn->state = 1;
        return 1;
    }
    if (conn->state == kSkeyWaiting) return qxd_authenticate_failed(conn);
    if (conn->state >= 1 && conn->state <= 6 && skey_of(conn)) {
        int rc = skey_check_step(conn, data, length, 1, kWho);
        if (rc < 0) return qxd_authenticate_failed(conn);
        if (rc > 0) return 1;
        if (skey_done(conn, true) != 0) return -1;
        return succeed(conn);
    }
    return unknown(conn, kWho);
}

int qxd_authenticate_skey2(qxasync_conn* conn, void* data, int length) {
    if (qxauthstep::only_drained(conn, data)) return 1;
    constexpr const char* kWho = "qxd_authenticate_skey2";
    QxPeer* peer = qxauthstep::peer_of(conn);
    if (!peer) return -1;
    uint32_t w = 0;
    switch (conn->state) {
    case 0: {
        int rc = skey_start(conn, kWho, false);
        if (rc == -2) return qxd_authenticate_failed(conn);
        if (rc < 0) return -1;
        conn->state = 1;
        return 1;
    }
    case 1: case 2: case 3: case 4: case 5: case 6: {
        if (!skey_of(conn)) break;
        int rc = skey_check_step(conn, data, length, 1, kWho);
        if (rc < 0) return qxd_authenticate_failed(conn);
        if (rc > 0) return 1;
        skey_done(conn, false);
        if (qxasync_conn_send_int(conn, 1) < 0) return -1;
        return expect(conn, 4, 8);
    }
    case 8: {
        if (!qxauthstep::word_of(data, length, &w)) return qxd_authenticate_failed(conn);
        int c = static_cast<int>(w);
        if (qx_verbose) qx_debug_log(0, 0, "qxd_authenticate_skey2: %d: skey challenge = %d", conn->sock, c);
        char response[17], key[17];
        int n = 0;
        if (skey_identify(c, peer, response, &n, key) != 1) return qxd_authenticate_failed(conn);
        if (!send_answer(conn, response, n, key)) return -1;
        return expect(conn, 4, 10);
    }
    case 10: {
        if (!qxauthstep::word_of(data, length, &w)) return qxd_authenticate_failed(conn);
        if (qx_verbose) qx_debug_log(0, 0, "qxd_authenticate_skey2: %d: result=%d", conn->sock, static_cast<int>(w));
        skey_identify_result(peer, w != 0);
        if (w != 0) return succeed(conn);
        if (qx_verbose) qx_debug_log(0, 0, "qxd_authenticate_skey2: %d: authentication error", conn->sock);
        return qxd_authenticate_failed(conn);
    }
    default: break;
    }
    return unknown(conn, kWho);
}

// ---- "qxa1" and "qxn1" ----

namespace {

int after_init(qxasync_conn* conn, int rc) {
    switch (rc) {
    case 1: return 1;
    case 0: conn->state = 0; conn->wanted = 0; return 1;
    case -2: return qxd_authenticate_failed(conn);
    case -3: return 0;
    default: return -1;
    }
}

}  // namespace

int qxd_authenticate_qxa1(qxasync_conn* conn, void* data, int length) {
    if (qxauthstep::only_drained(conn, data)) return 1;
    constexpr const char* kWho = "qxd_authenticate_qxa1";
    int index = qxauthstep::db_of(conn);
    const char* found = qxauth_peer_name(index, qxauthstep::peer_of(conn));
    if (!found) return qxd_authenticate_failed(conn);
    std::string peer = found;
    uint8_t key[kQxauthKeyMax];
    int klen = 0;
    switch (conn->state) {
    case 0:
        if (!qxauth_peer_has_key(index, peer.c_str())) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: %s doesn't have a key", kWho, conn->sock, peer.c_str());
            conn->state = 1;
            conn->wanted = 0;
            return 1;
        }
        if (!qxauth_in_step(index, peer.c_str())) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: %s isn't updated", kWho, conn->sock, peer.c_str());
            conn->state = 5;
            conn->wanted = 0;
            return 1;
        }
        if ((klen = peer_key(index, peer.c_str(), key)) <= 0) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: get_authkey(%s) failed", kWho, peer.c_str());
            return qxd_authenticate_failed(conn);
        } else {
            QxSet* first = qxa1_first_message(key, static_cast<size_t>(klen));
            OPENSSL_cleanse(key, sizeof key);
            if (!first) return -1;
            qxasync_set_opaque(conn, first, free_set);
            if (!qxauthstep::send_set(conn, first)) return -1;
            if (qx_verbose)
                qx_debug_log(0, 0, "%s: %d: first: peer=%s msg=%s", kWho, conn->sock, peer.c_str(), qxauthstep::set_text(first));
            return expect(conn, 4, 12);
        }
    case 1: case 2: case 3: case 4:
        return after_init(conn, qxauthstep::init_step(conn, data, length, 1, kWho));
    case 5: case 9: {
        if (qx_verbose) qx_debug_log(0, 0, "%s: %d: updating %s", kWho, conn->sock, peer.c_str());
        if (!qxauth_my_key(index)) return 0;
        QxSet* req = qxauth_keysync_request(index, peer.c_str());
        if (!req) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: get_authkey(%s) failed", kWho, peer.c_str());
            return qxd_authenticate_failed(conn);
        }
        bool ok = qxauthstep::send_set(conn, req);
        qxset_free(req);
        if (!ok) return -1;
        if (conn->state == 5) return expect(conn, 4, 7);
        conn->state = 10;
        conn->wanted = 0;
        return 1;
    }
    case 7: return expect_counted(conn, data, length, kQxdAuthMaxItem, 8) ? 1 : qxd_authenticate_failed(conn);
    case 8: case 10: {
        QxSet* msg = conn->state == 8 ? qxauthstep::set_of(data, length) : static_cast<QxSet*>(conn->opaque);
        if (conn->state == 10) conn->opaque = nullptr, conn->opaque_free = nullptr;
        if (!msg) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: keysync: peer=%s. no rmsg", kWho, conn->sock, peer.c_str());
            return qxd_authenticate_failed(conn);
        }
        if (qx_verbose)
            qx_debug_log(0, 0, "%s: %d: keysync: peer=%s rmsg=%s", kWho, conn->sock, peer.c_str(), qxauthstep::set_text(msg));
        klen = peer_key(index, peer.c_str(), key);
        int rc = klen > 0 ? receive_newkey(index, msg, key, static_cast<size_t>(klen), peer.c_str(), "keysync") : -1;
        OPENSSL_cleanse(key, sizeof key);
        qxset_free(msg);
        if (rc != 0) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: receive_newkey() failed", kWho, conn->sock);
            return qxd_authenticate_failed(conn);
        }
        conn->state = 0;
        conn->wanted = 0;
        return 1;
    }
    case 12: return expect_counted(conn, data, length, kQxdAuthMaxItem, 13) ? 1 : qxd_authenticate_failed(conn);
    case 13: {
        QxSet* msg = qxauthstep::set_of(data, length);
        if (!msg) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: reply: peer=%s. no rmsg", kWho, conn->sock, peer.c_str());
            return qxd_authenticate_failed(conn);
        }
        if (qx_verbose)
            qx_debug_log(0, 0, "%s: %d: reply: peer=%s rmsg=%s", kWho, conn->sock, peer.c_str(), qxauthstep::set_text(msg));
        if (std::strcmp(qxset_name(msg), "keysync-req") == 0) {
            qxasync_set_opaque(conn, msg, free_set);
            conn->state = 9;
            conn->wanted = 0;
            return 1;
        }
        uint8_t channel[kQxa1ChannelKeyBytes];
        klen = peer_key(index, peer.c_str(), key);
        int ok = klen > 0 && qxa1_verify_second(static_cast<QxSet*>(conn->opaque), msg, key,
                                                static_cast<size_t>(klen), channel);
        OPENSSL_cleanse(key, sizeof key);
        qxset_free(msg);
        if (!ok) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: verify_second_message() failed", kWho);
            return qxd_authenticate_failed(conn);
        }
        qxcomm_setcrypto(conn->sock, channel, 1);
        OPENSSL_cleanse(channel, sizeof channel);
        return succeed(conn);
    }
    default: break;
    }
    return unknown(conn, kWho);
}

int qxd_authenticate_qxn1(qxasync_conn* conn, void* data, int length) {
    if (qxauthstep::only_drained(conn, data)) return 1;
    constexpr const char* kWho = "qxd_authenticate_qxn1";
    int index = qxauthstep::db_of(conn);
    const char* found = qxauth_peer_name(index, qxauthstep::peer_of(conn));
    if (!found) return qxd_authenticate_failed(conn);
    std::string peer = found;
    uint8_t key[kQxauthKeyMax];
    switch (conn->state) {
    case 0: {
        if (!qxauth_peer_has_key(index, peer.c_str())) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: %s doesn't have a key", kWho, conn->sock, peer.c_str());
            conn->state = 1;
            conn->wanted = 0;
            return 1;
        }
        QxSet* own = qxn1_challenge();
        if (!own) return -1;
        qxasync_set_opaque(conn, own, free_set);
        if (!qxauthstep::send_set(conn, own)) return -1;
        return expect(conn, 4, 12);
    }
    case 1: case 2: case 3: case 4:
        return after_init(conn, qxauthstep::init_step(conn, data, length, 1, kWho));
    case 12: case 15:
        return expect_counted(conn, data, length, kQxdAuthMaxItem, conn->state + 1) ? 1
                                                                                   : qxd_authenticate_failed(conn);
    case 13: {
        QxSet* chal = qxauthstep::set_of(data, length);
        if (!chal) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: reply: peer=%s. no chal", kWho, conn->sock, peer.c_str());
            return qxd_authenticate_failed(conn);
        }
        int klen = peer_key(index, peer.c_str(), key);
        QxSet* answer = klen > 0 ? qxn1_answer_challenge(static_cast<QxSet*>(conn->opaque), chal, key,
                                                         static_cast<size_t>(klen))
                                 : nullptr;
        OPENSSL_cleanse(key, sizeof key);
        qxset_free(chal);
        if (!answer) return -1;
        bool ok = qxauthstep::send_set(conn, answer);
        qxset_free(answer);
        if (!ok) return -1;
        return expect(conn, 4, 15);
    }
    case 16: {
        QxSet* answer = qxauthstep::set_of(data, length);
        if (!answer) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: reply: peer=%s. no answer", kWho, conn->sock, peer.c_str());
            return qxd_authenticate_failed(conn);
        }
        int klen = peer_key(index, peer.c_str(), key);
        int ok = klen > 0 && qxn1_check_answer(static_cast<QxSet*>(conn->opaque), answer, key,
                                               static_cast<size_t>(klen));
        OPENSSL_cleanse(key, sizeof key);
        qxset_free(answer);
        return ok ? succeed(conn) : qxd_authenticate_failed(conn);
    }
    default: break;
    }
    return unknown(conn, kWho);
}

// ---- "ssl" and "sslclear" ----

int qxd_authenticate_ssl(qxasync_conn* conn, void* data, int length) {
    return qxauthssl_step(conn, data, length, true, qxd_authenticate_failed, succeed);
}

int qxd_authenticate_ssl_clear(qxasync_conn* conn, void*, int) {
    switch (conn->state) {
    case 0:
        if (qxasync_push_handler(conn, qxd_authenticate_ssl, 1) != 1) return -1;
        conn->wanted = 0;
        return 1;
    case 1:
        if (qxSSL_fd_stop(conn->sock) == 0) {
            if (qx_verbose) qx_debug_log(0, 0, "qxd_authenticate_ssl_clear: stopping SSL");
            return succeed(conn);
        }
        if (qx_verbose) qx_debug_log(0, 0, "qxd_authenticate_ssl_clear: failed to close SSL");
        return 0;
    default: break;
    }
    return unknown(conn, "qxd_authenticate_ssl_clear");
}
