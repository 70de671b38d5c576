// The client side of the QXZ session-key scheme: the received session key
// checked and turned into a kernel key buffer, and the intercepted key
// exchange datagrams handed to RDP.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qxcrypto/qxkey/qxsessionkey.h"

// The session key carried by a reply's "ekey", decrypted with the shared
// key (the 6-byte challenge as IV) and checked by its 4-byte MD5 tag: a new
// key (free it with qxkey_session_key_free) or null. Key ids may be null.
session_key* decrypt_session_key(const session_key* shared, const uint8_t* ekey, size_t length,
                                 const uint8_t challenge[6], int key_method, int cipher, int md_method,
                                 const uint8_t* my_keyid, const uint8_t* peer_keyid, uint32_t peer);

// A new kernel buffer holding the working key of the session key, or 0;
// nothing is left allocated on failure.
uint32_t cryptkey2kbuf(const session_key* key);

// Trap 0x121: {source, source port, destination, destination port,
// protocol, packet id} and the intercepted IPv4 datagram. 0; the held
// packet gets its verdict whatever the datagram holds.
int qx_encrypt_intrcpt(const uint32_t* w, int n, const uint8_t* data, int len);

// Trap 0x11f: {source, source port, destination, destination port,
// protocol, rule, packet id, entry word, arg word, interface id, key
// buffer}. A connection that arrived keyed: its key is checked against the
// rule and taken over into "connections" (0), or the connection is refused
// (-1). The kernel's "trapped" entry is removed either way.
int qx_decrypt_invoke(const uint32_t* w, int n);

struct QxCryptRequest;
class QxSet;
struct RdpAddr;

// A QXZ rule's request: the key request (RDP command 100) goes to the
// connection's destination and its answer to rdp_encryption_handler. Takes
// the request over: 0 when sent, -1 after the connection was rejected.
int qxz_invoke(QxCryptRequest* req);
// The key request of a QXZ request and the exchange that waits for its
// answer (the context of rdp_encryption_handler, which ends it), without
// sending anything; null after the connection was rejected. Takes the
// request over; *key_request stays the exchange's.
void* qxz_exchange_begin(QxCryptRequest* req, const QxSet** key_request);
// Registers qxz_invoke as the QXZ scheme's handler.
void qxz_register();

// The handler of the key request's answers: 6 keeps waiting, 0 or 4 ends
// the exchange (the context is then freed or passed on).
int rdp_encryption_handler(int code, const RdpAddr* addr, QxSet* reply, const uint8_t* data, int length,
                           void* context);

// The key-info entry of a network object (the caller's), or null with the
// reason in qxz_reason(). counter numbers the key-sync entries.
QxSet* qxz_key_info(const QxSet* obj, int is_me, int full, int* counter);
// The reason of the latest failure of this scheme's steps.
const char* qxz_reason();

// The peer's CA-signed key from a reply's key-sync entry, checked under the
// peer's CA and stored: the store's result (0), or a negative value with
// the reason in qxz_reason().
int qxz_key_sync_install(QxSet* peer, const QxSet* sync, int rule_num, QxSet* rule);
