/*
 * Turns a phase-1 state into a row, copies the row into a kernel buffer and names that buffer from
 * one to four table entries, so that an SA can be found by its cookies or as the peer's latest.
 * g_refs counts the entries that name each buffer, and dropping the last reference frees it. A
 * write notes what each entry held before, then either commits, which releases the replaced
 * buffers, or rolls back, which restores them. Built and found rows come back in two static
 * buffers, so a result must be used or copied before the next call overwrites it.
 */
#include "qxisakmp/isakmp_sastore.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkbuf.h"
#include "qxisakmp/isakmp_timeout.h"
#include "qxisakmp/isakmpd.h"
#include "qxisakmp/isakmpd_internal.h"
#include "qxuserc/client/qxuserc_topo.h"

namespace {

constexpr uint32_t kDefaultLife = 2592000;  // 30 days
constexpr uint32_t kUserLife = 86400;
// Seconds before expiry at which an SA without a user falls due for renegotiation.
constexpr uint32_t kRenegEarly = 60;

IkeSaRow g_row;        // IkeSAFromState's
// Filled only when a lookup succeeds, so a failed lookup leaves the previous result intact.
IkeSaRow g_found_row;  // findSAByPeer's

// References to each kernel buffer from the entries this store wrote.
std::map<uint32_t, int> g_refs;

void ref(uint32_t kb) { ++g_refs[kb]; }
// Drops one reference and frees the buffer with the last. A number without a count here, such as
// one left over after sastore_forget_refs, is ignored and not freed.
void unref(uint32_t kb) {
    auto it = g_refs.find(kb);
    if (it == g_refs.end()) return;
    if (--it->second > 0) return;
    g_refs.erase(it);
    qx_kbuf_free(kb, "isakmp_sastore", __LINE__);
}

// Makes two host-order words of an 8-byte cookie: bytes 01 02 03 04 give 0x01020304. The memcpy
// lets the cookie sit at any alignment, as it may inside a packet.
void cookie_words(const uint8_t* c, uint32_t* out) {
    uint32_t w[2];
    std::memcpy(w, c, 8);
    out[0] = ntohl(w[0]);
    out[1] = ntohl(w[1]);
}

// An entry as it was before a write, to put back on failure.
struct Prior {
    std::vector<uint32_t> key;
    std::optional<std::vector<uint32_t>> value;
    uint32_t left = 0;  // seconds of time-out left (0: none)
};

// Returns the value words of an entry. No entry gives nullopt and an entry without values an empty
// vector, so callers check for both before they take word 0, the kernel buffer's number.
std::optional<std::vector<uint32_t>> read_entry(const std::vector<uint32_t>& key, uint32_t* left) {
    std::vector<uint32_t> v;
    int count = 0;
    uint32_t x1 = 0, x2 = 0, cursor = 0;
    int n = qx_dtab_get_ex(IKE_SA_TABLE, key.data(), static_cast<int>(key.size()), &v, &count, &x1, &x2, &cursor, 0);
    if (n < 0) return std::nullopt;
    if (left) *left = x2;
    v.resize(static_cast<size_t>(n));
    return v;
}

// The value has to be read before the delete, since only the entry tells which buffer loses a
// reference. If the delete fails, the entry still names the buffer and the count stays.
int del_entry(const std::vector<uint32_t>& key) {
    auto old = read_entry(key, nullptr);
    if (!old) return -1;
    if (qx_dtab_del(IKE_SA_TABLE, key.data(), static_cast<int>(key.size())) != 0) return -1;
    if (!old->empty()) unref((*old)[0]);
    return 0;
}

// Writes an entry naming kbuf kb (its reference already counted) with a
// time-out; the entry it replaces gives up its reference. 0 or -1 (the
// entry is then left as it was, the new reference dropped).
int put_entry(const std::vector<uint32_t>& key, const std::vector<uint32_t>& value, uint32_t timeout,
              std::vector<Prior>* undo, const char* set_text, const char* timeout_text) {
    Prior p;
    p.key = key;
    // Taken before the set overwrites the entry; the remaining time-out is kept too, so that a
    // restored entry does not outlive its SA.
    p.value = read_entry(key, &p.left);
    std::vector<uint32_t> words = key;
    words.insert(words.end(), value.begin(), value.end());
    if (qx_dtab_set(IKE_SA_TABLE, words.data(), static_cast<int>(key.size()), static_cast<int>(words.size())) != 0) {
        qx_error_log(0, 0, "%s", set_text);
        // Nothing was written, so this entry gets no undo record and its reference is dropped
        // here; roll_back would not see it.
        unref(value[0]);
        return -1;
    }
    if (qx_dtab_set_timeout(IKE_SA_TABLE, key.data(), static_cast<int>(key.size()), timeout) != 0) {
        qx_error_log(0, 0, "%s", timeout_text);
        // The entry already exists without its time-out. Recording it leaves both its removal and
        // its reference to the caller's roll_back.
        undo->push_back(std::move(p));
        return -1;
    }
    // The replaced entry's buffer keeps its reference until the write is
    // known good: a rollback puts that entry back.
    undo->push_back(std::move(p));
    return 0;
}

// Puts back what the failed write replaced, and drops its references.
void roll_back(std::vector<Prior>& undo, uint32_t kb) {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        qx_dtab_del(IKE_SA_TABLE, it->key.data(), static_cast<int>(it->key.size()));
        unref(kb);
        // The old buffer still has its reference, because commit has not run, so the entry can
        // name it again without another ref.
        if (it->value) {
            std::vector<uint32_t> words = it->key;
            words.insert(words.end(), it->value->begin(), it->value->end());
            qx_dtab_set(IKE_SA_TABLE, words.data(), static_cast<int>(it->key.size()), static_cast<int>(words.size()));
            if (it->left) qx_dtab_set_timeout(IKE_SA_TABLE, it->key.data(), static_cast<int>(it->key.size()), it->left);
        }
    }
}

// Releases the buffers of the replaced entries. It may run only once no later write can fail, as a
// released buffer may be freed and roll_back could no longer restore its entry.
void commit(std::vector<Prior>& undo) {
    for (Prior& p : undo)
        if (p.value && !p.value->empty()) unref((*p.value)[0]);
}

std::vector<uint32_t> exact_key(const IkeSaRow* row, uint32_t second) {
    std::vector<uint32_t> k = {row->peer, second, 0, 0, 0, 0};
    cookie_words(row->icookie, &k[2]);
    cookie_words(row->rcookie, &k[4]);
    return k;
}

// Deletes the entries that pick accepts, working from a snapshot of the table. In a row the low 16
// bits of word 0 give the key length and the key follows from word 1. An entry that has vanished
// since the snapshot does not stop the loop.
int delete_rows(const char* who, bool (*pick)(const QxDtabRow& row, uint32_t arg), uint32_t arg) {
    QxStatTab st;
    if (qx_stat_tab(IKE_SA_TABLE, &st, 0, 0) != 0 || st.status.id < 0) {
        qx_error_log(0, 0, "%s: failed to stat tab %s.", who, IKE_SA_TABLE);
        return -1;
    }
    for (const QxDtabRow& r : st.rows) {
        const uint32_t k = r.words[0] & 0xffff;
        if (k == 0 || k > 32 || !pick(r, arg)) continue;
        del_entry(std::vector<uint32_t>(r.words + 1, r.words + 1 + k));
    }
    return 0;
}

}  // namespace

// Works out the expiry in steps, each of which can only shorten it: the state's own time or the
// 30-day default, then the one-day limit for a user, then both certificates. With now = 1000000
// and no expiry set, an SA without a user expires at 3592000 and is due at 3591940; with a user
// both are 1086400.
const IkeSaRow* IkeSAFromState(const IkePhaseContext* st, uint32_t peer, const IkeSaExtra* extra) {
    static const IkeSaExtra kNone;
    const IkeSaExtra& x = extra ? *extra : kNone;
    IkeSaRow& r = g_row;
    r = IkeSaRow{};
    const time_t now = qxisakmpd_now();
    std::memcpy(r.icookie, st->icookie, 8);
    std::memcpy(r.rcookie, st->rcookie, 8);
    r.enc_alg = static_cast<uint8_t>(st->enc_row);
    r.hash_alg = static_cast<uint8_t>(st->hash_row);
    r.auth_word = static_cast<uint32_t>(st->auth_method);
    r.key_len = static_cast<uint32_t>(st->keys.prf_len);
    std::memcpy(r.skeyid_d, st->keys.skeyid_d, 20);
    std::memcpy(r.skeyid_a, st->keys.skeyid_a, 20);
    std::memcpy(r.skeyid_e, st->keys.skeyid_e, 20);
    // Copies at most the row's 24 bytes, though the state can hold 64; a negative length copies
    // nothing.
    std::memcpy(r.enc_key, st->keys.enc_key, std::min<size_t>(sizeof r.enc_key, std::max(0, st->keys.enc_key_len)));
    std::memcpy(r.iv, st->iv, 8);
    // The translation works in network order, the row and the table keys in host order.
    r.peer = ntohl(qxuserc_db_translate_address(htonl(peer)));
    const bool user = x.user_flag != 0;
    r.user_flag = user ? 1 : 0;

    time_t exp;
    if (st->expiry > 0) {
        exp = st->expiry;
    } else {
        exp = now + kDefaultLife;
        IKE_DEBUG("IkeSAFromState: set default Isakmp sa expire time");
    }
    // An SA that carries an authenticated user lives a day at most.
    if (user && exp > now + kUserLife) exp = now + kUserLife;
    if (x.peer_cert_expiry > 0 && x.peer_cert_expiry < exp) {
        exp = x.peer_cert_expiry;
        IKE_DEBUG("IkeSAFromState: Isakmp sa expiry bounded by peer cert expiry");
    }
    if (x.own_cert_expiry > 0 && x.own_cert_expiry < exp) {
        exp = x.own_cert_expiry;
        IKE_DEBUG("IkeSAFromState: Isakmp sa expiry bounded by my cert expiry");
    }
    IKE_DEBUG("IkeSAFromState: Isakmp sa expire time set to +%d", static_cast<int>(exp - now));
    const time_t reneg = user ? exp : exp - kRenegEarly;
    IKE_DEBUG("IkeSAFromState: Isakmp sa reneg time set to +%d", static_cast<int>(reneg - now));
    r.expiry = static_cast<uint32_t>(exp);
    r.reneg = static_cast<uint32_t>(reneg);
    r.created = static_cast<uint32_t>(now);
    r.peer_cert_expiry = static_cast<uint32_t>(x.peer_cert_expiry);
    r.own_cert_expiry = static_cast<uint32_t>(x.own_cert_expiry);
    r.second_word = x.second_word;
    std::memcpy(r.words, x.words, sizeof r.words);
    if (user) {
        // The row was zeroed above, so the last byte stays 0 and ends the name.
        std::strncpy(r.user, st->user_name, sizeof r.user - 1);
        IKE_DEBUG("IkeSAFromState: User %s saved", r.user);
    }
    return &r;
}

int SAstore(const IkePhaseContext* st, uint32_t peer, const IkeSaExtra* extra) {
    IKE_DEBUG("SAstore: saving SA");
    if (!st) return -1;
    return WriteSA(IkeSAFromState(st, peer, extra), 1);
}

// Writes the exact entry, then the peer entry, each again under 0 when the second word is set. The
// creation reference keeps the buffer alive meanwhile: with four entries the count climbs to 5 and
// ends at 4.
int WriteSA(const IkeSaRow* row, int force) {
    if (!row) {
        qx_error_log(0, 0, "WriteSA: No sa given");
        return -1;
    }
    const uint32_t kb = qx_kbuf_create(row, sizeof *row);
    if (kb == 0) {
        qx_error_log(0, 0, "WriteSA: kbuf error");
        return -1;
    }
    ref(kb);
    const time_t now = qxisakmpd_now();
    // A row already past its expiry gets one second, which also keeps the unsigned difference from
    // wrapping.
    const uint32_t timeout = row->expiry > now ? static_cast<uint32_t>(row->expiry - now) : 1;
    std::vector<Prior> undo;
    // Brings the count to zero, which frees the new buffer. If the third of four sets fails, the
    // count is 4: put_entry drops one, roll_back two and the last unref the creation reference.
    auto fail = [&] {
        roll_back(undo, kb);
        unref(kb);
        return -1;
    };
    const uint32_t second = row->second_word;
    std::vector<uint32_t> ek = exact_key(row, second);
    ref(kb);
    if (put_entry(ek, {kb, row->user_flag, row->reneg}, timeout, &undo, "WriteSA: failed to set IKE_SA_table (1)",
                  "WriteSA: SPI_table: failed to set timeout in IKE_SA_table (1)") != 0)
        return fail();
    if (second != 0) {
        ref(kb);
        if (put_entry(exact_key(row, 0), {kb, row->user_flag, row->reneg}, timeout, &undo,
                      "WriteSA: failed to set IKE_SA_table (2)",
                      "WriteSA: SPI_table: failed to set timeout in IKE_SA_table (2)") != 0)
            return fail();
    }
    // Without force, an SA that is not the peer's latest is refreshed under its cookies only, so
    // it cannot displace a newer one from the peer entries.
    if (!force && !is_most_recent_sa(row)) {
        commit(undo);
        unref(kb);
        return 0;
    }
    std::vector<uint32_t> pv = {kb, ek[2], ek[3], ek[4], ek[5], row->user_flag, row->reneg};
    ref(kb);
    if (put_entry({row->peer, second}, pv, timeout, &undo, "WriteSA: failed to set IKE_SA_table (3)",
                  "WriteSA: failed to set timeout in IKE_SA_table (3)") != 0)
        return fail();
    if (second != 0) {
        ref(kb);
        if (put_entry({row->peer, 0}, pv, timeout, &undo, "WriteSA: failed to set IKE_SA_table (4)",
                      "WriteSA: SPI_table: failed to set timeout in IKE_SA_table (4)") != 0)
            return fail();
    }
    commit(undo);
    // The creation reference goes; the entries hold theirs.
    unref(kb);
    return 0;
}

// A packet must have at least 16 readable bytes, the two cookies at its start. There is no
// fallback from a non-zero second word to 0; sa_of does that.
const IkeSaRow* findSAByPeer(uint32_t peer, uint32_t second, const uint8_t* packet, int valid_check) {
    std::vector<uint32_t> key = {peer, second};
    if (packet) {
        key.resize(6);
        cookie_words(packet, &key[2]);
        cookie_words(packet + 8, &key[4]);
    }
    std::vector<uint32_t> v;
    int count = 0;
    uint32_t x1 = 0, x2 = 0;
    size_t len = sizeof g_found_row;
    IkeSaRow row{};
    int n = qxtab_get_entries_ex(IKE_SA_TABLE, key.data(), static_cast<int>(key.size()), &v, &count, &x1, &x2, &len,
                                 &row);
    if (n <= 0) {
        IKE_DEBUG("%s: Valid ISAKMP SA was not found", "findSAByPeer");
        return nullptr;
    }
    // A buffer of another size does not hold an IkeSaRow.
    if (len != sizeof row) {
        IKE_DEBUG("%s: kbuf operation failed", "findSAByPeer");
        return nullptr;
    }
    if (valid_check && row.reneg <= static_cast<uint32_t>(qxisakmpd_now())) {
        IKE_DEBUG("%s: Valid ISAKMP SA was not found", "findSAByPeer");
        return nullptr;
    }
    IKE_DEBUG("%s: ISAKMP SA was found", "findSAByPeer");
    g_found_row = row;
    return &g_found_row;
}

int is_most_recent_sa(const IkeSaRow* row) {
    if (!row) return 0;
    auto v = read_entry({row->peer, 0}, nullptr);
    if (!v) {
        IKE_DEBUG("is_most_recent_sa: failed to find sa for peer %x", row->peer);
        return 0;
    }
    if (v->size() != 7) {
        IKE_DEBUG("is_most_recent_sa: number of vals  %d != 7", static_cast<int>(v->size()));
        return 0;
    }
    std::vector<uint32_t> ek = exact_key(row, 0);
    // Compares the four cookie words, which follow the buffer number in the peer entry and the two
    // address words in the exact key.
    return std::equal(ek.begin() + 2, ek.end(), v->begin() + 1) ? 1 : 0;
}

int SAdeleteNoPL(const IkeSaRow* row) {
    if (!row) return -1;
    IKE_DEBUG("deleting ISAKMP SA");
    // Asked before anything is deleted, since the answer comes from the peer entry. When a newer
    // SA holds that entry, only this row's exact entries go.
    const bool recent = is_most_recent_sa(row) == 1;
    del_entry(exact_key(row, row->second_word));
    if (row->second_word != 0) del_entry(exact_key(row, 0));
    if (recent) {
        del_entry({row->peer, row->second_word});
        if (row->second_word != 0) del_entry({row->peer, 0});
    }
    return 0;
}

int SAdeleteAll() {
    return delete_rows(
        "SAdeleteAll",
        [](const QxDtabRow& r, uint32_t) {
            const uint32_t k = r.words[0] & 0xffff;
            // The kernel's keep flag sits in the element's flag word.
            if (k == 6) return (r.words[19] & 1) == 0;
            if (k == 2) return (r.words[23] & 1) == 0;
            return true;
        },
        0);
}

// The peer, in host order, is the first key word of both entry forms, so one test finds them all.
// Unlike SAdeleteAll, this ignores the keep flag.
int DeleteAllPeersSAs(uint32_t peer) {
    return delete_rows(
        "DeleteAllPeersSAs", [](const QxDtabRow& r, uint32_t p) { return r.words[1] == p; }, peer);
}

// Clears the counts without freeing any buffer.
void sastore_forget_refs() { g_refs.clear(); }

namespace {

// The SA of a peer for an own address (network order), else its common one.
const IkeSaRow* sa_of(uint32_t peer, uint32_t own) {
    const IkeSaRow* row = own ? findSAByPeer(ntohl(peer), ntohl(own), nullptr, 0) : nullptr;
    return row ? row : findSAByPeer(ntohl(peer), 0, nullptr, 0);
}

const IkeSaStoreAccess kAccess = {
    [](uint32_t peer, uint32_t own) -> time_t {
        const IkeSaRow* row = sa_of(peer, own);
        return row ? static_cast<time_t>(row->created) : 0;
    },
    [](uint32_t peer, uint32_t own) {
        const IkeSaRow* found = sa_of(peer, own);
        if (!found) return -1;
        // Due for renegotiation from now on.
        IkeSaRow row = *found;
        // The expiry stays as it was, so the SA can still be found, but no longer with valid_check
        // set.
        row.reneg = static_cast<uint32_t>(qxisakmpd_now());
        return WriteSA(&row, 1);
    },
};

}  // namespace

void sastore_install_access() { qxisakmp_set_sa_store_access(&kAccess); }

// Counts references, not buffers: one SA written under four entries counts 4.
size_t sastore_kbuf_refs() {
    size_t n = 0;
    for (auto& [kb, c] : g_refs) n += static_cast<size_t>(c);
    return n;
}
