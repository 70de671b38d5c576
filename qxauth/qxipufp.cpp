/*
 * Turns a UFP server's cache information into records of a kernel table, so that a category
 * decision is kept per address, port and key. mkcufp_handle_cache_info walks the entries, compares
 * each category mask with the rule's, turns the compared part into a number through su_mask2int
 * and hands the outcome to mkcufp_add. A failed write there empties the table through
 * mkcufp_clean_cache, unless the global mkcufp_dont_clean forbids it.
 */
#include "qxauth/qxipufp.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelda/ufp.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxu/qxprint.h"

int mkcufp_dont_clean = 0;

namespace {

constexpr const char* kTable = "ipufp_cache";
constexpr int kMaskBufferBytes = 32;

// The first bits of an n-bit string as a bits-long one.
std::vector<unsigned char> first_bits(const unsigned char* mask, int n, int bits) {
    std::vector<unsigned char> out(static_cast<size_t>((bits + 7) / 8), 0);
    // A bit's place in the bytes depends on the string's length, as the last byte holds the lowest
    // bits, so the bits are moved one at a time: 00 05 as 16 bits becomes 05 as 8.
    for (int i = 0; i < bits; ++i)
        if (bitstring_test_bit(mask, n, i)) bitstring_set_bit(out.data(), bits, i);
    return out;
}

bool intersects(const unsigned char* a, int a_bits, const unsigned char* b, int b_bits, int bits) {
    for (int i = 0; i < bits; ++i)
        if (bitstring_test_bit(a, a_bits, i) && bitstring_test_bit(b, b_bits, i)) return true;
    return false;
}

}  // namespace

int mkcufp_add(uint32_t addr, uint32_t port_net, uint32_t key, uint32_t result, uint32_t mask_number,
               uint32_t expiry) {
    if (qx_verbose)
        qx_debug_log(0, 0, "mkcufp_add: <%u,%d,%d ; %d,%x> %d", addr, static_cast<int>(port_net), static_cast<int>(key),
                     static_cast<int>(result), mask_number, static_cast<int>(expiry));
    const uint32_t words[5] = {addr, port_net, key, result, mask_number};
    // The first three words are the key, the last two the value. A record without its time-out
    // would outlive its expiry, so that failure counts as well.
    if (qx_dtab_set(kTable, words, 3, 5) < 0 || (expiry > 0 && qx_dtab_set_timeout(kTable, words, 3, expiry) < 0)) {
        qx_error_log(0, 0, "mkcufp_add: qx_dtab_set failed");
        mkcufp_clean_cache();
        return 0;
    }
    return 1;
}

void mkcufp_clean_cache() {
    if (mkcufp_dont_clean) {
        if (qx_verbose) qx_debug_log(0, 0, "mkcufp_clean_cache: mkcufp_dont_clean was set");
        return;
    }
    if (qx_verbose) qx_debug_log(0, 0, "mkcufp_clean_cache: cleaning ufp cache");
    if (qx_dtab_del_all(kTable) < 0) qx_error_log(0, 0, "mkcufp_clean_cache: failed to clean cache");
}

int su_mask2int(const unsigned char* mask, int bits, uint32_t* out) {
    *out = 0;
    if (bits > 32) {
        qx_error_log(0, 0, "su_mask2int: cannot handle masks > 32");
        return 0;
    }
    // The bytes as hexadecimal and back: the first byte is the highest.
    std::string hex = "0x";
    char two[3];
    // The bytes 01 80 give "0x0180", that is 384; with no bytes the text stays "0x", which strtoul
    // reads as 0.
    for (int i = 0; i < (bits + 7) / 8; ++i) {
        std::snprintf(two, sizeof two, "%02x", mask[i]);
        hex += two;
    }
    *out = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    return 1;
}

void mkcufp_handle_cache_info(ufp_cache_info* ci, const unsigned char* rule_mask, int rule_bits, uint16_t port,
                              uint32_t key) {
    if (!rule_mask || rule_bits <= 0) {
        qx_error_log(0, 0, "mkcufp_handle_cache_info: bad qx mask");
        return;
    }
    int number = ufp_cache_info_count(ci);
    // A negative lifetime has nothing to keep; the kernel's time-out is
    // unsigned and would read it as decades.
    if (number < 0) {
        if (qx_verbose) qx_debug_log(0, 0, "mkcufp_handle_cache_info: no lifetime (%d), nothing cached", number);
        return;
    }
    unsigned char buf[kMaskBufferBytes];
    for (ufp_cache_entry* e = ufp_get_first_cache_entry(ci); e; e = ufp_get_next_cache_entry(ci)) {
        int size = kMaskBufferBytes;
        int bits = 0;
        int type = 0;
        if (ufp_get_entry_info(e, nullptr, nullptr) != 0 || ufp_get_entry_mask(e, buf, &size, &bits, &type) != 0) {
            qx_error_log(0, 0, "mkcufp_handle_cache_info: cannot get mask from cache entry");
            break;
        }
        // Only the shared length has to fit in 32 bits: a 40-bit entry against a 24-bit rule gives
        // c = 24 and is cached.
        int c = bits < rule_bits ? bits : rule_bits;
        uint32_t result = intersects(buf, bits, rule_mask, rule_bits, c) ? 1 : 0;
        std::vector<unsigned char> shown = first_bits(buf, bits, c);
        uint32_t value = 0;
        if (!su_mask2int(shown.data(), c, &value)) {
            qx_error_log(0, 0, "mkcufp_handle_cache_info: invalid mask");
            continue;
        }
        // A number of 0 gives a record with no time-out. A failed write does not stop the walk.
        mkcufp_add(e->addr, htons(port), key, result, value, static_cast<uint32_t>(number));
    }
}
