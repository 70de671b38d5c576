// Quick mode's proposal lists: the client's offer from the daemon's
// prepared list, and a remote user's list from the user's methods.
#pragma once

#include <cstdint>

#include "qxisakmp/isakmp_types.h"

class QxSet;

// The value of an Encapsulation Mode attribute that marks a transform as
// UDP-encapsulated (the system's own).
inline constexpr uint16_t kQxUdpEncapMode = 61440;

// The client's offer for a peer of that vendor (1: the system's own) and
// IKE version: the prepared list, with UDP-encapsulated ESP transforms only
// towards a peer that supports them, plain ones only where encapsulation is
// not forced. Each part gets a fresh SPI. 0, or -1 when the prepared list
// was not made.
int proposalListForKv(IsakmpProposalList* out, int vendor, int version);
// The site database's force_udp_encapsulation option as the engine read it
// at its start (-1: read it at the next use).
void qxike_set_force_udp_encapsulation(int on);

// One proposal from an 8-byte methods record (see QxIkeCall::methods):
// the prepared transform templates that fit the record's MAC row and PFS,
// with the configured lifetimes and, with udp_encap, an encapsulated copy
// before each. user: whose kilobyte lifetime applies (may be null). 0 or -1.
int proposalListFromMethods(IsakmpProposal* out, const uint8_t* methods, int lifetime, int udp_encap,
                            const QxSet* user);
// A remote user's list from the user's methods: 0 or -1.
int ProposalListFromuser(IsakmpProposalList* out, const QxSet* user, int udp_encap);

// The PFS group: ISAKMP_GRDESC when it holds 1 or 2, else 1 (and a warning
// for another value).
int qxike_pfs_group();

// Whether the responder answers with a UDP-encapsulated transform: the peer
// came from another port than 500, or it proposed ESP and every
// Encapsulation Mode of it is the encapsulated one. 1 or 0.
int qxike_qm_encapsulates(const IkePhase2State& p2, int peer_port_not_500);
