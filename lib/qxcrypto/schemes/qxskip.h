// The SKIP scheme: both gateways derive the pairwise key Kij from their
// long-term Diffie-Hellman keys, with no message exchanged, and the kernel
// derives the packet keys from it. Here: the key block, key-id record and
// connection entry of a connection a SKIP rule encrypts, and the key the
// kernel asks for when an arriving SKIP packet names master key ids it has
// no key for.
#pragma once

#include <cstddef>
#include <cstdint>

struct QxCryptRequest;
class QxSet;

inline constexpr size_t QXSKIP_KEY_BLOCK = 64;
inline constexpr size_t QXSKIP_KEYID_RECORD = 2408;
inline constexpr size_t QXSKIP_CONN_BLOCK = 12;
inline constexpr int QXSKIP_MKID = 16;

// Byte k of the algorithm word: 0 Kij, 1 Crypt, 2 MAC algorithm number.
inline uint32_t qxskip_alg_word(uint32_t kij, uint32_t crypt, uint32_t mac) {
    return (kij & 0xff) | (crypt & 0xff) << 8 | (mac & 0xff) << 16;
}

// Takes the request over and frees it in every case. direction 1: this
// host initiates (the chosen algorithms are written back into *alg_word);
// 0: the connection arrived SKIP-encrypted with the algorithms of
// *alg_word and the name space packet_nsid. Addresses in host order. 0 when
// the connection is keyed and its packet released, -1 when the packet was
// discarded.
int qxskip_invoke(QxCryptRequest* req, uint32_t packet_id, int direction, uint32_t* alg_word, uint32_t packet_nsid,
                  uint32_t outer_src, uint32_t outer_dst, uint32_t xlate_src, uint32_t xlate_dst,
                  uint32_t xlate_sport, uint32_t xlate_dport);
// The scheme handler: the trap's words say the direction and what the
// packet used.
int qxskip_scheme_handler(QxCryptRequest* req);

// Trap 0x124: {source, destination (host order), source NSID, destination
// NSID, source MKID buffer, destination MKID buffer, packet id}. 1 when the
// key is installed and the packet released, -1 when it was discarded.
int qxskip_decrypt_invoke(const uint32_t* w, int n);
// Frees the MKID buffers there are, removes the kernel's pending key
// request {destination NSID, destination, source NSID, source} and discards
// the held packet (none for id 0).
void qxskip_drop_decryption(const uint32_t pending[4], uint32_t packet_id, uint32_t src_mkid, uint32_t dst_mkid);

// A substitute rule for an arriving encrypted connection (scheme 1 SKIP,
// 2 MANUAL, else ISAKMP): a copy of rule without its action, or a new one,
// with an encrypt action for value (NSID or SPI) and flags (algorithm word
// or IPsec word). Null when the NSID is none of 0, 1 and 8.
QxSet* qxskip_build_dummy_obj(const QxSet* rule, uint32_t value, int scheme, uint32_t flags);

// Fills bytes 28..32 of the key-id record from the encrypt action: 0, or
// -1 (no action), -2 (options), -3/-4/-5 (unsupported Kij/Crypt/MAC),
// -6 (compression), -7/-8/-9 (the packet's Kij/Crypt/MAC differ).
int get_encryption_data(const QxSet* action, uint8_t* record, int direction, uint32_t* alg_word);
// The reason text of get_encryption_data's code.
const char* qxskip_data_reason(int code);
// 0, 1 or 8 from the rule's encrypt action, -1 when missing or unknown.
int get_nsid_from_rule(const QxSet* rule);
// Bit 0 ESP, bit 1 AH; -1 when the attribute is missing or names anything
// else.
int qxskip_ipsec_options(const QxSet* action, const char* name);
// "skip" when both are SKIP-1024 hosts, else "skip512".
const char* qxskip_scheme_name(const QxSet* a, const QxSet* b);
// The algorithm names of a SKIP connection block (the algorithm word is its
// third word, network order): 0, or -1 for an unknown algorithm. The MAC
// name is given when the word has one, else the Crypt name.
int qxskip_key2methods(const uint8_t* key, size_t length, const char** kij, const char** crypt, const char** mac);
// "Kij, Crypt, MAC" names for the log, "NONE" for a service not asked
// for; null when the action has no options or an algorithm is unknown.
const char* qxskip_algs_text(const QxSet* action, uint32_t alg_word);

// Installs the scheme handler and the trap row of 0x124.
void qxskip_register();
