// Offers as the exchanges build them, and SA payloads made by hand.
#pragma once

#include <arpa/inet.h>

#include <initializer_list>

#include "tests/qxisakmp/ike_fixture.h"

inline IsakmpValue basic_attr(int type, int value) {
    IsakmpValue v{};
    v.basic = 1;
    v.type = htons(static_cast<uint16_t>(type));
    v.value = htons(static_cast<uint16_t>(value));
    return v;
}

inline IsakmpValue long_attr(int type, uint32_t value) {
    IsakmpValue v{};
    v.type = htons(static_cast<uint16_t>(type));
    v.value = htons(4);
    v.bytes[0] = static_cast<uint8_t>(value >> 24);
    v.bytes[1] = static_cast<uint8_t>(value >> 16);
    v.bytes[2] = static_cast<uint8_t>(value >> 8);
    v.bytes[3] = static_cast<uint8_t>(value);
    return v;
}

inline IsakmpTransform make_transform(uint32_t id, std::initializer_list<IsakmpValue> attrs, uint32_t rejected = 0) {
    IsakmpTransform t{};
    t.id = id;
    t.rejected = rejected;
    for (const IsakmpValue& v : attrs) t.attrs[t.attr_count++] = v;
    return t;
}

// Main mode: 3DES or DES with SHA or MD5, pre-shared key, group 2.
inline void main_mode_offer(IsakmpProposalList* list, int proposals = 1) {
    *list = IsakmpProposalList{};
    list->count = static_cast<uint32_t>(proposals);
    for (int p = 0; p < proposals; ++p) {
        IsakmpProtoProposal& s = list->proposals[p].slot[SLOT_ISAKMP];
        s.trans_count = 2;
        for (int t = 0; t < 2; ++t) {
            IsakmpTransform& x = s.transforms[t];
            x.id = 1;
            x.attrs[0] = basic_attr(1, t == 0 ? 5 : 1);
            x.attrs[1] = basic_attr(2, t == 0 ? 2 : 1);
            x.attrs[2] = basic_attr(3, 1);
            x.attrs[3] = basic_attr(4, 2);
            x.attrs[4] = basic_attr(11, 1);
            x.attrs[5] = long_attr(12, 28800);
            x.attr_count = 6;
        }
    }
}

// Quick mode: ESP with transforms of every cipher and HMAC pair, tunnel mode.
inline void quick_mode_offer(IsakmpProposalList* list, int transforms = 16, bool with_ah = false) {
    *list = IsakmpProposalList{};
    list->count = 1;
    IsakmpProtoProposal& esp = list->proposals[0].slot[SLOT_ESP];
    esp.init_spi = htonl(0x1000a001);
    esp.trans_count = static_cast<uint32_t>(transforms);
    const int ids[] = {3, 2, 249, 3};
    for (int t = 0; t < transforms; ++t) {
        IsakmpTransform& x = esp.transforms[t];
        x.id = static_cast<uint32_t>(ids[t % 4]);
        x.attrs[0] = basic_attr(1, 1);
        x.attrs[1] = long_attr(2, 3600 + t);
        x.attrs[2] = basic_attr(4, t % 2 ? 61440 : 1);
        x.attrs[3] = basic_attr(5, 1 + t % 2);
        x.attr_count = 4;
    }
    if (with_ah) {
        IsakmpProtoProposal& ah = list->proposals[0].slot[SLOT_AH];
        ah.init_spi = htonl(0x2000b002);
        ah.trans_count = 1;
        ah.transforms[0].id = 3;
        ah.transforms[0].attrs[0] = basic_attr(4, 1);
        ah.transforms[0].attrs[1] = basic_attr(5, 2);
        ah.transforms[0].attr_count = 2;
    }
}

inline Bytes trans_pl(uint8_t next, uint8_t number, uint8_t id, const Bytes& attrs, int length = -1) {
    return payload(next, cat({{number, id, 0, 0}, attrs}), length);
}

inline Bytes prop_pl(uint8_t next, uint8_t number, uint8_t protocol, const Bytes& spi, uint8_t count,
                     const Bytes& transforms, int length = -1) {
    return payload(next, cat({{number, protocol, static_cast<uint8_t>(spi.size()), count}, spi, transforms}), length);
}

inline Bytes sa_pl(const Bytes& proposals, uint32_t doi = 1, uint32_t situation = 1, int length = -1) {
    return payload(0, cat({be32(doi), be32(situation), proposals}), length);
}

// n transforms of one basic attribute each, chained.
inline Bytes transforms(int n, uint8_t protocol_attr_type = 4, int value = 1) {
    Bytes out;
    for (int i = 0; i < n; ++i) {
        const Bytes a = {static_cast<uint8_t>(0x80), protocol_attr_type, static_cast<uint8_t>(value >> 8),
                         static_cast<uint8_t>(value)};
        const Bytes t = trans_pl(i + 1 < n ? PA_TRANSFORM : 0, static_cast<uint8_t>(i + 1), 3, a);
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}
