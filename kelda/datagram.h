// KELDA datagrams: the 12-byte big-endian header, the payload languages
// written by dg_printf and read by dg_scanf, and the process's error number.
#pragma once

#include <cstdint>
#include <string>

struct kelda_info;

constexpr int KELDA_HDR_LEN = 12;
constexpr int KELDA_MAX_PAYLOAD = 65536;

// Error numbers (kelda_set_errno).
enum {
    KELDA_E_NONE = 0,
    KELDA_E_UNKNOWN = 1,
    KELDA_E_SOCKET = 2,
    KELDA_E_SYSTEM = 3,
    KELDA_E_ARG = 4,
    KELDA_E_COMM_TYPE = 5,
    KELDA_E_NOT_RUNNING = 6,
    KELDA_E_SESSION_ID = 7,
    KELDA_E_NOT_CONNECTED = 8,
    KELDA_E_BAD_DG = 9,
    KELDA_E_BAD_ATTR = 10,
    KELDA_E_CLOSED = 11,
    KELDA_E_MALLOC = 12,
    KELDA_E_OPEN = 13,
    KELDA_E_SOCKET_CREATE = 14,
    KELDA_E_READ_SHORT = 15,
    KELDA_E_WRITE_SHORT = 16,
    KELDA_E_INFO = 17,
};

// Keeps err as the last error and gives the previous one.
int kelda_set_errno(int err);
int kelda_errno();
const char* kelda_strerror(int err);

// One datagram: header fields in host order and the payload. The payload
// either lives in the datagram's own storage or points at bytes the caller
// keeps (a received datagram is read where it arrived).
struct kelda_dg {
    uint8_t major = 1;
    uint8_t minor = 1;
    uint16_t type = 0;
    int32_t session_id = 0;
    char* payload = nullptr;  // room: capacity bytes for writing
    int length = 0;           // payload bytes written or received
    int capacity = 0;
    int scan_at = 0;  // where a "+" read continues
    std::string store;

    kelda_dg() = default;
    // A datagram for writing with its own room of capacity bytes.
    explicit kelda_dg(uint16_t t, int cap = KELDA_MAX_PAYLOAD) : type(t) { reserve(cap); }
    // A received payload, read in place.
    kelda_dg(uint16_t t, const char* bytes, int len)
        : type(t), payload(const_cast<char*>(bytes)), length(len), capacity(len) {}
    kelda_dg(const kelda_dg&) = delete;
    kelda_dg& operator=(const kelda_dg&) = delete;
    void reserve(int cap) {
        store.assign(static_cast<size_t>(cap), '\0');
        payload = store.data();
        capacity = cap;
        length = 0;
    }
};

// Header bytes of a datagram with that payload length.
void kelda_dg_put_header(const kelda_dg* dg, unsigned char out[KELDA_HDR_LEN]);
// Reads a header: the payload length announced (total minus 12), which may
// be out of range; the caller judges it.
int64_t kelda_dg_get_header(const unsigned char in[KELDA_HDR_LEN], kelda_dg* dg);

// Writes the directives after the payload already written (a fresh datagram
// starts empty): the bytes written, or -1 (error 16 when the room is short,
// 10 for a bad format).
int dg_printf(kelda_dg* dg, const char* fmt, ...);
// Reads from the payload's start, or where the last read stopped when the
// format begins with "+": the number of directives read, or -1 (error 15
// past the end, 9 for a bad value, 17 for an info of another type, 10 for a
// bad format).
int dg_scanf(kelda_dg* dg, const char* fmt, ...);
