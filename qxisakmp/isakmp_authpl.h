// The authentication payloads of phase 1: writing HASH, or the own
// certificates and SIG, and reading the peer's. With hybrid authentication
// the gateway (responder) proves itself with an RSA signature over HASH_R
// and the client sends HASH_I.
#pragma once

#include <cstdint>

#include "qxisakmp/isakmp_types.h"

// The payload type that follows the ID payload: 8 Hash, 6 Certificate, 9
// Signature; 0 for a method not supported.
int qxisakmp_authpl_type(const IkePhaseContext* p1);
// Writes the authentication payloads at packet + *pos and advances *pos;
// next is the next-payload type of the last one, after_id the type that
// follows the ID. 0 or -1.
int qxisakmp_createauth(IkePhaseContext* p1, uint8_t* packet, int* pos, uint8_t next, int initiator, int after_id);
// Reads the peer's HASH or certificates and SIG of the received packet (its
// payload map made) into out (room for 256 bytes) and *out_len; the peer's
// certificates are appended to the state's list. The payload's length, or
// -1 with the notify type.
int process_auth_pl(const uint8_t* packet, QxIkeNegCxt* cxt, uint8_t* out, int* out_len, int* notify);
