/*
 * Finds a revocation list for a certificate, in two caches first and then over LDAP or HTTP.
 * Pushed lists wait unverified in a short-lived cache and move to the verified one when they pass
 * the match and signature checks for a certificate; fetched lists go there after the same checks.
 * A fetch registers a context under a numeric handle, the LDAP or HTTP callback turns the handle
 * back into the context, and qxFetchCRL_cb picks the first fitting list. Caches, live fetches and
 * settings are shared by the whole process, with no lock taken here.
 */
#include "lib/qxcrypto/qxcert/crl_cache.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/qxcrypto/qxcert/qxcertclock.h"
#include "lib/qxcrypto/qxcert/qxcerttime.h"
#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "lib/qxcrypto/qxcert/qxcrl.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxcache.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxhash.h"
#include "lib/qxu/qxprint.h"

namespace {

// Seconds, one day. It is the life of a verified entry and also the furthest ahead that
// valid_until is set for a newly verified list.
constexpr int kVerifiedLifetime = 86400;
constexpr int kPushedLifetime = 300;

// What a list is filed under: the name it was looked for by, the type of its distribution point
// and, in the verified cache, the CA. Order and hash use the text form, so two names with the same
// text are the same key.
struct qxCRLKey {
    std::unique_ptr<qxGeneralName> name;
    int type = 0;
    std::string ca_name;
    bool has_ca = false;
    std::string text;  // the name's text form, kept for order and hash
};

// Type decides first, then the CA name, then the text. CA names are compared only when both keys
// have one.
int key_compare(const void* a, const void* b, void*) {
    const auto* x = static_cast<const qxCRLKey*>(a);
    const auto* y = static_cast<const qxCRLKey*>(b);
    if (x->type != y->type) return x->type < y->type ? -1 : 1;
    if (x->has_ca && y->has_ca) {
        const int c = x->ca_name.compare(y->ca_name);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    const int c = x->text.compare(y->text);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

uint32_t key_hash(const void* k, void*) {
    const auto* key = static_cast<const qxCRLKey*>(k);
    uint32_t h = string_hash(key->text.c_str());
    if (key->has_ca) h ^= string_hash(key->ca_name.c_str());
    const unsigned r = static_cast<unsigned>(key->type) & 31;
    // Rotates by the type so that the same name under different types spreads out: with type 1,
    // 0x80000001 becomes 0x00000003. A rotation of 0 is taken apart because shifting a 32-bit
    // value by 32 is undefined.
    return r ? (h << r | h >> (32 - r)) : h;
}

void key_free(void* k) { delete static_cast<qxCRLKey*>(k); }
// An entry holds a reference to its list, so dropping the entry releases that reference and does
// not delete the list outright.
void value_free(void* v) { qxFreeSigned(static_cast<qxCRL*>(v)); }

// The caches read the validation clock at each look-up.
int64_t cache_now() { return qxCert_now(); }

qxCRLKey make_key(const qxGeneralName& name, int type, const char* ca_name) {
    qxCRLKey k;
    k.name = std::make_unique<qxGeneralName>(name);
    k.type = type;
    // A null CA name and an empty one are different: only null leaves has_ca false.
    k.has_ca = ca_name != nullptr;
    if (ca_name) k.ca_name = ca_name;
    k.text = name.text_form();
    return k;
}

// Returned by reference, so that make_cache can fill the slot and qxCRLCache_clear can empty it.
Cache*& verified_slot() {
    static Cache* c = nullptr;
    return c;
}
Cache*& pushed_slot() {
    static Cache* c = nullptr;
    return c;
}

// Creates the cache at its first use; capacity and lifetime count only then. If creation fails the
// slot stays null and the next call tries again.
Cache* make_cache(Cache*& slot, int capacity, int lifetime) {
    if (!slot) {
        slot = cache_new(capacity, key_hash, key_compare, key_free, value_free, lifetime, nullptr);
        if (slot) slot->set_clock(cache_now);
    }
    return slot;
}

// Gives an empty string in place of null, so a fetch always has a CA name and its list is filed in
// the verified cache.
const char* ca_name_of(const QxSet* ca) {
    const char* n = ca ? qxset_name(ca) : nullptr;
    return n ? n : "";
}


// Wraps a copy of the DN's RDN sequence as a general name, so that issuer names and distribution
// points share one kind of key. Null when there is no DN or it has no sequence.
std::unique_ptr<qxGeneralName> dn_name(const qxDN* dn) {
    if (!dn || !dn->rdns()) return nullptr;
    qxASN_Name name;
    *static_cast<qxASN_RDNSequence*>(name.Select(qxASN_Name::rdnSequence)) = *dn->rdns();
    return std::make_unique<qxGeneralName>(name);
}

// ---- settings and roads

int g_size_limit = 32 * 1024 * 1024;
int g_fetch_timeout_ms = 120000;
qxCRL_ldap_fetch_fn g_ldap_fetch = nullptr;
qxCRL_http_fetch_fn g_http_fetch = nullptr;

// ---- fetch contexts

std::unordered_map<uintptr_t, qxFetchCRLCtx*>& live_fetches() {
    // Callbacks carry a handle and not a pointer: an answer that comes after its fetch ended finds
    // no entry here and is dropped, where a pointer would lead to freed memory.
    static std::unordered_map<uintptr_t, qxFetchCRLCtx*> m;
    return m;
}
// Starts at 1 because free_ctx takes a handle of 0 for a context that was never registered.
uintptr_t g_next_handle = 1;

}  // namespace

// The state of one running fetch, from qxFetchCRL_do_fetch until free_ctx. It holds its own
// references to subject and issuer, since the answer comes after the caller has returned.
struct qxFetchCRLCtx {
    std::unique_ptr<qxGeneralName> name;
    qxCert* subject = nullptr;
    qxCert* issuer = nullptr;
    // The CA object's name: all the fetch needs of it once it started, so
    // the object's owner may drop it meanwhile.
    std::string ca_name;
    int subject_is_ca = 0;
    qxCertGrace grace;
    qxFetchCRL_done done = nullptr;
    void* arg = nullptr;
    uintptr_t handle = 0;
};

namespace {

void fetch_expired(void* opaque);

// Cancels the timer and removes the handle before the memory goes, so neither the timer nor a late
// callback can reach a dead context. It does not call done; finish is for that.
void free_ctx(qxFetchCRLCtx* ctx) {
    if (!ctx) return;
    T_event_untimeout(fetch_expired, ctx);
    if (ctx->handle) live_fetches().erase(ctx->handle);
    qxFreeSigned(ctx->subject);
    qxFreeSigned(ctx->issuer);
    delete ctx;
}

// Null for a handle whose fetch has ended, which both callbacks take as a sign to do nothing.
qxFetchCRLCtx* ctx_of(void* handle) {
    auto it = live_fetches().find(reinterpret_cast<uintptr_t>(handle));
    return it == live_fetches().end() ? nullptr : it->second;
}

// The fetch's final answer: the routine is taken from the context before
// the context goes.
void finish(qxFetchCRLCtx* ctx, int status, qxCRL* list, int64_t valid_until) {
    // With the context gone first, done finds this fetch no longer counted as pending. The list is
    // passed on without a reference added for the receiver.
    const qxFetchCRL_done done = ctx->done;
    void* arg = ctx->arg;
    free_ctx(ctx);
    if (done) done(status, list, valid_until, arg);
}

// Ends a fetch that got no answer in time with status -1. The name is logged first because finish
// frees the context.
void fetch_expired(void* opaque) {
    auto* ctx = static_cast<qxFetchCRLCtx*>(opaque);
    if (qx_verbose) qx_debug_log(0, 0, "qxFetchCRL: fetch of %s timed out", ctx->name->text_form().c_str());
    finish(ctx, -1, nullptr, -1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An LDAP value's bytes: "{ASN}" then the DER in order, or without it the
// DER last byte first. False for an odd count or a non-hex character.
bool ldap_value_bytes(const char* text, std::vector<uint8_t>* out) {
    bool natural = false;
    if (strncasecmp(text, "{ASN}", 5) == 0) {
        natural = true;
        text += 5;
    }
    const size_t n = std::strlen(text);
    if (n == 0 || n % 2 != 0) return false;
    // Without the prefix "0a30" becomes the bytes 30 0a: the first pair goes to index 1 and the
    // second to index 0. A false return can leave the buffer partly filled, so its content counts
    // only on true.
    out->resize(n / 2);
    for (size_t i = 0; i < n / 2; ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*out)[natural ? i : n / 2 - 1 - i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Adds the valid lists among the values of attribute attr of result.
void gather_ldap(const QxSet* result, const char* attr, qxCertList* lists) {
    const int n = qxset_member_count(result);
    for (int i = 0; i < n; ++i) {
        const char* name = qxobj_name_at(result, i);
        if (!name || strcasecmp(name, attr) != 0) continue;
        QxSet* values = qxobj_member_at(result, i);
        if (!values) continue;
        std::vector<const char*> texts;
        const int vn = qxset_member_count(values);
        if (vn == 0) {
            // An attribute with members has one value in each member's name; one without members
            // carries its single value as its own name.
            texts.push_back(qxset_name(values));
        } else {
            for (int j = 0; j < vn; ++j) texts.push_back(qxset_name(qxobj_member_at(values, j)));
        }
        std::vector<uint8_t> der;
        for (const char* t : texts) {
            if (!t || !ldap_value_bytes(t, &der)) continue;
            // A valid list passes to lists together with the reference made here; one that did not
            // decode is released at once.
            auto* crl = new qxCRL(der.data(), static_cast<int32_t>(der.size()));
            if (crl->valid())
                lists->add(crl);
            else
                qxFreeSigned(crl);
        }
    }
}

}  // namespace

// ---- settings

int qxCA_has_attr(const QxSet* ca, const char* attr) {
    // A look-up that creates nothing.
    return ca && qxobj_find_or_add(const_cast<QxSet*>(ca), attr, 0) ? 1 : 0;
}

// Returns the limit in force after the call. Zero or a negative number changes nothing, so a call
// with 0 just reads it.
int qxCRL_fetch_size_limit(int bytes) {
    if (bytes > 0) g_size_limit = bytes;
    return g_size_limit;
}

// Milliseconds, read when a fetch starts; a change does not touch the timers already running. Zero
// or less only reads the value.
int qxCRL_fetch_timeout_ms(int ms) {
    if (ms > 0) g_fetch_timeout_ms = ms;
    return g_fetch_timeout_ms;
}

int qxCRL_fetches_pending() { return static_cast<int>(live_fetches().size()); }

// With no routine set, no LDAP search can start. The HTTP side differs: a null routine there falls
// back to crl_fetch_start.
void qxCRL_set_ldap_fetch(qxCRL_ldap_fetch_fn fetch) { g_ldap_fetch = fetch; }
void qxCRL_set_http_fetch(qxCRL_http_fetch_fn fetch) { g_http_fetch = fetch; }

// ---- caches

Cache* qxCRLCache_verified() { return make_cache(verified_slot(), 256, kVerifiedLifetime); }
// Holds lists whose signature nobody has checked yet, so they get a small cache and five minutes.
// Only qxCRLCache_Find should hand one on, since it does the checks first.
Cache* qxCRLCache_pushed() { return make_cache(pushed_slot(), 32, kPushedLifetime); }

// The slots are set to null so that the next use makes new caches. List pointers got from a
// look-up must not be used after this unless the caller holds a reference.
void qxCRLCache_clear() {
    cache_free(verified_slot());
    verified_slot() = nullptr;
    cache_free(pushed_slot());
    pushed_slot() = nullptr;
}

// The CA name chooses the cache: null files the list as pushed, anything else, even an empty
// string, as verified. Nothing is verified here, so a caller that passes a CA name must have done
// the checks itself.
void qxCRLCache_Put(qxCRL* list, const qxGeneralName& name, const char* ca_name) {
    if (!list) return;
    Cache* cache = ca_name ? qxCRLCache_verified() : qxCRLCache_pushed();
    if (!cache) return;
    auto* key = new qxCRLKey(make_key(name, list->idp_type(), ca_name));
    // The cache owns one reference per entry: the list it already holds
    // under this key is only refreshed, not referenced a second time.
    const bool held = cache->lookup(key) == list;
    if (!held) qxSigned_retain(list);
    // After a successful insert the key belongs to the cache. On failure the key is still ours to
    // delete, and so is the reference taken above, if one was taken.
    if (!cache->insert(key, list, ca_name ? kVerifiedLifetime : 0)) {
        delete key;
        if (!held) qxFreeSigned(list);
    }
}

// Files an unverified list under each name of its distribution point, or under its issuer when it
// has none. Two names make two entries with a reference each. Lists that did not decode or carry
// an unhandled extension are left out.
void qxCRLCache_Push(qxCRL* list) {
    if (!list) return;
    if (!list->valid()) return;
    if (list->unhandled_ext()) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCRLCache_Push: crl contain unhandled extension");
        return;
    }
    const qxGeneralNames* names = list->idp_names();
    if (names && names->count() > 0) {
        for (int i = 0; i < names->count(); ++i) qxCRLCache_Put(list, *names->at(i), nullptr);
        return;
    }
    if (auto issuer = dn_name(list->issuer())) qxCRLCache_Put(list, *issuer, nullptr);
}

namespace {

// The look-up of GetFromCache, also telling which type answered.
qxCRL* get_from_cache(Cache* cache, const qxGeneralName& name, const char* ca_name, int subject_is_ca,
                      int* remaining, const qxCertGrace& grace, int* found_type) {
    if (!cache) return nullptr;
    // A list made for just this kind of certificate, type 1 for a CA and 2 for others, is
    // preferred to one of type 0.
    for (int type : {subject_is_ca ? 1 : 2, 0}) {
        qxCRLKey key = make_key(name, type, ca_name);
        int left = 0;
        auto* list = static_cast<qxCRL*>(cache->lookup(&key, &left));
        if (!list) continue;
        if (qxCRL_CRLisValid(list, grace)) {
            if (remaining) *remaining = left;
            if (found_type) *found_type = type;
            return list;
        }
        // A list outside its dates is taken out, so later look-ups do not meet it again, and the
        // loop goes on to type 0.
        cache->remove(&key);
        if (qx_verbose) qx_debug_log(0, 0, "qxCRLCache_GetFromCache: crl not valid");
    }
    return nullptr;
}

}  // namespace

qxCRL* qxCRLCache_GetFromCache(Cache* cache, const qxGeneralName& name, const char* ca_name, int subject_is_ca,
                               int* remaining, const qxCertGrace& grace) {
    return get_from_cache(cache, name, ca_name, subject_is_ca, remaining, grace, nullptr);
}

// Asks the verified cache, then the pushed one. A pushed list that passes the checks is moved to
// the verified cache on the way. The list returned belongs to the cache; a caller that keeps it
// needs its own reference.
qxCRL* qxCRLCache_Find(qxCert* subject, const qxGeneralName& name, qxCert* issuer, const char* ca_name,
                       int subject_is_ca, int64_t* valid_until, const qxCertGrace& grace) {
    int remaining = 0;
    if (qxCRL* list = qxCRLCache_GetFromCache(qxCRLCache_verified(), name, ca_name, subject_is_ca, &remaining,
                                              grace)) {
        if (!list->DistPointMatches(subject, subject_is_ca)) return nullptr;
        // The cache counts on the same clock, so now plus the seconds left is the moment the entry
        // expires.
        if (valid_until) *valid_until = qxCert_now() + remaining;
        return list;
    }
    int type = 0;
    Cache* pushed = qxCRLCache_pushed();
    qxCRL* list = get_from_cache(pushed, name, nullptr, subject_is_ca, &remaining, grace, &type);
    if (!list) return nullptr;
    // The removal below drops the pushed cache's reference, which may be the last, so one is taken
    // first to keep the list alive through the checks.
    qxSigned_retain(list);
    qxCRLKey key = make_key(name, type, nullptr);
    // Removed before it is checked: a list that fails is gone from under this name and does not
    // cost a signature check at each later look-up.
    pushed->remove(&key);
    if (!qxCRL_good_for_cert(list, subject, issuer, subject_is_ca)) {
        qxFreeSigned(list);
        return nullptr;
    }
    // Null becomes an empty name here because a null one would file the list as pushed again.
    qxCRLCache_Put(list, name, ca_name ? ca_name : "");
    if (valid_until) *valid_until = qxCert_now() + kVerifiedLifetime;
    // The verified cache holds it now.
    qxFreeSigned(list);
    return list;
}

// ---- checks

int qxCRL_CRLisValid(const qxCRL* list, const qxCertGrace& grace) {
    static const char* const me = "qxCRL_CRLisValid";
    if (!list || !list->valid()) return 0;
    const int64_t now = qxCert_now();
    const int64_t next = list->next_update();
    const int64_t start = list->this_update();
    if (qx_verbose) {
        qx_debug_log(0, 0, "%s: crl_start_graceperiod=%d", me, grace.start_grace);
        qx_debug_log(0, 0, "%s: crl_end_graceperiod=%d", me, grace.end_grace);
    }
    qxCtimeText a, b;
    // Without a nextUpdate a list does not grow too old. Otherwise the last moment of grace still
    // counts: with nextUpdate 1000 and a grace of 60, 1060 is valid and 1061 is not.
    if (next > 0) {
        if (now > next + grace.end_grace) {
            if (qx_verbose) {
                qx_debug_log(0, 0, "%s: CRL is obsolete. \nnextUpdate=%lld now=%lld grace period=%d", me,
                             static_cast<long long>(next), static_cast<long long>(now), grace.end_grace);
                qxCtime_no_nl(next, a);
                qxCtime_no_nl(now, b);
                qx_debug_log(0, 0, "nextUpdate: %s Local Time", a);
                qx_debug_log(0, 0, "now:        %s Local Time", b);
            }
            return 0;
        }
        if (now > next && qx_verbose) qx_debug_log(0, 0, "%s: CRL valid due to grace end period", me);
    }
    // The same at the other end: with thisUpdate 1000 and a grace of 60, 940 is valid and 939 is
    // not.
    if (now < start - grace.start_grace) {
        if (qx_verbose) {
            qx_debug_log(0, 0, "%s: CRL is not yet valid.\n thisUpdate=%lld now=%lld grace period=%d", me,
                         static_cast<long long>(start), static_cast<long long>(now), grace.start_grace);
            qxCtime_no_nl(start, a);
            qxCtime_no_nl(now, b);
            qx_debug_log(0, 0, "thisUpdate: %s Local Time", a);
            qx_debug_log(0, 0, "now:        %s Local Time", b);
        }
        return 0;
    }
    if (now < start) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: CRL valid due to grace start period", me);
        return 1;
    }
    if (qx_verbose)
        qx_debug_log(0, 0, "%s: CRL is valid.\nthisUpdate=%lld, nextUpdate=%lld, now=%lld", me,
                     static_cast<long long>(start), static_cast<long long>(next), static_cast<long long>(now));
    return 1;
}

// Whether the list covers this certificate and is signed with the issuer's key. The match comes
// first, so a list for other certificates costs no signature check. Dates are not looked at; the
// callers here test them beforehand.
int qxCRL_good_for_cert(const qxCRL* list, const qxCert* subject, const qxCert* issuer, int subject_is_ca) {
    if (!list || !subject || !issuer) return 0;
    if (list->DistPointMatches(subject, subject_is_ca) <= 0) return 0;
    const int rc = list->verify(issuer->key());
    if (rc != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCRL_good_for_cert: signature verification failed: %d", rc);
        return 0;
    }
    return 1;
}

// ---- fetching

int qxFetchCRL(qxCRL** out, int64_t* valid_until, qxCert* subject, int subject_is_ca, qxCert* issuer, QxSet* ca,
               const qxCertGrace& grace, qxFetchCRL_done done, void* arg) {
    // Returns 1 with the list in out when a cache had it, 2 when a fetch was started whose answer
    // goes to done, and 0 when there is neither. valid_until is written only with 1.
    if (!out || !subject || !issuer || !ca) return 0;
    *out = nullptr;
    int64_t until = -1;
    const char* ca_name = ca_name_of(ca);
    const qxGeneralNames* points = subject->crl_dist_points();
    const int npoints = points ? points->count() : 0;
    for (int i = 0; i < npoints && !*out; ++i)
        *out = qxCRLCache_Find(subject, *points->at(i), issuer, ca_name, subject_is_ca, &until, grace);
    std::unique_ptr<qxGeneralName> issuer_name = dn_name(subject->issuer());
    if (!*out && issuer_name)
        *out = qxCRLCache_Find(subject, *issuer_name, issuer, ca_name, subject_is_ca, &until, grace);
    if (*out) {
        // The cache's expiry is cut to the list's own: if the entry lasts until 87400 but
        // nextUpdate is 50000, the caller is told 50000.
        const int64_t next = (*out)->next_update();
        if (next > 0 && next < until) until = next;
        if (valid_until) *valid_until = until;
        return 1;
    }
    // A caller without a done routine gets only what the caches hold.
    if (!done) return 0;
    // The first name whose fetch starts is the only one tried. If that fetch fails later, done
    // hears of the failure and the other names are not asked.
    for (int i = 0; i < npoints; ++i)
        if (qxFetchCRL_do_fetch(*points->at(i), subject, issuer, subject_is_ca, ca, grace, done, arg) == 2) return 2;
    if (!issuer_name) return 0;
    return qxFetchCRL_do_fetch(*issuer_name, subject, issuer, subject_is_ca, ca, grace, done, arg);
}

int qxFetchCRL_do_fetch(const qxGeneralName& name, qxCert* subject, qxCert* issuer, int subject_is_ca, QxSet* ca,
                        const qxCertGrace& grace, qxFetchCRL_done done, void* arg) {
    auto* ctx = new qxFetchCRLCtx;
    ctx->name = std::make_unique<qxGeneralName>(name);
    ctx->subject = static_cast<qxCert*>(qxSigned_retain(subject));
    ctx->issuer = static_cast<qxCert*>(qxSigned_retain(issuer));
    ctx->ca_name = ca_name_of(ca);
    ctx->subject_is_ca = subject_is_ca;
    ctx->grace = grace;
    ctx->done = done;
    ctx->arg = arg;
    // Registered before any fetch is started, so that the callbacks can find the context by its
    // handle.
    ctx->handle = g_next_handle++;
    live_fetches()[ctx->handle] = ctx;
    void* handle = reinterpret_cast<void*>(ctx->handle);
    bool started = false;
    bool say_kind = true;
    const std::string text = name.text_form();
    if (name.kind() == qxGeneralName::kDirectory) {
        // A CA without the attribute is searched all the same; only an attribute that is present
        // and false turns LDAP off. crl_http below works likewise.
        if (qxCA_has_attr(ca, "crl_ldap") == 0 || qxobj_get_bool(ca, "crl_ldap")) {
            if (qx_verbose) qx_debug_log(0, 0, "qxFetchCRL_do_fetch: looking in LDAP for %s", text.c_str());
            // Lists for CA certificates may be kept under either attribute, so a CA subject asks
            // for both. A null ends each array.
            const char* ca_attrs[] = {"authorityrevocationlist", "certificaterevocationlist", nullptr};
            const char* ee_attrs[] = {"certificaterevocationlist", nullptr};
            // LDAP names an entry last RDN first; most certificates encode
            // the name root first, older ones leaf first, as it is written.
            std::vector<std::string> bases;
            if (name.dn()) bases.push_back(name.dn()->ldap_text());
            if (bases.empty() || bases[0] != text) bases.push_back(text);
            for (const std::string& base : bases) {
                if (!g_ldap_fetch) continue;
                // A result of 0 or more means the search has started; the next form of the name is
                // tried only if this one could not start.
                if (g_ldap_fetch(base.c_str(), subject_is_ca ? ca_attrs : ee_attrs, nullptr, qxCRL_ldap_cb, handle) >= 0) {
                    started = true;
                    break;
                }
            }
            if (!started) {
                if (qx_verbose) qx_debug_log(0, 0, "qxFetchCRL_do_fetch: failed fetch from ldap");
                else say_kind = false;
            }
        } else if (qx_verbose) {
            qx_debug_log(0, 0, "qxFetchCRL_do_fetch: no ldap search for %s", ca_name_of(ca));
        }
    } else if (name.kind() == qxGeneralName::kUri) {
        if (qxCA_has_attr(ca, "crl_http") == 0 || qxobj_get_bool(ca, "crl_http")) {
            if (qx_verbose) qx_debug_log(0, 0, "qxFetchCRL_do_fetch: looking for URI: %s", text.c_str());
            // The bound holds for this fetch only: a new fetch copies the
            // limit in force, which is put back at once.
            const int saved = crl_fetch_timeout(0);
            crl_fetch_timeout(g_size_limit);
            const qxCRL_http_fetch_fn fetch = g_http_fetch ? g_http_fetch : crl_fetch_start;
            started = fetch(text.c_str(), qxCRL_http_cb, handle) != nullptr;
            crl_fetch_timeout(saved);
            if (!started && qx_verbose) qx_debug_log(0, 0, "qxFetchCRL_do_fetch: failed fetch URI");
        } else if (qx_verbose) {
            qx_debug_log(0, 0, "qxFetchCRL_do_fetch: no uri search for %s", ca_name_of(ca));
        }
    }
    if (started) {
        // Bounds the wait for an answer. free_ctx cancels the timer when the answer comes first.
        T_event_timeout(static_cast<uint32_t>(g_fetch_timeout_ms), fetch_expired, ctx);
        return 2;
    }
    if (say_kind && qx_verbose) qx_debug_log(0, 0, "qxFetchCRL_do_fetch: can't fetch DP of type %d", name.kind());
    ctx->done = nullptr;
    // The context is freed without finish, so done is not called: the 0 tells the caller, and
    // qxFetchCRL can go on to the next name with the same routine.
    free_ctx(ctx);
    return 0;
}

// Returns 1 while the search should go on and 0 when the fetch is over or its handle unknown. An
// empty result fails the fetch only if it is the last.
int qxCRL_ldap_cb(void* handle, QxSet* result, int last) {
    qxFetchCRLCtx* ctx = ctx_of(handle);
    if (!ctx) return 0;
    if (result) {
        qxCertList lists;
        gather_ldap(result, "authorityrevocationlist", &lists);
        gather_ldap(result, "certificaterevocationlist", &lists);
        return qxFetchCRL_cb(&lists, ctx, last);
    }
    if (last) {
        if (qx_verbose) qx_debug_log(0, 0, "qxCRL_ldap_cb: failed search");
        qxFetchCRL_cb(nullptr, ctx, last);
        return 0;
    }
    if (qx_verbose) qx_debug_log(0, 0, "qxCRL_ldap_cb: failed search - but waiting for more");
    return 1;
}

void qxCRL_http_cb(uint32_t* status, char** content, int* length, void* handle) {
    qxFetchCRLCtx* ctx = ctx_of(handle);
    if (!ctx) return;
    const uint32_t word = status ? status[0] : 0;
    if (qx_verbose) qx_debug_log(0, 0, "qxCRL_http_cb: status = %d ", static_cast<int>(word));
    // Needs the lowest status bit set and a body of at least one byte. HTTP answers once, so each
    // call to qxFetchCRL_cb below passes last as 1.
    if (!(word & 1) || !content || !content[0] || !length || length[0] <= 0) {
        qxFetchCRL_cb(nullptr, ctx, 1);
        return;
    }
    const auto* body = reinterpret_cast<const uint8_t*>(content[0]);
    const int32_t n = length[0];
    qxCertList lists;
    auto* crl = new qxCRL(body, n);
    if (crl->valid()) {
        lists.add(crl);
    } else {
        qxFreeSigned(crl);
        qxCertList bundle;
        // A body that is not a single list is tried as a bundle. The bundle goes at the end of
        // this block, so each list taken over gets a reference of its own.
        if (qxPKCS72CertCRL(body, n, nullptr, &bundle) == 0)
            for (int i = 0; i <= bundle.last_used(); ++i)
                if (qxCRL* c = bundle.crl_at(i)) lists.add(qxSigned_retain(c));
    }
    if (lists.count() == 0) {
        if (qx_verbose) {
            qx_debug_log(0, 0, "qxCRL_http_cb: failed decoding CRL");
            // The dump shows the start of the body; a large one is cut.
            static const char digits[] = "0123456789abcdef";
            std::string dump;
            for (int32_t i = 0; i < n && i < 1024; ++i) {
                dump += digits[body[i] >> 4];
                dump += digits[body[i] & 15];
            }
            qx_debug_log(0, 0, "%s", dump.c_str());
        }
        qxFetchCRL_cb(nullptr, ctx, 1);
        return;
    }
    qxFetchCRL_cb(&lists, ctx, 1);
}

// Returns 1 when the fetch goes on waiting and its context stays alive, and 0 when it is over.
// After 0 the context is freed and must not be touched. The first list to pass the extension, date
// and signature checks ends the fetch.
int qxFetchCRL_cb(qxCertList* lists, qxFetchCRLCtx* ctx, int last) {
    if (!ctx) return 0;
    if (lists && lists->count() > 0) {
        lists->print_crls("qxFetchCRL_cb", 1);
        for (int i = 0; i <= lists->last_used(); ++i) {
            qxCRL* crl = lists->crl_at(i);
            if (!crl) continue;
            if (crl->unhandled_ext()) {
                if (qx_verbose) qx_debug_log(0, 0, "qxFetchCRL_cb: crl contain unhandled extension");
                continue;
            }
            if (!qxCRL_CRLisValid(crl, ctx->grace)) {
                if (qx_verbose) qx_debug_log(0, 0, "qxFetchCRL_cb: crl not valid now");
                continue;
            }
            if (!qxCRL_good_for_cert(crl, ctx->subject, ctx->issuer, ctx->subject_is_ca)) continue;
            // Filed under the name that was asked for, as that is what the next look-up brings. It
            // has to come before finish, which frees the context and both names with it.
            qxCRLCache_Put(crl, *ctx->name, ctx->ca_name.c_str());
            int64_t until = qxCert_now() + kVerifiedLifetime;
            if (crl->next_update() > 0 && crl->next_update() < until) until = crl->next_update();
            finish(ctx, 0, crl, until);
            return 0;
        }
        if (qx_verbose) qx_debug_log(0, 0, "qxFetchCRL_cb: no crl matched");
        if (!last) return 1;
    } else {
        if (!last) {
            if (qx_verbose) qx_debug_log(0, 0, "qxFetchCRL_cb: fetch failed - but waiting for more");
            return 1;
        }
        if (qx_verbose) qx_debug_log(0, 0, "qxFetchCRL_cb: fetch failed");
    }
    // Reached only on the last answer with no list that fits, so done gets its failure here and
    // not on an earlier partial answer.
    finish(ctx, -1, nullptr, -1);
    return 0;
}
