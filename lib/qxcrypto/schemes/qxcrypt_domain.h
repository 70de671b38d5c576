// The local encryption domain: the addresses whose traffic this host
// encrypts, and the tests of a connection's ends against it.
#pragma once

#include <cstdint>

class QxSet;

// The "encdomain" of this host's key record; an empty group (with a
// warning) when there is none. Never null. Kept until the objects
// databases change: a new policy is seen at its first use after the load.
QxSet* qxcrypt_local_encdomain();
// Forgets the kept domain.
void qxcrypt_local_encdomain_reset();

// Whether the address (network order) lies in the domain, tested as a
// connection's source or as its destination.
bool qxcrypt_domain_has_src(uint32_t address);
bool qxcrypt_domain_has_dst(uint32_t address);

// 1 or 0: b outside the domain: 0; b inside and a outside: 1; both inside:
// 1 only when a gateway of the domain serves a (the other end), this host's
// own addresses aside.
int qxcrypt_in_encdomain(uint32_t a, uint32_t b);
int qxcrypt_in_encdomain_reverse(uint32_t a, uint32_t b);
// 1 when one of the scheme's gateways for the address holds it.
int qxcrypt_gw_covers(uint32_t address, const char* scheme, int destination);

// The host object of the address (network order) for a kind of scheme (1
// SKIP, 2 manual IPsec, 3 ISAKMP, other any): a host whose own address it
// is, else the first object in database order whose addresses hold it
// (tested as a destination with destination set); null when none.
QxSet* qxipsechost_from_ipaddr(uint32_t address, int destination, int kind);
