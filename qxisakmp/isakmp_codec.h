// The ISAKMP packet header and the writers and readers of every payload but
// SA, Proposal, Transform and Attribute. Writers are given the buffer at the
// payload's start and return the bytes written; readers are given the payload
// at its generic header with the bytes present behind it (avail), check it,
// store what it carries and return its length, or -1 with a notify type in
// *notify where one applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qxisakmp/isakmp_types.h"

class QxSet;

// The system's own Vendor ID: the maker's identifier and the 44-byte payload.
extern const uint8_t kQxVendorId[20];
inline constexpr int kQxVendorPayloadLen = 44;
inline constexpr int kQxProduct = 2;
inline constexpr int kQxVersion = 4002;

// The total length at byte 24 of the header.
void hdrSetLength(uint8_t* packet, uint32_t length);
uint32_t hdrGetLength(const uint8_t* packet);

// kind: 1 main or aggressive mode, 2 quick mode or informational in phase 2,
// 6 configuration mode. cookies: 16 bytes to use as they are, or null.
int IsakmpHeaderCreate(QxIkeNegCxt* cxt, uint8_t* buf, int kind, const uint8_t* cookies,
                       uint8_t first_payload, int informational, int encrypted);

int createKeyPayload(uint8_t* buf, const QxSet* key, uint8_t next, uint8_t* copy_out);
int createIDPayload(uint8_t* buf, int phase, QxIkeNegCxt* cxt, int first, int side, uint8_t next);
int createCertPayload(uint8_t* buf, uint8_t encoding, const uint8_t* data, int length, uint8_t next);
int createCertreqPayload(uint8_t* buf, uint8_t type, const uint8_t* data, int length, uint8_t next);
int createHashPayload(uint8_t* buf, int hash_len, uint8_t next);
int createSigPayload(uint8_t* buf, const IsakmpBlob& sig, uint8_t next);
int createNoncePayload(uint8_t* buf, IsakmpBlob* nonce, uint8_t next);
// spi_choice set: the received list's responder SPI, else the offered
// list's initiator SPI.
int createNotifyPayload(QxIkeNegCxt* cxt, uint8_t* buf, int kind, int type, uint8_t protocol,
                        uint8_t next, int spi_choice);
// protocol 1: spis is the 16-byte cookie pair; others: host-order 32-bit SPIs.
int createDeletePayload(uint8_t* buf, uint8_t protocol, uint8_t next, int count, const void* spis);
int createVendorIDPayload(uint8_t* buf, uint8_t next);

// group_mode: 0 no check, 2 take the group from the payload, other compare.
int processKeyPayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt, QxSet** key,
                      uint8_t* copy_out, int group_mode, int* notify);
int processIDPayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt, int compare,
                     int side, int* notify);
int processCertPayload(const uint8_t* payload, size_t avail, QxIkeNegCxt* cxt, uint8_t* encoding,
                       uint8_t* data, size_t room, int* length, int* notify);
int processCertreqPayload(const uint8_t* payload, size_t avail, uint8_t* type, uint8_t* data,
                          size_t room, int* length, int* notify);
// hash: room for 20 bytes.
int processHashPayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt, uint8_t* hash,
                       int* notify);
int processSigPayload(const uint8_t* payload, size_t avail, QxIkeNegCxt* cxt, IsakmpBlob* sig, int* notify);
int processNoncePayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt,
                        IsakmpBlob* nonce, int* notify);
// spi, when given: {1, the SPI as a host-order number} for a 4-byte SPI in
// phase 2.
int processNotifyPayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt, int* type,
                         uint32_t* spi, int* notify, int* protocol);
// kind 1 (phase 1, one 16-byte SPI) or 2 (4 bytes each, at most 64); the
// caller owns spis. 0 when memory runs out.
int processDeletePayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt, int* kind,
                         int* count, int* spi_size, std::vector<std::vector<uint8_t>>* spis);
int processVendorIDPayload(const uint8_t* payload, size_t avail, int phase, QxIkeNegCxt* cxt, int* notify);

// Certificate requests, notifications and Vendor IDs of the packet last
// checked by identifyPayloads: 0, or -1 with notify 1.
int processMiscPayloads(const uint8_t* packet, int phase, QxIkeNegCxt* cxt, int* notify);

// The longest notification text kept from a peer.
inline constexpr size_t kMaxNotifyText = 1024;
