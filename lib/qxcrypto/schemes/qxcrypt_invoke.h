// Where the driver's trap for a held first packet of a connection that a
// rule encrypts enters: the rule and its scheme are found, the connection is
// placed against the local encryption domain, and the request goes to the
// scheme. Also the three verdicts on a held packet that every scheme uses.
#pragma once

#include <cstdint>

#include "lib/qxcrypto/schemes/qxconnid.h"
#include "lib/qxcrypto/schemes/qxcrypt_subnet.h"

class QxSet;

// One encryption request, made by qx_encrypt_invoke and owned by it until a
// scheme takes it; the taker frees it with qxcrypt_request_free.
struct QxCryptRequest {
    QxConnId conn{};
    uint32_t packet_id = 0;  // 0: no packet held
    QxSet* local = nullptr;  // this host's object (a reference held)
    QxSet* peer = nullptr;   // the peer gateway or gateways (a reference held)
    QxSet* rule = nullptr;   // the rule (a reference held)
    QxSet* extra = nullptr;
    int rule_num = 0;
    uint32_t ifid = 0;
    uint8_t ipsec_flag = 0;
    uint8_t range_used = 0;
    AddrRange my_range{};
    AddrRange peer_range{};
    int scheme = QX_SCHEME_QXZ;
    // The trap's words, for the schemes that read more of it.
    uint32_t trap[19] = {};
};

QxCryptRequest* qxcrypt_request_new();
// Releases the four sets and the request; null is ignored.
void qxcrypt_request_free(QxCryptRequest* req);

// Trap 0x120: the 19 argument words. 0 when accepted or answered, -1 on a
// failure (the packet then has had its verdict), else the scheme's result.
int qx_encrypt_invoke(const uint32_t* w, int n, const uint8_t* data, int len);
// Registers the trap rows of this dispatcher.
void qxcrypt_register_traps();

// A scheme's side of a request: it takes the request over.
using QxSchemeHandler = int (*)(QxCryptRequest* req);
// Null takes the scheme away; a request for a scheme without a handler is
// dropped and logged.
void qxcrypt_set_scheme_handler(int scheme, QxSchemeHandler handler);

// Verdicts. allow: 0, 1 when a key pending for an arriving connection went
// to the reverse connection this host had opened, or -1 when the kernel
// refused the entry (the packet is untouched: the caller gives the verdict). reject: TCP and UDP refused, the
// rest discarded; 0, or -1 when the refusal could not be written (the
// packet is then discarded). drop: 0, the packet discarded.
int allow_encryption(const char* table, uint32_t key, QxCryptRequest* req, int rule, uint32_t packet_id,
                     int reversed, uint32_t flags, int track, uint32_t ifid);
int reject_encryption(QxCryptRequest* req, uint32_t packet_id);
int drop_encryption(QxCryptRequest* req, uint32_t packet_id);

// The connection as the proxy translated it in that direction (0 arriving,
// 1 leaving), in place: 1 when it was proxied, else 0 and unchanged.
int qxcrypt_xlate_conn(QxConnId* conn, int direction);

// The rule's action bits when the encrypting rule matches the connection.
uint32_t rule_match(const QxSet* rule, const QxConnId& conn);
// The first matching encrypting rule and its number, or null.
QxSet* qxcrypt_find_rule(const QxConnId& conn, int* rule_num);
// The rule object "rule-<n>", or null.
QxSet* qxcrypt_rule_by_number(int n);
// The rule's peer gateway setting for the scheme (a set named "Any" with
// the default flag), or null.
QxSet* get_peergw(QxSet* rule, int default_flag, const char* scheme);
// The idle time-out of UDP connections.
uint32_t qxcrypt_udp_timeout();
