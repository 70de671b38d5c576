#include "qxd/auth/qxauthstep.h"

#include <string>

#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxclient.h"
#include "lib/qxu/qxprint.h"
#include "qxd/auth/qxdauth.h"

namespace qxauthstep {

QxPeer* peer_of(qxasync_conn* conn) { return conn->peer ? conn->peer : qxcomm_getpeer(conn->sock); }

int db_of(qxasync_conn* conn) {
    return conn->command && (conn->command->number & 0xff) == 50 ? QXAUTH_DB_KELDA : QXAUTH_DB_QXA1;
}

bool send_set(qxasync_conn* conn, const QxSet* set) { return qxauth_send_set(conn, set) == 0; }

const char* set_text(const QxSet* set) {
    static thread_local std::string t;
    QxSet* copy = set ? qxobj_copy(set) : nullptr;
    if (copy) qxobj_remove_member(copy, "_key");
    const char* text = copy ? qxset_to_text(nullptr, 0, copy) : nullptr;
    t = text ? text : "";
    qxset_free(copy);
    return t.c_str();
}

int init_step(qxasync_conn* conn, void* data, int length, int first, const char* who) {
    int index = db_of(conn);
    const char* name = qxauth_peer_name(index, peer_of(conn));
    if (!name) return -2;
    std::string peer = name;
    switch (conn->state - first) {
    case 0: {
        QxSet* init = make_init_message(index, peer.c_str());
        if (!init) return -1;
        if (qx_verbose)
            qx_debug_log(0, 0, "%s: %d: init: me=%s peer=%s msg=%s", who, conn->sock, qxauth_myname(), peer.c_str(),
                         set_text(init));
        bool ok = send_set(conn, init);
        qxset_free(init);
        conn->state = first + 1;
        conn->wanted = 0;
        return ok ? 1 : -1;
    }
    case 1: return expect(conn, 4, first + 2);
    case 2: return expect_counted(conn, data, length, kQxdAuthMaxItem, first + 3) ? 1 : -2;
    case 3: {
        QxSet* msg = qxauthstep::set_of(data, length);
        if (!msg) {
            if (qx_verbose) qx_debug_log(0, 0, "%s: %d: init: peer=%s. no rmsg", who, conn->sock, peer.c_str());
            return -2;
        }
        if (qx_verbose)
            qx_debug_log(0, 0, "%s: %d: init: me=%s peer=%s rmsg=%s", who, conn->sock, qxauth_myname(), peer.c_str(),
                         set_text(msg));
        int rc = receive_init_message(index, msg, peer.c_str());
        qxset_free(msg);
        return rc < 0 ? -3 : 0;
    }
    default: return -2;
    }
}


}  // namespace qxauthstep
