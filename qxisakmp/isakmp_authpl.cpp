#include "qxisakmp/isakmp_authpl.h"

#include <cstring>

#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_debug.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxisakmp/qxikenames.h"
#include "qxuserc/client/qxuserc_entrust.h"

namespace {

constexpr int NOTIFY_AUTHENTICATION_FAILED = 24;

// The own certificates, each a Certificate payload; the result is the bytes
// written.
int write_certs(const IkePhaseContext* p1, uint8_t* buf, int initiator) {
    int written = 0;
    for (size_t i = 0; i < p1->own_certs.size(); ++i) {
        const CertInfo& c = p1->own_certs[i];
        const uint8_t next = i + 1 < p1->own_certs.size() ? PA_CERT
                             : p1->xauth_state > 0 && initiator ? PA_HASH
                                                                 : PA_SIG;
        const int n = createCertPayload(buf + written, static_cast<uint8_t>(c.type), c.data.data(),
                                        static_cast<int>(c.data.size()), next);
        if (n < 0) return -1;
        written += n;
    }
    return written;
}

int phase_of(const IkePhaseContext* p1) { return p1->aggressive ? PHASE_AGGRESSIVE : PHASE_MAIN; }

// Whether this side proves itself by an RSA signature.
bool signs(int method, int initiator) {
    return method == AUTH_RSA_SIG || (method == AUTH_HYBRID_INIT_RSA && !initiator);
}

int fail(int* notify, int code) {
    if (notify != nullptr) *notify = code;
    return -1;
}

}  // namespace

int qxisakmp_authpl_type(const IkePhaseContext* p1) {
    switch (p1->auth_method) {
    case AUTH_PRESHARED:
        return PA_HASH;
    case AUTH_RSA_SIG:
        return PA_CERT;
    case AUTH_HYBRID_INIT_RSA:
        if (!p1->own_certs.empty()) return PA_CERT;
        return p1->initiator ? PA_HASH : PA_SIG;
    default:
        if (qx_verbose) qx_debug_log(0, 0, "varerezu_authpl_type: unknown authentication method");
        return 0;
    }
}

int qxisakmp_createauth(IkePhaseContext* p1, uint8_t* packet, int* pos, uint8_t next, int initiator, int after_id) {
    const int method = p1->auth_method;
    if (method != AUTH_PRESHARED && method != AUTH_RSA_SIG && method != AUTH_HYBRID_INIT_RSA) {
        if (qx_verbose)
            qx_debug_log(0, 0, method == 2   ? "varerezu_createauth: DSS not supported yet"
                               : method == 4 ? "varerezu_createauth: RSA encryption not supported yet"
                                             : "varerezu_createauth: unknown authentication method");
        return -1;
    }
    const bool sig = signs(method, initiator);
    if (sig && p1->ent == nullptr) {
        if (qx_verbose) qx_debug_log(0, 0, "create_auth_pl: no rsakey\n");
        return -1;
    }
    uint8_t hash[20];
    const int len = initiator ? hash_I_phase1(p1, hash) : hash_R_phase1(p1, hash);
    if (len <= 0) return -1;
    IsakmpBlob signature{};
    if (sig) {
        int room = static_cast<int>(sizeof signature.data);
        if (kvEntSignData(p1->ent, hash, len, signature.data, &room) < 0) return -1;
        signature.length = static_cast<uint32_t>(room);
    }
    int at = *pos;
    if (method != AUTH_PRESHARED && after_id == PA_CERT) {
        const int n = write_certs(p1, packet + at, initiator);
        if (n < 0) return -1;
        at += n;
    }
    if (sig) {
        at += createSigPayload(packet + at, signature, next);
    } else {
        const int n = createHashPayload(packet + at, len, next);
        std::memcpy(packet + at + 4, hash, static_cast<size_t>(len));
        debugHashData(hash, len);
        at += n;
    }
    *pos = at;
    return 0;
}

int process_auth_pl(const uint8_t* packet, QxIkeNegCxt* cxt, uint8_t* out, int* out_len, int* notify) {
    IkePhaseContext* p1 = cxt->p1.get();
    const int phase = phase_of(p1);
    const int method = p1->auth_method;
    const size_t total = p1->packet_len;
    uint32_t off = 0;
    // The peer signs when this side does not (a hybrid gateway) or both do.
    const bool peer_signs = method == AUTH_RSA_SIG || (method == AUTH_HYBRID_INIT_RSA && p1->initiator);
    if (method == AUTH_PRESHARED || (method == AUTH_HYBRID_INIT_RSA && !peer_signs)) {
        const int rc = seekPayload(PA_HASH, 1, phase, cxt, &off, notify);
        if (rc < 0) {
            qx_error_log(0, 0, "process_auth_pl: couldn't find payload %s. rc = %d", qxisakmp_pa_table_name(PA_HASH), rc);
            return fail(notify, NOTIFY_PAYLOAD_MALFORMED);
        }
        const int n = processHashPayload(packet + off, total - off, phase, cxt, out, notify);
        if (n < 0) return -1;
        *out_len = n - 4;
        return n;
    }
    if (method != AUTH_RSA_SIG && method != AUTH_HYBRID_INIT_RSA) {
        qx_error_log(0, 0, method == 2 || method == 4 ? "process_auth_pl: authentication method not supported"
                                                     : "process_auth_pl: unknown authentication method");
        return fail(notify, NOTIFY_AUTHENTICATION_FAILED);
    }
    std::vector<CertInfo> got;
    for (int i = 1; seekPayload(PA_CERT, i, phase, cxt, &off, notify) >= 0; ++i) {
        static thread_local uint8_t data[65536];
        uint8_t encoding = 0;
        int length = 0;
        if (processCertPayload(packet + off, total - off, cxt, &encoding, data, sizeof data, &length, notify) < 0)
            return -1;
        got.push_back({encoding, std::vector<uint8_t>(data, data + length)});
    }
    IsakmpBlob sig{};
    if (seekPayload(PA_SIG, 1, phase, cxt, &off, notify) < 0) {
        qx_error_log(0, 0, "process_auth_pl: couldn't find payload %s. rc = %d", qxisakmp_pa_table_name(PA_SIG), -1);
        // A hybrid gateway that sends no signature has not authenticated.
        return fail(notify, method == AUTH_HYBRID_INIT_RSA ? NOTIFY_AUTHENTICATION_FAILED : NOTIFY_PAYLOAD_MALFORMED);
    }
    const int n = processSigPayload(packet + off, total - off, cxt, &sig, notify);
    if (n < 0) return -1;
    std::memcpy(out, sig.data, sig.length);
    *out_len = static_cast<int>(sig.length);
    for (CertInfo& c : got) p1->peer_certs.push_back(std::move(c));
    return n;
}
