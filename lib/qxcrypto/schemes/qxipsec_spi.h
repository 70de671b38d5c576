// SPI rows of IPsec SAs in the kernel, and the daemon requests the kernel's
// SPI traps ask for: an SA for an unknown SPI (0x135) and the renewal of
// one about to expire (0x129). Engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>

class QxSet;

// Sends one request to the IKE daemon: the daemon's qxike_send_request.
// None is set until the daemon starts; requests then fail (-1).
using qxipsec_daemon_sender = int (*)(int type, uint32_t peer, const uint8_t* id1, const uint8_t* id2,
                                      uint8_t kind, const uint8_t* block);
void qxipsec_set_daemon_sender(qxipsec_daemon_sender fn);
// A request through the sender set: its result, or -1 when none is set.
int qxipsec_send_to_daemon(int type, uint32_t peer, const uint8_t* id1, const uint8_t* id2, uint8_t kind,
                           const uint8_t* block);

// SA records of the daemon (848 bytes ESP, 416 AH) and the 32-byte IPsec key
// record that outbound rows name.
inline constexpr size_t QXIPSEC_ESP_SA_LEN = 848;
inline constexpr size_t QXIPSEC_AH_SA_LEN = 416;
inline constexpr size_t QXIPSEC_KEY_RECORD_LEN = 32;

// qx_dtab_set for rows whose first value word names a kernel buffer: the
// buffer of a row this one replaces is freed, as no row names it any more.
int qxipsec_set_row(const char* table, const uint32_t* words, int k, int n);

// Seconds a row of the SA lives: expiry - now, not below 0, plus 10; 0
// (no time-out) for a permanent SA.
uint32_t qxipsec_sa_timeout(const uint8_t* sa, bool esp);

// Flags of the SPI step: which rows were written.
enum : uint32_t { QXIPSEC_SPI_INBOUND = 0x1, QXIPSEC_SPI_OUTBOUND = 0x2 };

// Writes the "inbound_SPI" rows of the inbound SAs and the "outbound_SPI"
// rows of the outbound ones (either may be null) naming key_record. new_byte
// (may be null) gets the OR of the inbound SAs' new bits (0x4). 0, or -1
// when a kernel buffer or a row could not be written (rows before stay).
int qxisakmp_store_SPIs_in_tables(const uint8_t* in_esp, const uint8_t* out_esp, const uint8_t* in_ah,
                                  const uint8_t* out_ah, const uint8_t* key_record, uint8_t* new_byte,
                                  uint32_t* flags);

// Trap 0x135: {peer, -, AH SPI, ESP SPI, -, packet id, owner word}. The send
// result, or -1; a packet that cannot be asked for is discarded.
int qxipsec_spi_request(const uint32_t* args, int nargs);
// Trap 0x129: {type, SPI, owner word, peer, protocol, my first, my last,
// peer first, peer last, ESP methods word, AH methods word, packet id}.
int qxipsec_spi_notify(const uint32_t* args, int nargs);
// The 11 words after the type: a type-3 request to the daemon.
int qxisakmp_refresh_sa(const uint32_t* args);

// The "manual" key object named by the SPI ("0x%x"), or null.
QxSet* qxmanual_key_by_spi(uint32_t spi);

// The request blocks the last traps sent (372 bytes each).
const uint8_t* qxipsec_spi_request_block();
const uint8_t* qxisakmp_refresh_block();

// Registers the handlers of traps 0x135 and 0x129.
void qxipsec_spi_register();
