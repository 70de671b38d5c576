#include "lib/qxu/qxranges.h"

#include <algorithm>
#include <arpa/inet.h>

namespace {

constexpr size_t kInitialPairs = 32;

// Whether two merged, sorted lists share an address.
bool overlap(const std::vector<QxRanges::Range>& a, const std::vector<QxRanges::Range>& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].last < b[j].first)
            ++i;
        else if (b[j].last < a[i].first)
            ++j;
        else
            return true;
    }
    return false;
}

}  // namespace

QxRanges::QxRanges() = default;

void QxRanges::push(uint32_t first, uint32_t last) {
    if (ranges_.capacity() == 0) ranges_.reserve(kInitialPairs);
    if (!ranges_.empty() && first < ranges_.back().first) merged_ = false;
    if (!ranges_.empty() && static_cast<uint64_t>(first) <= static_cast<uint64_t>(ranges_.back().last) + 1)
        merged_ = false;
    ranges_.push_back({first, last});
    settle();
}

void QxRanges::add_net(uint32_t addr, uint32_t mask) {
    uint32_t a = ntohl(addr), m = ntohl(mask);
    push(a & m, a | ~m);
}

void QxRanges::add_range(uint32_t first, uint32_t last) {
    uint32_t f = ntohl(first), l = ntohl(last);
    if (f > l) return;
    push(f, l);
}

void QxRanges::add_value(uint32_t value) { push(value, value); }

void QxRanges::sort_merge() {
    if (merged_) return;
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& x, const Range& y) { return x.first < y.first; });
    size_t out = 0;
    for (size_t i = 1; i < ranges_.size(); ++i) {
        Range& cur = ranges_[out];
        const Range& next = ranges_[i];
        if (static_cast<uint64_t>(next.first) > static_cast<uint64_t>(cur.last) + 1) {
            ranges_[++out] = next;
        } else if (next.last > cur.last) {
            cur.last = next.last;
        }
    }
    if (!ranges_.empty()) ranges_.resize(out + 1);
    merged_ = true;
}

int QxRanges::contains(uint32_t addr) const {
    if (any_) return 1;
    bool inside = false;
    if (merged_) {
        // Last pair whose first address is not above addr.
        auto it = std::upper_bound(ranges_.begin(), ranges_.end(), addr,
                                   [](uint32_t v, const Range& r) { return v < r.first; });
        if (it != ranges_.begin()) inside = addr <= std::prev(it)->last;
    } else {
        for (const Range& r : ranges_)
            if (r.first <= addr && addr <= r.last) {
                inside = true;
                break;
            }
    }
    return inside != negate_ ? 1 : 0;
}

bool QxRanges::operator==(const QxRanges& other) const {
    if (any_ || other.any_) return any_ == other.any_;
    if (negate_ != other.negate_) return false;
    if (merged_ && other.merged_) return ranges_ == other.ranges_;
    QxRanges a = *this, b = other;
    a.sort_merge();
    b.sort_merge();
    return a.ranges_ == b.ranges_;
}

int QxRanges::compare(const QxRanges& other) const {
    if (*this == other) return 0;
    if (any_) return 1;
    if (other.any_) return 2;
    if (negate_ != other.negate_) return 5;
    QxRanges a = *this, b = other;
    a.sort_merge();
    b.sort_merge();
    QxRanges u = a;
    u.ranges_.insert(u.ranges_.end(), b.ranges_.begin(), b.ranges_.end());
    u.merged_ = false;
    u.sort_merge();
    if (u.ranges_ == a.ranges_) return negate_ ? 2 : 1;
    if (u.ranges_ == b.ranges_) return negate_ ? 1 : 2;
    return overlap(a.ranges_, b.ranges_) ? 3 : 4;
}

int qx_range_lists_compare(const uint32_t* first, const uint32_t* second) {
    QxRanges a, b;
    for (const uint32_t* p = first; p && p[0] != 0; p += 2) a.add_net(p[0], p[1]);
    for (const uint32_t* p = second; p && p[0] != 0; p += 2) b.add_net(p[0], p[1]);
    a.sort_merge();
    b.sort_merge();
    return a.compare(b);
}
