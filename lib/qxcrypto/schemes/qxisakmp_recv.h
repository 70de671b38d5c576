// The engine's receivers of the IKE daemon's answers: SAs by methods (129,
// manual 141), SAs for two hosts (142), new SAs (140), SAs by SPI (130), deletions
// (133-136) and log lines (138). They install the SA rows of
// "ISAKMP_ESP_table" and "ISAKMP_AH_table", the SPI rows, "userc_session"
// and "connections", and give the held packet its verdict. Engine thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

struct IsakmpdMessage;

// Answer types the receivers take.
enum : int {
    QXISAKMP_ANS_METHODS = 129,
    QXISAKMP_ANS_SPI = 130,
    QXISAKMP_ANS_DEL_PEER = 133,
    QXISAKMP_ANS_DEL_MINE = 134,
    QXISAKMP_ANS_DEL_PEER2 = 135,
    QXISAKMP_ANS_DEL_MINE2 = 136,
    QXISAKMP_ANS_LOG = 138,
    QXISAKMP_ANS_NEW = 140,
    QXISAKMP_ANS_MANUAL = 141,
    QXISAKMP_ANS_HOSTS = 142,
};

// Body sizes: SA records, and the answers' fixed parts.
inline constexpr size_t QXISAKMP_MANUAL_BODY = 848 + 416 + 372;          // 1636
inline constexpr size_t QXISAKMP_FULL_MIN = 848 + 848 + 416 + 416 + 372;  // 2900
inline constexpr size_t QXISAKMP_LOG_RECORD = 100;

// What the client engine does with the daemon's reports; the IKE glue of
// the engine sets them. block is the answer's request block (null when the
// body holds none), text the peer's or the policy's text ("" when none). Unset: an error answer fails (-1), a success gives
// 0, no keep-alive is scheduled and log lines go to the debug log.
struct QxIsakmpEngineCalls {
    int (*error)(const IsakmpdMessage* hdr, const uint8_t* block, int type, const char* text) = nullptr;
    int (*success)(const IsakmpdMessage* hdr, const uint8_t* block, int type, const char* text) = nullptr;
    int (*ping)(uint32_t peer, int scheme) = nullptr;
    void (*log)(const uint8_t* record, const char* text) = nullptr;
};
void qxisakmp_set_engine_calls(const QxIsakmpEngineCalls& calls);

// The daemon-to-engine dispatcher: the receiver's result, -1 for an
// unknown type or a missing header.
int qxisakmp_client_receive(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len);

int qxisakmp_recv_sa_by_methods(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len);
int qxisakmp_new_sa_notify(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len);
// 142: as a notice of new SAs, reported as an answer by methods; a non-zero
// test number in the block is printed.
int qxisakmp_recv_sa_for_hosts(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len);
int qxisakmp_recv_sa_by_spi(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len);
int qxisakmp_delete_my_sa(const IsakmpdMessage* hdr);
int qxisakmp_delete_peer_sa(const IsakmpdMessage* hdr);
int qxisakmp_recv_log(const IsakmpdMessage* hdr, const uint8_t* body, size_t body_len);
// Releases a held packet (0 is ignored).
void qxisakmp_sendhold(uint32_t packet_id);

// Delay of the outbound rows of new SAs for an outgoing connection, so that
// the peer has installed its inbound side before traffic arrives.
inline constexpr uint32_t QXISAKMP_OUTBOUND_DELAY_MS = 300;
