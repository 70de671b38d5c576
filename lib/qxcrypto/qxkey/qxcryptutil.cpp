/*
 * Reads two settings of a CA object, does arithmetic on 64-bit counters held as two 32-bit words,
 * and decrypts PKCS#12 data in place with RC2, triple DES or RC4. The block-cipher routines share
 * one path: usable checks the arguments, a cipher row and a keyed context are set up, and
 * block_decrypt runs CBC and strips the padding. RC4 goes straight to its stream cipher. Failure
 * is -1, while 0 is a valid plaintext length.
 */
#include "lib/qxcrypto/qxkey/qxcryptutil.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxenc/qxrc2.h"
#include "lib/qxcrypto/qxenc/qxrc4.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxprint.h"

int ca_type_of(const QxSet* ca) {
    const char* t = ca ? qxobj_get_str(ca, "ca_type") : nullptr;
    if (!t) return 0;
    // The position sets the result, index plus one, so "internal" at index 2 gives 3. A new kind
    // belongs at the end, with the loop bound raised, or the existing codes shift.
    static const char* const kinds[] = {"entrust", "HalyxCM", "internal", "other"};
    for (int i = 0; i < 4; ++i)
        if (strcasecmp(t, kinds[i]) == 0) return i + 1;
    return 0;
}

int ca_use_cms_validation(const QxSet* ca) {
    const char* v = ca ? qxobj_get_str(ca, "use_cms_validation") : nullptr;
    // Validation is on unless one of these two texts switches it off: "FALSE" gives 0, but "no"
    // still gives 1.
    if (v && (std::strcmp(v, "0") == 0 || strcasecmp(v, "false") == 0)) return 0;
    return 1;
}

void u64_from_u32(uint32_t value, uint32_t counter[2]) {
    counter[0] = value;
    counter[1] = 0;
}

void u64_set(const uint32_t source[2], uint32_t destination[2]) {
    destination[0] = source[0];
    destination[1] = source[1];
}

// The bytes go over as they stand, with no change of byte order; memmove allows overlapping and
// unaligned buffers.
void u64_copy(const void* source, void* destination) { std::memmove(destination, source, 8); }

int u64_equal(const void* a, const void* b) { return std::memcmp(a, b, 8) == 0 ? 1 : 0; }

// The high word decides first: {0, 1} is greater than {0xffffffff, 0}.
int u64_greater(const uint32_t a[2], const uint32_t b[2]) {
    if (a[1] != b[1]) return a[1] > b[1] ? 1 : 0;
    return a[0] > b[0] ? 1 : 0;
}

void u64_ntoh(const void* network, uint32_t counter[2]) {
    uint32_t w[2];
    std::memcpy(w, network, 8);
    counter[0] = ntohl(w[0]);
    counter[1] = ntohl(w[1]);
}

void u64_increment(uint32_t counter[2]) {
    // The unsigned low word wraps to 0, which signals the carry: {0xffffffff, 0} becomes {0, 1}.
    if (++counter[0] == 0) ++counter[1];
}

void u64_clear(uint32_t counter[2]) { counter[0] = counter[1] = 0; }

namespace {

// The row of a cipher, found once; -1 (logged each time) when missing.
int row_of(const char* name, const char* who) {
    int row = qxskipcrypt_by_name(name);
    if (row < 0) qx_error_log(0, 0, "%s: cannot find method", who);
    return row;
}

// The plaintext length after the padding of PKCS#5: 1 to 8 bytes, each the
// count. -1 otherwise.
int unpad(const uint8_t* data, int length) {
    // Needs length above 0, which usable has checked. For 16 bytes ending in 03 03 03 the result
    // is 13; a lone block of eight 08 bytes gives 0.
    int pad = data[length - 1];
    if (pad < 1 || pad > 8 || pad > length) return -1;
    for (int i = length - pad; i < length; ++i)
        if (data[i] != pad) return -1;
    return length - pad;
}

// CBC over the data with a keyed context, then the padding removed.
int block_decrypt(int row, std::vector<uint8_t>& ctx, uint8_t* data, int length, const uint8_t* iv, int direction) {
    uint8_t chain[8];
    std::memcpy(chain, iv, 8);
    int ok = qxskipcrypt_crypt(row, ctx.data(), direction, chain, data, length, nullptr, nullptr);
    // Wiped before ok is looked at, so the key schedule is cleared on failure too.
    OPENSSL_cleanse(ctx.data(), ctx.size());
    OPENSSL_cleanse(chain, sizeof chain);
    if (!ok) return -1;
    // By now data has been overwritten, even when bad padding turns the result into -1.
    return direction == 0 ? length : unpad(data, length);
}

int triple_des(uint8_t* data, int length, const uint8_t key24[24], const uint8_t* iv, int direction) {
    static const int row = qxskipcrypt_by_name("3DES");
    if (row < 0) return row_of("3DES", "qxPKCS12_3k3DES");
    std::vector<uint8_t> ctx(size_t(qxskipcrypt_algs[row].ctx_size));
    qxskipcrypt_setkey(key24, row, ctx.data());
    return block_decrypt(row, ctx, data, length, iv, direction);
}

// needs_iv stands for a block cipher: it asks for an IV and for whole 8-byte blocks.
bool usable(const uint8_t* data, int length, const uint8_t* key, const uint8_t* iv, bool needs_iv) {
    return data && key && length > 0 && (!needs_iv || iv) && (!needs_iv || length % 8 == 0);
}

}  // namespace

int qxPKCS12rc2(uint8_t* data, int length, const uint8_t* key, int key_length, const uint8_t* iv, int direction) {
    if (!usable(data, length, key, iv, true) || key_length < 1 || key_length > 128) return -1;
    if (qx_verbose) qx_debug_log(0, 0, "Using RC2 with %d bits key", key_length * 8);
    static const int row = qxskipcrypt_by_name("RC2-40");
    if (row < 0) return row_of("RC2-40", "qxPKCS12rc2");
    std::vector<uint8_t> ctx(size_t(qxskipcrypt_algs[row].ctx_size));
    // The RC2-40 row serves each key length, because this call keys the context with key_length
    // bytes: 5 for 40 bits, 16 for 128.
    if (qxrc2_pkcs12_setkey(key, ctx.data(), key_length) < 0) return -1;
    return block_decrypt(row, ctx, data, length, iv, direction);
}

int qxPKCS12_3k3DES(uint8_t* data, int length, const uint8_t* key, int key_length, const uint8_t* iv,
                    int direction) {
    if (!usable(data, length, key, iv, true) || key_length < 24) return -1;
    if (qx_verbose) qx_debug_log(0, 0, "Using three key triple DES");
    return triple_des(data, length, key, iv, direction);
}

int qxPKCS12_2k3DES(uint8_t* data, int length, const uint8_t* key, int key_length, const uint8_t* iv,
                    int direction) {
    if (!usable(data, length, key, iv, true) || key_length < 16) return -1;
    if (qx_verbose) qx_debug_log(0, 0, "Using two key triple DES");
    uint8_t k[24];
    std::memcpy(k, key, 16);
    std::memcpy(k + 16, key, 8);
    int r = triple_des(data, length, k, iv, direction);
    OPENSSL_cleanse(k, sizeof k);
    return r;
}

int qxPKCS12rc4(uint8_t* data, int length, const uint8_t* key, int key_length, const uint8_t*, int) {
    if (!usable(data, length, key, nullptr, false) || key_length < 1) return -1;
    if (qx_verbose) qx_debug_log(0, 0, "Using RC4 with %d bits key", key_length * 8);
    static const int row = qxskipcrypt_by_name("RC4-128");
    // The row only decides whether RC4 is available; the key length comes from the caller.
    // Encrypting and decrypting are the same operation in RC4, so the direction is ignored.
    if (row < 0) return row_of("RC4-128", "qxPKCS12rc4");
    qxrc4_ctx ctx;
    qxrc4_setkey(key, key_length, &ctx);
    // The whole length in one stream, however long.
    qxrc4_crypt(data, size_t(length), &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return length;
}

