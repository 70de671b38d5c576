// The main-mode pieces aggressive mode shares: the certificate steps, the
// user lookup of a responder and the site's matching record.
#pragma once

#include <cstdint>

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
