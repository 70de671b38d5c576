/*
 * Finds the subnet ranges for the two ends of a connection by walking encryption domains depth
 * first. set_possible_ranges checks that both sides support subnets, then calls
 * get_range_from_domain once per side, which wraps the recursive search. Results are gathered in
 * local copies and published together, so a failure in either domain leaves both outputs as single
 * addresses. Addresses stay in host order and are swapped only for qx_ip_in_netobj.
 */
#include "lib/qxcrypto/schemes/qxcrypt_ranges.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/schemes/qxcrypt_domain.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxu/qxnetmatch.h"
#include "lib/qxu/qxsym.h"

namespace {

// A member as stored, or the object a reference names.
const QxSet* resolved(const QxSet* m) {
    // A reference is followed one step only. The result can be null, which both callers test for.
    const char* type = qxobj_get_type(m);
    if (type && std::strcmp(type, "refobj") == 0) return qxobj_deref(m, nullptr);
    return m;
}

bool read_address(const QxSet* obj, const char* attr, uint32_t* out) {
    const char* text = qxobj_get_str(obj, attr);
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

// 1 found, 0 not found, -1 failure.
int search(const QxSet* domain, uint32_t address, AddrRange* range, int depth) {
    // A group that holds itself, directly or further down, ends here.
    if (depth > 32) return -1;
    // Only the array is freed, not the objects in it. The loop ends through result instead of
    // returning, so the free below is reached on every path.
    QxSet** members = qxobj_get_members(domain, nullptr);
    int result = 0;
    // Any nonzero result stops the walk, so a failure in an early member also hides a match in a
    // later one.
    for (QxSet** p = members; p && *p && result == 0; ++p) {
        const QxSet* m = resolved(*p);
        const char* type = m ? qxobj_get_type(m) : nullptr;
        if (!type) continue;
        if (std::strcmp(type, "group") == 0) {
            // The domain itself is depth 0 and groups down to depth 32 are searched. One at depth
            // 33 returns -1, which travels up and fails the whole search.
            result = search(m, address, range, depth + 1);
            continue;
        }
        if (std::strncmp(type, "net", 3) != 0 || !qx_ip_in_netobj(m, htonl(address), 1)) continue;
        // The network's own address when it holds the address as a source,
        // else the address it is valid for.
        const char* which = qx_ip_in_netobj(m, htonl(address), 0) ? "ipaddr" : "valid_ipaddr";
        uint32_t net = 0, mask = 0;
        if (!read_address(m, which, &net)) {
            QXDEBUG("get_range_from_domain: unable to extract address");
            result = -1;
        } else if (!read_address(m, "netmask", &mask)) {
            QXDEBUG("get_range_from_domain: unable to extract netmask");
            result = -1;
        } else {
            // For example, net 0a010203 with mask ffffff00 gives 0a010200 to 0a0102ff.
            qxcrypt_subnet_range(net, mask, range);
            QXDEBUG("get_range_from_domain: NET addr %x net_ip %x net_mask %x addrRange.first %x addrRange.last %x",
                    address, net, mask, range->first, range->last);
            result = 1;
        }
    }
    std::free(members);
    return result;
}

}  // namespace

// A null domain counts as "not found", not as a failure. The range is written only when *found
// becomes 1, so callers can preset a default.
int get_range_from_domain(const QxSet* domain, uint32_t address, AddrRange* range, int* found) {
    if (!range || !found) return -1;
    *found = 0;
    const int r = domain ? search(domain, address, range, 0) : 0;
    if (r < 0) return -1;
    if (r == 0) QXDEBUG("get_range_from_domain: No subnet containing addr");
    *found = r;
    return 0;
}

int set_possible_ranges(const QxSet* peer, uint32_t my_address, uint32_t peer_address, AddrRange* my_range,
                        AddrRange* peer_range, uint8_t* range_used) {
    if (!my_range || !peer_range || !range_used) {
        QXDEBUG("set_possible_ranges: received NULL: %p %p %p", static_cast<void*>(my_range),
                static_cast<void*>(peer_range), static_cast<void*>(range_used));
        return -1;
    }
    *my_range = {my_address, my_address};
    *peer_range = {peer_address, peer_address};
    *range_used = 0;
    const QxSet* me = qxobj_get_myself(1);
    if (!me) {
        QXDEBUG("set_possible_ranges: failed to get myself");
        return -1;
    }
    if (!is_subnet_support(me)) {
        QXDEBUG("set_possible_ranges: local machine configured NOT to support subnets");
        return 0;
    }
    QxSet** peers = qxobj_get_members(peer, nullptr);
    // Only the first member stands for the peer. Its object is still used after the array is
    // freed.
    const QxSet* first = peers && peers[0] ? resolved(peers[0]) : nullptr;
    std::free(peers);
    if (!first) {
        QXDEBUG("set_possible_ranges: couldn't get object of peer");
        return -1;
    }
    if (!is_subnet_support(first)) {
        QXDEBUG("set_possible_ranges: peer configured NOT to support subnets");
        return 0;
    }
    int mine = 0, theirs = 0;
    // Preset with the single addresses, so a side without a matching subnet keeps its one address
    // while the other side may still widen and set range_used.
    AddrRange m = *my_range, p = *peer_range;
    if (get_range_from_domain(qxcrypt_local_encdomain(), my_address, &m, &mine) != 0 ||
        get_range_from_domain(objkey_gw_encdomain(first), peer_address, &p, &theirs) != 0) {
        QXDEBUG("set_possible_ranges: problem in get_range_from_domain");
        return -1;
    }
    *my_range = m;
    *peer_range = p;
    *range_used = mine || theirs ? 1 : 0;
    QXDEBUG("set_possible_ranges: rangeUsed: %d selfRange %x-%x otherRange %x-%x", *range_used, my_range->first,
            my_range->last, peer_range->first, peer_range->last);
    return 0;
}
