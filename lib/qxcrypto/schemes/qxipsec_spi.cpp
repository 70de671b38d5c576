/*
 * Writes negotiated SAs into the kernel's SPI tables and carries SPI traps to the IKE daemon.
 * Storing runs through store_inbound and store_outbound to write_row, which puts the bytes in a
 * kernel buffer and the buffer's number in a table row. Traps enter through the handlers that
 * qxipsec_spi_register installs, fill a static block and leave through g_sender. That sender has
 * to be set before traps arrive, or each send returns -1.
 */
#include "lib/qxcrypto/schemes/qxipsec_spi.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"
#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxu/qxfile.h"
#include "qxisakmp/isakmpd.h"
#include "qxlog/qxlog_trap.h"

namespace {

qxipsec_daemon_sender g_sender = nullptr;
// One block per request kind; the accessors below return these buffers, so what they show lasts
// until the next request of that kind.
uint8_t g_spi_block[ISAKMPD_BLOCK_LEN];
uint8_t g_refresh_block[ISAKMPD_BLOCK_LEN];

// Fields of the SA records.
constexpr uint32_t SA_PERMANENT = 0x1, SA_NEW = 0x4;

uint32_t word_at(const uint8_t* p, size_t off) { return qxipsec_word(p, off); }
void put_word(uint8_t* p, size_t off, uint32_t w) { qxipsec_put_word(p, off, w); }

// addr_word and expiry are byte offsets into the SA record, as word_at takes them, not word
// indexes.
struct SaKind {
    const char* what;
    size_t length;
    size_t addr_word;  // the address word of a non-permanent SA
    size_t expiry;
};
constexpr SaKind kEsp{"ESP", QXIPSEC_ESP_SA_LEN, 40, 492};
constexpr SaKind kAh{"AH", QXIPSEC_AH_SA_LEN, 24, 76};

bool permanent(const uint8_t* sa) { return word_at(sa, 4) & SA_PERMANENT; }
// The store functions take an SPI of zero to mean that there is no SA.
uint32_t spi_of(const uint8_t* sa) { return word_at(sa, 12); }

// Key of an SPI row: {SA address word, SPI}.
void spi_key(const uint8_t* sa, const SaKind& k, uint32_t key[2]) {
    key[0] = permanent(sa) ? sa[0] : word_at(sa, k.addr_word);
    key[1] = spi_of(sa);
}

// Seconds an SA's row lives: expiry - now, not below 0, plus 10.
uint32_t row_timeout(const uint8_t* sa, const SaKind& k) {
    // Signed 64-bit arithmetic keeps a past expiry from wrapping to a huge time-out: expiry 1000
    // at time 1030 gives -30, which is raised to 0 and yields 10 seconds. Expiry 1100 at time 1000
    // yields 110.
    const int64_t left = static_cast<int64_t>(word_at(sa, k.expiry)) - static_cast<int64_t>(qx_time());
    return static_cast<uint32_t>((left > 0 ? left : 0) + 10);
}

// One SPI row: a kernel buffer with bytes, the row {key, buffer[, extra]}
// and, for an SA that expires, its time-out. 0 or -1 (the buffer freed).
int write_row(const char* table, const uint32_t key[2], const uint8_t* bytes, size_t length,
              const uint32_t* extra, const uint8_t* timed_sa, const SaKind& k) {
    // The buffer has to exist before the row, which stores its number; 0 means that none was
    // created.
    const uint32_t kbuf = qx_kbuf_create(bytes, length);
    if (!kbuf) {
        QXDEBUG("qxisakmp_store_SPIs_in_tables: kbuf error");
        return -1;
    }
    // The fourth word is always filled in, but it reaches the table only when extra is given,
    // since the row length is otherwise 3.
    uint32_t words[4] = {key[0], key[1], kbuf, extra ? *extra : 0};
    if (qxipsec_set_row(table, words, 2, extra ? 4 : 3) != 0) {
        QXDEBUG("qxisakmp_store_SPIs_in_tables: SPI_table");
        // No row refers to the new buffer after a failed set, so it has to be released here.
        qx_kbuf_free(kbuf, __FILE__, __LINE__);
        return -1;
    }
    // A time-out that cannot be set is only logged; the row stays and the call still succeeds.
    if (timed_sa && qx_dtab_set_timeout(table, key, 2, row_timeout(timed_sa, k)) != 0)
        QXDEBUG("qxisakmp_store_SPIs_in_tables: SPI_table: set timeout");
    return 0;
}

int store_inbound(const uint8_t* sa, const SaKind& k, uint8_t* new_byte, uint32_t* flags) {
    // A missing SA is a success with nothing to do, so a caller can pass only the SAs it has.
    if (!sa || !spi_of(sa)) return 0;
    *new_byte |= static_cast<uint8_t>(word_at(sa, 4) & SA_NEW);
    uint32_t key[2];
    spi_key(sa, k, key);
    // A known expiring SA keeps its first row and time-out; a manual one is
    // rewritten every time.
    if (!permanent(sa) && qx_dtab_lookup("inbound_SPI", key, 2) == 1) return 0;
    *flags |= QXIPSEC_SPI_INBOUND;
    const uint32_t extra = word_at(sa, 16);
    // A null timed SA makes write_row skip the time-out, so a permanent SA's row does not expire.
    return write_row("inbound_SPI", key, sa, k.length, &extra, permanent(sa) ? nullptr : sa, k);
}

int store_outbound(const uint8_t* out, const uint8_t* in, const SaKind& k, const uint8_t* key_record,
                   uint8_t* new_byte, uint32_t* flags) {
    if (!out || !spi_of(out)) return 0;
    // The "new" bit comes from the inbound SA of the pair, not from the outbound one being stored.
    if (in) *new_byte |= static_cast<uint8_t>(word_at(in, 4) & SA_NEW);
    uint32_t key[2];
    spi_key(out, k, key);
    // An existing outbound row is kept for permanent and expiring SAs alike, unlike the inbound
    // case. The row's buffer holds the key record, not the SA.
    if (qx_dtab_lookup("outbound_SPI", key, 2) == 1) return 0;
    *flags |= QXIPSEC_SPI_OUTBOUND;
    // A manual SA has no expiry: a time-out from it would drop the row
    // after 10 seconds while the inbound row lives on.
    return write_row("outbound_SPI", key, key_record, QXIPSEC_KEY_RECORD_LEN, nullptr,
                     permanent(out) ? nullptr : out, k);
}

int send(int type, uint32_t peer, const uint8_t* id1, const uint8_t* id2, uint8_t kind, const uint8_t* block) {
    return qxipsec_send_to_daemon(type, peer, id1, id2, kind, block);
}

void discard(uint32_t packet_id) {
    // Packet id 0 means that no packet is held, so there is nothing to delete.
    if (packet_id && qxdelhold(packet_id) != 0) QXDEBUG("qxipsec_spi_request: qxdelhold failed");
}

// Adapters to the trap signature. They drop the last two arguments and the result, so the
// functions they call have to deal with failures themselves.
void trap_135(const uint32_t* args, int nargs, const uint8_t*, int) { qxipsec_spi_request(args, nargs); }
void trap_129(const uint32_t* args, int nargs, const uint8_t*, int) { qxipsec_spi_notify(args, nargs); }

}  // namespace

void qxipsec_set_daemon_sender(qxipsec_daemon_sender fn) { g_sender = fn; }

// k is the number of key words and n the length of the whole row, so words[k] is the buffer number
// and n must exceed k.
int qxipsec_set_row(const char* table, const uint32_t* words, int k, int n) {
    std::vector<uint32_t> old;
    int count = 0;
    // The old buffer's number has to be read before the set overwrites it.
    const uint32_t replaced = qx_dtab_get(table, words, k, &old, &count) > 0 ? old[0] : 0;
    if (qx_dtab_set(table, words, k, n) != 0) return -1;
    // Freed only once the new row stands, so a failed set leaves the old row with a live buffer.
    // Writing the same buffer number again must not free it.
    if (replaced && replaced != words[k]) qx_kbuf_free(replaced, __FILE__, __LINE__);
    return 0;
}

uint32_t qxipsec_sa_timeout(const uint8_t* sa, bool esp) {
    return permanent(sa) ? 0 : row_timeout(sa, esp ? kEsp : kAh);
}

int qxipsec_send_to_daemon(int type, uint32_t peer, const uint8_t* id1, const uint8_t* id2, uint8_t kind,
                           const uint8_t* block) {
    return g_sender ? g_sender(type, peer, id1, id2, kind, block) : -1;
}

const uint8_t* qxipsec_spi_request_block() { return g_spi_block; }
const uint8_t* qxisakmp_refresh_block() { return g_refresh_block; }

// Inbound rows are written before outbound ones, and the first failure stops the rest without
// undoing rows already stored. *flags is reset and must not be null, while *new_byte is only added
// to, so the caller clears it.
int qxisakmp_store_SPIs_in_tables(const uint8_t* in_esp, const uint8_t* out_esp, const uint8_t* in_ah,
                                  const uint8_t* out_ah, const uint8_t* key_record, uint8_t* new_byte,
                                  uint32_t* flags) {
    uint8_t scratch = 0;
    if (!new_byte) new_byte = &scratch;
    *flags = 0;
    if (store_inbound(in_esp, kEsp, new_byte, flags) != 0) return -1;
    if (store_inbound(in_ah, kAh, new_byte, flags) != 0) return -1;
    if (store_outbound(out_esp, in_esp, kEsp, key_record, new_byte, flags) != 0) return -1;
    if (store_outbound(out_ah, in_ah, kAh, key_record, new_byte, flags) != 0) return -1;
    return 0;
}

int qxipsec_spi_request(const uint32_t* args, int nargs) {
    if (!args || nargs < 7) return -1;
    QXDEBUG("qxipsec_spi_request: entering %x %x %x %x %x %d %d %x", args[0], args[1], args[3], args[2], args[6],
            args[4], args[5], args[6]);
    const uint32_t peer = args[0], ah_spi = args[2], esp_spi = args[3], packet_id = args[5];
    // The block is zeroed first so that no earlier trap's fields travel on.
    std::memset(g_spi_block, 0, sizeof g_spi_block);
    // Unlike the refusals below, this one has no held packet to discard.
    if (packet_id == 0) {
        QXDEBUG("qxipsec_decrypt_invoke: got nil packetid, aborting");
        return -1;
    }
    // Every refusal answers the held packet: nothing else would.
    if (ah_spi && esp_spi) {
        QXDEBUG("qxipsec_spi_request: can't deal with both AH and ESP for ISAKMP");
        discard(packet_id);
        return -1;
    }
    if (!ah_spi && !esp_spi) {
        QXDEBUG("qxipsec_spi_request: no SPI to ask for");
        discard(packet_id);
        return -1;
    }
    // Kind 3 stands for ESP and 2 for AH, as in qxisakmp_refresh_sa.
    const uint8_t kind = esp_spi ? 3 : 2;
    const uint32_t spi = esp_spi ? esp_spi : ah_spi;
    put_word(g_spi_block, qxrqb::packet_id, packet_id);
    g_spi_block[qxrqb::direction] = 0;
    put_word(g_spi_block, qxrqb::rule, 0);
    put_word(g_spi_block, qxrqb::peer, peer);
    g_spi_block[qxrqb::sa_kind] = kind;
    put_word(g_spi_block, qxrqb::spi, spi);
    // This array lives on the stack, so the sender has to be done with it, or have copied it,
    // before returning.
    uint32_t id2[2] = {spi, args[6]};
    const int rc = send(ISAKMPD_REQ_SPI, peer, nullptr, reinterpret_cast<const uint8_t*>(id2), kind, g_spi_block);
    if (rc != 0) {
        QXDEBUG("qxipsec_spi_request: cannot send to ISAKMP daemon");
        discard(packet_id);
        return -1;
    }
    // The daemon's answer releases or discards the packet.
    return rc;
}

int qxipsec_spi_notify(const uint32_t* args, int nargs) {
    // Twelve words are the request type plus the eleven that qxisakmp_refresh_sa reads as a[0] to
    // a[10]. A shorter trap returns 0, just as an unknown type does.
    if (!args || nargs < 12) return 0;
    QXDEBUG("qxipsec_spi_notify: %x %x %x %d %x %x %x %x %x %x %d %d", args[1], args[2], args[3], args[4], args[5],
            args[6], args[7], args[8], args[9], args[10], args[11], args[0]);
    if (args[0] == 2) return qxisakmp_refresh_sa(args + 1);
    QXDEBUG("qxipsec_spi_notify: unknown request type");
    return 0;
}

int qxisakmp_refresh_sa(const uint32_t* a) {
    // a: SPI, owner word, peer, protocol, my first, my last, peer first,
    // peer last, ESP methods word, AH methods word, packet id.
    QXDEBUG("qxisakmp_refresh_sa: refreshing SPI %x of %x", a[0], a[2]);
    QXDEBUG("qxisakmp_refresh_sa: myRange [%x-%x] peerRange [%x-%x]", a[4], a[5], a[6], a[7]);
    std::memset(g_refresh_block, 0, sizeof g_refresh_block);
    // Set when either side is more than one address: 0a010200-0a0102ff against a single host gives
    // 1, two single hosts give 0.
    put_word(g_refresh_block, qxrqb::range_used, (a[4] != a[5] || a[6] != a[7]) ? 1 : 0);
    put_word(g_refresh_block, qxrqb::my_range, a[4]);
    put_word(g_refresh_block, qxrqb::my_range + 4, a[5]);
    put_word(g_refresh_block, qxrqb::peer_range, a[6]);
    put_word(g_refresh_block, qxrqb::peer_range + 4, a[7]);
    put_word(g_refresh_block, qxrqb::packet_id, a[10]);
    put_word(g_refresh_block, qxrqb::peer, a[2]);
    put_word(g_refresh_block, qxrqb::delay, 1);
    // 50 and 51 are the IP protocol numbers of ESP and AH. Any other protocol is still sent, with
    // kind 0.
    const uint8_t kind = a[3] == 50 ? 3 : a[3] == 51 ? 2 : 0;
    uint32_t id1[2] = {a[8], a[9]};
    uint32_t id2[2] = {a[0], a[1]};
    const int rc = send(ISAKMPD_REQ_MODIFY, a[2], reinterpret_cast<const uint8_t*>(id1),
                        reinterpret_cast<const uint8_t*>(id2), kind, g_refresh_block);
    if (rc != 0) QXDEBUG("qxisakmp_refresh_sa: cannot send to ISAKMP daemon");
    return rc;
}

// Manual keys are looked up by name, and the name is the SPI in the same unpadded lower-case hex
// that qxmanual_key2methods prints, such as 0x1a2b.
QxSet* qxmanual_key_by_spi(uint32_t spi) {
    char name[16];
    std::snprintf(name, sizeof name, "0x%0x", spi);
    return objkey_manual_key(name);
}

void qxipsec_spi_register() {
    qxlog_trap_register(0x135, trap_135);
    qxlog_trap_register(0x129, trap_129);
}
