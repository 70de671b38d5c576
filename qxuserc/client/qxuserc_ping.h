// Keep-alive pings: an ICMP echo request to a gateway with which the client
// holds keys, so that the gateway and the devices on the way keep the
// client's state. QXZ gateways get one ping 804 s after each key exchange;
// IKE gateways sit in a ping table that the engine's periodic handler pings.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t QXUSERC_PING_SIZE = 64;
constexpr uint32_t QXUSERC_PING_DELAY_MS = 804000;

// RFC 1071: the one's complement of the one's-complement sum of the 16-bit
// words (an odd last byte padded with zero), in the byte order of the data.
uint16_t qxuserc_inet_checksum(const uint8_t* data, size_t length);
// The 64-byte echo request: type 8, code 0, checksum, the text at offset 4.
void qxuserc_ping_packet(uint8_t out[QXUSERC_PING_SIZE], uint16_t ident, uint32_t sequence);

// One keep-alive to the gateway; 0, or -1 when no raw socket can be made.
int qxuserc_ping_gw(uint32_t gw);
// 1 with option keep_alive false; scheme 0: one ping in 804 s; scheme 3:
// the ping table; 0, or -1 for another scheme.
int qxuserc_send_delayed_ping(uint32_t gw, int scheme);
void qxuserc_add_to_ping(uint32_t gw);
// The periodic handler: pings every gateway of the table.
void qxuserc_ping_ISAKMP_T_handler(void* opaque);
void qxuserc_clear_ping_table();
// Gateways in the table (tests).
size_t qxuserc_ping_table_size();

// Where pings go (tests: a recorder); null restores the raw socket.
using QxusercPingSender = int (*)(uint32_t gw, const uint8_t* packet, size_t length);
void qxuserc_set_ping_sender(QxusercPingSender sender);
