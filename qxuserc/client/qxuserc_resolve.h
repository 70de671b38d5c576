// Which of a site's gateways serves a connection: the requested gateway, its
// peers (gateways with the same encryption domain) and its backups, each by
// the interface that faces this host, asked of the gateway resolver; the
// answer goes into "userc_resolved_gw" and the held packet is released.
#pragma once

#include <cstdint>
#include <vector>

// Trap 0x12d. 0 when the resolver was asked; -1 (the held packet then
// discarded) when no gateway could be asked.
int qxuserc_resolve_A(uint32_t src, uint32_t sport, uint32_t dst, uint32_t dport, uint32_t proto, uint32_t gw,
                      int decrypt, uint32_t packet_id);

// The candidate list of a resolution (host order): with peers a leading 0,
// the requested gateway, the peers, the backups; without peers the
// requested gateway and the backups; the chosen gateway, when it is another
// one, moved right after the first entry. Empty when a chosen gateway is no
// longer among them. Each address is replaced by its interface from iface
// when iface gives one.
std::vector<uint32_t> qxuserc_candidate_list(uint32_t gw, const std::vector<uint32_t>& peers,
                                             const std::vector<uint32_t>& backups, const uint32_t* chosen,
                                             uint32_t (*iface)(uint32_t gw, void* arg), void* arg);
