// The kernel's tracking of connections: the track request for an entry of
// the table "tracked", the transparent-authentication table that the
// tracking code reads, and the tables of proxied connections' translations.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/qxsys/qxkernel.h"

// {key word count, 8 key words}, copied to the driver.
constexpr int QX_TRACK_KEY_WORDS = 8;
constexpr uint32_t QX_IOCTL_TRACK = qx_ioctl_code(0xe8, 4 + 4 * QX_TRACK_KEY_WORDS, QX_IOCTL_IN);

// Asks the driver to track the connection entered in "tracked" under these
// key words (1 to 8). 0, or -1 with the driver's status in errno (EINVAL
// for a bad count, unsent).
int qx_dtab_track_conn(const uint32_t* key, int count);

// The table of transparent authentications, keyed by the connection's
// addresses and ports.
constexpr const char* QX_AUTH_TABLE = "qxx_auth_tbl";
// Looks the key words up in it: 1 with the entry's value words in entry
// (and their number in *count), 0 when absent, -1 on failure.
int get_from_qxx_auth_tbl(const uint32_t* key, int count, std::vector<uint32_t>* entry, int* n);

// A connection the transparent authentication handed back to its real
// destination: the authentication table holds it (keyed as
// get_from_qxx_auth_tbl is) with the connection's own destination address
// and port as the real ones. Arguments in network order; 1 or 0.
int is_newly_folded_connection(uint32_t src, uint32_t sport, uint32_t dst, uint32_t dport, uint32_t proto);

// Translations of proxied connections. "proxied_conns": key the 5-tuple
// (host order) and the direction (0 arriving, 1 leaving), value the 5-tuple
// the proxy made of it. "rud_backw": key a translated 5-tuple, value the
// connection it was made from.
constexpr const char* QX_PROXIED_TABLE = "proxied_conns";
constexpr const char* QX_PROXIED_BACK_TABLE = "rud_backw";
// Translates the 5-tuple in place: 1 when the table held it, else 0.
int proxied_xlate(uint32_t* tuple, int direction);
// The connection a translated 5-tuple was made from, in place: 1 when the
// table held it, else 0. The second argument is accepted for the callers'
// sake.
int proxied_rev_xlate(uint32_t* tuple, int);
