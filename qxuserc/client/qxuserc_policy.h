// The desktop policy: one of five built-in filters the driver applies to
// this machine's own traffic, kept as the mode word under key 0 of the
// kernel table userc_mode and as option policy; and the driver's reports of
// the connections the policy blocked.
//
//   policy 0 allow all                      0x0000ffff
//          1 allow outgoing and encrypted   0x00021211
//          2 allow outgoing only            0x00021111
//          3 allow encrypted only           0x00020201
//          4 block all                      0x00020000
//   boot policy (engine stopped)            0x00000010
//
// Policy changes reach the user interface as report type 20 (a set with
// member policy, or error 1040 / the error marker), blocked connections as
// type 21. Everything runs on the engine thread.
#pragma once

#include <cstdint>

constexpr uint32_t QXUSERC_BOOT_MODE = 0x10;

// The mode word: 0 stored in *mode, 1 when the table holds none, -1 when the
// table cannot be read (or mode is null).
int qxuserc_getmode(uint32_t* mode);
// The policy in force: 0..4 (0 when the driver holds no mode), -1 for a
// failure or a word that is no policy's.
int qxuserc_getpolicy();
// Puts the driver and option policy in that policy (only with ZLan on) and
// reports it with type 20, also when it was in force already. A driver that
// still holds the boot word takes the policy as well. 0 or -1.
int qxuserc_loadpolicy(unsigned id);
// Posts type 20 with the policy: 0 or -1.
int qxuserc_policy_notify(int id);
// Key 0 to the boot word; key 1 to the verification value: 0 or -1.
int qxuserc_setbootpolicy();
int qxuserc_set_verification_mode(uint32_t value);
// A connection the driver blocked: posts type 21 with the eight words as
// they came (addresses in network order). 0 or -1.
int qxuserc_log(uint32_t src, uint32_t s_port, uint32_t dst, uint32_t d_port, uint32_t proto, uint32_t direction,
                uint32_t ifid, uint32_t ifaddr);

// Installs these in the load and clearing steps and as the handler of the
// driver's blocked-connection trap (0x12e).
void qxuserc_policy_install();
