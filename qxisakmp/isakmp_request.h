// The client engine's requests turned into answers: from a stored
// association, by waiting behind a negotiation, or by a new negotiation;
// the replies, the repeats and the wake-ups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxisakmp/isakmp_assoc.h"

// 0 answered or queued, the engine's result when a negotiation was started,
// -1 on failure. block is the 372-byte request block.
int RequestByMethods(uint32_t peer, uint32_t methods0, uint32_t methods1, const uint8_t* block, size_t block_size,
                     uint32_t local_addr, void* data, int request_type, int repeat_mark, int skip_soft_expired,
                     const char* text);
int RequestBySPI(uint32_t peer, uint32_t esp_spi, uint32_t ah_spi, uint32_t owner_addr, const uint8_t* block,
                 size_t block_size, uint32_t local_addr, int spi_request_mark, const char* text);
int ModifySPI(uint32_t peer, const uint32_t* methods, const uint8_t* block, size_t block_size);

// Sends the reply of the negotiation's request type and kills it. 0 or -1.
int ReplyBy(Negotiation* neg);
// A reply for a negotiation that may have no request block (types 0, 1, 6).
int Notify(Negotiation* neg, int type);

void WakeNegotiation(Negotiation* neg);
void CallAgain(Negotiation* neg);
void CallAgainXAuthOrZLAN(Negotiation* neg);
