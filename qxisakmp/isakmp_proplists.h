// The daemon's two prepared proposal lists, built once at start and kept for
// the life of the process: the catalogue of supported transforms that
// received proposals are matched against, and the client's own offer. Both
// are written in a compact pair encoding: (0, transform ID) starts a
// transform, (type, value) adds an attribute, (0, 0) ends the transform.
#pragma once

#include <cstdint>

#include "qxisakmp/isakmp_types.h"

// A zero-filled list on the heap (delete), or null.
IsakmpProposalList* Isakmp_MakeProposalList();
// Fills the protocol's slot (1 ISAKMP, 2 AH, 3 ESP) of proposal number from
// the pairs 0 to last (pairs[2i], pairs[2i + 1]); the list's count becomes
// number. A basic value 255 stands for 61440; the one variable attribute,
// the life duration, counts years in the ISAKMP slot and minutes in the
// others. 0 or -1.
int qxIsakmp_AddProtocolToList(int protocol, IsakmpProposalList* list, const uint8_t* pairs, int last,
                               int number);
// Rewrites each life duration to the configured seconds or kilobytes. 0.
int update_saexp_in_trans(IsakmpTransform* t);

// Builds both lists (the catalogue with its kilobyte transforms when
// kbytes is set) and makes the catalogue the default of the proposal
// choice. 0 or -1.
int qxisakmp_prepare_lists(int kbytes);
const IsakmpProposalList* catalogue_propList();
const IsakmpProposalList* Kv_propList();

// Appends a phase-1 transform (ID 1) with encryption, hash, authentication
// method, group, life type seconds and the life duration. 0, or -1 when the
// slot already holds 16 transforms.
int add_trans_to_list(IsakmpProtoProposal* slot, int enc, int hash, int auth, int group, uint32_t life);
// This side's phase-1 offer: one proposal of 3DES (when allowed) then DES,
// each with SHA1 then MD5 (hashes the table lacks are left out), the state's
// method, group 2 and the state's remaining lifetime, else the IKE SA
// lifetime. 0, or -1 when no transform can be made.
int proposalListFromPeer(const IkePhaseContext* p1, IsakmpProposalList* list);
