// The identifier of a connection as the encryption schemes pass it around
// and send it on the wire, and the 5-tuple that keys the kernel's tables.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

// 24 bytes, every field in network byte order.
struct QxConnId {
    uint32_t arg;
    uint32_t entry;
    uint32_t src;
    uint32_t dst;
    uint16_t sport;
    uint16_t dport;
    uint8_t proto;
    uint8_t zero[3];
};
static_assert(sizeof(QxConnId) == 24);

inline constexpr int QX_PROTO_ICMP = 1;
inline constexpr int QX_PROTO_TCP = 6;
inline constexpr int QX_PROTO_UDP = 17;

// Host-order words, as the kernel tables key a connection.
struct QxTuple {
    uint32_t src, sport, dst, dport, proto;
    const uint32_t* words() const { return &src; }
};
static_assert(sizeof(QxTuple) == 20);

inline QxTuple qxconn_tuple(const QxConnId& c) {
    return {ntohl(c.src), ntohs(c.sport), ntohl(c.dst), ntohs(c.dport), c.proto};
}

// From host-order values.
inline QxConnId qxconn_make(uint32_t arg, uint32_t entry, uint32_t src, uint32_t sport, uint32_t dst,
                            uint32_t dport, uint32_t proto) {
    QxConnId c{};
    c.arg = htonl(arg);
    c.entry = htonl(entry);
    c.src = htonl(src);
    c.dst = htonl(dst);
    c.sport = htons(static_cast<uint16_t>(sport));
    c.dport = htons(static_cast<uint16_t>(dport));
    c.proto = static_cast<uint8_t>(proto);
    return c;
}

inline bool qxconn_same(const QxConnId& a, const QxConnId& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Scheme numbers, one byte wherever they are stored; -1 is unknown.
enum QxScheme { QX_SCHEME_UNKNOWN = -1, QX_SCHEME_QXZ = 0, QX_SCHEME_SKIP = 1, QX_SCHEME_MANUAL = 2, QX_SCHEME_ISAKMP = 3 };
