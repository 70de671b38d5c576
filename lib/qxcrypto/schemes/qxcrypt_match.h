// Checks of the key the kernel used for a connection against the key the
// matching rule asks for: the key record a "connections" entry names is
// turned into method names whatever its scheme, and compared with the
// rule's encrypt action.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qxcrypto/schemes/qxconnid.h"

class QxSet;

// The kernel keeps at most this much of a connection's key for us to read.
inline constexpr size_t QXCRYPT_KEY_RECORD = 224;

// The outcome of a check: the connection may pass, must not (with a fixed
// reason text of the program), or the check could not be made.
enum class QxKeyCheck { pass, refuse, undecided };
struct QxKeyVerdict {
    QxKeyCheck kind = QxKeyCheck::undecided;
    const char* reason = nullptr;  // set with refuse
    static QxKeyVerdict pass() { return {QxKeyCheck::pass, nullptr}; }
    static QxKeyVerdict refuse(const char* r) { return {QxKeyCheck::refuse, r}; }
    static QxKeyVerdict undecided() { return {QxKeyCheck::undecided, nullptr}; }
};

// The methods of a key record. For QXZ the three names; for MANUAL the SPI
// text as key method; for ISAKMP the 8-byte methods descriptor.
struct QxKeyMethods {
    int scheme = -1;
    const char* key = nullptr;
    const char* data = nullptr;
    const char* md = nullptr;
    char spi[16] = "";
    uint8_t isakmp[8] = {};
};

// The scheme names compared with a rule's: "QXZ", "SKIP", "MANUAL",
// "ISAKMP"; null outside 0..3.
const char* qxcrypt_scheme_name(int scheme);
// The scheme number of a rule's "scheme" text, ignoring case; a missing
// text is QXZ; -1 for any other name.
int qxcrypt_scheme_number(const char* name);

// 0, or -1 for a record that is too short or of an unknown scheme or
// method.
int qxcrypt_key2methods(const uint8_t* key, size_t length, QxKeyMethods* out);

// The key of a connection against the rule (may be null).
QxKeyVerdict qxcrypt_conn_match(QxSet* rule, const QxConnId& conn);
// A key's methods against the rule; undecided when the rule lacks what is
// compared.
QxKeyVerdict qxcrypt_match_methods(QxSet* rule, const QxKeyMethods& methods);
// A manual key's SPI text against the rule.
QxKeyVerdict qxmanual_match_spi(QxSet* rule, const char* spi);
// The SPI text of a manual key record: 0, or -1 when its SA is not found.
int qxmanual_key2methods(const uint8_t* key, size_t length, char* spi, size_t size);
