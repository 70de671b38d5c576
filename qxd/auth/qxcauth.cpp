#include "qxd/auth/qxcauth.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxcrypto/auth/qxauthmsg.h"
#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxskey/qxskeyfile.h"
#include "lib/qxskey/qxskeyid.h"
#include "lib/qxu/qxclient.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"
#include "lib/qxcrypto/ssl/qxssl.h"
#include "qxd/auth/qxauthssl.h"
#include "qxd/auth/qxauthstep.h"
#include "qxd/auth/qxdauth.h"

using qxauthstep::expect;
using qxauthstep::expect_counted;

namespace {

int auth_failed(qxasync_conn* conn) {
    if (qx_verbose) qx_debug_log(0, 0, "%s: %d: failed in state %d", conn->auth.c_str(), conn->sock, conn->state);
    if (qxclient_ctx* ctx = qxclient_ctx_of(conn)) ctx->status = QXCLIENT_AUTH_FAILED;
    return 0;
}

int io_failed(qxasync_conn* conn) {
    int e = os_sock_errno();
    if (qxclient_ctx* ctx = qxclient_ctx_of(conn)) ctx->status = e ? e : EIO;
    return 0;
}

int unknown(qxasync_conn* conn, const char* who) {
    if (qx_verbose) qx_debug_log(0, 0, "%s: %d: unknown state %d", who, conn->sock, conn->state);
    return 0;
}

// The method is done on this side: the daemon's result comes next.
int finish(qxasync_conn* conn) {
    conn->handler = qxclient_authenticate_check;
    conn->state = 0;
    conn->wanted = 0;
    return 1;
}

void free_skey(void* p) {
    std::unique_ptr<skey_state> st(static_cast<skey_state*>(p));
    skeyclose(st.get());
}
void free_set(void* p) { qxset_free(static_cast<QxSet*>(p)); }

// Answers challenge c: 1 sent, 0 failed (status set).
int skey_answer(qxasync_conn* conn, int c, const char* who) {
    if (qx_verbose) qx_debug_log(0, 0, "%s: %d: skey challenge = %d", who, conn->sock, c);
    char response[17], key[17];
    int n = 0;
    if (skey_identify(c, qxauthstep::peer_of(conn), response, &n, key) != 1) return auth_failed(conn);
    if (qxasync_conn_send_string(conn, response) < 0 || qxasync_conn_send_int(conn, static_cast<uint32_t>(n)) < 0 ||
        (n != 0 && qxasync_conn_send_string(conn, key) < 0))
        return io_failed(conn);
    return 1;
}

}  // namespace

qxasync_handler qxclient_auth_handler(const char* method) {
    static const struct {
        const char* name;
        qxasync_handler fn;
    } kTable[] = {
        {"none", qxclient_authenticate_none}, {"deny", qxclient_authenticate_deny},
        {"skey", qxclient_authenticate_skey}, {"skey2", qxclient_authenticate_skey2},
        {"qxa1", qxclient_authenticate_qxa1}, {"qxn1", qxclient_authenticate_qxn1},
        {"sslclear", qxclient_authenticate_sslclear}, {"ssl", qxclient_authenticate_ssl},
    };
    if (!method) return nullptr;
    for (const auto& r : kTable)
        if (std::strcmp(r.name, method) == 0) return r.fn;
    return nullptr;
}

int qxclient_authenticate_check(qxasync_conn* conn, void* data, int length) {
    if (qxauthstep::only_drained(conn, data)) return 1;
    qxclient_ctx* ctx = qxclient_ctx_of(conn);
    uint32_t w = 0;
    switch (conn->state) {
    case 0: return expect(conn, 4, 1);
    case 1: {
        if (!ctx || !qxauthstep::word_of(data, length, &w)) return auth_failed(conn);
        // A new S/Key chain's secret is kept only once the daemon took it.
        if (conn->auth == "skey") skey_identify_result(qxauthstep::peer_of(conn), w != 0);
        if (w == 0) return auth_failed(conn);
        conn->end_handler = nullptr;
        conn->state = -1;
        return ctx->handler(conn, ctx->opaque, 0) < 0 ? 0 : 1;
    }
    default: break;
    }
    return unknown(conn, "qxclient_authenticate_check");
}

int qxclient_authenticate_none(qxasync_conn* conn, void*, int) {
    if (conn->state == 0) return finish(conn);
    return unknown(conn, "qxclient_authenticate_none");
}

int qxclient_authenticate_deny(qxasync_conn* conn, void*, int) {
    if (conn->state == 0) return auth_failed(conn);
    return unknown(conn, "qxclient_authenticate_none");
}

int qxclient_authenticate_skey(qxasync_conn* conn, void* data, int length) {
    if (qxauthstep::only_drained(conn, data)) return 1;
    constexpr const char* kWho = "qxclient_authenticate_skey";
    uint32_t w = 0;
    switch (conn->state) {
    case 0: return expect(conn, 4, 1);
    case 1:
        if (!qxauthstep::word_of(data, length, &w)) return auth_failed(conn);
        finish(conn);
        return skey_answer(conn, static_cast<int>(w), kWho);
    default: break;
    }
    return unknown(conn, kWho);
}

namespace {

// The checking half of "skey2" on the client, pushed so that its keys-file
// record owns the connection's opaque slot: pops back with the check done.
int skey2_check(qxasync_conn* conn, void* data, int length) {
    if (qxauthstep::only_drained(conn, data)) return 1;
    constexpr const char* kWho = "qxclient_authenticate_skey2";
    auto* st = static_cast<skey_state*>(conn->opaque);
    uint32_t w = 0;
    switch (conn->state) {
    case 0: {
        std::unique_ptr<skey_state> fresh(new (std::nothrow) skey_state);
        if (!fresh) return -1;
        if (skey_lookup_peer(qxauthstep::peer_of(conn), fresh.get()) != 0 || fresh->count < 1) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: qxskeylookup() failed", kWho, conn->sock);
            skeyclose(fresh.get());
            qxasync_conn_send_int(conn, 0);
            return auth_failed(conn);
        }
        if (qx_verbose) qx_debug_log(0, 0, "%s: %d: logname=%s n=%d ", kWho, conn->sock, fresh->name, fresh->count);
        int c = fresh->count - 1;
        qxasync_set_opaque(conn, fresh.release(), free_skey);
        if (qxasync_conn_send_int(conn, static_cast<uint32_t>(c)) < 0) return io_failed(conn);
        return expect(conn, 4, 5);
    }
    case 5:
        if (!qxauthstep::word_of(data, length, &w)) return auth_failed(conn);
        if (w == 0) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: empty response", kWho, conn->sock);
            return auth_failed(conn);
        }
        return expect_counted(conn, data, length, kQxdSkeyMaxString, 6) ? 1 : auth_failed(conn);
    case 6: {
        std::string response = qxauthstep::text_of(data, length);
        if (qx_verbose) qx_debug_log(0, 0, "%s: %d: response = '%s'", kWho, conn->sock, response.c_str());
        if (skeyverify(st, response.c_str(), nullptr) != 0) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: skeyverify() failed", kWho, conn->sock);
            qxasync_conn_send_int(conn, 0);
            return auth_failed(conn);
        }
        return expect(conn, 4, 7);
    }
    case 7:
        if (!qxauthstep::word_of(data, length, &w)) return auth_failed(conn);
        st->new_chain = static_cast<int>(w);
        if (qx_verbose) qx_debug_log(0, 0, "%s: %d: new chain length is %d", kWho, conn->sock, st->new_chain);
        if (w == 0) break;
        if (w > static_cast<uint32_t>(kSkeyMaxCount)) {
            qxasync_conn_send_int(conn, 0);
            return auth_failed(conn);
        }
        return expect(conn, 4, 8);
    case 8: return expect_counted(conn, data, length, kQxdSkeyMaxString, 9) ? 1 : auth_failed(conn);
    case 9: {
        std::string key = qxauthstep::text_of(data, length);
        if (qx_verbose) qx_debug_log(0, 0, "%s: %d: new chain key = '%s'", kWho, conn->sock, key.c_str());
        if (skeynewchain(st, st->name, key.c_str(), st->new_chain, 1) != 1) {
            qxasync_conn_send_int(conn, 0);
            return auth_failed(conn);
        }
        break;
    }
    default: return unknown(conn, kWho);
    }
    skeyclose(st);
    if (qxasync_conn_send_int(conn, 1) < 0) return io_failed(conn);
    return qxasync_pop_handler(conn) == 1 ? 1 : 0;
}

}  // namespace

int qxclient_authenticate_skey2(qxasync_conn* conn, void* data, int length) {
    if (qxauthstep::only_drained(conn, data)) return 1;
    constexpr const char* kWho = "qxclient_authenticate_skey2";
    QxPeer* peer = qxauthstep::peer_of(conn);
    if (!peer) return -1;
    uint32_t w = 0;
    switch (conn->state) {
    case 0: return expect(conn, 4, 1);
    case 1:
        if (!qxauthstep::word_of(data, length, &w)) return auth_failed(conn);
        if (skey_answer(conn, static_cast<int>(w), kWho) != 1) return 0;
        return expect(conn, 4, 3);
    case 3:
        if (!qxauthstep::word_of(data, length, &w)) return auth_failed(conn);
        skey_identify_result(peer, w != 0);
        if (w == 0) return auth_failed(conn);
        if (qxasync_push_handler(conn, skey2_check, 20) != 1) return -1;
        conn->wanted = 0;
        return 1;
    case 20: return finish(conn);
    default: break;
    }
    return unknown(conn, kWho);
}

int qxclient_authenticate_qxa1(qxasync_conn* conn, void* data, int length) {
    if (qxauthstep::only_drained(conn, data)) return 1;
    constexpr const char* kWho = "qxclient_authenticate_qxa1";
    int index = qxauthstep::db_of(conn);
    const char* found = qxauth_peer_name(index, qxauthstep::peer_of(conn));
    std::string peer = found ? found : "";
    uint8_t key[kQxauthKeyMax];
    switch (conn->state) {
    case 0: case 3: return expect(conn, 4, conn->state + 1);
    case 1: case 4:
        return expect_counted(conn, data, length, kQxdAuthMaxItem, conn->state + 1) ? 1 : auth_failed(conn);
    case 2: case 5: {
        std::unique_ptr<QxSet, void (*)(QxSet*)> msg(qxauthstep::set_of(data, length), qxset_free);
        if (!msg || peer.empty()) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: peer=%s. no rmsg", kWho, conn->sock, peer.c_str());
            return auth_failed(conn);
        }
        if (qx_verbose)
            qx_debug_log(0, 0, "%s: %d: keysync: peer=%s rmsg=%s", kWho, conn->sock, peer.c_str(),
                         qxauthstep::set_text(msg.get()));
        const char* name = qxset_name(msg.get());
        bool in_step = qxauth_in_step(index, peer.c_str()) == 1;
        if (conn->state == 2 && std::strcmp(name, "init") == 0) {
            if (qxauth_peer_has_key(index, peer.c_str())) {
                qx_error_log(0, 0, "%s tries to exchange a control security key, %s.", peer.c_str(), "but has one");
                return auth_failed(conn);
            }
            QxSet* own = make_init_message(index, peer.c_str());
            if (!own) return auth_failed(conn);
            if (qx_verbose)
                qx_debug_log(0, 0, "%s: %d: init: me=%s peer=%s msg=%s", kWho, conn->sock, qxauth_myname(),
                             peer.c_str(), qxauthstep::set_text(own));
            bool sent = qxauthstep::send_set(conn, own);
            qxset_free(own);
            if (!sent) return io_failed(conn);
            if (receive_init_message(index, msg.get(), peer.c_str()) != 0) return auth_failed(conn);
            return expect(conn, 4, 1);
        }
        bool is_req = std::strcmp(name, "keysync-req") == 0;
        if (conn->state == 5 || is_req || !in_step) {
            int klen = qxauth_peer_key(index, peer.c_str(), key, sizeof key);
            if (conn->state == 2) {
                if (!qxauth_my_key(index)) {
                    if (qx_verbose) qx_debug_log(0, 0, "%s: %d: no my key", kWho, conn->sock);
                    return auth_failed(conn);
                }
                if (klen <= 0) {
                    qx_error_log(0, 0, "%s tries to synchronize control security key, %s.", peer.c_str(),
                                 "but deson't have any");
                    return auth_failed(conn);
                }
                QxSet* req = qxauth_keysync_request(index, peer.c_str());
                bool sent = req && qxauthstep::send_set(conn, req);
                qxset_free(req);
                if (!sent) return req ? io_failed(conn) : auth_failed(conn);
                // A first message while out of step: the daemon's request
                // answers ours next.
                if (!is_req) {
                    OPENSSL_cleanse(key, sizeof key);
                    return expect(conn, 4, 4);
                }
            }
            int rc = klen > 0 ? receive_newkey(index, msg.get(), key, static_cast<size_t>(klen), peer.c_str(),
                                               "keysync")
                              : -1;
            OPENSSL_cleanse(key, sizeof key);
            if (rc != 0) {
                if (qx_verbose) qx_debug_log(0, 0, "%s: %d: receive_newkey() failed", kWho, conn->sock);
                return auth_failed(conn);
            }
            return expect(conn, 4, 1);
        }
        int klen = qxauth_peer_key(index, peer.c_str(), key, sizeof key);
        if (klen <= 0) {
            qx_error_log(0, 0, "I don't have a common key with %s", peer.c_str());
            return auth_failed(conn);
        }
        uint8_t channel[kQxa1ChannelKeyBytes];
        QxSet* second = qxa1_second_message(msg.get(), key, static_cast<size_t>(klen), channel);
        OPENSSL_cleanse(key, sizeof key);
        if (!second) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: verify_first_message failed", kWho);
            return auth_failed(conn);
        }
        bool sent = qxauthstep::send_set(conn, second);
        qxset_free(second);
        if (!sent) return io_failed(conn);
        // The second message went out in clear; all that follows is on the
        // channel.
        qxcomm_setcrypto(conn->sock, channel, 0);
        OPENSSL_cleanse(channel, sizeof channel);
        return finish(conn);
    }
    default: break;
    }
    return unknown(conn, kWho);
}

namespace {

// The challenges of "qxn1" once both sides have keys, pushed so that the
// own challenge owns the opaque slot: pops back when the daemon's answer
// checked.
int qxn1_challenges(qxasync_conn* conn, void* data, int length) {
    if (qxauthstep::only_drained(conn, data)) return 1;
    constexpr const char* kWho = "qxclient_authenticate_qxn1";
    int index = qxauthstep::db_of(conn);
    const char* found = qxauth_peer_name(index, qxauthstep::peer_of(conn));
    if (!found) return auth_failed(conn);
    std::string peer = found;
    uint8_t key[kQxauthKeyMax];
    switch (conn->state) {
    case 0: {
        QxSet* own = qxn1_challenge();
        if (!own) return -1;
        qxasync_set_opaque(conn, own, free_set);
        if (!qxauthstep::send_set(conn, own)) return io_failed(conn);
        return expect(conn, 4, 12);
    }
    case 12: case 15:
        return expect_counted(conn, data, length, kQxdAuthMaxItem, conn->state + 1) ? 1 : auth_failed(conn);
    case 13: {
        QxSet* chal = qxauthstep::set_of(data, length);
        int klen = qxauth_peer_key(index, peer.c_str(), key, sizeof key);
        QxSet* answer = chal && klen > 0 ? qxn1_answer_challenge(static_cast<QxSet*>(conn->opaque), chal, key,
                                                                 static_cast<size_t>(klen))
                                         : nullptr;
        OPENSSL_cleanse(key, sizeof key);
        qxset_free(chal);
        if (!answer) return auth_failed(conn);
        bool sent = qxauthstep::send_set(conn, answer);
        qxset_free(answer);
        if (!sent) return io_failed(conn);
        return expect(conn, 4, 15);
    }
    case 16: {
        QxSet* answer = qxauthstep::set_of(data, length);
        int klen = qxauth_peer_key(index, peer.c_str(), key, sizeof key);
        int ok = answer && klen > 0 && qxn1_check_answer(static_cast<QxSet*>(conn->opaque), answer, key,
                                                         static_cast<size_t>(klen));
        if (qx_verbose) qx_debug_log(0, 0, "qxn1_check_answer:  %s", ok ? "ok" : "failed");
        OPENSSL_cleanse(key, sizeof key);
        qxset_free(answer);
        if (!ok) return auth_failed(conn);
        return qxasync_pop_handler(conn) == 1 ? 1 : 0;
    }
    default: break;
    }
    return unknown(conn, kWho);
}

}  // namespace

int qxclient_authenticate_qxn1(qxasync_conn* conn, void* data, int length) {
    if (qxauthstep::only_drained(conn, data)) return 1;
    constexpr const char* kWho = "qxclient_authenticate_qxn1";
    int index = qxauthstep::db_of(conn);
    const char* found = qxauth_peer_name(index, qxauthstep::peer_of(conn));
    if (!found) return auth_failed(conn);
    switch (conn->state) {
    case 0:
        if (qxauth_peer_has_key(index, found)) {
            if (qxasync_push_handler(conn, qxn1_challenges, 20) != 1) return -1;
            conn->wanted = 0;
            return 1;
        }
        if (qx_verbose) qx_debug_log(0, 0, "%s: %d: %s doesn't have a key", kWho, conn->sock, found);
        conn->state = 1;
        conn->wanted = 0;
        return 1;
    case 1: case 2: case 3: case 4:
        switch (qxauthstep::init_step(conn, data, length, 1, kWho)) {
        case 1: return 1;
        case 0: conn->state = 0; conn->wanted = 0; return 1;
        case -1: return io_failed(conn);
        default: return auth_failed(conn);
        }
    case 20: return finish(conn);
    default: break;
    }
    return unknown(conn, kWho);
}

// ---- "ssl" and "sslclear" ----

namespace {

int ssl_done(qxasync_conn* conn) { return qxasync_pop_handler(conn) == 1 ? 1 : 0; }

int ssl_method(qxasync_conn* conn, bool clear, const char* who) {
    switch (conn->state) {
    case 0:
        if (qxasync_push_handler(conn, qxclient_authenticate_ssl_do, 100) != 1) return -1;
        conn->wanted = 0;
        return 1;
    case 100:
        // The command then runs in clear.
        if (clear && qxSSL_fd_stop(conn->sock) != 0) return auth_failed(conn);
        return finish(conn);
    default: break;
    }
    return unknown(conn, who);
}

}  // namespace

int qxclient_authenticate_ssl_do(qxasync_conn* conn, void* data, int length) {
    return qxauthssl_step(conn, data, length, false, auth_failed, ssl_done);
}

int qxclient_authenticate_ssl(qxasync_conn* conn, void*, int) {
    return ssl_method(conn, false, "qxd_authenticate_ssl");
}

int qxclient_authenticate_sslclear(qxasync_conn* conn, void*, int) {
    return ssl_method(conn, true, "qxd_authenticate_ssl_clear");
}
