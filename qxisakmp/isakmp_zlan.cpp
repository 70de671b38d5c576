// The ZLan payload between the client and a gateway of the system's own
// make: a small opaque desktop-policy payload each way, with an HMAC under
// SKEYID, inside aggressive-mode packets 2 and 3 or in a configuration
// transaction SET / ACK after phase 1.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_cfg_internal.h"
#include "qxisakmp/isakmp_debug.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxisakmp/isakmp_users.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_payload.h"

namespace {

constexpr int kGo = QXIKE_MACHINE_STATE_SET_AND_GO;
constexpr int kError = QXIKE_MACHINE_STATE_ERROR;
constexpr int kMissing = 16;    // PAYLOAD-MALFORMED
constexpr int kAuthFailed = 24;

bool peer_supports_zlan(const IkePhaseContext& p1) { return p1.vendor == 1 && (p1.features[1] & 0x80) != 0; }

// The payload and its HMAC as the two attributes of the list: 0 or -1.
int build_attributes(QxIkeNegCxt* cxt, cAttValList& list) {
    const uint8_t* bytes = nullptr;
    int length = 0;
    if (QxIkeZlanSend(cxt, &bytes, &length) != 0) return -1;
    uint8_t mac[20];
    const int n = HashBuf(*cxt->p1, bytes, static_cast<size_t>(length), mac);
    if (n <= 0) return -1;
    list.Clear();
    cfg_add_bytes(list, ATT_CONF_QXIKE_ZLAN, bytes, static_cast<size_t>(length));
    cfg_add_bytes(list, ATT_CONF_QXIKE_ZLAN_HASH, mac, static_cast<size_t>(n));
    return 0;
}

// The client engine's payload handler behind the ZLan object's operations.
class ClientPayloadZlan : public QxZlanObject {
public:
    explicit ClientPayloadZlan(QxusercClientPayload* h) : h_(h) {}
    ~ClientPayloadZlan() override { qxuserc_client_payload_free(h_); }
    ClientPayloadZlan(const ClientPayloadZlan&) = delete;
    ClientPayloadZlan& operator=(const ClientPayloadZlan&) = delete;
    void activate(int on) override { qxuserc_client_payload_set_peer(h_, on); }
    int get_payload(const uint8_t** bytes, int* length) override {
        return qxuserc_client_payload_build(h_, bytes, length);
    }
    int receive(const uint8_t* bytes, int length) override {
        return qxuserc_client_payload_receive(h_, bytes, length);
    }
    int apply() override { return qxuserc_client_payload_apply(h_); }
    const char* message() override { return qxuserc_client_payload_message(h_); }

private:
    QxusercClientPayload* h_;
};

QxZlanObject* client_payload_new(uint32_t peer) {
    QxusercClientPayload* h = qxuserc_isa_entry_new(ntohl(peer));
    if (h == nullptr) return nullptr;
    QxZlanObject* z = new (std::nothrow) ClientPayloadZlan(h);
    if (z == nullptr) qxuserc_client_payload_free(h);
    return z;
}

}  // namespace

void qxike_install_zlan() {
    QxIkeCfgHooks h = qxike_cfg_hooks();
    h.zlan_enabled = qxuserc_db_zlan_enabled;
    h.zlan_new = client_payload_new;
    qxike_set_cfg_hooks(h);
    QxIkeEngineHooks e = qxike_engine_hooks();
    e.activate_zlan = ActivateZlan;
    qxike_set_engine_hooks(e);
}

void zlan_release(QxIkeNegCxt* cxt) {
    QxIkeCfgData& cfg = cfg_of(cxt);
    delete cfg.zlan;
    cfg.zlan = nullptr;
    if (cxt->p1) cxt->p1->zlan_state = 1;
}

int VerifyZlanObj(QxIkeNegCxt* cxt) {
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeCfgData& cfg = cfg_of(cxt);
    if (cfg.zlan == nullptr) {
        // Once given up, ZLan stays off for this phase 1.
        if (p1.zlan_state == 1) return 0;
        const QxIkeCfgHooks& h = qxike_cfg_hooks();
        if (h.zlan_enabled == nullptr || !h.zlan_enabled()) {
            p1.zlan_state = 1;
            return 0;
        }
        cfg.zlan = h.zlan_new != nullptr ? h.zlan_new(p1.peer_addr) : nullptr;
        if (cfg.zlan == nullptr) {
            qx_error_log(0, 0, "VerifyZlanObj: failed to alloc ZLAN obj");
            p1.zlan_state = 1;
            return -1;
        }
    }
    p1.zlan_state = 2;
    return 0;
}

int ActivateZlan(QxIkeNegCxt* cxt) {
    if (cxt == nullptr || !cxt->p1 || VerifyZlanObj(cxt) < 0) return -1;
    IkePhaseContext& p1 = *cxt->p1;
    if (p1.zlan_state == 1) {
        if (qx_verbose) qx_debug_log(0, 0, "ActivateZlan: ZLAN not active.");
        return 0;
    }
    QxIkeCfgData& cfg = cfg_of(cxt);
    if (peer_supports_zlan(p1)) {
        cfg.zlan->activate(1);
        if (qx_verbose) qx_debug_log(0, 0, "ActivateZlan: ZLAN is on.");
        return 1;
    }
    cfg.zlan->activate(0);
    zlan_release(cxt);
    if (qx_verbose) qx_debug_log(0, 0, "ActivateZlan: peer doesn't support ZLAN.");
    return 0;
}

int HandleZlanMessage(QxIkeNegCxt* cxt, int result, const char* step) {
    const bool apply = std::strcmp(step, "apply") == 0;
    if (!apply) {
        if (result < 0) {
            qx_error_log(0, 0, "HandleZlanMessage: ZLAN %s failed. rc=%d", step, result);
            return -1;
        }
        return 0;
    }
    if (result < 0) {
        qx_error_log(0, 0, "HandleZlanMessage: ZLAN %s failed to apply. rc=%d", step, result);
        return -1;
    }
    if (result == 1) return 0;
    QxZlanObject* z = cfg_of(cxt).zlan;
    const char* text = z != nullptr ? z->message() : nullptr;
    if (text == nullptr) {
        qx_error_log(0, 0, "HandleZlanMessage: NULL message - internal ZLAN error");
        return -1;
    }
    if (*text != 0) {
        cxt->message = text;
        if (qx_verbose) qx_debug_log(0, 0, "HandleZlanMessage: ZLAN (%s) (rc=%d): %s", step, result, text);
    }
    return 0;
}

int QxIkeZlanSend(QxIkeNegCxt* cxt, const uint8_t** bytes, int* length) {
    QxZlanObject* z = cfg_of(cxt).zlan;
    *bytes = nullptr;
    *length = 0;
    const int r = z != nullptr ? z->get_payload(bytes, length) : -1;
    if (HandleZlanMessage(cxt, r, "send") != 0) {
        zlan_release(cxt);
        return -1;
    }
    if (*length > kZlanMaxPayload) {
        qx_error_log(0, 0, "QxIkeZlanSend: ZLAN opaque too big, aborting");
        zlan_release(cxt);
        return -1;
    }
    if (*bytes == nullptr || *length <= 0) {
        qx_error_log(0, 0, "QxIkeZlanSend: ZLAN opaque is null, aborting");
        zlan_release(cxt);
        return -1;
    }
    return 0;
}

int HashBuf(const IkePhaseContext& p1, const uint8_t* data, size_t length, uint8_t out[20]) {
    const int n = ike_prf(p1.hash_row, p1.keys.skeyid, static_cast<size_t>(p1.keys.prf_len), {{data, length}}, out);
    if (n > 0 && qx_verbose) {
        qx_debug_log(0, 0, "HashBuf:");
        debugHashData(out, n);
    }
    return n;
}

int QxIkeFindZlanAtts(const cAttValList& list, const cAttValPair** payload, const cAttValPair** hash) {
    *payload = nullptr;
    *hash = nullptr;
    cAttValIter it(list);
    while (const cAttValPair* p = it.Next()) {
        if (p->type() == ATT_CONF_QXIKE_ZLAN) {
            if (*payload == nullptr) *payload = p;
        } else if (p->type() == ATT_CONF_QXIKE_ZLAN_HASH) {
            if (*hash == nullptr) *hash = p;
        } else if (qx_verbose) {
            qx_debug_log(0, 0, "QxIkeFindZlanAtts: Unknown Attribute payload. Ignoring.");
        }
    }
    if (*payload == nullptr || *hash == nullptr) {
        if (qx_verbose) qx_debug_log(0, 0, "QxIkeFindZlanAtts: couldn't find all attributes");
        return -1;
    }
    return 0;
}

int QxIkeZlanCheckAndApply(QxIkeNegCxt* cxt, const cAttValList& list, int* notify) {
    const cAttValPair *payload = nullptr, *hash = nullptr;
    if (QxIkeFindZlanAtts(list, &payload, &hash) != 0) {
        *notify = kMissing;
        return -1;
    }
    QxIkeCfgData& cfg = cfg_of(cxt);
    const IkePhaseContext& p1 = *cxt->p1;
    uint8_t mac[20];
    const int n = payload->format() ? -1 : HashBuf(p1, payload->value(), payload->value_or_length(), mac);
    // The hash attribute carries the whole MAC: anything shorter or longer
    // is no match.
    if (n <= 0 || hash->format() || hash->value_or_length() != n || hash->value() == nullptr ||
        CRYPTO_memcmp(mac, hash->value(), static_cast<size_t>(n)) != 0) {
        qx_error_log(0, 0, "HandleAttributePayloads: ZLAN Authentication Failed");
        zlan_release(cxt);
        *notify = kAuthFailed;
        return -1;
    }
    if (cfg.zlan == nullptr) return -1;
    if (HandleZlanMessage(cxt, cfg.zlan->receive(payload->value(), payload->value_or_length()), "receive") != 0)
        return -1;
    cfg.zlan_apply = cfg.zlan->apply();
    return HandleZlanMessage(cxt, cfg.zlan_apply, "apply");
}

// ---- configuration transaction ----

int InitZlanB4Send(QxIkeNegCxt* cxt) {
    if (qx_verbose) qx_debug_log(0, 0, "InitZlanB4Send: entering.");
    QxIkeCfgData& cfg = cfg_of(cxt);
    cfg.list.Clear();
    cfg.msg_type = CFG_SET;
    if (build_attributes(cxt, cfg.list) != 0) {
        const QxIkeCfgHooks& h = qxike_cfg_hooks();
        static const char kText[] = "Error: Failed to send Kestrevault data";
        if (h.user_failed != nullptr)
            h.user_failed(kText);
        else
            qxisakmp_user_failed(cxt, PHASE_MAIN, kText, kText);
        return kError;
    }
    cfg_new_identifier(cfg);
    cxt->p1->zlan_state = 3;
    return kGo;
}

int ZlanAfterRecv(QxIkeNegCxt* cxt, int* notify) {
    int n = 0;
    if (QxIkeZlanCheckAndApply(cxt, cfg_of(cxt).list, &n) != 0) {
        if (n == kMissing)
            qx_error_log(0, 0, "ZlanAfterRecv: attributes not found");
        else if (n == kAuthFailed)
            qx_error_log(0, 0, "ZlanAfterRecv: ZLAN hash authentication failed");
        else
            qx_error_log(0, 0, "ZlanAfterRecv: internal error");
        if (n != 0) *notify = n;
        return kError;
    }
    cxt->p1->zlan_state = 4;
    return kGo;
}

int ZlanAfterRecvStore(QxIkeNegCxt* cxt, int* notify) {
    if (ZlanAfterRecv(cxt, notify) != kGo) return kError;
    return cfg_store_phase1(cxt) == 0 ? kGo : kError;
}

int ZlanSendAnswer(QxIkeNegCxt* cxt) {
    QxIkeCfgData& cfg = cfg_of(cxt);
    cAttValList list;
    if (build_attributes(cxt, list) != 0) return kError;
    cfg.list.TakeFrom(list);
    cfg.msg_type = CFG_ACK;
    return cfg_store_phase1(cxt) == 0 ? kGo : kError;
}

// ---- aggressive mode ----

int QxIkeZlanAttributes(uint8_t* buf, QxIkeNegCxt* cxt, uint8_t next, int activate, int* notify) {
    (void)notify;
    IkePhaseContext& p1 = *cxt->p1;
    QxIkeCfgData& cfg = cfg_of(cxt);
    if (p1.zlan_state == 0) {
        const int r = VerifyZlanObj(cxt);
        if (r < 0 || p1.zlan_state == 1) return r;
        if (!activate) {
            cfg.zlan->activate(0);
            zlan_release(cxt);
            return 0;
        }
        cfg.zlan->activate(1);
    }
    switch (p1.zlan_state) {
    case 1: return 0;
    case 3: return -1;
    default: break;
    }
    cAttValList list;
    if (build_attributes(cxt, list) != 0) return 0;
    uint8_t identifier[2];
    qxrand_bytes(identifier, 2);
    const int n = createAttributePayload(buf, next, CFG_SET, identifier, list);
    p1.zlan_state = 3;
    return n;
}

int HandleAttributePayloads(const uint8_t* packet, QxIkeNegCxt* cxt, int* notify) {
    IkePhaseContext& p1 = *cxt->p1;
    uint32_t off = 0;
    int dummy = 0;
    if (seekPayload(PA_ATTRIBUTE, 1, PHASE_AGGRESSIVE, cxt, &off, &dummy) < 0 || off >= p1.packet_len) return 0;
    cAttValList list;
    uint8_t type = 0, identifier[2];
    int ignored = 0;
    if (processAttributePayload(packet + off, p1.packet_len - off, &type, identifier, list, &ignored) < 0) return 0;
    if (p1.zlan_state == 0) {
        const int r = VerifyZlanObj(cxt);
        if (r < 0 || p1.zlan_state == 1) return r;
        QxIkeCfgData& cfg = cfg_of(cxt);
        if (!peer_supports_zlan(p1)) {
            cfg.zlan->activate(0);
            zlan_release(cxt);
            return 0;
        }
        cfg.zlan->activate(1);
    }
    if (p1.zlan_state != 0 && p1.zlan_state != 2 && p1.zlan_state != 3) {
        qx_error_log(0, 0, "HandleAttributePayloads: unexpected situation");
        return -1;
    }
    p1.zlan_state = 4;
    const cAttValPair *payload = nullptr, *hash = nullptr;
    if (QxIkeFindZlanAtts(list, &payload, &hash) != 0) {
        qx_error_log(0, 0, "HandleAttributePayloads: couldn't find attribute: pZlanData=%02x, pZlanHash=%02x",
                     payload != nullptr ? 1 : 0, hash != nullptr ? 1 : 0);
        *notify = kMissing;
        return -1;
    }
    return QxIkeZlanCheckAndApply(cxt, list, notify);
}
