// Texts of the IKE engine's codes, of payload and attribute types and of
// notify message types. Every lookup gives a constant text and never fails.
#pragma once

#include <cstdint>

const char* qxike_role_name(int code);
const char* qxike_exch_name(int code);
const char* qxike_packet_name(int code);
const char* qxike_engine_rc_name(int code);

// The checking code's lookup ("PA_UNKNOWN" for other types) and the debug
// dumps' (the low 8 bits; "Unknown").
const char* qxisakmp_pa_table_name(int type);
const char* qxisakmp_pa_name(int type);

// The type is taken without its format bit; kind 1 and 3 are phase 1, 2 quick
// mode, 6 configuration mode. "Unknown" for anything else.
const char* qxisakmp_attr_name(int type, int kind);

// Standard notify types 0-30 and the system's own 9100-9107.
const char* qxisakmp_notify_name(int code);
