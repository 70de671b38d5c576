// The daemon's notices to the client engine: log records (message 138) and
// users authenticated through the daemon (message 139). The records are
// built here; the daemon's pipe carries them.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int ISAKMPD_MSG_LOG = 138;
inline constexpr int ISAKMPD_MSG_USER_AUTH = 139;
inline constexpr size_t kIsakmpdLogRecordLen = 100;
inline constexpr size_t kIsakmpdUserRecordLen = 404;

// Offsets of the user-authentication record (zero where not listed): the
// addresses (second, then first), ports, kind word and cookies where the log
// record has them, the phase kind in the log record's unused bytes 20-23,
// then the user name and the three method names, each NUL-terminated.
namespace isakmpd_user_record {
inline constexpr size_t kPhaseKind = 20;
inline constexpr size_t kUserName = 56;  // 256 bytes
inline constexpr size_t kNameLen = 30;
inline constexpr size_t kEncName = kUserName + 256;
inline constexpr size_t kHashName = kEncName + kNameLen;
inline constexpr size_t kAuthName = kHashName + kNameLen;
}  // namespace isakmpd_user_record

// Hands one notice (type, record, record length, text or null) to the
// client engine: 0, or -1 when it cannot be sent.
using IsakmpdNoticeSender = int (*)(int type, const uint8_t* record, size_t length, const char* text);
// The daemon installs its pipe here; with none a notice is not delivered.
void qxisakmpd_set_notice_sender(IsakmpdNoticeSender sender);

// Addresses are network-order words; cookies 8 bytes as on the wire (null:
// zero). 0, or -1 when the notice is not delivered.
int isakmpd_log(uint32_t first, uint32_t second, uint32_t kind, const uint8_t* icookie, const uint8_t* rcookie,
                uint32_t spi, uint32_t category, uint32_t code, uint32_t extra, const char* text);
// The encryption row (crypt table), hash row (MAC table) and method name
// (null: the method's own name) are written unless phase_kind is 1.
int isakmpd_user_authenticated(uint32_t first, uint32_t second, uint32_t kind, const uint8_t* icookie,
                               const uint8_t* rcookie, int enc_row, int hash_row, int auth_method,
                               const char* method_name, int phase_kind, const char* user, const char* text);
