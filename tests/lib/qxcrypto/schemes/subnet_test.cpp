// Ranges of a subnet and the widest subnet inside a range.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxcrypto/schemes/qxcrypt_ranges.h"
#include "lib/qxcrypto/schemes/qxcrypt_subnet.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"

namespace {
// Checks the subnet arithmetic first against fixed expectations and then against the ipcalc
// program, whose text output is parsed back into numbers. Addresses are 32-bit values with the
// first octet in the top byte, so ranges compare as plain integers; small helpers convert between
// numbers, dotted text and prefix masks. The tests that need ipcalc skip themselves when it is not
// installed, while the table-driven ones run regardless. The last test parses a domain from text
// and looks addresses up through its nested networks.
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
        // The call may swap the ends of the range in place, so it gets a copy and the table stays
        // constant.
        AddrRange r = c.range;
        uint32_t subnet = 0, mask = 0;
        EXPECT_EQ(largest_containing_subnet(c.address, &r, &subnet, &mask), c.result) << c.address;
        // Checked for the failing rows too: the ends must be in order whatever the result.
        EXPECT_LE(r.first, r.last);
        if (c.result == 0) {
            EXPECT_EQ(subnet, c.subnet);
            EXPECT_EQ(mask, c.mask);
        }
    }
}

namespace {

// The shift binds tighter than the &, so each octet is moved down first and masked after. The top
// one needs no mask because an unsigned shift leaves just its 8 bits.
std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." + std::to_string(a >> 8 & 0xff) +
           "." + std::to_string(a & 0xff);
}

uint32_t parse_dotted(const std::string& s) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(s.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    return ip(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c), static_cast<int>(d));
}

// Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart. A length of 25 shifts
// by 7 and gives 0xffffff80.
uint32_t prefix_mask(int len) { return len == 0 ? 0 : ~uint32_t{0} << (32 - len); }

// ipcalc's output lines for the arguments (addresses this test made).
std::vector<std::string> ipcalc(const std::string& args) {
    std::vector<std::string> lines;
    // Error output is dropped, so a failing ipcalc shows up as missing lines, which the callers
    // catch with their ASSERTs.
    FILE* p = popen(("ipcalc -n -b " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return lines;
    char line[256];
    while (std::fgets(line, sizeof line, p)) lines.emplace_back(line);
    pclose(p);
    return lines;
}

// The value after "Name:" of ipcalc's report, or "".
std::string field(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& l : lines)
        if (l.rfind(name + ":", 0) == 0) {
            std::istringstream in(l.substr(name.size() + 1));
            std::string v;
            in >> v;
            return v.substr(0, v.find('/'));
        }
    return "";
}

bool have_ipcalc() { return std::system("command -v ipcalc >/dev/null 2>&1") == 0; }

}  // namespace

// The network and broadcast addresses as ipcalc computes them.
TEST(Subnet, RangesAgreeWithIpcalc) {
    if (!have_ipcalc()) GTEST_SKIP() << "ipcalc is not installed (scripts/deps.sh installs it)";
    const std::pair<uint32_t, int> cases[] = {
        {ip(192, 168, 5, 7), 24}, {ip(10, 1, 2, 3), 32},       {ip(10, 1, 2, 3), 31}, {ip(10, 1, 2, 3), 0},
        {ip(172, 31, 200, 1), 12}, {ip(255, 255, 255, 255), 8}, {ip(0, 0, 0, 0), 1},   {ip(128, 0, 0, 1), 1},
        {ip(10, 255, 3, 129), 25},
    };
    for (const auto& [address, len] : cases) {
        const std::string arg = dotted(address) + "/" + std::to_string(len);
        SCOPED_TRACE(arg);
        const std::vector<std::string> out = ipcalc(arg);
        // A host route is its own network; a /31 has no broadcast address.
        std::string first = field(out, "Network"), last = field(out, "Broadcast");
        if (first.empty()) first = field(out, "Hostroute");
        if (last.empty()) last = field(out, "HostMax");
        // With no upper end reported under either name, the range is one address and ends where it
        // starts.
        if (last.empty()) last = first;
        ASSERT_FALSE(first.empty()) << "ipcalc gave no network";
        AddrRange r{};
        EXPECT_EQ(qxcrypt_subnet_range(address, prefix_mask(len), &r), 0);
        EXPECT_EQ(dotted(r.first), first);
        EXPECT_EQ(dotted(r.last), last);
    }
}

// The widest subnet holding the address inside a range is the block of
// ipcalc's split of the range into subnets that holds it.
TEST(Subnet, LargestSubnetsAgreeWithIpcalc) {
    if (!have_ipcalc()) GTEST_SKIP() << "ipcalc is not installed (scripts/deps.sh installs it)";
    struct Case {
        uint32_t address, first, last;
    };
    const Case cases[] = {
        {ip(10, 1, 2, 3), ip(10, 1, 0, 0), ip(10, 1, 255, 255)},
        {ip(10, 0, 0, 5), ip(10, 0, 0, 4), ip(10, 0, 0, 9)},
        {ip(10, 0, 0, 9), ip(10, 0, 0, 4), ip(10, 0, 0, 9)},
        {ip(10, 0, 77, 1), ip(9, 255, 255, 255), ip(10, 1, 0, 5)},
        {ip(10, 1, 0, 4), ip(9, 255, 255, 255), ip(10, 1, 0, 5)},
        {ip(9, 255, 255, 255), ip(9, 255, 255, 255), ip(10, 1, 0, 5)},
        {ip(130, 0, 0, 1), ip(128, 0, 0, 0), ip(255, 255, 255, 254)},
        {ip(255, 255, 255, 200), ip(128, 0, 0, 0), ip(255, 255, 255, 254)},
        {ip(255, 255, 255, 254), ip(128, 0, 0, 0), ip(255, 255, 255, 254)},
        {ip(10, 1, 2, 3), ip(10, 1, 2, 3), ip(10, 1, 2, 3)},
        {ip(192, 168, 0, 1), ip(192, 168, 0, 0), ip(192, 168, 3, 255)},
        {ip(192, 168, 3, 1), ip(192, 168, 1, 0), ip(192, 168, 3, 255)},
    };
    for (const Case& c : cases) {
        const std::string arg = dotted(c.first) + " - " + dotted(c.last);
        SCOPED_TRACE(dotted(c.address) + " in " + arg);
        uint32_t net = 0, mask = 0;
        bool found = false;
        // Lines without a slash are not blocks and are passed over. The blocks of a split do not
        // overlap, so one at most holds the address.
        for (const std::string& l : ipcalc(arg)) {
            const size_t slash = l.find('/');
            if (slash == std::string::npos) continue;
            const uint32_t n = parse_dotted(l.substr(0, slash));
            const uint32_t m = prefix_mask(std::atoi(l.c_str() + slash + 1));
            if ((c.address & m) == n) {
                net = n;
                mask = m;
                found = true;
            }
        }
        ASSERT_TRUE(found) << "ipcalc split the range without the address";
        // Given either way round, the range yields the same subnet.
        for (const AddrRange given : {AddrRange{c.first, c.last}, AddrRange{c.last, c.first}}) {
            AddrRange r = given;
            // Neither start value is a possible expected answer, so an output left unwritten on
            // success fails the comparison.
            uint32_t subnet = 1, got_mask = 1;
            const int result = largest_containing_subnet(c.address, &r, &subnet, &got_mask);
            EXPECT_EQ(r.first, c.first);
            if (mask == 0xffffffffu) {
                EXPECT_EQ(result, -1);  // a single address is no subnet
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(dotted(subnet), dotted(net));
                EXPECT_EQ(dotted(got_mask), dotted(mask));
            }
        }
    }
}

// The first network of a domain, in member order through its groups, that
// holds an address gives its range; hosts give none.
TEST(Subnet, RangesOfADomainsNetworks) {
    QxSet* domain = qxset_read_text(
        "(d :type (group)"
        " : (h1 :type (host) :ipaddr (10.2.0.5))"
        " : (inner :type (group) : (n1 :type (network) :ipaddr (10.2.0.0) :netmask (255.255.255.0)))"
        " : (n2 :type (network) :ipaddr (10.2.0.0) :netmask (255.255.0.0))"
        " : (n3 :type (network) :ipaddr (10.4.0.0) :netmask (255.255.0.0) :valid_ipaddr (10.5.0.0)))");
    ASSERT_NE(domain, nullptr);
    struct Case {
        uint32_t address;
        int found;
        AddrRange range;
    };
    const Case cases[] = {
        {ip(10, 2, 0, 7), 1, {ip(10, 2, 0, 0), ip(10, 2, 0, 255)}},
        {ip(10, 2, 0, 5), 1, {ip(10, 2, 0, 0), ip(10, 2, 0, 255)}},
        {ip(10, 2, 5, 1), 1, {ip(10, 2, 0, 0), ip(10, 2, 255, 255)}},
        {ip(10, 4, 9, 9), 1, {ip(10, 4, 0, 0), ip(10, 4, 255, 255)}},
        // Held only as the address the network is valid for.
        {ip(10, 5, 1, 1), 1, {ip(10, 5, 0, 0), ip(10, 5, 255, 255)}},
        {ip(10, 3, 0, 1), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(dotted(c.address));
        AddrRange r{1, 1};
        // Starts at a value no row expects, so the call has to write it in both outcomes.
        int found = -1;
        // Finding no network is not an error: the return is 0 either way and only found tells. The
        // range is compared only after a hit.
        EXPECT_EQ(get_range_from_domain(domain, c.address, &r, &found), 0);
        EXPECT_EQ(found, c.found);
        if (c.found) {
            EXPECT_EQ(dotted(r.first), dotted(c.range.first));
            EXPECT_EQ(dotted(r.last), dotted(c.range.last));
        }
    }
    qxset_free(domain);
}
