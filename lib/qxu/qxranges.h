// Address-range lists: sorted, merged (first, last) pairs in host byte
// order, with a negate flag and an "any" flag. A new list is "any" (it holds
// every address) until something is added to it; once an Any object is
// added it stays "any".
#pragma once

#include <cstdint>
#include <vector>

class QxSet;

class QxRanges {
public:
    struct Range {
        uint32_t first;
        uint32_t last;
        bool operator==(const Range&) const = default;
    };

    QxRanges();

    bool any() const { return any_; }
    bool negated() const { return negate_; }
    void set_negate(bool on) { negate_ = on; }
    void set_any(bool on) {
        any_ = on;
        pristine_ = false;
    }
    const std::vector<Range>& ranges() const { return ranges_; }
    int count() const { return static_cast<int>(ranges_.size()); }

    // Equal lists: both "any", or the same flags and pairs.
    bool operator==(const QxRanges& other) const;

    // Adds addr AND mask up to addr OR NOT mask (both network order).
    void add_net(uint32_t addr, uint32_t mask);
    // Adds first..last (both network order); nothing when first is above last.
    void add_range(uint32_t first, uint32_t last);
    // Adds one host-order value (an address or a port).
    void add_value(uint32_t value);

    // Adds the addresses of a network object: groups member by member (a
    // group met again inside itself is skipped), user groups through their
    // "at" member when expand_groups is set, interfaces' addresses and
    // "valid_ipaddr" (with_interfaces). The list stops being "any" unless the
    // object is Any. 0, or -1 when the object nests too deep.
    int add_netobj(const QxSet* obj, int expand_groups, int with_interfaces);

    // Sorts by first address and merges overlapping and adjacent pairs.
    void sort_merge();

    // 1 when the host-order address is in the list (the negate flag inverts
    // the answer; "any" always matches). No allocation: bisection over the
    // merged pairs.
    int contains(uint32_t addr) const;

    // 0 equal, 1 this contains other, 2 other contains this, 3 they overlap
    // in part, 4 they are disjoint, 5 one is negated and the other not. For
    // two negated lists 1 and 2 change places.
    int compare(const QxRanges& other) const;

private:
    // The first addition ends the "any" of a new list; an added Any stays.
    void settle() {
        if (pristine_) any_ = false;
        pristine_ = false;
    }
    void push(uint32_t first, uint32_t last);

    std::vector<Range> ranges_;
    bool negate_ = false;
    bool any_ = true;
    bool merged_ = true;
    bool pristine_ = true;
};

// Builds a list from each array of (address, mask) pairs in network order,
// ended by a pair whose address is 0, and compares them as QxRanges::compare.
int qx_range_lists_compare(const uint32_t* first, const uint32_t* second);
