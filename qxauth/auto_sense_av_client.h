// The CVP (anti-virus) front end: a channel per resource, opened on the
// back end the server speaks once sensing tells, and the action keyword of
// a resource's anti-virus setting.
#pragma once

#include <cstdint>

#include "qxauth/av_kelda_client.h"

enum { AV_ACTION_UNSET = 0, AV_ACTION_NONE = 1, AV_ACTION_CURE = 2, AV_ACTION_CHECK = 3 };

// "none", "cure" or "check" in any letter case; anything else (or null) is
// AV_ACTION_UNSET.
int av_action_of(const char* keyword);

constexpr int QXAV_IDS = 2048;
constexpr int QXAV_PING_MS = 10000;

// ready(context, identifier or 0, status)
using qxav_ready_cb = void (*)(void* ctx, uint32_t id, int status);
// status(context, identifier or 0, status bits, message length, message, reply data)
using qxav_status_cb = void (*)(void* ctx, uint32_t id, int status, int len, const char* msg, kelda_info* info);
// output(context, identifier or 0, bytes, length): 0 ends the data, -1 marks
// a drop (the context is then null).
using qxav_output_cb = void (*)(void* ctx, uint32_t id, const char* bytes, int len);

// 0 with *id_out set, or -1 with *id_out 0.
int qxav_init_request(uint32_t addr, uint16_t port, void* ctx, qxav_ready_cb ready, qxav_status_cb status,
                      qxav_output_cb output, const av_request& req, uint32_t* id_out);
// Null bytes end the resource's data. -1 for an unknown identifier.
int qxav_send(uint32_t id, const char* bytes, int len);
int qxav_accept_data(uint32_t id);
void qxav_drop(uint32_t id);

int qxav_live();
// Frees every channel and the tables; for an owner that stops, and tests.
void qxav_reset();
