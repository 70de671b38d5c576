// Payload checking: one walk over a received packet's payload chain into a
// payload map, checked against what that packet of its exchange must, may
// and must not carry; then look-ups of the payloads through the map.
#pragma once

#include <cstdint>

#include "qxisakmp/isakmp_types.h"

// [phase index][stage index]: rows ended by a row of type 0.
extern const PayloadCheck (&PayloadChecklist)[9][10][20];

int phaseIndex(int phase, int auth_method, int informational);

// The packet's length is the phase state's packet_len, which the receiver
// sets to no more than the bytes it received.
int identifyPayloads(const uint8_t* packet, int phase, QxIkeNegCxt* cxt, int informational, int* notify);

int resetPayloadMap(int phase_index, int stage_index, PayloadMap* map);
int updatePayloadMap(const uint8_t* packet, int stage_index, int phase_index, uint32_t packet_len,
                     PayloadMap* map, int encrypted, int* notify);
int increaseOccuranceCount(PayloadMapRow* row);
int checklistResult(int stage_index, int phase_index, const PayloadMap* map, int* notify);

// occurrence 0: the one after the row's seek cursor. The row, or -1.
int seekPayload(int type, int occurrence, int phase, QxIkeNegCxt* cxt, uint32_t* offset, int* notify);
int payloadOffset(int row, int occurrence, int phase, QxIkeNegCxt* cxt);
int payloadLength(int row, int occurrence, int phase, QxIkeNegCxt* cxt);
void freePayloadMap(PayloadMap* map);
