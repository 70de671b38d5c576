// The "crypt" log records of the encryption schemes: one record per decision
// about a connection (refused, let through in clear, key installed,
// decryption accepted), with its format and alert from the rule's logging
// settings and repeats of the same decision within 30 seconds suppressed;
// the key-install and manual decryption-failure records; and the two kernel
// traps that report encryption events.
#pragma once

#include <cstdint>

#include "lib/qxcrypto/schemes/qxconnid.h"

class QxSet;

// Operations, passed to the log writer as its action.
enum QxCryptLogOp {
    QXLOG_OP_FAIL_DECRYPT = 0,  // decryption failures, ignored QXZ replies
    QXLOG_OP_FAIL = 1,          // refusals, QXZ failures that end in a reject
    QXLOG_OP_CLEAR = 2,         // let through in clear
    QXLOG_OP_KEYED = 3,         // key installed
    QXLOG_OP_DECRYPTED = 4,     // decryption accepted
};
inline constexpr int QXLOG_OP_KEYINST = 16;

inline constexpr int QXLOG_REASON_ENCRYPT = 0;
inline constexpr int QXLOG_REASON_DECRYPT = 1;

// What one record says. Texts may be null (empty in the record).
struct QxCryptLogEntry {
    QxConnId conn{};
    int op = QXLOG_OP_FAIL;
    int rule = 0;
    const char* reason = nullptr;
    const QxSet* methods = nullptr;  // a key set with its three method lists
    // The methods' numbers (cipher, key method, digest) when the caller has
    // read them from the key set already; -1: read them from it here.
    int method_ids[3] = {-1, -1, -1};
    const char* srckeyid = nullptr;
    const char* dstkeyid = nullptr;
    QxSet* rule_obj = nullptr;
    const char* user = nullptr;
    int reason_kind = QXLOG_REASON_ENCRYPT;
    int scheme = QX_SCHEME_QXZ;
    const char* methods_text = nullptr;  // a scheme's own methods text, used when no methods set is given
    uint32_t xlatesrc = 0, xlatedst = 0, xlatesport = 0, xlatedport = 0;
};

// Writes the record unless the rule's settings silence it or it repeats the
// last one: the log writer's result, 0 when nothing was to be written.
int qxcrypt_log(const QxCryptLogEntry& entry);

// The connection as its record names it. Arriving (direction 0) through a
// transparent authentication: the real destination address and port that
// the authentication table holds for it. Leaving (1): as the proxy
// translated it, when it was proxied.
void qxcrypt_log_conn(QxConnId* conn, int direction);

// "cryptalg, authalg" of the manual key of the SPI (hex text), each "None"
// when its part of "ipsec_options" (ESP, AH) is off or it is empty; null
// without such a key or readable options. A per-thread buffer.
const char* qxmanual_methods_text(const char* spi);

// "keyinst" record for an object that holds a QXZ key.
void qxcrypt_log_keyinst(const QxSet* obj, const QxSet* ca, int rule);

// Manual-IPsec decryption failure, with its own repeat memory.
void qxmanual_log(const QxConnId& conn, const char* reason, const char* scheme, const char* srckeyid,
                  const char* dstkeyid);

// Trap 0x12b (13 words): debug only. 0.
int qxcryptlogtrap(const uint32_t* w, int n);
// Trap 0x12c (17 words): an ISAKMP connection to log. 0, or -1.
int qxcryptlogconntrap(const uint32_t* w, int n);
// The rows of both traps in the trap table.
void qxcrypt_log_register_traps();

// The scheme's name in the records ("" for unknown).
const char* qxcrypt_log_scheme_name(int scheme);

// Each byte as two lower-case hex digits, then a NUL. 0, or -1 for a
// negative count.
int qx_hex_bytes(const uint8_t* bytes, char* text, int count);

// The clock of the repeat memories (tests); null: the system clock. Also
// forgets both memories.
void qxcrypt_log_set_clock(int64_t (*now)());
