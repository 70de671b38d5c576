// The stored form of the site sets when option encrypt_db is true:
//
//   (
//       :cryptver (1)
//       :datalen (<bytes>)        the set's text with its NUL
//       :bufcount (<chunks>)
//       :buf_0 (:cryptlen (1024) :encdata (<hex of 1024 bytes>))
//       ...
//   )
//
// The text is turned by the stored-secret scrambler under a 6-byte key and
// cut into chunks of at most 1024 bytes. The key is an installation setting
// (registry value below), so a file written by one install reads on another
// with the same setting; it hides the text, it does not protect it.
#pragma once

#include <cstddef>
#include <cstdint>

class QxSet;

// The stored-secret scrambler of the key library: turns length bytes in
// place, direction 0 to scramble and 1 to unscramble; gives the last chain
// byte. Installed by the key library at start; until then nothing can be
// scrambled or unscrambled, and both directions fail with a log line.
using QxSecretScrambleFn = int (*)(const uint8_t key[6], uint8_t* buffer, size_t length, int direction);
void qxuserc_set_secret_scrambler(QxSecretScrambleFn scrambler);

// The key: HKLM "SOFTWARE\Marvisk\Kestrevane", binary value "SiteDbKey" of
// 6 bytes; missing or of another length, the built-in default.
#define QXUSERC_DB_KEY_PATH "SOFTWARE\\Marvisk\\Kestrevane"
#define QXUSERC_DB_KEY_VALUE "SiteDbKey"
extern const uint8_t kQxusercDefaultDbKey[6];
void qxuserc_db_scramble_key(uint8_t key[6]);

constexpr int kQxusercChunk = 1024;

// The stored form of a set, or null (logged) when it cannot be made.
QxSet* encrypt_obj(const QxSet* set);
// The plain form of a stored set. A set without cryptver is not scrambled:
// a whole copy, found 0. Else the unscrambled set, found 1, or null (logged)
// when the stored form is bad or cannot be unscrambled.
QxSet* decrypt_obj(const QxSet* set, int* found);
