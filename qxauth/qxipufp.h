// The kernel's cache of URL-categorisation outcomes by destination: table
// "ipufp_cache", {address, port (network order), key value} -> {result,
// category mask as a number}, so that later connections to the same
// address and port are decided without asking the UFP server again.
#pragma once

#include <cstdint>

struct ufp_cache_info;

// While set, the table is never emptied.
extern int mkcufp_dont_clean;

// Writes one record that goes after expiry seconds (0: kept until
// removed). 1, or 0 when the write failed; the table is then emptied, so
// that no stale decision stays.
int mkcufp_add(uint32_t addr, uint32_t port_net, uint32_t key, uint32_t result, uint32_t mask_number,
               uint32_t expiry);
void mkcufp_clean_cache();
// Caches every entry of a server's cache information for the port (host
// order) and key value: the result is whether the entry's categories meet
// the rule's mask (rule_bits long) over the shorter of the two lengths.
// Records expire after the information's number in seconds; a negative
// number caches nothing. An entry whose mask is too long to be a number is
// skipped; one whose mask cannot be had ends the walk.
void mkcufp_handle_cache_info(ufp_cache_info* ci, const unsigned char* rule_mask, int rule_bits, uint16_t port,
                              uint32_t key);
// A bit string of up to 32 bits as a number (bit i is 1 << i). 1, or 0 (and
// 0 in *out) for a longer one.
int su_mask2int(const unsigned char* mask, int bits, uint32_t* out);
