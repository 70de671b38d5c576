// Ordering a set of certificates into a chain: end entity first, each
// certificate followed by the one whose subject is its issuer.
#pragma once

class qxCertList;

// 0, or -1 for null lists, an empty set or a set in which every
// certificate issued another one (a circle).
int qxCerts_Sort(const qxCertList* set, qxCertList* chain);
// The chain from the certificate at start up through its issuers; the
// certificates off that path are left out. 0, or -1 for null lists, an
// empty set or an empty start slot.
int qxCerts_ChainFrom(const qxCertList* set, int start, qxCertList* chain);
// The same, under the name the key-exchange code uses.
int qxCerts_SortFrom(const qxCertList* set, int start, qxCertList* chain);
