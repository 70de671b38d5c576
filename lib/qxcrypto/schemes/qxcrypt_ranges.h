// The address ranges that IKE proposes for a connection: the subnets of the
// two encryption domains that hold its ends, when both ends support subnets.
// Addresses and ranges in host order.
#pragma once

#include <cstdint>

#include "lib/qxcrypto/schemes/qxcrypt_subnet.h"

class QxSet;

// The first network of the domain (groups searched in member order) that
// holds the address: its subnet range and *found 1; *found 0 when none
// does. 0, or -1 when a network on the way has no readable address or mask.
int get_range_from_domain(const QxSet* domain, uint32_t address, AddrRange* range, int* found);

// Both ranges start as the single addresses and *range_used as 0; when this
// host and the first peer support subnets, each becomes the subnet of its
// side's domain that holds the address, and *range_used 1 when either was
// found. 0, or -1 without this host's object, without a peer or when a
// domain cannot be read.
int set_possible_ranges(const QxSet* peer, uint32_t my_address, uint32_t peer_address, AddrRange* my_range,
                        AddrRange* peer_range, uint8_t* range_used);
