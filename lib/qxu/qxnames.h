// Names of protocols, services and hosts, and peer records with their
// display names.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Name of a protocol number (low 8 bits) from "proto"; null when unknown.
const char* names_proto_name(int proto);
// Name of a port (low 16 bits, network order) from "services"; null when
// unknown.
const char* names_service_name(int port);
// Name of a port from the table named after the protocol's name, else from
// "services"; null when unknown.
const char* names_service_name_proto(int port, int proto);
// Host name of an address from "hosts"; null when unknown.
const char* names_host_name(uint32_t addr);
// Host name from a confirmed reverse lookup, else from "hosts".
const char* names_host_name_dns(uint32_t addr);

// A peer: its addresses (network order) and the display name, filled on
// first use.
struct QxPeer {
    static constexpr int kNameMax = 29;
    char name[kNameMax + 1] = "";
    int count = 0;
    std::vector<uint32_t> addrs;
};

// Largest address count a peer record accepts.
constexpr int kQxPeerMaxAddrs = 1024;

// A peer record of count addresses, or null ("QxPeer_create_e: Out of
// memory. Too many peers ? %d" when verbose) for a bad count.
std::unique_ptr<QxPeer> qxpeer_new(const uint32_t* addrs, int count);
// Makes the record and attaches it to communication descriptor fd, which owns
// it from then on; null when it cannot be made or attached. When verbose
// logs "peers addresses are" and each address.
QxPeer* QxPeer_create_e(int fd, const uint32_t* addrs, int count);
QxPeer* QxPeer_create(int fd, const uint32_t* addrs, int count);

// Display name of a peer: the local address's name without one; else the
// cached name; else the host name from "hosts" (up to 29 characters) or the
// first address dotted, kept in the record.
const char* names_peer_label(QxPeer* peer);
