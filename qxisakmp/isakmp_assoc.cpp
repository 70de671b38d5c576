#include "qxisakmp/isakmp_assoc.h"

#include <arpa/inet.h>

#include <cstring>

#include "lib/qxu/hash_mk.h"
#include "qxisakmp/isakmp_io.h"
#include "qxisakmp/isakmpd.h"
#include "qxisakmp/isakmpd_internal.h"

namespace {

uint32_t word_at(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

uint32_t sum_words(const void* key, size_t len) {
    uint32_t s = 0;
    for (size_t i = 0; i + 4 <= len; i += 4) s += word_at(static_cast<const uint8_t*>(key) + i);
    return s;
}

// Hash and compare per table; the argument carries the table's index.
constexpr size_t kKeyLen[5] = {sizeof(PeerCookieImsgIDKey), sizeof(PeerMethodsIDsKey), sizeof(PeerMsgIDKey),
                               sizeof(PeerSpiKey), sizeof(PeerSpiKey)};

uint32_t table_hash(const void* key, void* arg) {
    switch (reinterpret_cast<uintptr_t>(arg)) {
        case ASS_T_COOKIE:
            return PeerCookieImsgIDKey_hash(*static_cast<const PeerCookieImsgIDKey*>(key));
        case ASS_T_METHODS:
            return PeerMethodsIDsKey_hash(*static_cast<const PeerMethodsIDsKey*>(key));
        case ASS_T_MSGID:
            return PeerMsgIDKey_hash(*static_cast<const PeerMsgIDKey*>(key));
        default:
            return PeerSpiKey_hash(*static_cast<const PeerSpiKey*>(key));
    }
}

int table_cmp(const void* a, const void* b, void* arg) {
    return std::memcmp(a, b, kKeyLen[reinterpret_cast<uintptr_t>(arg)]);
}

// Newest (largest counter) first.
int newest_first(const void* added, const void* listed, void*) {
    auto x = reinterpret_cast<uintptr_t>(added), y = reinterpret_cast<uintptr_t>(listed);
    return x > y ? -1 : x < y ? 1 : 0;
}

mhash* g_tabs[5] = {};
Negotiations g_active{{}, 0, true};
Negotiations g_waiting{{}, 0, false};
uint64_t g_counter = 0;

void* order_of(const Association* a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a->counter)); }

// The six (table, key) places of an association.
struct Place {
    int table;
    uint8_t key[32];
};

int places_of(const Association* a, Place* out) {
    int n = 0;
    auto put = [&](int t, const void* k) {
        out[n].table = t;
        std::memset(out[n].key, 0, sizeof out[n].key);
        std::memcpy(out[n].key, k, kKeyLen[t]);
        ++n;
    };
    PeerCookieImsgIDKey c = a->cookie_key();
    PeerMethodsIDsKey m = a->methods_key(), mz = a->methods_key(true);
    PeerMsgIDKey i = a->msgid_key();
    PeerSpiKey s1 = a->my_spi_key(), s2 = a->peer_spi_key();
    put(ASS_T_COOKIE, &c);
    put(ASS_T_METHODS, &m);
    put(ASS_T_MSGID, &i);
    put(ASS_T_MYSPI, &s1);
    put(ASS_T_PEERSPI, &s2);
    // With zero methods the second methods key is the first one: entered once.
    if (std::memcmp(&m, &mz, sizeof m) != 0) put(ASS_T_METHODS, &mz);
    return n;
}

void make_tables() {
    for (uintptr_t t = 0; t < 5; ++t) {
        if (g_tabs[t]) continue;
        g_tabs[t] = mhash_new(256, table_hash, table_cmp, newest_first, reinterpret_cast<void*>(t));
    }
}

void destroy_association(Association* a) { delete a; }

void log_expired(const Association* a) {
    uint32_t in_esp = ntohl(a->esp_in.spi), out_esp = ntohl(a->esp_out.spi);
    IKE_DEBUG("AssHT_getNewest: ass has been expired %02x %02x", a->peer, in_esp);
    if (in_esp != 0)
        qx_error_log(0, 0, "\n!!!! Association with peer %02x ESP SPIs %02x %02x has expired\n", a->peer, in_esp,
                     out_esp);
    else
        qx_error_log(0, 0, "\n!!!! Association with peer %02x AH SPIs %02x %02x has expired\n", a->peer,
                     ntohl(a->ah_in.spi), ntohl(a->ah_out.spi));
}

// Every association, through the message-id table.
std::vector<Association*> all_associations() {
    std::vector<Association*> out;
    if (!g_tabs[ASS_T_MSGID]) return out;
    mhash_iter* it = mhash_iter_new(g_tabs[ASS_T_MSGID]);
    if (!it) return out;
    while (void* p = mhash_iter_next(it)) out.push_back(static_cast<Association*>(p));
    mhash_iter_free(it);
    return out;
}

bool keep_flagged(const Association* a) {
    return (a->esp_in.flags & SA_FLAG_KEEP) || (a->esp_out.flags & SA_FLAG_KEEP) ||
           (a->ah_in.flags & SA_FLAG_KEEP) || (a->ah_out.flags & SA_FLAG_KEEP);
}

Negotiation* newest_match(Negotiations* list, bool (*match)(const Association&, const Association&),
                          const Association& key) {
    Negotiation* best = nullptr;
    for (int i = 0; i < list->count; ++i) {
        Negotiation* n = list->negs[i];
        if (n->finished || !n->ass || !match(*n->ass, key)) continue;
        if (!best || n->ass->counter > best->ass->counter) best = n;
    }
    return best;
}

int index_of(const Negotiations* list, const Negotiation* neg) {
    for (int i = 0; i < list->count; ++i)
        if (list->negs[i] == neg) return i;
    return -1;
}

void remove_at(Negotiations* list, int i) {
    Negotiation* n = list->negs[i];
    (list->active ? n->in_active : n->in_waiting) = false;
    list->negs[i] = list->negs[list->count - 1];
    list->negs[--list->count] = nullptr;
}

}  // namespace

uint32_t PeerCookieImsgIDKey_hash(const PeerCookieImsgIDKey& k) { return k.peer + word_at(k.icookie) + k.msgid; }
uint32_t PeerMethodsIDsKey_hash(const PeerMethodsIDsKey& k) {
    return sum_words(&k, sizeof k) + (k.methods[0] != 0 ? 0x11111111u : 0x33333333u);
}
uint32_t PeerMsgIDKey_hash(const PeerMsgIDKey& k) { return k.peer + k.msgid; }
uint32_t PeerSpiKey_hash(const PeerSpiKey& k) { return k.peer + k.esp + k.ah; }

Association::~Association() {
    if (in_tables) AssHTabs_DelAssFromAll(this);
}

std::unique_ptr<Association> Association::clone() const {
    std::unique_ptr<Association> c(new Association(*this));
    c->in_tables = false;
    return c;
}

PeerCookieImsgIDKey Association::cookie_key() const {
    PeerCookieImsgIDKey k{};
    k.peer = peer;
    std::memcpy(k.icookie, icookie, 8);
    k.msgid = msgid;
    return k;
}

PeerMethodsIDsKey Association::methods_key(bool zero_methods) const {
    PeerMethodsIDsKey k{};
    k.peer = peer;
    if (!zero_methods) {
        k.methods[0] = methods[0];
        k.methods[1] = methods[1];
    }
    k.my_first = ids[ID_MY_FIRST];
    k.my_last = ids[ID_MY_LAST];
    k.peer_first = ids[ID_PEER_FIRST];
    k.peer_last = ids[ID_PEER_LAST];
    return k;
}

PeerMsgIDKey Association::msgid_key() const { return {peer, msgid}; }
PeerSpiKey Association::my_spi_key() const { return {peer, esp_in.spi, ah_in.spi}; }
PeerSpiKey Association::peer_spi_key() const { return {peer, esp_out.spi, ah_out.spi}; }

void AssHTabs_Create() {
    AssHTabs_CleanAll(0);
    make_tables();
}

int AssHTabs_AddAssTo(Association* ass) {
    make_tables();
    if (!ass) return -1;
    AssHTabs_deleteOthers(ass);
    Place places[6];
    int n = places_of(ass, places);
    for (int i = 0; i < n; ++i) {
        if (mhash_add(g_tabs[places[i].table], places[i].key, kKeyLen[places[i].table], order_of(ass), ass,
                      nullptr) != 0) {
            qx_error_log(0, 0, "AssHTabs_AddAssTo: insertion has failed (table %d, counter %llu)", places[i].table,
                         static_cast<unsigned long long>(ass->counter));
            for (int j = 0; j < i; ++j) mhash_del(g_tabs[places[j].table], places[j].key, order_of(ass), nullptr);
            return -1;
        }
    }
    ass->in_tables = true;
    return 0;
}

int AssHTabs_DelAssFromAll(Association* ass) {
    if (!ass || !ass->in_tables) return -1;
    Place places[6];
    int n = places_of(ass, places);
    void* got[6] = {};
    int missing = 0;
    for (int i = 0; i < n; ++i) {
        got[i] = mhash_del(g_tabs[places[i].table], places[i].key, order_of(ass), nullptr);
        if (got[i] != ass) ++missing;
    }
    ass->in_tables = false;
    if (missing) {
        qx_error_log(0, 0, "\n\nAssHTabs_DelAssFromAll: deletion failed %x %x %x %x %x %x\n\n", got[0] == ass,
                     got[1] == ass, got[2] == ass, got[3] == ass, got[4] == ass, n > 5 && got[5] == ass);
        return -1;
    }
    return 0;
}

void AssHTabs_deleteOthers(Association* ass) {
    if (!g_tabs[ASS_T_METHODS]) return;
    PeerMethodsIDsKey k = ass->methods_key();
    for (;;) {
        Association* victim = nullptr;
        for (mhash_node* n = mhash_lookup(g_tabs[ASS_T_METHODS], &k); n; n = n->next) {
            auto* a = static_cast<Association*>(n->payload);
            // Only those under the same real methods: the zero-methods key
            // gathers every methods value of the ranges.
            if (a != ass && a->counter <= ass->counter && std::memcmp(a->methods, ass->methods, 8) == 0) {
                victim = a;
                break;
            }
        }
        if (!victim) return;
        IKE_DEBUG("AssHTabs_deleteOthers: deleting previous SA (%x)", ntohl(victim->esp_in.spi));
        destroy_association(victim);
    }
}

int AssHTabs_Store(std::unique_ptr<Association> ass) {
    if (AssHTabs_AddAssTo(ass.get()) != 0) return -1;
    ass.release();
    return 0;
}

void AssHTabs_CleanAll(int keep) {
    for (Association* a : all_associations())
        if (!keep || !keep_flagged(a)) destroy_association(a);
}

void AssHTabs_CleanAllPeer(uint32_t peer) {
    IKE_DEBUG("%s: Delete All Associations with peer %x", "AssHTabs_CleanAllPeer", peer);
    for (Association* a : all_associations())
        if (a->peer == peer) destroy_association(a);
}

void AssHTabs_CleanExpired() {
    time_t now = qxisakmpd_now();
    for (Association* a : all_associations())
        if (a->hard_expiry < now) destroy_association(a);
}

void AssHTabs_printall() {
    for (Association* a : all_associations())
        IKE_DEBUG("ass peer %x msgid %x methods %x-%x SPIs in %x/%x out %x/%x", a->peer, a->msgid, a->methods[0],
                  a->methods[1], ntohl(a->esp_in.spi), ntohl(a->ah_in.spi), ntohl(a->esp_out.spi),
                  ntohl(a->ah_out.spi));
}

size_t AssHTabs_count() { return all_associations().size(); }

Association* AssHT_getNewest(int table, const void* key, int skip_soft_expired) {
    if (table < 0 || table > 4 || !g_tabs[table]) return nullptr;
    time_t now = qxisakmpd_now();
    const Association* destroyed = nullptr;
restart:
    for (mhash_node* n = mhash_lookup(g_tabs[table], key); n; n = n->next) {
        auto* a = static_cast<Association*>(n->payload);
        if (!a) {
            IKE_DEBUG("AssHT_getNewest: empty ass value");
            return nullptr;
        }
        if (a == destroyed) {
            // The tables still name what was just freed: stop here rather
            // than touch it.
            qx_error_log(0, 0, "\n\nAssHT_getNewest: tables are inconsistent %x %x\n\n", a->peer, table);
            return nullptr;
        }
        if (a->hard_expiry >= now) {
            if (skip_soft_expired && a->soft_expiry < now) continue;
            return a;
        }
        log_expired(a);
        destroyed = a;
        destroy_association(a);
        goto restart;
    }
    return nullptr;
}

Association* Ass_MatchPeerCookieImsgID(const Association& key) {
    PeerCookieImsgIDKey k = key.cookie_key();
    Association* a = AssHT_getNewest(ASS_T_COOKIE, &k, 0);
    if (!a) IKE_DEBUG("Ass_MatchPeerCookieImsgID: match has failed");
    else IKE_DEBUG("Ass_MatchPeerCookieImsgID: found SPIs %x %x", ntohl(a->esp_in.spi), ntohl(a->esp_out.spi));
    return a;
}

Association* Ass_MatchPeerMethodsIDs(const Association& key, int skip_soft_expired) {
    PeerMethodsIDsKey k = key.methods_key();
    Association* a = AssHT_getNewest(ASS_T_METHODS, &k, skip_soft_expired);
    if (!a) IKE_DEBUG("Ass_MatchPeerMethodsIDs: match has failed");
    else IKE_DEBUG("Ass_MatchPeerMethodsIDs: found SPIs %x %x", ntohl(a->esp_in.spi), ntohl(a->esp_out.spi));
    return a;
}

Association* Ass_MatchPeerSpi(const Association& key) {
    PeerSpiKey k;
    int table;
    if (key.spi_owner == SPI_OWNER_MINE) {
        k = key.my_spi_key();
        table = ASS_T_MYSPI;
    } else if (key.spi_owner == SPI_OWNER_PEER) {
        k = key.peer_spi_key();
        table = ASS_T_PEERSPI;
    } else {
        IKE_DEBUG("Ass_MatchPeerSpi: Mismatch Owner");
        return nullptr;
    }
    Association* a = AssHT_getNewest(table, &k, 0);
    if (!a) IKE_DEBUG("Ass_MatchPeerSpi: match has failed");
    else IKE_DEBUG("Ass_MatchPeerSpi: found SPIs %x %x", ntohl(a->esp_in.spi), ntohl(a->esp_out.spi));
    return a;
}

int InitializeIsakmpBuffer(IsakmpBuffer* buffer, const uint8_t* data, size_t size) {
    try {
        std::vector<uint8_t> copy(size);
        if (data && size) std::memcpy(copy.data(), data, size);
        buffer->data.swap(copy);
        buffer->length = data ? size : 0;
    } catch (const std::bad_alloc&) {
        qx_error_log(0, 0, "InitializeIsakmpBuffer: new %d bytes failed", static_cast<int>(size));
        return -1;
    }
    return 0;
}

Negotiation::Negotiation() : ass(std::make_unique<Association>()), created(qxisakmpd_now()) {}

Negotiation::~Negotiation() {
    free_auth(auth);
    if (cxt) qxisakmpd_destroy_cxt(cxt);
    cxt = nullptr;
}

int Negotiation::killMe() {
    if (busy > 0 || (ass && ass->initiator == 1 && (retransmitting || repeat_scheduled))) {
        IKE_DEBUG("killMe: refused (busy %d, retrans %d, repeat %d)", busy, retransmitting, repeat_scheduled);
        return -1;
    }
    neg_timers_stop_all(this);
    waits_for = nullptr;
    Negotiations& w = waitingNegotiations();
    for (int i = 0; i < w.count; ++i)
        if (w.negs[i]->waits_for == this) Wakeup(w.negs[i], this);
    if (int i = index_of(&activeNegotiations(), this); i >= 0) remove_at(&activeNegotiations(), i);
    if (int i = index_of(&w, this); i >= 0) remove_at(&w, i);
    IKE_DEBUG("Neg's end");
    delete this;
    return 0;
}

Negotiations& activeNegotiations() { return g_active; }
Negotiations& waitingNegotiations() { return g_waiting; }
uint64_t negotiation_counter() { return g_counter; }

int AddNegotiation(Negotiations* list, Negotiation* neg) {
    if (!neg || !neg->ass) return -1;
    neg->ass->counter = g_counter++;
    if (neg->ass->peer == 0) {
        IKE_DEBUG("AddNegotiation: No peer for negotiation!?");
        return -1;
    }
    if (list->count >= NEGOTIATIONS_MAX) {
        qx_error_log(0, 0, "ISAKMP AddNegotiation: try to handle too many negotiations");
        return -1;
    }
    list->negs[list->count++] = neg;
    (list->active ? neg->in_active : neg->in_waiting) = true;
    return 0;
}

int DeleteNegotiation(Negotiations* list, int index, int kill) {
    if (index < 0 || index >= list->count) {
        IKE_DEBUG("DeleteNeg: out of scope (%d %d)", index, list->count);
        return -1;
    }
    Negotiation* n = list->negs[index];
    if (kill) {
        // A refused kill leaves it listed, to be killed when it can be.
        if (n->killMe() != 0) neg_doom(n);
        return 0;
    }
    remove_at(list, index);
    return 0;
}

int DeleteNegotiation(Negotiations* list, Negotiation* neg, int kill) {
    int i = index_of(list, neg);
    if (i < 0) {
        IKE_DEBUG("DeleteNegotiation<1>: fail to find in list");
        if (kill && neg && neg->killMe() != 0) neg_doom(neg);
        return -1;
    }
    return DeleteNegotiation(list, i, kill);
}

void DeleteAllNegotiations(Negotiations* list) {
    std::vector<Negotiation*> all(list->negs, list->negs + list->count);
    for (Negotiation* n : all) {
        if (index_of(list, n) < 0) continue;  // killed as a waiter's wake-up went
        if (n->killMe() != 0) neg_doom(n);
    }
}

void Negotiations_DeleteExpired(Negotiations* list) {
    time_t now = qxisakmpd_now();
    std::vector<Negotiation*> all(list->negs, list->negs + list->count);
    for (Negotiation* n : all) {
        if (index_of(list, n) < 0 || n->created + 3600 >= now) continue;
        qx_error_log(0, 0, "Negotiations::DeleteExpired: neg %d %x", static_cast<int>(n->ass->counter), n->ass->peer);
        DeleteNegotiation(list, n, 1);
    }
}

Negotiation* MatchPeerMethodsIDs(Negotiations* list, const Association& key) {
    return newest_match(
        list,
        [](const Association& a, const Association& k) {
            return a.peer == k.peer && a.methods[0] == k.methods[0] && a.methods[1] == k.methods[1] &&
                   std::memcmp(&a.ids[ID_MY_FIRST], &k.ids[ID_MY_FIRST], 16) == 0;
        },
        key);
}

Negotiation* MatchPeerCookieIMsgID(Negotiations* list, const Association& key) {
    return newest_match(
        list,
        [](const Association& a, const Association& k) {
            return a.peer == k.peer && a.msgid == k.msgid && std::memcmp(a.icookie, k.icookie, 8) == 0;
        },
        key);
}

Negotiation* MatchPeerMsgID(Negotiations* list, const Association& key) {
    return newest_match(
        list, [](const Association& a, const Association& k) { return a.peer == k.peer && a.msgid == k.msgid; },
        key);
}

Negotiation* MatchPeerP1Neg(Negotiations* list, const Association& key) {
    Negotiation* best = nullptr;
    for (int i = 0; i < list->count; ++i) {
        Negotiation* n = list->negs[i];
        if (n->finished || n->completed || !n->ass || n->ass->peer != key.peer || n->ass->msgid != 0) continue;
        if (!best || n->ass->counter > best->ass->counter) best = n;
    }
    if (!best) IKE_DEBUG("MatchPeerP1Neg: no ongoing phase1 negotiations");
    return best;
}

Negotiation* MatchMySPI(Negotiations* list, uint32_t spi) {
    IkeEngine e = qxisakmpd_engine();
    if (!e.has_spi) return nullptr;
    for (int i = 0; i < list->count; ++i) {
        Negotiation* n = list->negs[i];
        if (n->cxt && e.has_spi(n->cxt, spi, n->ass && n->ass->initiator == 1)) return n;
    }
    return nullptr;
}

Negotiation* MatchByMachineStateId(Negotiations* list, uint32_t state_id) {
    IkeEngine e = qxisakmpd_engine();
    if (!e.state_id || state_id == 0) return nullptr;
    for (int i = 0; i < list->count; ++i) {
        Negotiation* n = list->negs[i];
        if (n->cxt && e.state_id(n->cxt) == state_id) return n;
    }
    return nullptr;
}

void DeleteNegsByPeerCookies(Negotiations* list, uint32_t peer, Negotiation* neg) {
    std::vector<Negotiation*> all(list->negs, list->negs + list->count);
    for (Negotiation* n : all) {
        if (n == neg || index_of(list, n) < 0 || n->ass->peer != peer) continue;
        if (std::memcmp(n->ass->icookie, neg->ass->icookie, 8) != 0 ||
            std::memcmp(n->ass->rcookie, neg->ass->rcookie, 8) != 0)
            continue;
        IKE_DEBUG("  Deleting neg %02x", static_cast<unsigned>(n->ass->counter));
        DeleteNegotiation(list, n, 1);
    }
}

void WakeAllNegotiations(Negotiations* list, Negotiation* finished) {
    std::vector<Negotiation*> all(list->negs, list->negs + list->count);
    for (Negotiation* n : all) Wakeup(n, finished);
}

void Wakeup(Negotiation* waiter, Negotiation* finished) {
    if (!waiter || waiter->waits_for != finished) return;
    waiter->waits_for = nullptr;
    waiter->local_addr = finished->local_addr;
    const Association& a = *waiter->ass;
    if (waiter->request_type == NEG_SPI)
        IKE_DEBUG("Wakeup: Wake negotiation peer %x, SPIs: %x %x owner: %x", a.peer, ntohl(waiter->spis[0]),
                  ntohl(waiter->spis[1]), a.spi_owner);
    else
        IKE_DEBUG("Wakeup: Wake negotiation peer %x, methods %x-%x", a.peer, a.methods[0], a.methods[1]);
    neg_timer_start(waiter, NEG_T_WAKE, 0);
}

void setResolvedPeer(Negotiation* neg, uint16_t port) {
    // Gateways with several interfaces resolve through the gateway
    // resolver, which the request's chosen address already reflects here.
    uint32_t addr = neg->resolved_peer ? neg->resolved_peer : neg->local_addr ? neg->local_addr : neg->ass->peer;
    neg->peer_sa = sockaddr_in{};
    neg->peer_sa.sin_family = AF_INET;
    neg->peer_sa.sin_port = htons(port);
    neg->peer_sa.sin_addr.s_addr = htonl(addr);
}

void Negotiation_SetPeerPort(Negotiation* neg, uint16_t port) {
    neg->peer_port = port;
    neg->peer_sa.sin_port = htons(port);
}

int StoreNegotiationResult(Negotiation* neg, int remove) {
    Association& a = *neg->ass;
    auto smallest = [](std::initializer_list<std::pair<uint32_t, uint32_t>> recs) {
        time_t best = 0;
        for (auto [spi, t] : recs)
            if (spi != 0 && (best == 0 || static_cast<time_t>(t) < best)) best = t;
        return best;
    };
    a.hard_expiry = smallest({{a.esp_in.spi, a.esp_in.expiry},
                              {a.esp_out.spi, a.esp_out.expiry},
                              {a.ah_in.spi, a.ah_in.expiry},
                              {a.ah_out.spi, a.ah_out.expiry}});
    a.soft_expiry = smallest({{a.esp_in.spi, a.esp_in.reneg_time},
                              {a.esp_out.spi, a.esp_out.reneg_time},
                              {a.ah_in.spi, a.ah_in.reneg_time},
                              {a.ah_out.spi, a.ah_out.reneg_time}});
    int rc = AssHTabs_Store(a.clone());
    if (remove) DeleteNegotiation(&activeNegotiations(), neg, 1);
    else neg->sas_stored = true;
    return rc;
}

Negotiation* Negotiations_FindByStateId(uint32_t state_id) {
    return MatchByMachineStateId(&activeNegotiations(), state_id);
}

QxIkeNegCxt* Negotiation_GetLinked(Negotiation* neg) { return neg ? neg->cxt : nullptr; }

uint8_t* Negotiation_GetRequest(Negotiation* neg) {
    if (!neg || neg->request.data.size() < ISAKMPD_BLOCK_LEN) return nullptr;
    return neg->request.data.data();
}

void Negotiation_SetText(Negotiation* neg, const char* text) {
    if (!neg) return;
    neg->has_text = text != nullptr;
    neg->text = text ? text : "";
}

void Negotiation_ScheduleTalk(Negotiation* neg) {
    if (neg) neg_timer_start(neg, NEG_T_TALK, 0);
}

void Negotiations_Reset() {
    for (Negotiations* l : {&g_waiting, &g_active}) {
        while (l->count > 0) {
            Negotiation* n = l->negs[l->count - 1];
            n->busy = 0;
            n->retransmitting = false;
            n->repeat_scheduled = false;
            if (n->killMe() != 0) {
                remove_at(l, l->count - 1);
                delete n;
            }
        }
    }
    AssHTabs_CleanAll(0);
}
