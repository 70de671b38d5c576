/*
 * Takes the IKE daemon's answers and turns them into kernel table rows. qxisakmp_client_receive
 * picks a handler by message type; the SA handlers split the body into an Answer, hand daemon
 * errors to the engine, and write the SPI rows before the other rows. SA and key records live in
 * kernel buffers that rows name by handle, so a path has to pass each buffer to a row or free it.
 * A held packet is released only after the rows it needs are written. The engine callbacks are
 * shared state, set once through qxisakmp_set_engine_calls; where one is null, a fallback or
 * nothing happens.
 */
#include "lib/qxcrypto/schemes/qxisakmp_recv.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxcrypto/schemes/qxconnid.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"
#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxcrypto/schemes/qxipsec_spi.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxu/qxevent.h"
#include "qxisakmp/isakmpd.h"

namespace {

// Any of these pointers may be null; each use tests its own first.
QxIsakmpEngineCalls g_calls;

// Offsets of the SA records' fields read here.
constexpr size_t SA_FLAGS = 4, SA_SPI = 12;
// The bit that marks an SA as made for ranges differs between ESP and AH records; ranges_from_sas
// reduces both to 0 or 1 in the block.
constexpr uint32_t SA_ESP_RANGES = 0x40, SA_AH_RANGES = 0x20;
// Each range is two words, first and last address, 8 bytes in all. The AH record holds them 4
// bytes further on than the ESP record.
constexpr size_t ESP_MY = 24, ESP_PEER = 32, AH_MY = 28, AH_PEER = 36;
// Offsets in a full answer's body.
constexpr size_t FULL_IN_ESP = 0, FULL_OUT_ESP = 848, FULL_IN_AH = 1696, FULL_OUT_AH = 2112, FULL_BLOCK = 2528;
// A manual answer has one ESP and one AH record for both directions, so its block starts at 848 +
// 416 = 1264. A full answer has two of each: 2 * 848 + 2 * 416 = 2528.
constexpr size_t MANUAL_AH = 848, MANUAL_BLOCK = 1264;

constexpr uint32_t kLoopback = 0x7f000001;

// One answer split into its parts; the block is a copy the receiver may
// update.
struct Answer {
    // Borrowed, like the SA pointers below, which point into the received body. An Answer must not
    // outlive the receive call; what a timer needs later is copied into an OutboundRecord.
    const IsakmpdMessage* hdr = nullptr;
    bool have_block = false;
    uint8_t block[qxrqb::length] = {};
    const uint8_t* in_esp = nullptr;
    const uint8_t* out_esp = nullptr;
    const uint8_t* in_ah = nullptr;
    const uint8_t* out_ah = nullptr;
    std::string text;
    bool short_form = false;

    // The methods descriptor of the SAs: the header's second identifier,
    // except in an SPI answer, where that holds the SPIs asked for.
    uint32_t descriptor[2] = {};

    // 0 when the body had no usable block, which makes discard and qxisakmp_sendhold do nothing.
    uint32_t packet_id() const { return have_block ? qxipsec_word(block, qxrqb::packet_id) : 0; }
    uint32_t esp_word() const { return descriptor[0]; }
    uint32_t ah_word() const { return descriptor[1]; }
    bool zero_descriptor() const { return esp_word() == 0 && ah_word() == 0; }
};

// SPI 0 stands for "no SA", and so does a null record, so callers need not test the pointer first.
uint32_t spi_of(const uint8_t* sa) { return sa ? qxipsec_word(sa, SA_SPI) : 0; }

// The methods words an SA record stands for: ESP transform, crypt row, MAC
// row and PFS; AH transform, MAC row and PFS. 0 for a record without SPI.
constexpr uint32_t SA_PFS = 0x2;
// Packs the fields in descriptor order, byte 0 lowest. Transform 3, crypt row 5, MAC row 1 and PFS
// give 0x01010503.
uint32_t esp_methods_of(const uint8_t* sa) {
    if (!spi_of(sa)) return 0;
    return sa[2] | uint32_t{sa[8]} << 8 | uint32_t{sa[3]} << 16 | ((qxipsec_word(sa, SA_FLAGS) & SA_PFS) ? 1u << 24 : 0);
}
// AH has no cipher row, so the MAC row moves to byte 1 and PFS to byte 2: transform 3, MAC row 1
// and PFS give 0x010103.
uint32_t ah_methods_of(const uint8_t* sa) {
    if (!spi_of(sa)) return 0;
    return sa[2] | uint32_t{sa[3]} << 8 | ((qxipsec_word(sa, SA_FLAGS) & SA_PFS) ? 1u << 16 : 0);
}

// The text need not be terminated: the copy stops at the first zero byte or after n bytes.
std::string text_of(const uint8_t* p, size_t n) {
    const void* nul = std::memchr(p, 0, n);
    return std::string(reinterpret_cast<const char*>(p), nul ? static_cast<const uint8_t*>(nul) - p : n);
}

// Where the block of an answer lies, when the body has one: a manual answer
// is exactly 1636 bytes, a short one begins with it, a full one holds it
// behind the four SA records.
bool locate(const IsakmpdMessage* hdr, const uint8_t* body, size_t len, Answer* a) {
    // Header and descriptor are set before any length check, so an answer that cannot be split can
    // still be reported as an error or tested for a zero descriptor.
    a->hdr = hdr;
    a->descriptor[0] = qxipsec_word(hdr->id2, 0);
    a->descriptor[1] = qxipsec_word(hdr->id2, 4);
    if (hdr->type == QXISAKMP_ANS_SPI) a->descriptor[0] = a->descriptor[1] = 0;
    size_t at = 0, text = 0;
    if (hdr->type == QXISAKMP_ANS_MANUAL) {
        if (len != QXISAKMP_MANUAL_BODY) return false;
        // Both directions share the same record, so the inbound and outbound pointers are equal
        // here.
        a->in_esp = a->out_esp = body;
        a->in_ah = a->out_ah = body + MANUAL_AH;
        at = MANUAL_BLOCK;
        text = len;
    } else if (hdr->form == 1) {
        if (len < qxrqb::length) return false;
        a->short_form = true;
        at = 0;
        text = qxrqb::length;
    } else {
        if (len < QXISAKMP_FULL_MIN) return false;
        a->in_esp = body + FULL_IN_ESP;
        a->out_esp = body + FULL_OUT_ESP;
        a->in_ah = body + FULL_IN_AH;
        a->out_ah = body + FULL_OUT_AH;
        at = FULL_BLOCK;
        text = QXISAKMP_FULL_MIN;
    }
    // Reached only after the length check of the chosen layout, so the copy stays inside the body.
    // have_block is therefore true only for a complete block.
    std::memcpy(a->block, body + at, qxrqb::length);
    a->have_block = true;
    // The descriptor comes from the inbound SA, or from the outbound one if the inbound has no
    // SPI. A short SPI answer has no SAs, so its descriptor stays zero and spi_answer refuses it.
    if (hdr->type == QXISAKMP_ANS_SPI && a->in_esp) {
        a->descriptor[0] = esp_methods_of(spi_of(a->in_esp) ? a->in_esp : a->out_esp);
        a->descriptor[1] = ah_methods_of(spi_of(a->in_ah) ? a->in_ah : a->out_ah);
    }
    if (len > text) a->text = text_of(body + text, len - text);
    return true;
}

// The ranges the SAs were made for replace the requested ones.
void ranges_from_sas(Answer* a) {
    // ESP is preferred; AH is used when the ESP record has no SPI. A short answer has neither
    // pointer and keeps the requested ranges. This must run before key_record and
    // qxisakmp_store_sa_in_tables, which read the ranges back from the block.
    const uint8_t* sa = spi_of(a->in_esp) ? a->in_esp : a->in_ah;
    if (!sa) return;
    const bool esp = sa == a->in_esp;
    const uint32_t flags = qxipsec_word(sa, SA_FLAGS);
    std::memcpy(a->block + qxrqb::my_range, sa + (esp ? ESP_MY : AH_MY), 8);
    std::memcpy(a->block + qxrqb::peer_range, sa + (esp ? ESP_PEER : AH_PEER), 8);
    qxipsec_put_word(a->block, qxrqb::range_used, (flags & (esp ? SA_ESP_RANGES : SA_AH_RANGES)) ? 1 : 0);
}

// Builds the record that SPI, session and connection entries name. The ranges come from the block,
// so ranges_from_sas has to run first or the record would hold the requested ranges instead of the
// negotiated ones.
QxIpsecKey key_record(const Answer& a, uint8_t scheme) {
    QxIpsecKey k{};
    k.scheme = scheme;
    k.peer = a.hdr->peer;
    k.esp_methods = a.esp_word();
    k.ah_methods = a.ah_word();
    k.my_first = qxipsec_word(a.block, qxrqb::my_range);
    k.my_last = qxipsec_word(a.block, qxrqb::my_range + 4);
    k.peer_first = qxipsec_word(a.block, qxrqb::peer_range);
    k.peer_last = qxipsec_word(a.block, qxrqb::peer_range + 4);
    return k;
}

void discard(uint32_t packet_id, const char* who) {
    if (packet_id && qxdelhold(packet_id) != 0) QXDEBUG("%s: qxdelhold failed", who);
}

// Clearing the handle makes a second call harmless. Code that gives a buffer to a row clears the
// handle the same way, so that a later cleanup skips it.
void free_kbuf(uint32_t& handle) {
    if (handle) qx_kbuf_free(handle, __FILE__, __LINE__);
    handle = 0;
}


int report_error(const Answer& a, int type, const char* who) {
    QXDEBUG("%s: Got an error from isakmpd type %u code %u", who, a.hdr->result_byte, a.hdr->result_word);
    const uint8_t* block = a.have_block ? a.block : nullptr;
    // The engine tells the user and cleans up the held packet once the user
    // has seen it; without the engine nobody would, so it is discarded.
    if (g_calls.error) return g_calls.error(a.hdr, block, type, a.text.c_str());
    discard(a.packet_id(), who);
    return -1;
}

// Without an engine callback a finished installation still counts as success.
int report_success(const Answer& a, int type) {
    if (g_calls.success) return g_calls.success(a.hdr, a.block, type, a.text.c_str());
    return 0;
}

// One pending or written row of an SA table.
struct SaRow {
    // Set when the row waits in an OutboundRecord; write_outbound_info skips a row without it,
    // such as AH when only ESP was negotiated.
    bool pending = false;
    uint32_t key[6] = {};
    uint32_t kbuf = 0;
    uint32_t timeout = 0;
};

// The length also tells the kind: store_sa_row treats a table with the ESP length as ESP when it
// works out the time-out.
struct SaTable {
    const char* name;
    const char* writer;
    size_t length;
};
constexpr SaTable kEspTable{"ISAKMP_ESP_table", "qxisakmp_write2ESPtab", QXIPSEC_ESP_SA_LEN};
constexpr SaTable kAhTable{"ISAKMP_AH_table", "qxisakmp_write2AHtab", QXIPSEC_AH_SA_LEN};

// 0, or -1 when the row was refused (its buffer is then the caller's).
int write_sa_row(const SaTable& t, const SaRow& r) {
    // The first six words are the key, the seventh is the value: the handle of the SA record's
    // buffer.
    const uint32_t words[7] = {r.key[0], r.key[1], r.key[2], r.key[3], r.key[4], r.key[5], r.kbuf};
    if (qxipsec_set_row(t.name, words, 6, 7) != 0) {
        QXDEBUG("%s: ISAKMP_table error", t.writer);
        return -1;
    }
    QXDEBUG("%s <%x,%x,%x,%x,%x,%x;%x>", t.name, words[0], words[1], words[2], words[3], words[4], words[5], words[6]);
    // A failed time-out is only logged. The row is already written and names the buffer, so
    // reporting failure here would make the caller free a buffer in use.
    if (r.timeout && qx_dtab_set_timeout(t.name, r.key, 6, r.timeout) != 0)
        QXDEBUG("%s: set timeout error", t.writer);
    return 0;
}

// The outbound installation record: rows and the connection entry written
// once the outbound SAs may be used.
struct OutboundRecord {
    uint32_t spi_flags = 0;
    SaRow esp, ah;
    uint32_t packet_id = 0;
    uint32_t conn[8] = {};  // 5-tuple, key buffer, flags, 0
};

// Frees whatever the record still owns. Handles taken over by a row must be 0 by now, or the row
// would be left naming a freed buffer.
void free_record(OutboundRecord* r) {
    free_kbuf(r->esp.kbuf);
    free_kbuf(r->ah.kbuf);
    free_kbuf(r->conn[5]);
    delete r;
}

int store_sa_row(const SaTable& t, const uint32_t key[6], const uint8_t* sa, SaRow* pending) {
    // A zero methods word means the descriptor does not cover this protocol. The SA is skipped
    // without an error, even if its SPI is set.
    if (key[1] == 0) {
        QXDEBUG("Zero methods: %s <%x,%x,%x,%x,%x,%x;%x> Not Writing!", t.name, key[0], key[1], key[2], key[3],
                key[4], key[5], 0);
        return 0;
    }
    SaRow r;
    std::memcpy(r.key, key, sizeof r.key);
    r.timeout = qxipsec_sa_timeout(sa, t.length == QXIPSEC_ESP_SA_LEN);
    r.kbuf = qx_kbuf_create(sa, t.length);
    if (!r.kbuf) {
        QXDEBUG("qxisakmp_store_sa_in_tables: kbuf error");
        return -1;
    }
    // The record takes over the buffer here; from now on write_outbound_info or free_record deals
    // with it.
    if (pending) {
        r.pending = true;
        *pending = r;
        return 0;
    }
    if (write_sa_row(t, r) != 0) {
        free_kbuf(r.kbuf);
        return -1;
    }
    return 0;
}

// SA rows of the ESP and AH SAs with non-zero SPIs: kept in the record when
// one is given, else written now. 0 or -1 (the record keeps what it got).
int qxisakmp_store_sa_in_tables(const Answer& a, uint32_t ah_spi, uint32_t esp_spi, const uint8_t* esp_sa,
                                const uint8_t* ah_sa, OutboundRecord* rec) {
    const uint8_t* block = a.block;
    const uint32_t my_first = qxipsec_word(block, qxrqb::my_range), my_last = qxipsec_word(block, qxrqb::my_range + 4);
    const uint32_t peer_first = qxipsec_word(block, qxrqb::peer_range),
                   peer_last = qxipsec_word(block, qxrqb::peer_range + 4);
    QXDEBUG("qxisakmp_store_sa_in_tables: ");
    QXDEBUG("      myRange [%x-%x] peerRange [%x-%x]", my_first, my_last, peer_first, peer_last);
    // Each protocol is stored only if its SPI is set. The key is the peer, the methods word and
    // both ranges, so two SAs with equal methods and ranges share one row and the later one
    // replaces the earlier.
    if (esp_spi) {
        const uint32_t key[6] = {a.hdr->peer, a.esp_word(), my_first, my_last, peer_first, peer_last};
        if (store_sa_row(kEspTable, key, esp_sa, rec ? &rec->esp : nullptr) != 0) return -1;
    }
    if (ah_spi) {
        const uint32_t key[6] = {a.hdr->peer, a.ah_word(), my_first, my_last, peer_first, peer_last};
        // If AH fails after ESP succeeded, the ESP part is not undone: it stays in the record, or
        // in the kernel table when no record was given.
        if (store_sa_row(kAhTable, key, ah_sa, rec ? &rec->ah : nullptr) != 0) return -1;
    }
    return 0;
}

// Writes the record's rows and connection entry and releases the packet;
// on failure the packet is discarded. The record is freed. 0 or -1.
int write_outbound_info(OutboundRecord* r) {
    QXDEBUG("%s: Entering", "write_outbound_info");
    int rc = 0;
    // A connection keyed without its outbound SA would send in clear or not
    // at all: a refused row ends the connection here.
    for (auto [row, table] : {std::pair{&r->esp, &kEspTable}, std::pair{&r->ah, &kAhTable}}) {
        // After a refusal the loop only skips, so buffers not yet taken by a row stay in the
        // record and free_record releases them.
        if (!row->pending || rc != 0) continue;
        if (write_sa_row(*table, *row) != 0) rc = -1;
        else row->kbuf = 0;  // the row names it now
    }
    // The connection entry follows the SA rows, so that it is not recorded when one of them was
    // refused.
    if (rc == 0 && qx_dtab_record_conn(r->conn, 8, 0) != 0) {
        QXDEBUG("%s: ERROR in qx_dtab_record_conn", "write_outbound_info");
        rc = -1;
    }
    if (rc == 0) {
        // The connection entry names the key buffer now. Without this, free_record below would
        // free it under the entry.
        r->conn[5] = 0;
        // Released last, when the packet's SA rows and connection entry are in place.
        qxisakmp_sendhold(r->packet_id);
    } else {
        discard(r->packet_id, "write_outbound_info");
    }
    free_record(r);
    return rc;
}

// Timer callback, and the record's owner once the timer is set. Nobody receives the result, but a
// failure still discards the packet and frees the record.
void write_outbound_later(void* opaque) { write_outbound_info(static_cast<OutboundRecord*>(opaque)); }

// The "userc_session" row: 3 words for a single peer address, else 2.
int write_session(const Answer& a, const QxIpsecKey& key, const char* who) {
    const uint32_t kbuf = qx_kbuf_create(&key, sizeof key);
    if (!kbuf) {
        QXDEBUG("%s: kbuf error", who);
        return -1;
    }
    // A single peer address becomes part of the key: {my_first, peer, peer_first} -> buffer, 3 key
    // words of 4. A real range uses {my_first, peer} -> buffer, 2 key words of 3, and the fourth
    // word is not passed.
    const bool single = key.peer_first == key.peer_last;
    const uint32_t words[4] = {key.my_first, a.hdr->peer, single ? key.peer_first : kbuf, kbuf};
    if (qxipsec_set_row("userc_session", words, single ? 3 : 2, single ? 4 : 3) != 0) {
        QXDEBUG("%s: userc_session error", who);
        qx_kbuf_free(kbuf, __FILE__, __LINE__);
        return -1;
    }
    return 0;
}

void after_session(const Answer& a, const char* who) {
    // Run only once the session row is written. The peer's "userc_request" row is then dropped as
    // answered; failing to delete it is just a warning.
    if (g_calls.ping) g_calls.ping(a.hdr->peer, QX_SCHEME_ISAKMP);
    const uint32_t key[1] = {a.hdr->peer};
    if (qx_dtab_del("userc_request", key, 1) != 0) QXDEBUG("%s: Warning: cannot deletefrom userc_request", who);
}

// The SPI rows of an answer's SAs; an answer that names no SA at all keys
// nothing and is refused.
int store_spis(const Answer& a, const QxIpsecKey& key, uint32_t* flags, uint8_t* is_new, const char* who) {
    if (!spi_of(a.in_esp) && !spi_of(a.out_esp) && !spi_of(a.in_ah) && !spi_of(a.out_ah)) {
        QXDEBUG("%s: no SA in answer", who);
        return -1;
    }
    if (qxisakmp_store_SPIs_in_tables(a.in_esp, a.out_esp, a.in_ah, a.out_ah, reinterpret_cast<const uint8_t*>(&key),
                                      is_new, flags) != 0) {
        QXDEBUG("%s: cannot store SPIs in tables", who);
        return -1;
    }
    return 0;
}

// Discards the packet, if the block names one, and gives the -1 that callers return directly.
int fail(const Answer& a, const char* who) {
    discard(a.packet_id(), who);
    return -1;
}

// The common steps of the answers 130 and 140: descriptor, split, ranges,
// key record and SPI rows. 0, or -1 with the packet discarded when the block
// names one.
int spi_answer(Answer* a, bool split, const char* who, QxIpsecKey* key, uint32_t* flags) {
    // Checked before the split result, so an SPI answer without usable SAs ends here, its
    // descriptor still being zero.
    if (a->zero_descriptor()) {
        qx_error_log(0, 0, "%s: zero methods descriptor", who);
        return fail(*a, who);
    }
    // A short answer has no SA records and cannot be installed, but its block may name a held
    // packet, which is discarded. An unsplit answer has no block and so no packet id.
    if (!split || a->short_form) {
        QXDEBUG("get_SAs_from_data: cannot process message");
        return split ? fail(*a, who) : -1;
    }
    // Must come before key_record, which reads the ranges this puts in the block.
    ranges_from_sas(a);
    *key = key_record(*a, QX_SCHEME_ISAKMP);
    if (store_spis(*a, *key, flags, nullptr, who) != 0) return fail(*a, who);
    return 0;
}

}  // namespace

// Replaces the whole set of callbacks at once; a pointer left null in calls switches that callback
// off.
void qxisakmp_set_engine_calls(const QxIsakmpEngineCalls& calls) { g_calls = calls; }

// Does nothing for id 0, which stands for no held packet. A failed release is logged and not
// returned, so callers cannot react to it.
void qxisakmp_sendhold(uint32_t packet_id) {
    if (!packet_id) return;
    QXDEBUG("qxisakmp_sendhold: (%d)", packet_id);
    if (qxsendhold(packet_id) != 0) QXDEBUG("qxisakmp_sendhold (%d) failed", packet_id);
}

int qxisakmp_recv_sa_by_methods(const IsakmpdMessage* hdr, const uint8_t* body, size_t len) {
    static const char* const who = "qxisakmp_recv_sa_by_methods";
    QXDEBUG("qxisakmp_recv_sa_by_methods: received answer to methods request");
    Answer a;
    const bool split = locate(hdr, body, len, &a);
    // Tested after the split, so the engine gets the block and text if the answer has them, but
    // before the other checks, because a refusal need not carry SAs or a descriptor.
    if (isakmpd_reply_failed(*hdr)) return report_error(a, QXISAKMP_ANS_METHODS, who);
    const bool manual = hdr->type == QXISAKMP_ANS_MANUAL;
    if (a.zero_descriptor()) {
        qx_error_log(0, 0, "qxisakmp_recv_sa_by_methods: zero methods descriptor");
        return fail(a, who);
    }
    // No block was copied, so there is no packet id to discard.
    if (!split) {
        QXDEBUG(manual ? "get_SAs_from_data: cannot process message (Manual)" : "get_SAs_from_data: cannot process message");
        return -1;
    }
    ranges_from_sas(&a);
    if (a.short_form) {
        // Only an authentication result came: nothing keys the connection.
        QXDEBUG("qxisakmp_recv_sa_by_methods: answer without SAs");
        // The engine hears of the authentication, yet the result is -1 and the packet is
        // discarded, as no SA exists to send it with.
        report_success(a, QXISAKMP_ANS_METHODS);
        return fail(a, who);
    }
    const QxIpsecKey key = key_record(a, manual ? QX_SCHEME_MANUAL : QX_SCHEME_ISAKMP);
    uint32_t flags = 0;
    uint8_t is_new = 0;
    if (store_spis(a, key, &flags, &is_new, who) != 0) return fail(a, who);
    QXDEBUG("qxisakmp_recv_sa_by_methods: is_new: %d", flags);

    // Owned by this function until the timer accepts it or write_outbound_info takes it; each
    // error exit in between has to call free_record.
    OutboundRecord* rec = new OutboundRecord;
    rec->spi_flags = flags;
    const bool outbound_new = (flags & QXIPSEC_SPI_OUTBOUND) != 0;
    // Manual SAs are stored each time. Negotiated ones are stored only when store_spis wrote an
    // outbound row; otherwise the record has no pending rows and just the connection entry is
    // written.
    if (manual || outbound_new) {
        if (qxisakmp_store_sa_in_tables(a, spi_of(a.out_ah), spi_of(a.out_esp), a.out_esp, a.out_ah, rec) !=
            0) {
            free_record(rec);
            return fail(a, who);
        }
    }
    QxConnId conn;
    std::memcpy(&conn, a.block + qxrqb::conn, sizeof conn);
    QxTuple t = qxconn_tuple(conn);
    // Protocols other than TCP and UDP have no ports to use here, so the rule word takes the
    // source port's place and the destination port is 0. An ICMP connection becomes {src, rule,
    // dst, 0, 1}.
    if (t.proto != QX_PROTO_TCP && t.proto != QX_PROTO_UDP) {
        t.sport = qxipsec_word(a.block, qxrqb::rule);
        t.dport = 0;
    }
    const bool outgoing = a.block[qxrqb::direction] == 1;
    // A buffer separate from the one write_session creates. qxipsec_set_row frees the buffer of a
    // row it replaces, so sharing one would leave this entry naming freed memory after the next
    // session update.
    const uint32_t conn_kbuf = qx_kbuf_create(&key, sizeof key);
    if (!conn_kbuf) {
        QXDEBUG("qxisakmp_recv_sa_by_methods: kbuf error");
        free_record(rec);
        return fail(a, who);
    }
    const uint32_t entry[8] = {t.src, t.sport, t.dst, t.dport, t.proto, conn_kbuf, outgoing ? 3u : 4u, 0};
    // From here the record owns conn_kbuf, and free_record covers it.
    std::memcpy(rec->conn, entry, sizeof entry);
    if (write_session(a, key, who) != 0) {
        free_record(rec);
        return fail(a, who);
    }
    after_session(a, who);
    // Set only now because the earlier error exits discard the packet through fail, which takes
    // the id from the block.
    rec->packet_id = a.packet_id();
    // The wait applies only to an outgoing connection whose block asks for it and whose outbound
    // SA is new. Once the timer is set it owns rec, which must not be touched again; success is
    // reported before the rows are written. If no timer can be set, the rows are written at once
    // below.
    if (outgoing && qxipsec_word(a.block, qxrqb::delay) && outbound_new &&
        T_event_timeout(QXISAKMP_OUTBOUND_DELAY_MS, write_outbound_later, rec)) {
        return report_success(a, QXISAKMP_ANS_METHODS);
    }
    // write_outbound_info has already discarded the packet and freed the record, so neither is
    // repeated here.
    if (write_outbound_info(rec) != 0) return -1;
    return report_success(a, QXISAKMP_ANS_METHODS);
}

namespace {

// SAs that no held connection waits for (a negotiation the peer began, a
// refresh, two hosts): SPI rows, the SA rows of new outbound SAs and the
// session row; no "connections" entry and no packet released.
int install_sas(const IsakmpdMessage* hdr, const uint8_t* body, size_t len, int code, const char* who) {
    Answer a;
    const bool split = locate(hdr, body, len, &a);
    if (isakmpd_reply_failed(*hdr)) return report_error(a, code, who);
    QxIpsecKey key{};
    uint32_t flags = 0;
    // spi_answer has already discarded any packet, so a plain -1 is enough.
    if (spi_answer(&a, split, who, &key, &flags) != 0) return -1;
    // The flag is set only if an outbound SPI row was written. No packet or timer is involved, so
    // the null record makes the SA rows go to the kernel right away.
    if (flags & QXIPSEC_SPI_OUTBOUND) {
        QXDEBUG("qxisakmp_new_sa_notify: received new SAs");
        if (qxisakmp_store_sa_in_tables(a, spi_of(a.out_ah), spi_of(a.out_esp), a.out_esp, a.out_ah,
                                        nullptr) != 0) {
            QXDEBUG("qxisakmp_new_sa_notify: can't store SPI in tables");
            return fail(a, who);
        }
    } else {
        QXDEBUG("qxisakmp_new_sa_notify: received known SAs, not updating kernel tables");
    }
    // Written for known SAs too, so the session follows the latest key record even when the SA
    // rows stay as they are.
    if (write_session(a, key, who) != 0) return fail(a, who);
    after_session(a, who);
    return report_success(a, code);
}

}  // namespace

int qxisakmp_new_sa_notify(const IsakmpdMessage* hdr, const uint8_t* body, size_t len) {
    QXDEBUG("qxisakmp_new_sa_notify: notified.");
    return install_sas(hdr, body, len, QXISAKMP_ANS_NEW, "qxisakmp_new_sa_notify");
}

int qxisakmp_recv_sa_for_hosts(const IsakmpdMessage* hdr, const uint8_t* body, size_t len) {
    QXDEBUG("qxisakmp_recv_sa_for_hosts: received answer to hosts request");
    // The length and form are tested before the block is read: only a full answer holds it at
    // FULL_BLOCK, a short one has it at the start.
    if (len >= QXISAKMP_FULL_MIN && hdr->form == 0) {
        const int32_t test = static_cast<int32_t>(qxipsec_word(body + FULL_BLOCK, qxrqb::test));
        if (test != 0) std::printf("Test %d: ended successfully\n", test);
    }
    return install_sas(hdr, body, len, QXISAKMP_ANS_METHODS, "qxisakmp_recv_sa_for_hosts");
}

// Writes the SPI rows and releases the packet; it adds no SA, session or connection row and does
// not call the engine's success callback. A failed release still returns 0, since the rows are in
// place.
int qxisakmp_recv_sa_by_spi(const IsakmpdMessage* hdr, const uint8_t* body, size_t len) {
    static const char* const who = "qxisakmp_recv_sa_by_spi";
    QXDEBUG("qxisakmp_recv_sa_by_spi: received answer to SPI request");
    Answer a;
    const bool split = locate(hdr, body, len, &a);
    if (isakmpd_reply_failed(*hdr)) return report_error(a, QXISAKMP_ANS_SPI, who);
    QxIpsecKey key{};
    uint32_t flags = 0;
    if (spi_answer(&a, split, who, &key, &flags) != 0) return -1;
    if (const uint32_t id = a.packet_id(); id && qxsendhold(id) != 0) {
        QXDEBUG("qxisakmp_recv_sa_by_spi: qxsendhold failed");
        return 0;
    }
    QXDEBUG("qxisakmp_recv_sa_by_spi: Isakmp trap success");
    return 0;
}

int qxisakmp_delete_my_sa(const IsakmpdMessage* hdr) {
    QXDEBUG("qxisakmp_delete_my_sa: received deletion request (my SA)");
    const uint32_t spi = qxipsec_word(hdr->id2, 0);
    const uint32_t key[2] = {kLoopback, spi};
    std::vector<uint32_t> value;
    int count = 0;
    // The handle is read before the row is deleted, as afterwards nothing would name the buffer.
    // If the deletion fails, the buffer is kept because the row may still use it.
    const bool had = qx_dtab_get("inbound_SPI", key, 2, &value, &count) > 0;
    if (qx_dtab_del("inbound_SPI", key, 2) != 0) {
        QXDEBUG("qxisakmp_delete_my_sa: couldn't modify SPI_table");
        return -1;
    }
    // The row named its SA record: it goes with the row.
    if (had && value[0]) qx_kbuf_free(value[0], __FILE__, __LINE__);
    QXDEBUG("qxisakmp_delete_my_sa: SPI %x deleted", spi);
    return 0;
}

// Works backwards from the SPI: the outbound row names a key record, and that record holds the
// methods and ranges that form the key of the SA row. Without a readable key record the SA row
// cannot be found, so nothing is deleted.
int qxisakmp_delete_peer_sa(const IsakmpdMessage* hdr) {
    const uint32_t spi = qxipsec_word(hdr->id2, 0);
    QXDEBUG("qxisakmp_delete_peer_sa: received deletion request, peer SA %02x", spi);
    const uint32_t out_key[2] = {hdr->peer, spi};
    std::vector<uint32_t> value;
    int count = 0;
    if (qx_dtab_get("outbound_SPI", out_key, 2, &value, &count) < 1) {
        QXDEBUG("qxisakmp_delete_peer_sa: couldn't get value from outbount_SPI table: %x %x", hdr->peer, spi);
        return -1;
    }
    const uint32_t key_buf = value[0];
    QxIpsecKey k{};
    size_t got = 0;
    if (qx_kbuf_get(key_buf, &k, sizeof k, &got) != 0 || got != sizeof k) {
        QXDEBUG("qxisakmp_delete_peer_sa: failed to read keyid %x", key_buf);
        return -1;
    }
    QXDEBUG("keyid: %x %x %x %x %x-%x %x-%x\n", k.scheme, k.peer, k.esp_methods, k.ah_methods, k.my_first, k.my_last,
            k.peer_first, k.peer_last);
    // Picks the table and the matching methods word: ESP when the record has ESP methods,
    // otherwise AH.
    const bool esp = k.esp_methods != 0;
    const SaTable& t = esp ? kEspTable : kAhTable;
    const uint32_t sa_key[6] = {k.peer, esp ? k.esp_methods : k.ah_methods, k.my_first, k.my_last, k.peer_first,
                                k.peer_last};
    std::vector<uint32_t> sa_value;
    std::vector<uint8_t> sa(t.length);
    size_t sa_len = sa.size();
    // sa_len goes in as the room in sa and is checked afterwards, before the SPI is read. If SPI
    // 0x10 was renewed as 0x20 under the same key, a deletion of 0x10 finds 0x20 here and leaves
    // the row alone.
    if (qxtab_get_entries_ex(t.name, sa_key, 6, &sa_value, &count, nullptr, nullptr, &sa_len, sa.data()) > 0) {
        // A newer SA of the same methods keeps its row.
        if (sa_len >= SA_SPI + 4 && qxipsec_word(sa.data(), SA_SPI) == spi && qx_dtab_del(t.name, sa_key, 6) == 0)
            qx_kbuf_free(sa_value[0], __FILE__, __LINE__);
    } else {
        QXDEBUG("qxisakmp_delete_peer_sa: SA not in %s (reasonable)", t.name);
    }
    // The key buffer is freed only once the row that named it is gone.
    if (qx_dtab_del("outbound_SPI", out_key, 2) == 0) qx_kbuf_free(key_buf, __FILE__, __LINE__);
    return 0;
}

int qxisakmp_recv_log(const IsakmpdMessage*, const uint8_t* body, size_t len) {
    // The body is the 100-byte log record and then the text.
    if (!body || len <= QXISAKMP_LOG_RECORD) {
        QXDEBUG("qxisakmp_recv_log: log message too short\n");
        return -1;
    }
    const std::string text = text_of(body + QXISAKMP_LOG_RECORD, len - QXISAKMP_LOG_RECORD);
    if (g_calls.log) g_calls.log(body, text.c_str());
    else QXDEBUG("qxisakmp_recv_log: %s", text.c_str());
    return 0;
}

// Entry point for the daemon's messages. A null body is accepted only with length 0; handlers
// check the length before they read the body.
int qxisakmp_client_receive(const IsakmpdMessage* hdr, const uint8_t* body, size_t len) {
    if (!hdr || (!body && len)) {
        QXDEBUG("qxike_recv_from_isakmpd: NULL hdr or data");
        return -1;
    }
    static const uint8_t kEmpty[1] = {};
    // Gives the handlers a non-null pointer for offsets and comparisons, while len stays 0.
    if (!body) body = kEmpty;
    switch (hdr->type) {
        case QXISAKMP_ANS_METHODS:
        case QXISAKMP_ANS_MANUAL: return qxisakmp_recv_sa_by_methods(hdr, body, len);
        case QXISAKMP_ANS_HOSTS: return qxisakmp_recv_sa_for_hosts(hdr, body, len);
        case QXISAKMP_ANS_NEW: return qxisakmp_new_sa_notify(hdr, body, len);
        case QXISAKMP_ANS_SPI: return qxisakmp_recv_sa_by_spi(hdr, body, len);
        // Deletions need only the header: the SPI is the first word of its second identifier.
        case QXISAKMP_ANS_DEL_PEER:
        case QXISAKMP_ANS_DEL_PEER2: return qxisakmp_delete_peer_sa(hdr);
        case QXISAKMP_ANS_DEL_MINE:
        case QXISAKMP_ANS_DEL_MINE2: return qxisakmp_delete_my_sa(hdr);
        case QXISAKMP_ANS_LOG: return qxisakmp_recv_log(hdr, body, len);
    }
    QXDEBUG("unknown message type from ISAKMP daemon %d", hdr->type);
    return -1;
}
