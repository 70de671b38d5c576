// The informational exchange: one Notification or one Delete, sent in the
// clear before phase-1 keys exist and under the phase-1 SA after.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/isakmp_payloadmap.h"
#include "qxisakmp/qxikenames.h"

namespace {

constexpr int kGo = QXIKE_MACHINE_STATE_SET_AND_GO;
constexpr int kError = QXIKE_MACHINE_STATE_ERROR;
constexpr size_t kMinOut = 1024;

// Status notifications (INITIAL-CONTACT, R-U-THERE, ...) start here; below
// are the error types.
constexpr int kFirstStatusType = 16384;

// The phase-1 context view of an SA, for the key routines.
IkePhaseContext sa_view(const QxIkeSa& sa) {
    IkePhaseContext v;
    qxike_p1_from_sa(sa, &v);
    return v;
}

// Writes HASH(1) over the payloads behind it, then encrypts the body under
// the SA with the exchange's IV. The packet's length, or -1.
int seal(const QxIkeSa& sa, uint32_t msgid, uint8_t* b, int pos, int hash_at, int hash_len, size_t room) {
    IkePhaseContext v = sa_view(sa);
    const int body_at = hash_at + 4 + hash_len;
    if (computePhase2Hash(&v, msgid, nullptr, 0, b + body_at, static_cast<size_t>(pos - body_at), b + hash_at + 4) !=
        hash_len)
        return -1;
    uint8_t iv[8];
    if (computeIV(&v, msgid, iv) != 0) return -1;
    const int body = encryptMessage(&v, iv, b + kIsakmpHeaderLen, pos - static_cast<int>(kIsakmpHeaderLen),
                                    static_cast<int>(room - kIsakmpHeaderLen));
    if (body < 0) return -1;
    const int length = static_cast<int>(kIsakmpHeaderLen) + body;
    hdrSetLength(b, static_cast<uint32_t>(length));
    return length;
}

int hash_len_of(const QxIkeSa& sa) { return sa.keys.prf_len; }

// The SA the exchange is sent under; a phase-1 state whose keys exist
// gives one when none is stored.
QxIkeSa* sa_for_sending(QxIkeNegCxt* cxt) {
    QxIkeEngineData& eng = engine_of(cxt);
    if (!eng.sa && cxt->p1 && cxt->p1->keys.prf_len != 0) {
        eng.sa = std::make_unique<QxIkeSa>();
        qxike_sa_from_p1(*cxt->p1, eng.sa.get());
    }
    return eng.sa.get();
}

int InitInfoStart(QxIkeNegCxt* cxt, QxIkeCall* call, int* next) {
    if (!cxt->p2) cxt->p2 = newPhase2State(&call->ranges);
    if (!cxt->p2) {
        qx_error_log(0, 0, "InitInfoStart: cannot allocate negotiation states");
        return kError;
    }
    QxIkeEngineData& eng = engine_of(cxt);
    if (!eng.sa) {
        const QxIkeEngineHooks& h = qxike_engine_hooks();
        QxIkeSa found;
        if (h.find_sa != nullptr && h.find_sa(call->peer, nullptr, 0, 1, &found) == 0 && !found.user_peer)
            eng.sa = std::make_unique<QxIkeSa>(found);
    }
    if (call->delete_flag) {
        if (!eng.sa) {
            qx_error_log(0, 0, "InitInfoStart: No SA for sending a delete. Abort.");
            return kError;
        }
        *next = QXIKE_INFO_DELETE_ENCRYPTED;
    } else if (eng.sa) {
        *next = QXIKE_INFO_NOTIFY_ENCRYPTED;
    } else {
        const IkePhaseContext* p1 = cxt->p1.get();
        if (p1 != nullptr && p1->keys.prf_len != 0 && p1->aggressive && p1->user_peer && p1->xauth_state == 0 &&
            p1->zlan_state == 1) {
            *next = QXIKE_INFO_NOTIFY_ENCRYPTED;
        } else {
            if (qx_verbose) qx_debug_log(0, 0, "InitInfoStart: no sa for notification. Send without...");
            *next = QXIKE_INFO_NOTIFY_CLEAR;
        }
    }
    if (call->out == nullptr || call->out_size < kMinOut) {
        qx_error_log(0, 0, "InitInfoStart: outbuf nil");
        return kError;
    }
    return kGo;
}

// The wire type of the notification asked for: 0 after logging why there
// is none (no state, no type, or a type never sent, with a log record).
int wire_type_of(const char* name, bool have_state, const char* state, int phase, int stage, const QxIkeCall* call) {
    if (!have_state) {
        qx_error_log(0, 0, "%s: no %s state", name, state);
        return 0;
    }
    const int type = call->notify.type;
    if (type == 0) {
        qx_error_log(0, 0, "%s: missing Notification Error Type", name);
        return 0;
    }
    const int wire = qxike_notify_wire_type(type);
    if (wire == 0)
        qxike_log_record(phase, 11, "%.100s <phase %d stage %d> %.254s", qxisakmp_notify_name(type), phase, stage,
                         call->notify.text.c_str());
    return wire;
}

// Header (the SA's cookies, encrypted), HASH(1) and the one payload that
// write puts behind it, sealed under the SA: the packet's length, or -1.
template <typename Write>
int under_sa(QxIkeNegCxt* cxt, QxIkeCall* call, const QxIkeSa& sa, uint8_t payload, Write write) {
    uint8_t cookies[16];
    std::memcpy(cookies, sa.icookie, 8);
    std::memcpy(cookies + 8, sa.rcookie, 8);
    uint8_t* b = call->out;
    const int hash_len = hash_len_of(sa);
    int pos = IsakmpHeaderCreate(cxt, b, 2, cookies, PA_HASH, 1, 1);
    const int hash_at = pos;
    pos += createHashPayload(b + pos, hash_len, payload);
    pos += write(b + pos);
    const int length = seal(sa, cxt->p2->msgid, b, pos, hash_at, hash_len, call->out_size);
    if (length > 0) call->out_len = static_cast<size_t>(length);
    return length;
}

int CreateNotifyClear(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    IkePhaseContext* p1 = cxt->p1.get();
    const int type = call->notify.type;
    const int wire = wire_type_of("CreateNotifyClear", p1 != nullptr, "phase 1", 1, p1 ? p1->stage : 0, call);
    if (wire == 0) return kError;
    if (qx_verbose) qx_debug_log(0, 0, "%s: entering", "CreateNotifyClear");
    const int stage = p1->stage;
    p1->stage = 10;
    uint8_t* b = call->out;
    int pos = IsakmpHeaderCreate(cxt, b, 1, nullptr, PA_NOTIFY, 1, 0);
    pos += createNotifyPayload(cxt, b + pos, 1, wire, PROTO_ISAKMP, PA_NONE, call->notify.spi_choice);
    hdrSetLength(b, static_cast<uint32_t>(pos));
    call->out_len = static_cast<size_t>(pos);
    if (qx_verbose) qx_debug_log(0, 0, "\tSent Notification to Peer %02x: %s", ntohl(call->peer), qxisakmp_notify_name(type));
    qxike_log_record(1, 11, "Sent Notification: %.254s <phase1 stage%d>", qxisakmp_notify_name(type), stage);
    *rc = QXIKE_SND_NOTIFY;
    return kGo;
}

int CreateNotifyEncrypted(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    IkePhase2State* p2 = cxt->p2.get();
    const int type = call->notify.type;
    const int wire = wire_type_of("CreateNotifyEncrypted", p2 != nullptr, "phase 2", 2, p2 ? p2->stage : 0, call);
    // A type never sent ends the exchange without a packet.
    if (wire == 0) return p2 != nullptr && type != 0 ? kGo : kError;
    p2->stage = 10;
    QxIkeSa* sa = sa_for_sending(cxt);
    if (sa == nullptr) {
        qx_error_log(0, 0, "CreateNotifyEncrypted: no sa!");
        return kError;
    }
    const uint8_t protocol = static_cast<uint8_t>(call->notify.protocol != 0 ? call->notify.protocol : PROTO_ISAKMP);
    if (under_sa(cxt, call, *sa, PA_NOTIFY, [&](uint8_t* at) {
            return createNotifyPayload(cxt, at, 2, wire, protocol, PA_NONE, call->notify.spi_choice);
        }) < 0)
        return kError;
    if (qx_verbose) qx_debug_log(0, 0, "\tSent Notification to Peer %02x: %s", ntohl(call->peer), qxisakmp_notify_name(type));
    qxike_log_record(2, 11, "Sent Notification: %.100s <phase%d stage%d>", qxisakmp_notify_name(type), 2, 10);
    *rc = QXIKE_SND_NOTIFY;
    return kGo;
}

int CreateDeleteEncrypted(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    IkePhase2State* p2 = cxt->p2.get();
    if (p2 == nullptr) {
        qx_error_log(0, 0, "CreateDeleteEncrypted: no phase 2 state");
        return kError;
    }
    QxIkeSa* sa = sa_for_sending(cxt);
    if (sa == nullptr) return kError;
    const uint32_t spi = call->esp_spi != 0 ? call->esp_spi : call->ah_spi;
    const uint8_t protocol = call->esp_spi != 0 ? PROTO_ESP : PROTO_AH;
    if (qx_verbose) qx_debug_log(0, 0, "CreateDeleteEncrypted (%d %02x)", 1, spi);
    p2->stage = 10;
    if (under_sa(cxt, call, *sa, PA_DELETE,
                 [&](uint8_t* at) { return createDeletePayload(at, protocol, PA_NONE, 1, &spi); }) < 0)
        return kError;
    qxike_log_record(2, 11, "Send Delete SA to Peer: %02x; SPI: %02x <phase2 stage%d>", ntohl(call->peer), spi, 10);
    *rc = *rc == QXIKE_P1_SA_ESTABLISHED ? QXIKE_SND_DELETE_SA_P1_END : QXIKE_SND_DELETE_SA;
    return kGo;
}

// ---- the responder ----

int ProcessInfoHeader(QxIkeNegCxt* cxt, const QxIkeCall* call, int* notify) {
    const uint8_t* h = call->in;
    QxIkeSa* sa = engine_of(cxt).sa.get();
    const bool encrypted = (h[19] & 1) != 0;
    if (sa != nullptr) {
        if (!encrypted) {
            // Anyone can send a clear packet; under an SA it is not acted on.
            qx_error_log(0, 0, "ProcessInfoHeader: peer sent non-encrypted info-exchange while ISAKMP SA exists.");
            return kError;
        }
        if (CRYPTO_memcmp(h, sa->icookie, 8) != 0) {
            qx_error_log(0, 0, "ProcessInfoHeader: Mismatch in Cookie-I");
            *notify = 4;
            return kError;
        }
        if (CRYPTO_memcmp(h + 8, sa->rcookie, 8) != 0) {
            qx_error_log(0, 0, "ProcessInfoHeader: Mismatch in Cookie-R");
            *notify = 4;
            return kError;
        }
    } else if (encrypted) {
        qx_error_log(0, 0, "ProcessInfoHeader: peer sent encrypted info-exchange, but I don't have an ISAKMP SA");
        *notify = 4;
        return kError;
    }
    const uint32_t msgid = get_be32(h + 20);
    if (msgid == 0 && qx_verbose) qx_debug_log(0, 0, "ProcessInfoHeader: unique Message ID is zero should happen rarely...");
    cxt->p2->msgid = msgid;
    return QxIkeHeaderAlways(cxt, h, notify);
}

int ProcessInfo(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call, int* notify) {
    if (call->in == nullptr || call->in_len < kIsakmpHeaderLen || hdrGetLength(call->in) < kIsakmpHeaderLen) {
        *notify = NOTIFY_PAYLOAD_MALFORMED;
        return kError;
    }
    const uint32_t length = std::min<uint32_t>(hdrGetLength(call->in), static_cast<uint32_t>(call->in_len));
    cxt->p1->packet_len = length;
    cxt->p2->packet_len = length;
    int step = ProcessInfoHeader(cxt, call, notify);
    if (step != kGo) return step;
    QxIkeEngineData& eng = engine_of(cxt);
    const bool encrypted = cxt->p2->encrypted != 0;
    const int phase = encrypted ? PHASE_QUICK : PHASE_MAIN;
    std::vector<uint8_t> plain(call->in, call->in + length);
    IkePhaseContext view;
    if (encrypted) {
        view = sa_view(*eng.sa);
        uint8_t iv[8];
        if (computeIV(&view, cxt->p2->msgid, iv) != 0 ||
            decryptMessage(&view, iv, plain.data() + kIsakmpHeaderLen, static_cast<int>(length - kIsakmpHeaderLen)) != 0) {
            qx_error_log(0, 0, "Fialed to decrypt informational exchange");
            return kError;
        }
        cxt->p2->stage = 10;
        cxt->p2->hash_len = eng.sa->keys.prf_len;
    } else {
        cxt->p1->stage = 10;
    }
    if (identifyPayloads(plain.data(), phase, cxt, 1, notify) != 0) {
        qx_error_log(0, 0, "ProcessInfo: identifyPayloads failed.");
        return kError;
    }
    if (qx_verbose) qx_debug_log(0, 0, "ProcessInfo: identifyPayloads succeeded.");
    int dummy = 0;
    uint32_t hash_off = 0;
    uint8_t hash[20] = {};
    int hash_len = 0;
    if (encrypted) {
        const int row = seekPayload(PA_HASH, 1, phase, cxt, &hash_off, &dummy);
        if (row < 0) {
            qx_error_log(0, 0, "qxIsakmp_ProcessInfoExc: couldn't find payload %d. rc = %d", PA_HASH, row);
            *notify = NOTIFY_PAYLOAD_MALFORMED;
            return kError;
        }
        const int n = processHashPayload(plain.data() + hash_off, length - hash_off, phase, cxt, hash, notify);
        if (n < 0) return kError;
        hash_len = n - 4;
    }
    uint32_t off = 0;
    int type = 0, protocol = 0, kind = 0, count = 0, spi_size = 0;
    std::vector<std::vector<uint8_t>> spis;
    bool is_notify = false;
    if (seekPayload(PA_NOTIFY, 1, phase, cxt, &off, &dummy) >= 0) {
        if (processNotifyPayload(plain.data() + off, length - off, phase, cxt, &type, nullptr, notify, &protocol) < 0)
            return kError;
        is_notify = true;
    } else if (seekPayload(PA_DELETE, 1, phase, cxt, &off, &dummy) >= 0) {
        if (processDeletePayload(plain.data() + off, length - off, phase, cxt, &kind, &count, &spi_size, &spis) <= 0)
            return kError;
    } else {
        qx_error_log(0, 0, "ProcessInfo: got no PA_NOTIFY and no PA_DELETE");
        return kError;
    }
    if (encrypted) {
        // HASH(1) covers every payload behind the hash, up to the chain's end.
        const uint32_t from = hash_off + 4 + static_cast<uint32_t>(hash_len);
        const uint32_t to = cxt->p2->map.end_offset;
        if (from > to || to > length) {
            qx_error_log(0, 0, "ProcessInfo: payload_offset=%d payload_length=%d out of bounds", static_cast<int>(from),
                         static_cast<int>(to) - static_cast<int>(from));
            return kError;
        }
        uint8_t want[20];
        const int n = computePhase2Hash(&view, cxt->p2->msgid, nullptr, 0, plain.data() + from, to - from, want);
        if (n != hash_len || CRYPTO_memcmp(want, hash, static_cast<size_t>(n)) != 0) {
            qx_error_log(0, 0, "ProcessInfo: authentication failure");
            return kError;
        }
    }
    const QxIkeEngineHooks& h = qxike_engine_hooks();
    auto delete_sa = [&] {
        uint8_t cookies[16];
        std::memcpy(cookies, eng.sa->icookie, 8);
        std::memcpy(cookies + 8, eng.sa->rcookie, 8);
        if (h.delete_sa != nullptr) h.delete_sa(eng.sa->peer, cookies);
        eng.sa.reset();
    };
    if (is_notify) {
        if (qx_verbose) qx_debug_log(0, 0, "\tPeer %02x says: %s", ntohl(call->peer), qxisakmp_notify_name(type));
        qxike_log_record(encrypted ? 2 : 1, 10, "Received Notification from Peer: %.90s", qxisakmp_notify_name(type));
        // Only an error about the ISAKMP SA ends it; a status notification
        // (INITIAL-CONTACT, R-U-THERE) keeps it.
        if (encrypted && protocol == PROTO_ISAKMP && type < kFirstStatusType) {
            delete_sa();
            *rc = QXIKE_DELETE_IKE_SA;
        } else {
            *rc = QXIKE_RCV_NOTIFY;
        }
        return kGo;
    }
    std::string text = "Received Delete SA from Peer: ";
    char part[40];
    std::snprintf(part, sizeof part, "%02x; SPIs: ", ntohl(call->peer));
    text += part;
    for (const std::vector<uint8_t>& s : spis)
        for (uint8_t byte : s) {
            std::snprintf(part, sizeof part, "%02x", byte);
            text += part;
        }
    qxike_log_record(encrypted ? 2 : 1, 10, "%s", text.c_str());
    if (!encrypted) {
        *rc = QXIKE_RCV_P1_DELETE;
        return kGo;
    }
    cxt->p2->info_spis.clear();
    if (kind == 2)
        for (const std::vector<uint8_t>& s : spis) cxt->p2->info_spis.push_back(get_be32(s.data()));
    call->received_spi_count = count;
    // A Delete of the ISAKMP SA itself, naming this SA's cookies, ends it.
    if (kind == 1 && !spis.empty() && spis[0].size() == 16 && CRYPTO_memcmp(spis[0].data(), eng.sa->icookie, 8) == 0 &&
        CRYPTO_memcmp(spis[0].data() + 8, eng.sa->rcookie, 8) == 0)
        delete_sa();
    *rc = QXIKE_RCV_DELETE_SA;
    return kGo;
}

}  // namespace

int qxike_notify_wire_type(int type) {
    if (type >= 1 && type <= 30) return type;
    switch (type) {
    case QXIKE_NOTIFY_USER_FAILED: return type;
    case QXIKE_NOTIFY_BAD_ID: return NOTIFY_INVALID_ID_INFORMATION;
    case QXIKE_NOTIFY_PSK_MISMATCH:
    case NOTIFY_TOO_MANY_OCCURRENCES: return NOTIFY_PAYLOAD_MALFORMED;
    default: return 0;
    }
}

int InformationalInitiator(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    cxt->notified = 1;
    QxIkeEngineData& eng = engine_of(cxt);
    return qxike_run_level(cxt, eng.machine.packet, QXIKE_PACKET_ERROR, "         ", qxike_packet_name,
                           [&](int packet, int* next) {
        switch (packet) {
        case QXIKE_PACKET_START: return InitInfoStart(cxt, call, next);
        case QXIKE_INFO_NOTIFY_CLEAR: *next = QXIKE_PACKET_END; return CreateNotifyClear(rc, cxt, call);
        case QXIKE_INFO_NOTIFY_ENCRYPTED: *next = QXIKE_PACKET_END; return CreateNotifyEncrypted(rc, cxt, call);
        case QXIKE_INFO_DELETE_ENCRYPTED: *next = QXIKE_PACKET_END; return CreateDeleteEncrypted(rc, cxt, call);
        case QXIKE_PACKET_END: return kLevelEnded;
        default: return kNoHandler;
        }
    });
}

int InformationalResponder(int* rc, QxIkeNegCxt* cxt, QxIkeCall* call) {
    cxt->notified = 1;
    QxIkeEngineData& eng = engine_of(cxt);
    int* notify = &call->notify.type;
    return qxike_run_level(cxt, eng.machine.packet, QXIKE_PACKET_ERROR, "         ", qxike_packet_name,
                           [&](int packet, int* next) {
        switch (packet) {
        case QXIKE_PACKET_START: *next = QXIKE_INFO_RESPONDER; return kGo;
        case QXIKE_INFO_RESPONDER: *next = QXIKE_PACKET_END; return ProcessInfo(rc, cxt, call, notify);
        case QXIKE_PACKET_END: return kLevelEnded;
        default: return kNoHandler;
        }
    });
}
