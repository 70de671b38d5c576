// Negotiation states and hand-made packets for the codec's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "qxisakmp/isakmp_types.h"

using Bytes = std::vector<uint8_t>;

// The fixed clock of lifetime and time-out tests (qxisakmp_set_clock).
namespace ike_test {
inline constexpr time_t kNow = 1800000000;
inline time_t fixed_clock() { return kNow; }
}  // namespace ike_test

// A payload: generic header (next, reserved, length) and body; length -1
// means the real one.
inline Bytes payload(uint8_t next, const Bytes& body, int length = -1, uint8_t reserved = 0) {
    const int n = length < 0 ? static_cast<int>(body.size()) + 4 : length;
    Bytes p = {next, reserved, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes be16(int v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// A packet of the given payload types and bodies, each chained to the next.
inline Bytes packet(std::initializer_list<std::pair<uint8_t, Bytes>> payloads, uint8_t exchange = 2,
                    uint8_t flags = 0) {
    Bytes p(28, 0);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(0x11 * (i + 1));
    p[16] = payloads.size() ? payloads.begin()->first : 0;
    p[17] = 0x10;
    p[18] = exchange;
    p[19] = flags;
    auto it = payloads.begin();
    for (size_t i = 0; i < payloads.size(); ++i, ++it) {
        auto next = std::next(it);
        const uint8_t n = next == payloads.end() ? 0 : next->first;
        const Bytes pl = payload(n, it->second);
        p.insert(p.end(), pl.begin(), pl.end());
    }
    const uint32_t len = static_cast<uint32_t>(p.size());
    const Bytes l = be32(len);
    std::copy(l.begin(), l.end(), p.begin() + 24);
    return p;
}

class IkeTest : public ::testing::Test {
protected:
    IkeTest() {
        cxt.p1 = std::make_unique<IkePhaseContext>();
        cxt.p2 = std::make_unique<IkePhase2State>();
    }
    IkePhaseContext& p1() { return *cxt.p1; }
    IkePhase2State& p2() { return *cxt.p2; }

    QxIkeNegCxt cxt;
    int notify = 0;
};
