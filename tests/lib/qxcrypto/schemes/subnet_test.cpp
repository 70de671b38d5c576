// Ranges of a subnet and the widest subnet inside a range.
#include <gtest/gtest.h>

#include "lib/qxcrypto/schemes/qxcrypt_subnet.h"

namespace {
constexpr uint32_t ip(int a, int b, int c, int d) {
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
           static_cast<uint32_t>(d);
}
}  // namespace

TEST(Subnet, RangeOfAddressAndMask) {
    AddrRange r{};
    EXPECT_EQ(qxcrypt_subnet_range(ip(192, 168, 5, 7), ip(255, 255, 255, 0), &r), 0);
    EXPECT_EQ(r.first, ip(192, 168, 5, 0));
    EXPECT_EQ(r.last, ip(192, 168, 5, 255));
}

TEST(Subnet, LargestContainingSubnet) {
    struct Case {
        uint32_t address;
        AddrRange range;
        int result;
        uint32_t subnet, mask;
    };
    const Case cases[] = {
        {ip(10, 1, 2, 3), {ip(10, 1, 0, 0), ip(10, 1, 255, 255)}, 0, ip(10, 1, 0, 0), ip(255, 255, 0, 0)},
        // Given last-first, put in order.
        {ip(10, 1, 2, 3), {ip(10, 1, 255, 255), ip(10, 1, 0, 0)}, 0, ip(10, 1, 0, 0), ip(255, 255, 0, 0)},
        // A range that is no subnet: the widest one inside it around the address.
        {ip(10, 0, 0, 4), {ip(10, 0, 0, 4), ip(10, 0, 0, 9)}, 0, ip(10, 0, 0, 4), ip(255, 255, 255, 252)},
        {ip(0, 0, 0, 0), {0, 0xffffffffu}, 0, 0, 0},
        {ip(10, 1, 2, 3), {ip(10, 1, 2, 3), ip(10, 1, 2, 3)}, -1, 0, 0},
        {ip(10, 2, 0, 0), {ip(10, 1, 0, 0), ip(10, 1, 255, 255)}, -1, 0, 0},
    };
    for (const Case& c : cases) {
        AddrRange r = c.range;
        uint32_t subnet = 0, mask = 0;
        EXPECT_EQ(largest_containing_subnet(c.address, &r, &subnet, &mask), c.result) << c.address;
        EXPECT_LE(r.first, r.last);
        if (c.result == 0) {
            EXPECT_EQ(subnet, c.subnet);
            EXPECT_EQ(mask, c.mask);
        }
    }
}
