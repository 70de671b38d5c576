// The 8-byte methods descriptor that names what an ISAKMP rule or user asks
// the daemon for, and its text form. Bytes 0-3 are the ESP methods word,
// 4-7 the AH methods word:
//   0 ESP transform number (0 none, 1 plain ESP), 1 crypt-algorithm row,
//   2 MAC row (0xff none), 3 PFS; 4 AH transform number (2 MD5 or none,
//   3 SHA1; 0 no AH), 5 MAC row, 6 PFS, 7 zero.
#pragma once

#include <cstddef>
#include <cstdint>

class QxSet;

inline constexpr size_t QXISAKMP_METHODS = 8;
// Room qxisakmp_getmethod needs.
inline constexpr size_t QXISAKMP_METHOD_TEXT = 80;

// From an encrypt action's "isakmp.*" settings into the descriptor (zeroed
// by the caller): 0, or -1 for a missing transform or an unknown MAC or
// encryption. Another transform than ESP and AH leaves it unchanged.
int qxisakmp_methods_from_action(const QxSet* action, uint8_t* methods);
// From a user's "userc" settings; an empty encryption takes the
// properties' "isakmp.encryption", else "DES". 0 or -1.
int qxisakmp_methods_from_user(const QxSet* user, uint8_t* methods);
// The descriptor's text into text (QXISAKMP_METHOD_TEXT bytes), empty when
// it names nothing known; text is returned.
char* qxisakmp_getmethod(const uint8_t* methods, char* text);
