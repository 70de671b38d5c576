// The client engine's start, its thread and its shutdown.
//
// qxuserc_goingup runs on the user-interface thread and opens the site
// database, the command channel and the event loop's default environment;
// qxuserc_start_slave is the body of the engine thread, which serves the
// channel, the icon timer and the other timers on that environment until the
// loop ends; goingdown stops that thread, waits for it, and only then closes
// the channel and the database.
#pragma once

#include <cstdint>
#include <string>

#include "lib/qxu/qxevent.h"
#include "platform/win/handle.h"

// Start flags of the engine thread.
constexpr uint32_t QXUSERC_START_DRIVER = 1;  // work with the kernel driver
constexpr uint32_t QXUSERC_START_BOOT = 2;    // boot mode: only the policy is served

// Debug levels the application passes.
constexpr int32_t QXUSERC_LEVEL_VERBOSE = -1;
constexpr int32_t QXUSERC_LEVEL_KERNEL = 0x20000;

int qxuserc_goingup(int32_t level);
int IndicateKvToKernel();
int qxuserc_start_slave(uint32_t flags);
void goingdown();
void UpdateIcon();
int qxuserc_reload_policy_on_ifchange();
int qxuserc_reload_state();

// Starts the engine thread (qxuserc_start_slave with the flags); the handle
// is the caller's, signalled when the thread has ended. Null on failure or
// when an engine thread runs already.
HANDLE qxuserc_engine_start_thread(uint32_t flags);
// Makes the engine thread's loop return and waits for the thread (goingdown
// does this first). 0, or -1 when no engine thread was started.
int qxuserc_engine_stop();

// The engine's state, for the user interface and tests.
T_env* qxuserc_engine_env();
int qxuserc_driver_flag();
uint32_t qxuserc_kernel_debug_level();
// The key exchange's verbose flag (the engine's is qx_verbose).
int qxuserc_ike_verbose();
int qxuserc_force_udp_encapsulation();
int qxuserc_icon_state();
// The start error: its code, or -1 when there is none; and its text.
int qxuserc_start_error_code();
std::string qxuserc_start_error_text();

// The RDP port the engine thread binds: 259 unless set (0 = any free port).
void qxuserc_set_rdp_port(uint16_t port);
uint16_t qxuserc_rdp_port();
