/*
 * Converts between address and mask pairs and first-to-last ranges with bit arithmetic on 32-bit
 * words, keeping no state of its own.
 */
#include "lib/qxcrypto/schemes/qxcrypt_subnet.h"

#include <utility>

#include "lib/qxu/qxprint.h"

int qxcrypt_subnet_range(uint32_t address, uint32_t mask, AddrRange* range) {
    range->first = address & mask;
    range->last = ~mask | (address & mask);
    return 0;
}

int largest_containing_subnet(uint32_t address, AddrRange* range, uint32_t* subnet, uint32_t* mask) {
    if (range->first > range->last) std::swap(range->first, range->last);
    if (address < range->first || address > range->last) {
        if (qx_verbose)
            qx_debug_log(0, 0,
                         "largest_containing_subnet: ipaddr_contained %x isn't between range_first %x and "
                         "range_last %x",
                         address, range->first, range->last);
        return -1;
    }
    uint32_t m = 0xffffffffu;
    uint32_t candidate = 0xfffffffeu;
    // Each pass frees one more low bit while both ends still fit. Address 5 in range 4 to 11
    // accepts 4-5, then 4-7, and stops at 0-7, leaving mask fffffffc. Once the full range is
    // accepted m is 0; without that test the loop would never end.
    while ((address & candidate) >= range->first && (~candidate | address) <= range->last && m != 0) {
        m = candidate;
        candidate <<= 1;
    }
    *subnet = address & m;
    *mask = m;
    if (qx_verbose) {
        if ((range->first & ~m) != 0 || (range->last & ~m) != ~m)
            qx_debug_log(0, 0, "  !!! The range is not a subnet !!!");
        qx_debug_log(0, 0, "RESULT: range_first %x last %x subnet_addr %x mask %x", range->first,
                     range->last, *subnet, m);
    }
    // Not even a two-address subnet fitted. *subnet and *mask have been written all the same.
    if (m == 0xffffffffu) {
        if (qx_verbose) qx_debug_log(0, 0, "largest_containing_subnet: mask is all 1's - no subnet");
        return -1;
    }
    return 0;
}
