// Field-by-field dumps of the ISAKMP header, payloads and attributes into the
// IKE debug file. They never change the packet and never fail the caller.
// Each dump is given a payload whose length field its reader or writer has
// already checked against the bytes present.
#pragma once

#include <cstdint>
#include <cstdio>

// The IKE debug file; null turns the dumps off (the default).
void qxisakmp_set_debug_file(const char* path);
const char* qxisakmp_debug_file();

// The debug file's own routines; each does nothing while the file is off.
// Banner: a line of 70 "+", the text, the peer's address and the local time,
// the line again. Title: the text between two runs of "#".
void ike_debug_banner(const char* text, uint32_t peer);
void ike_debug_title(const char* text);
// printf into the debug file.
void ike_debug_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Byte dumps into an open file: "%02x " or "%c  " per byte, 20 to a line
// when longer than 20, cut to 2000 bytes; with number, the bytes as one
// big-endian number (bytes2int) follow as "(%ld) ".
void ike_dump_hex(FILE* file, const uint8_t* bytes, int length, int number);
void ike_dump_chars(FILE* file, const uint8_t* bytes, int length, int number);

void debugIsakmpHdr(const uint8_t* hdr, int creation);
void debugIsakmpHdrLen(const uint8_t* hdr);
void debugSAPayload(const uint8_t* p);
void debugSAPayloadLen(const uint8_t* p);
void debugPropPayload(const uint8_t* p);
void debugPropPayloadLen(const uint8_t* p);
void debugTransPayload(const uint8_t* p);
void debugTransPayloadLen(const uint8_t* p);
// attr: the attribute's first byte; kind: the exchange kind of its names.
void debugIsakmpValue(const uint8_t* attr, int basic, int kind);
void debugKeyPayload(const uint8_t* p);
void debugNoncePayload(const uint8_t* p);
void debugIDPayload(const uint8_t* p);
void debugSigPayload(const uint8_t* p);
void debugHashPayload(const uint8_t* p);
void debugHashData(const uint8_t* data, int length);
void debugCertPayload(const uint8_t* p);
void debugCertreqPayload(const uint8_t* p, int creation);
void debugDeletePayload(const uint8_t* p, int creation);
void debugNotifyPayload(const uint8_t* p, int creation);
void debugVendorIDPayload(const uint8_t* p, int creation);
void debugVendorIDFields(const uint8_t* data);
void debugAttributePayload(const uint8_t* p, int creation);
void debugAttributePayloadLen(const uint8_t* p);
