// Users of remote-access peers in IKE: the check of their limits, the record
// of a user's failure, the user lookup and the shared default user.
#pragma once

#include <cstdint>
#include <string>

#include "qxisakmp/isakmp_types.h"

// The user-authentication back end's check of a user's limits for a service:
// 0 allowed, else -1 with its reason and log text filled.
using IsakmpLimitsCheck = int (*)(const QxSet* user, const char* service, std::string* reason,
                                  std::string* log_text);
// Installs the back end's check; with none every user is refused.
void qxisakmp_set_limits_check(IsakmpLimitsCheck check);

// The user of the phase (PHASE_QUICK and PHASE_CONFIG use the phase-2
// user, else the phase-1 user) must hold the ISAKMP scheme in its "userc"
// settings and pass the back end's limits for "Client Encrypt". 0, or -1
// with the failure recorded (qxisakmp_user_failed).
int isakmp_check_user_limitations(QxIkeNegCxt* cxt, int phase);

// Keeps user_text as the phase's error text (once) and, with a log text,
// sends the user-authentication notice of the failure. 0 or -1 (unknown
// phase, no state, a text already kept).
int qxisakmp_user_failed(QxIkeNegCxt* cxt, int phase, const char* log_text, const char* user_text);

// The user lookup of a remote-access peer. This program keeps no user
// database: every fetch fails (-1).
int isakmp_fetch_user(uint32_t peer, const uint8_t* icookie, const uint8_t* rcookie, uint32_t msgid,
                      const char* name);

// Gives the phase-1 state the shared user "Unknown" that allows DES and
// 3DES, MD5 and SHA1, signatures and hybrid. 0, or -1 without a state.
int qxisakmp_default_user(IkePhaseContext* p1);
