// Sessions in the driver's tables, and the IKE request's record up to its
// hand-over to the IKE request path.
#include "qxuserc/client/qxuserc_session.h"

#include <arpa/inet.h>

#include "lib/qxcrypto/qxkey/qxkeyutil.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"
#include "lib/qxcrypto/schemes/qxz.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_ping.h"
#include "qxuserc/client/qxuserc_sites.h"

#define VERBOSE(...)                                     \
    do {                                                 \
        if (qx_verbose) qx_debug_log(0, 0, __VA_ARGS__); \
    } while (0)

namespace {

constexpr uint32_t kNoHold = 0xffffffffu;
QxusercIpsecInvoke g_ipsec_invoke = nullptr;

int del_request(uint32_t gw, const char* who, bool quiet) {
    const uint32_t key[] = {gw};
    if (qx_dtab_del("userc_request", key, 1) != 0) {
        if (quiet) VERBOSE("%s: qx_dtab_del(userc_request) failed", who);
        else qx_error_log(0, 0, "%s: qx_dtab_del(userc_request) failed", who);
        return -1;
    }
    return 0;
}

int set_resolved(uint32_t src, uint32_t dst, uint32_t gw, const char* who) {
    const uint32_t words[] = {src, dst, gw};
    if (qx_dtab_set("userc_resolved_gw", words, 2, 3) != 0) {
        qx_error_log(0, 0, "%s: qx_dtab_set(userc_resolved_gw) failed", who);
        return -1;
    }
    return 0;
}

// The part of a session shared with the exchange-less form: the gateway
// recorded for the pair, the request entry gone, the held packets released.
int finish_session(uint32_t src, uint32_t dst, uint32_t gw, uint32_t hold, const char* who, bool strict) {
    if (set_resolved(src, dst, gw, who) != 0) return -1;
    del_request(gw, who, true);
    if (hold != 0 && qxsendhold(hold) != 0) {
        VERBOSE("%s: qxsendhold failed", who);
        if (strict) return -1;
    }
    return 0;
}

bool no_session_work(uint32_t gw, uint32_t hold) {
    VERBOSE("Allowing GW %08x\n", gw);
    return !qxuserc_driver_flag() || hold == kNoHold;
}

}  // namespace

// --- the IKE request ---

void qxuserc_set_ipsec_invoke(QxusercIpsecInvoke fn) { g_ipsec_invoke = fn; }

int isakmp_compute_subnet(QxusercSubnetRange* range, uint32_t src, uint32_t dst, uint32_t gw) {
    QxusercDbLock lock;
    const QxSet* obj = lock.held() ? qxuserc_db_getgw_by_ip(gw, 0) : nullptr;
    if (!obj) {
        qx_error_log(0, 0, "isakmp_compute_subnet: Can't get gwobj %x.", gw);
        return -1;
    }
    *range = {1, src, src, dst, dst};
    if (qxobj_get_bool(obj, "is_subnet_support")) {
        range->dst_low = 0;
        range->dst_high = 0xffffffffu;
    }
    return 0;
}

int qxusercgold_encrypt_call(uint32_t src, uint32_t sport, uint32_t dst, uint32_t dport, uint32_t proto,
                             uint32_t packet_id, uint32_t, uint32_t, uint32_t, uint32_t ipsec_methods, int drop,
                             uint32_t gw) {
    qxcrypt_seed_kernel();
    QxusercIkeRequest req{};
    req.src = htonl(src);
    req.dst = htonl(dst);
    if (proto == 6 || proto == 17) {
        req.sport = htons(static_cast<uint16_t>(sport));
        req.dport = htons(static_cast<uint16_t>(dport));
    }
    req.proto = proto;
    req.packet_id = packet_id;
    if (isakmp_compute_subnet(&req.range, src, dst, gw) != 0) {
        isakmp_clean_session(gw, dst, packet_id);
        return -1;
    }
    if (drop) {
        isakmp_clean_session(gw, dst, packet_id);
        return -1;
    }
    VERBOSE("qxusercgold_encrypt_call: starting encryption");
    const uint32_t key[] = {gw};
    qx_dtab_del("userc_encapsulating_gateways", key, 1);
    if (!g_ipsec_invoke) {
        qx_error_log(0, 0, "qxusercgold_encrypt_call: no IKE request path in this program");
        isakmp_clean_session(gw, dst, packet_id);
        return -1;
    }
    return g_ipsec_invoke(&req, packet_id, 1, 0, ipsec_methods, htonl(gw), htonl(src), 0, 0, 0, 0, 3);
}

// --- sessions ---

int allow_session(const session_key* key, uint32_t src, uint32_t dst, uint32_t gw, uint32_t hold) {
    static const char* const fn = "allow_session";
    if (key) key_debug(key, "session-key");
    if (no_session_work(gw, hold)) return 0;
    const uint32_t buffer = key ? cryptkey2kbuf(key) : 0;
    if (!buffer) {
        qx_error_log(0, 0, "set_key: no kernel buffer for the session key");
        return -1;
    }
    const uint32_t words[] = {src, gw, buffer};
    if (qx_dtab_set("userc_session", words, 2, 3) != 0) {
        qx_error_log(0, 0, "%s: qx_dtab_set(userc_session) failed", fn);
        qx_kbuf_free(buffer, __FILE__, __LINE__);
        return -1;
    }
    qxuserc_send_delayed_ping(gw, 0);
    const uint32_t gkey[] = {gw, 1};
    if (key->k_scheme == 5) {
        if (qx_dtab_set("userc_encapsulating_gateways", gkey, 1, 2) != 0) {
            qx_error_log(0, 0, "%s: qx_dtab_set(userc_encapsulating_gateways) failed", fn);
            return -1;
        }
    } else {
        qx_dtab_del("userc_encapsulating_gateways", gkey, 1);
    }
    return finish_session(src, dst, gw, hold, fn, false);
}

int allow_session_with_no_rdp(uint32_t src, uint32_t dst, uint32_t gw, uint32_t hold) {
    if (no_session_work(gw, hold)) return 0;
    return finish_session(src, dst, gw, hold, "allow_session_with_no_rdp", true);
}

int clean_session(uint32_t gw, uint32_t hold) {
    if (hold != 0 && hold != kNoHold && qxdelhold(hold) != 0) {
        qx_error_log(0, 0, "clean_session: qxdelhold failed");
        return -1;
    }
    return del_request(gw, "clean_session", false);
}

int isakmp_clean_session(uint32_t gw, uint32_t dst, uint32_t hold) {
    const int first = clean_session(gw, hold);
    const uint32_t key[] = {gw, dst};
    if (qx_dtab_del("userc_request", key, 2) != 0) {
        qx_error_log(0, 0, "isakmp_clean_session: qx_dtab_del(userc_request) failed");
        return -1;
    }
    return first;
}

