// Phase-1 key derivation (RFC 2409 section 5 and Appendix B), the phase-1
// and phase-2 hashes and IVs, message encryption and the check of the peer's
// authentication. The prf is the HMAC of the negotiated hash row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "qxisakmp/isakmp_types.h"

// The private identity-hash variant is used for versions 1 to 7; 0 (the
// default) and 8 or more hash the whole identity body.
extern int ISAKMP_VERSION;

using IkeBytes = std::pair<const uint8_t*, size_t>;

// prf(key, parts concatenated) into out (room for 20 bytes): the digest
// length, or -1 for a row that is not a hash.
int ike_prf(int row, const uint8_t* key, size_t key_len, std::initializer_list<IkeBytes> parts, uint8_t* out);

// Length of a group's public value and shared secret: 96 for group 1, else
// 128.
int ike_dh_len(int group);
// g^xy of the two key objects, big-endian, into keys (gxy, gxy_len): 0, or
// -1 (a key missing, or not of the group).
int ike_shared_secret(const QxSet* own, const QxSet* peer, int group, IkeKeyMaterial* keys);

// SKEYID and its derivatives, the encryption key and the phase-1 IV from
// the state's key objects, nonces, cookies and pre-shared key. 0 or -1.
int compute_keys(IkePhaseContext* p1);

// HASH_I and HASH_R into out: their length, or -1 (no keys, or the saved
// first packet holds no SA payload).
int hash_I_phase1(const IkePhaseContext* p1, uint8_t* out);
int hash_R_phase1(const IkePhaseContext* p1, uint8_t* out);

// The IV of a phase-2 exchange from the last phase-1 block: 0 or -1.
int computeIV(const IkePhaseContext* p1, uint32_t msgid, uint8_t iv[8]);
// prf(SKEYID_a, message id | data | payloads): the length, or -1.
int computePhase2Hash(const IkePhaseContext* p1, uint32_t msgid, const uint8_t* data, size_t data_len,
                      const uint8_t* payloads, size_t payloads_len, uint8_t* out);

// Pads (zero bytes, the last holding the pad length minus one, at least one
// byte) and encrypts in place with the phase-1 key, chaining from iv, which
// is left holding the last cipher block. The padded length, or -1 when it
// does not fit room.
int encryptMessage(const IkePhaseContext* p1, uint8_t iv[8], uint8_t* data, int length, int room);
// Decrypts in place; iv is left holding the last cipher block. 0, or -1 for
// a length that is not a positive multiple of the block.
int decryptMessage(const IkePhaseContext* p1, uint8_t iv[8], uint8_t* data, int length);

// Checks the peer's authentication: methods 1 and 64221 compare received and
// computed hashes in constant time; method 3 checks received as a PKCS#1
// v1.5 signature (no DigestInfo) of the computed hash with peer_key. 0 or -1.
int verifyMessage(int method, const uint8_t* received, size_t received_len, const uint8_t* computed,
                  size_t computed_len, RsaKey* peer_key);
// The method verifyMessage is given for the state: a hybrid initiator checks
// the gateway's RSA signature, so that a gateway that holds no private key
// of its certificate cannot pass.
int ike_verify_method(const IkePhaseContext* p1);

// Private-exponent bits of a group's key: 128 for group 1, 300 for group 2,
// else 0.
int GetDHPrivExpLen(int group);
// The value of the transform's first Group Description attribute; 0 when
// it has none.
int extract_group(const IsakmpTransform* t);
// Up to 4 big-endian bytes as a number; more give 0.
long bytes2int(const uint8_t* bytes, int length);
// "Pre-shared secret", "DSS Signature", "RSA Signature", "RSA Encryption";
// null for other numbers.
const char* qxisakmp_auth_method_name(int method);
int check_rsa_or_hybrid(const IkePhaseContext* p1);
