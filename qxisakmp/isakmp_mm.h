// The main-mode pieces aggressive mode shares: the certificate steps, the
// user lookup of a responder and the site's matching record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxisakmp/isakmp_cert.h"
#include "qxisakmp/isakmp_engine.h"

class QxSet;

// Starts the validation of the peer's certificates: a step code (SET_AND_STOP
// with *rc QXIKE_PENDING while it goes on asynchronously).
int QxIkeHandlePeerCertAndKey(QxIkeNegCxt* cxt, QxIkeCall* call, int* rc);
// The step the result of the last certificate operation gives, notify set.
int QxIkeCheckCertResult(QxIkeNegCxt* cxt, int* notify);
// The gateway's matching record with "needs_match" set; null when the
// gateway has none (the chain is then refused).
QxSet* create_matching_info(uint32_t peer);
int QxIkeFetchUser(QxIkeNegCxt* cxt, int* rc);
int MMCreate5Prologue(QxIkeNegCxt* cxt);

// The received packet's length as the readers take it (the header's, no
// more than the bytes received): false with notify 16 without a header.
bool qxike_p1_take_length(IkePhaseContext& p1, const QxIkeCall* call, int* notify);
// The offset of the first payload of a type in the phase-1 map and the
// bytes behind it: false with notify 16 when it is missing.
bool qxike_p1_find(const char* name, QxIkeNegCxt* cxt, int type, uint32_t* offset, size_t* avail, int* notify);
// The key pair of the negotiated group (2 when none) and its KE payload:
// the payload's length, or -1.
int qxike_p1_write_key(const char* name, QxIkeNegCxt* cxt, uint8_t* buf, uint8_t next, bool initiator);
// The certificate requests this side sends (log record code on failure):
// 0 or -1.
int qxike_p1_request_list(const char* name, IkePhaseContext& p1, CertInfoList* list, int code);
// The peer's HASH or signature against the one computed: a step code,
// notify 24 on failure.
int qxike_p1_verify_peer(const char* name, IkePhaseContext& p1, bool initiator, int* notify);
// The responder's SA in packet 2: one proposal of one transform that
// matches the offer becomes the chosen one. A step code, notify 15 or 14.
int qxike_p1_take_reply_sa(const char* name, QxIkeNegCxt* cxt, const IsakmpProposalList& got, int* notify);
// The ZLan decision, then the phase-1 SA into the store: a step code.
int qxike_p1_finish(const char* zlan_error, QxIkeNegCxt* cxt);
