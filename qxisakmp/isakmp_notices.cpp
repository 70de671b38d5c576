#include "qxisakmp/isakmp_notices.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_keys.h"

namespace {

std::atomic<IsakmpdNoticeSender> g_sender{nullptr};

void put32(uint8_t* rec, size_t at, uint32_t v) { std::memcpy(rec + at, &v, 4); }

// A cookie as the record keeps it: the 64-bit number its wire bytes spell.
void put_cookie(uint8_t* rec, size_t at, const uint8_t* cookie) {
    uint64_t v = 0;
    if (cookie != nullptr)
        for (int i = 0; i < 8; ++i) v = v << 8 | cookie[i];
    std::memcpy(rec + at, &v, 8);
}

// Copies at most size - 1 bytes and always leaves the field terminated.
void put_text(uint8_t* rec, size_t at, size_t size, const char* text) {
    if (text == nullptr) return;
    const size_t n = std::min(std::strlen(text), size - 1);
    std::memcpy(rec + at, text, n);
    rec[at + n] = 0;
}

// The fields both records share: addresses, the two ports 500, the kind word
// and the cookies.
void put_common(uint8_t* rec, uint32_t a, uint32_t b, uint32_t kind, const uint8_t* icookie, const uint8_t* rcookie) {
    put32(rec, 8, a);
    put32(rec, 12, b);
    const uint16_t port = 500;
    std::memcpy(rec + 16, &port, 2);
    std::memcpy(rec + 18, &port, 2);
    put32(rec, 36, kind);
    put_cookie(rec, 40, icookie);
    put_cookie(rec, 48, rcookie);
}

int send(int type, const uint8_t* rec, size_t length, const char* text, const char* failure) {
    const IsakmpdNoticeSender sender = g_sender.load();
    if (sender == nullptr || sender(type, rec, length, text) != 0) {
        qx_debug_log(0, 0, "%s", failure);
        return -1;
    }
    return 0;
}

}  // namespace

void qxisakmpd_set_notice_sender(IsakmpdNoticeSender sender) { g_sender.store(sender); }

int isakmpd_log(uint32_t first, uint32_t second, uint32_t kind, const uint8_t* icookie, const uint8_t* rcookie,
                uint32_t spi, uint32_t category, uint32_t code, uint32_t extra, const char* text) {
    uint8_t rec[kIsakmpdLogRecordLen] = {};
    put_common(rec, first, second, kind, icookie, rcookie);
    put32(rec, 56, spi);
    put32(rec, 60, category);
    put32(rec, 68, code);
    put32(rec, 72, extra);
    return send(ISAKMPD_MSG_LOG, rec, sizeof rec, text, "qxisakmpd_send_log: Error sending log");
}

int isakmpd_user_authenticated(uint32_t first, uint32_t second, uint32_t kind, const uint8_t* icookie,
                               const uint8_t* rcookie, int enc_row, int hash_row, int auth_method,
                               const char* method_name, int phase_kind, const char* user, const char* text) {
    using namespace isakmpd_user_record;
    if (user == nullptr || *user == 0) {
        qx_error_log(0, 0, "isakmpd_user_authenticated: No user name given");
        return -1;
    }
    uint8_t rec[kIsakmpdUserRecordLen] = {};
    put_common(rec, second, first, kind, icookie, rcookie);
    put32(rec, kPhaseKind, static_cast<uint32_t>(phase_kind));
    put_text(rec, kUserName, 256, user);
    if (phase_kind != 1) {
        put_text(rec, kEncName, kNameLen, qxskipcrypt_name(enc_row));
        put_text(rec, kHashName, kNameLen, qxskipmac_name(hash_row));
        put_text(rec, kAuthName, kNameLen,
                 method_name != nullptr ? method_name : qxisakmp_auth_method_name(auth_method));
    }
    return send(ISAKMPD_MSG_USER_AUTH, rec, sizeof rec, text,
                "qxisakmpd_send_user_authenticated: Error sending user authentication information");
}
