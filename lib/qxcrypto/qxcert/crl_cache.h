// The process-wide revocation-list caches and the fetching of missing lists
// over LDAP and HTTP. Lists that arrive with a peer's payloads are pushed
// unverified and are checked and promoted the first time a certificate asks
// for them. Everything runs on the event loop of the calling thread; the
// fetch roads answer from that loop, never from inside the call that
// started them.
#pragma once

#include <cstdint>

#include "lib/qxcrypto/qxcert/qxcerttypes.h"
#include "qxauth/crl_fetch.h"

class Cache;
class QxSet;
class qxCert;
class qxCRL;
class qxCertList;
class qxGeneralName;
struct qxFetchCRLCtx;

// A fetch's end: status 0 with the list and the time until which it serves
// (the list stays alive while the routine runs), or -1, null and -1.
using qxFetchCRL_done = void (*)(int status, qxCRL* list, int64_t valid_until, void* arg);

// 0 no list, 1 a list in *out (the cache's; valid until *valid_until),
// 2 a fetch was started and done will be called from the event loop.
int qxFetchCRL(qxCRL** out, int64_t* valid_until, qxCert* subject, int subject_is_ca, qxCert* issuer, QxSet* ca,
               const qxCertGrace& grace, qxFetchCRL_done done, void* arg);
int qxFetchCRL_do_fetch(const qxGeneralName& name, qxCert* subject, qxCert* issuer, int subject_is_ca, QxSet* ca,
                        const qxCertGrace& grace, qxFetchCRL_done done, void* arg);

void qxCRLCache_Push(qxCRL* list);
// Stores the list under name: with a CA name in the verified cache for a
// day, else in the pushed cache for its default lifetime.
void qxCRLCache_Put(qxCRL* list, const qxGeneralName& name, const char* ca_name);
// The list under name for a CA or an end entity that is valid now (with
// the seconds its entry has left), or null; an invalid one is dropped.
qxCRL* qxCRLCache_GetFromCache(Cache* cache, const qxGeneralName& name, const char* ca_name, int subject_is_ca,
                               int* remaining, const qxCertGrace& grace);
qxCRL* qxCRLCache_Find(qxCert* subject, const qxGeneralName& name, qxCert* issuer, const char* ca_name,
                       int subject_is_ca, int64_t* valid_until, const qxCertGrace& grace);
Cache* qxCRLCache_verified();
Cache* qxCRLCache_pushed();
// Empties both caches (a new configuration, tests).
void qxCRLCache_clear();

// 1 when the CA object has the attribute at all (the accessor's text of a
// missing one is empty, like that of an empty one).
int qxCA_has_attr(const QxSet* ca, const char* attr);

int qxCRL_CRLisValid(const qxCRL* list, const qxCertGrace& grace);
int qxCRL_good_for_cert(const qxCRL* list, const qxCert* subject, const qxCert* issuer, int subject_is_ca);

// Fetch completions. The handle the roads carry names a fetch; a handle
// whose fetch already ended (its own time-out) is ignored.
// LDAP: result holds one member per attribute; 1 keep waiting, 0 done.
int qxCRL_ldap_cb(void* handle, QxSet* result, int last);
void qxCRL_http_cb(uint32_t* status, char** content, int* length, void* handle);
// lists (or null) found for the fetch; 0 done, 1 keep waiting.
int qxFetchCRL_cb(qxCertList* lists, qxFetchCRLCtx* ctx, int last);

// The roads. The LDAP search of the directory client has this form
// (base DN, null-ended attribute names, account units or null for all,
// callback, argument) -> -1 when there is nothing to search; until one is
// installed the LDAP road refuses. The HTTP road is crl_fetch_start.
using qxCRL_ldap_result_fn = int (*)(void* arg, QxSet* result, int last);
using qxCRL_ldap_fetch_fn = int (*)(const char* base, const char** attrs, const char** units,
                                    qxCRL_ldap_result_fn cb, void* arg);
using qxCRL_http_fetch_fn = Snatcher* (*)(const char* url, crl_fetch_cb cb, void* arg);
void qxCRL_set_ldap_fetch(qxCRL_ldap_fetch_fn fetch);
// Null restores crl_fetch_start.
void qxCRL_set_http_fetch(qxCRL_http_fetch_fn fetch);

// Settings. The largest body an HTTP fetch takes, in bytes (32 MiB at
// start; the fetcher's process-wide limit is left as it was): 0 reads, a
// positive value sets. The milliseconds after which a fetch that got no
// answer fails (120000 at start): 0 reads, a positive value sets.
int qxCRL_fetch_size_limit(int bytes);
int qxCRL_fetch_timeout_ms(int ms);
// Fetches still waiting for their road (tests).
int qxCRL_fetches_pending();
