// Certificates in IKE: the request lists the client sends, its own
// certificate and key, and the validation of the gateway's chain (with the
// revocation lists fetched asynchronously when they are not at hand).
// Results: 0 success, 1 validation continues asynchronously, -2 local
// certificates missing or unreadable, -4 the peer's certificates refused.
// Every failure writes its text into the caller's buffer (always ended) and
// logs it under the operation's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qxisakmp/isakmp_types.h"

class QxSet;
class RsaKey;
class qxCert;
class qxCertList;
struct kvEntCntx;

enum { CERTINFO_PKCS7 = 1, CERTINFO_X509_SIG = 4, CERTINFO_CRL = 7 };

using CertInfoList = std::vector<CertInfo>;

// (result, context, text or null, text length)
using qxCertValDone = void (*)(int result, void* arg, const char* text, int text_length);

void qxCert_SetError(const char* operation, char* error, size_t size, const char* text);

// Types 4 and 7 with the DER subject of the profile's CA certificate.
int qxCert_FindCertreqListKv(kvEntCntx* ent, CertInfoList* list, char* error, size_t size);
// Type 4 with the DER subject of the site's "cert" (hex).
int qxCert_FindCertreqListHybridKv(const QxSet* site, CertInfoList* list, char* error, size_t size);
// The CA certificate of a CA object (the "cert" of its CA certificate key),
// or null. The caller frees it (qxFreeSigned).
qxCert* qxCert_CACertFromCAObj(const QxSet* ca);
// Appends type 4 and, with the CRL wish, type 7 naming the CA object's
// subject (no data without a CA object). 0 or -2.
int qxCert_CertReqInfoListFromCAObj(const QxSet* ca, int crl_wish, CertInfoList* list, char* error, size_t size);
// A gateway peer's trusted CA ("isakmp"."allowed_ca") alone, else every CA
// object of the database followed by an item of each type with no data;
// the CRL wish is the gateway's "isakmp"."crlreq". 0, or -2 ("No trusted
// CA").
int qxCert_FindCertreqList(const QxSet* peer, int peer_is_remote_user, CertInfoList* list, char* error, size_t size);

// The profile's user certificate as one type-4 item, the earliest end of
// validity of the user and CA certificates, and the user's public key.
int qxCert_FindCertListAndKeyKv(kvEntCntx* ent, const CertInfoList& requests, CertInfoList* out,
                                int64_t* earliest_expiry, std::unique_ptr<RsaKey>* key, char* error, size_t size);
// The gateway side is not part of this program: -2.
int qxCert_FindCertListAndKey(char* error, size_t size);

// Types 4 and 7 to certificates and lists, type 1 split; 0 when either list
// got an element, else -2.
int qxCert_CertsAndCRLsFromCertInfoList(const CertInfoList& in, qxCertList* certs, qxCertList* crls, char* error,
                                        size_t size);
// 1 when the certificate fits the site ("needs_match" false: every one).
int qxCert_MatchPeerCert(const QxSet* site, qxCert* cert);

// 0, 1 (done is called later from the event loop), -2 or -4.
int qxCert_ValPeerCertAndFindKeyKv(const QxSet* site, kvEntCntx* ent, const CertInfoList& peer,
                                   std::unique_ptr<RsaKey>* key, char* error, size_t size, qxCertValDone done,
                                   void* arg);
// The CA certificate is the "cert" of ca_holder; the peer's lists are
// checked too. 0 or -4.
int qxCert_ValPeerCertAndFindKeyHybridKv(const QxSet* site, const QxSet* ca_holder, const CertInfoList& peer,
                                         std::unique_ptr<RsaKey>* key, char* error, size_t size);

// The CA object under which the client fetches lists by HTTP.
QxSet* qxCert_dummy_ca_obj();
