// The revocation-list caches on the validation clock, and revocation checks
// whose lists are fetched over fake LDAP and HTTP roads answering on the real
// event loop: early, late, partly or never.
#include "lib/qxcrypto/qxcert/crl_cache.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxcert/qxcert_toolkit.h"
#include "lib/qxcrypto/qxcert/qxcertclock.h"
#include "lib/qxcrypto/qxcert/qxcertsort.h"
#include "lib/qxcrypto/qxcert/names.h"
#include "lib/qxcrypto/qxcert/qxasnvalue.h"
#include "lib/qxcrypto/qxcert/qxcrl.h"
#include "lib/qxcrypto/qxcert/validate.h"
#include "lib/qxcrypto/qxcert/validate_api.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxcache.h"
#include "lib/qxu/qxevent.h"
#include "tests/lib/qxcrypto/qxcert/chaintest.h"

using certtest::Bytes;
using chaintest::fill;
using chaintest::kInstant;

namespace {

int64_t g_now = kInstant;
int64_t test_now() { return g_now; }

const char* const kInterDn = "CN=Test Inter,O=Kestrevane Test";
const char* const kRootDn = "CN=Test Root,O=Kestrevane Test";

std::string hex_of(const Bytes& b, bool reversed) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        const uint8_t c = reversed ? b[b.size() - 1 - i] : b[i];
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// ---- the fake LDAP road: answers per search base, each after a delay

struct LdapAnswer {
    int delay_ms;
    bool has_result;
    std::vector<std::string> values;  // "certificaterevocationlist" values
    int last;
};
std::map<std::string, std::vector<LdapAnswer>> g_ldap;
std::vector<std::string> g_ldap_attrs;  // of the last search, joined

struct LdapRun {
    std::vector<LdapAnswer> answers;
    size_t next = 0;
    qxCRL_ldap_result_fn cb;
    void* arg;
};

void ldap_step(void* opaque) {
    auto* run = static_cast<LdapRun*>(opaque);
    const LdapAnswer& a = run->answers[run->next++];
    QxSet* result = nullptr;
    if (a.has_result) {
        result = qxset_new("result");
        QxSet* values = qxobj_find_or_add(result, "certificaterevocationlist", 1);
        for (const auto& v : a.values) qxobj_put_elem(values, qxset_new(v.c_str()));
    }
    const int more = run->cb(run->arg, result, a.last);
    if (result) qxset_free(result);
    if (more == 1 && run->next < run->answers.size() && run->answers[run->next].delay_ms >= 0) {
        T_event_timeout(static_cast<uint32_t>(run->answers[run->next].delay_ms), ldap_step, run);
        return;
    }
    delete run;
}

int fake_ldap(const char* base, const char** attrs, const char**, qxCRL_ldap_result_fn cb, void* arg) {
    g_ldap_attrs.clear();
    for (const char** a = attrs; *a; ++a) g_ldap_attrs.push_back(*a);
    auto it = g_ldap.find(base);
    if (it == g_ldap.end()) return -1;
    if (it->second.empty() || it->second[0].delay_ms < 0) return 0;  // never answers
    auto* run = new LdapRun{it->second, 0, cb, arg};
    T_event_timeout(static_cast<uint32_t>(run->answers[0].delay_ms), ldap_step, run);
    return 0;
}

// ---- the fake HTTP road

struct HttpAnswer {
    int delay_ms;
    uint32_t status;
    Bytes body;
};
std::map<std::string, HttpAnswer> g_http;
int g_http_limit_seen = 0;

struct HttpRun {
    HttpAnswer answer;
    crl_fetch_cb cb;
    void* arg;
};

void http_step(void* opaque) {
    auto* run = static_cast<HttpRun*>(opaque);
    uint32_t status = run->answer.status;
    char* content = static_cast<char*>(std::malloc(run->answer.body.size() + 1));
    if (!run->answer.body.empty()) std::memcpy(content, run->answer.body.data(), run->answer.body.size());
    int length = static_cast<int>(run->answer.body.size());
    run->cb(&status, &content, &length, run->arg);
    std::free(content);
    delete run;
}

Snatcher* fake_http(const char* url, crl_fetch_cb cb, void* arg) {
    g_http_limit_seen = crl_fetch_timeout(0);
    auto it = g_http.find(url);
    if (it == g_http.end()) return nullptr;
    static int token;
    if (it->second.delay_ms >= 0) T_event_timeout(static_cast<uint32_t>(it->second.delay_ms), http_step,
                                                  new HttpRun{it->second, cb, arg});
    return reinterpret_cast<Snatcher*>(&token);
}

// ---- completions

struct Done {
    int calls = 0;
    int result = 1;
    int index = 7;
    int64_t next = 0;
    int lists = -1;
};

void valrev_done(int result, int, int index, int64_t next, void* arg) {
    auto* d = static_cast<Done*>(arg);
    d->calls++;
    d->result = result;
    d->index = index;
    d->next = next;
}

// A single list's fetch: its result and the revoked count of the list.
void list_done(int result, qxCRL* list, int64_t, void* arg) {
    auto* d = static_cast<Done*>(arg);
    d->result = result;
    d->lists = list ? static_cast<int>(list->revoked_count()) : -1;
}

void chain_done(int result, int, int index, qxFetchChainCtx* ctx, void* arg) {
    auto* d = static_cast<Done*>(arg);
    d->calls++;
    d->result = result;
    d->index = index;
    d->lists = ctx ? ctx->crls.count() : -1;
}

qxCRL* crl(const std::string& name) {
    const Bytes b = chaintest::file(name + ".der");
    return new qxCRL(b.data(), static_cast<int32_t>(b.size()));
}

class Fetching : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = kInstant;
        qxCert_set_clock(test_now);
        qxCRLCache_clear();
        g_ldap.clear();
        g_http.clear();
        qxCRL_set_ldap_fetch(fake_ldap);
        qxCRL_set_http_fetch(fake_http);
        saved_timeout_ = qxCRL_fetch_timeout_ms(0);
        qxCRL_fetch_timeout_ms(400);
        ca_ = qxset_new("test_ca");
    }
    void TearDown() override {
        T_event_mainloop();
        EXPECT_EQ(qxCRL_fetches_pending(), 0);
        qxCRL_fetch_timeout_ms(saved_timeout_);
        qxCRL_set_ldap_fetch(nullptr);
        qxCRL_set_http_fetch(nullptr);
        qxCRLCache_clear();
        qxset_free(ca_);
        qxCert_set_clock(nullptr);
    }
    void push(const char* name) {
        qxCRL* c = crl(name);
        qxCRLCache_Push(c);
        qxFreeSigned(c);
    }
    QxSet* ca_ = nullptr;
    int saved_timeout_ = 0;
};

}  // namespace

TEST_F(Fetching, RevocationWithFetchedListsOnTheLoop) {
    const std::string one = "{ASN}" + hex_of(chaintest::file("inter_crl_one.der"), false);
    const std::string one_reversed = hex_of(chaintest::file("inter_crl_one.der"), true);
    const std::string empty = "{asn}" + hex_of(chaintest::file("inter_crl_empty.der"), false);
    struct Row {
        const char* what;
        const char* leaf;
        std::vector<LdapAnswer> inter;  // the answers of the search under the leaf's issuer
        int timeout_ms;
        int result;
        int index;
    } rows[] = {
        {"a list that does not revoke", "leaf", {{10, true, {one}, 1}}, 1000, 0, -1},
        {"the same, reversed bytes", "leaf", {{10, true, {one_reversed}, 1}}, 1000, 0, -1},
        {"a list that revokes", "leaf_revoked", {{10, true, {one}, 1}}, 1000, -991, 0},
        {"odd and non-hex values dropped", "leaf", {{10, true, {"{ASN}abc", "zz", "", one}, 1}}, 1000, 0, -1},
        {"no result, last", "leaf", {{10, false, {}, 1}}, 1000, -990, 0},
        {"a list of another issuer only", "leaf", {{10, true, {"{ASN}" + hex_of(chaintest::file("root_crl.der"), false)}, 1}},
         1000, -990, 0},
        {"two partial results, the first unmatched", "leaf",
         {{10, true, {"{ASN}" + hex_of(chaintest::file("root_crl.der"), false)}, 0}, {10, true, {empty}, 1}}, 1000,
         0, -1},
        {"two partial results, none matching", "leaf",
         {{10, false, {}, 0}, {10, false, {}, 1}}, 1000, -990, 0},
        {"late: after the time-out", "leaf", {{200, true, {one}, 1}}, 50, -989, -1},
        {"never: the time-out, then the fetch's own", "leaf", {{-1, false, {}, 1}}, 50, -989, -1},
        {"never, no time-out: the fetch's own ends it", "leaf", {{-1, false, {}, 1}}, 0, -990, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qxCRLCache_clear();
        g_ldap.clear();
        g_ldap[kInterDn] = r.inter;
        push("root_crl");
        qxCertList chain;
        fill(&chain, {r.leaf, "inter", "root"});
        Done d;
        int index = 9;
        int64_t next = 0;
        const int rc = qxValidateRevocation(ca_, &chain, 0, &index, &next, qxCertGrace(900, 900), valrev_done, &d,
                                            r.timeout_ms);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(d.calls, 0);
        T_event_mainloop();
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.result, r.result);
        EXPECT_EQ(d.index, r.index);
        if (r.result == 0) {
            EXPECT_EQ(d.next, chaintest::kInstant + 86400);  // a day, before the lists' next updates
        }
        EXPECT_EQ(qxCRL_fetches_pending(), 0);
        EXPECT_EQ(g_ldap_attrs, std::vector<std::string>{"certificaterevocationlist"});
    }
}

TEST_F(Fetching, OnePendingAndOneMissingCompleteOnceWithTheMissingOne) {
    // The root's search base is refused at once, the leaf's list comes late.
    g_ldap[kInterDn] = {{30, true, {"{ASN}" + hex_of(chaintest::file("inter_crl_empty.der"), false)}, 1}};
    qxCertList chain;
    fill(&chain, {"leaf", "inter", "root"});
    Done d;
    int index = 9;
    int64_t next = 0;
    EXPECT_EQ(qxValidateRevocation(ca_, &chain, 0, &index, &next, qxCertGrace(), valrev_done, &d, 1000), -1);
    T_event_mainloop();
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.result, -990);
    EXPECT_EQ(d.index, 1);
}

TEST_F(Fetching, ChainFetchCollectsListsAndNamesTheFailedFetch) {
    const std::string empty = "{ASN}" + hex_of(chaintest::file("inter_crl_empty.der"), false);
    const std::string root = "{ASN}" + hex_of(chaintest::file("root_crl.der"), false);
    struct Row {
        const char* what;
        std::vector<LdapAnswer> inter, root;
        int timeout_ms;
        int result;
        int index;
        int lists;
    } rows[] = {
        {"both fetched", {{10, true, {empty}, 1}}, {{20, true, {root}, 1}}, 1000, 0, -1, 3},
        {"the root's fails", {{30, true, {empty}, 1}}, {{10, false, {}, 1}}, 1000, -990, 1, 1},
        {"the leaf's fails", {{10, false, {}, 1}}, {{30, true, {root}, 1}}, 1000, -990, 0, 1},
        {"time-out", {{-1, false, {}, 1}}, {{10, true, {root}, 1}}, 50, -989, -1, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qxCRLCache_clear();
        g_ldap.clear();
        g_ldap[kInterDn] = r.inter;
        g_ldap[kRootDn] = r.root;
        qxCertList chain, crls;
        fill(&chain, {"leaf", "inter", "root"});
        crls.add(crl("inter_crl_late20"));  // the caller's list is carried along
        Done d;
        int index = 9;
        EXPECT_EQ(qxFetchCRLsForChain(ca_, &chain, &crls, 0, qxCertGrace(), &index, chain_done, &d, r.timeout_ms), -1);
        T_event_mainloop();
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.result, r.result);
        EXPECT_EQ(d.index, r.index);
        EXPECT_EQ(d.lists, r.lists);
        EXPECT_EQ(crls.count(), 1);
    }
    // Lists at hand answer at once and go into both lists.
    qxCertList chain, crls;
    fill(&chain, {"leaf", "inter", "root"});
    push("root_crl");
    push("inter_crl_empty");
    int index = 9;
    EXPECT_EQ(qxFetchCRLsForChain(ca_, &chain, &crls, 0, qxCertGrace(), &index, chain_done, nullptr, 1000), 0);
    EXPECT_EQ(crls.count(), 2);
    qxCRLCache_clear();
    EXPECT_EQ(qxFetchCRLsForChain(ca_, &chain, &crls, 0, qxCertGrace(), &index, nullptr, nullptr, 0), -990);
    EXPECT_EQ(index, 0);
}

TEST_F(Fetching, HttpRoadTakesListsAndBundlesWithinItsOwnBound) {
    const char* url = "http://crl.example.com/inter.crl";
    struct Row {
        const char* what;
        HttpAnswer answer;
        const char* leaf;
        int result;
    } rows[] = {
        {"a DER list", {10, 0x01, chaintest::file("inter_crl_empty.der")}, "leaf_cdp", 0},
        {"a bundle of two lists", {10, 0x01, chaintest::file("bundle_certs_crls.p7b")}, "leaf_cdp", 0},
        {"a bundle, revoking", {10, 0x01, chaintest::file("bundle_certs_crls.p7b")}, "leaf_cdp", 0},
        {"garbage", {10, 0x01, certtest::hex("3003020101ffff")}, "leaf_cdp", -990},
        {"an empty body", {10, 0x01, {}}, "leaf_cdp", -990},
        {"failed (0x08)", {10, 0x08, chaintest::file("inter_crl_empty.der")}, "leaf_cdp", -990},
        {"too large (0x10)", {10, 0x10, {}}, "leaf_cdp", -990},
    };
    crl_fetch_timeout(4096);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qxCRLCache_clear();
        g_http.clear();
        g_http[url] = r.answer;
        push("root_crl");
        qxCertList chain;
        fill(&chain, {r.leaf, "inter", "root"});
        Done d;
        int index = 9;
        int64_t next = 0;
        g_http_limit_seen = 0;
        EXPECT_EQ(qxValidateRevocation(ca_, &chain, 0, &index, &next, qxCertGrace(), valrev_done, &d, 1000), -1);
        EXPECT_EQ(g_http_limit_seen, 32 * 1024 * 1024);
        EXPECT_EQ(crl_fetch_timeout(0), 4096);  // the fetcher's own limit is left alone
        T_event_mainloop();
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.result, r.result);
    }
    // With "crl_http" false the URI is not fetched; LDAP under the issuer is.
    QxSet* ca = qxset_new("ldap_only");
    qxobj_set_str(ca, "crl_http", "false");
    g_http[url] = {10, 0x01, chaintest::file("inter_crl_empty.der")};
    g_ldap[kInterDn] = {{10, true, {"{ASN}" + hex_of(chaintest::file("inter_crl_one.der"), false)}, 1}};
    qxCRLCache_clear();
    qxCertList chain;
    fill(&chain, {"leaf_cdp", "inter", "root"});
    Done d;
    qxCRL* out = nullptr;
    int64_t until = 0;
    g_http_limit_seen = 0;
    EXPECT_EQ(qxFetchCRL(&out, &until, chain.cert_at(0), 0, chain.cert_at(1), ca, qxCertGrace(),
                         list_done,
                         &d),
              2);
    T_event_mainloop();
    EXPECT_EQ(g_http_limit_seen, 0);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.lists, 1);  // the LDAP answer
    qxset_free(ca);
}

TEST_F(Fetching, PushedListsArePromotedOnFirstUseAndExpire) {
    qxCertList chain;
    fill(&chain, {"leaf", "inter", "root"});
    qxCert* leaf = chain.cert_at(0);
    qxCert* inter = chain.cert_at(1);
    qxCRL* out = nullptr;
    int64_t until = 0;
    // Asked for within 300 seconds: verified, then served for a day.
    push("inter_crl_empty");
    g_now += 299;
    EXPECT_EQ(qxFetchCRL(&out, &until, leaf, 0, inter, ca_, qxCertGrace(), nullptr, nullptr), 1);
    EXPECT_EQ(until, g_now + 86400);
    EXPECT_EQ(qxCRLCache_pushed()->count(), 0);
    EXPECT_EQ(qxCRLCache_verified()->count(), 1);
    g_now += 86399;
    EXPECT_EQ(qxFetchCRL(&out, &until, leaf, 0, inter, ca_, qxCertGrace(), nullptr, nullptr), 1);
    g_now += 2;
    EXPECT_EQ(qxFetchCRL(&out, &until, leaf, 0, inter, ca_, qxCertGrace(), nullptr, nullptr), 0);
    // Asked for after 300 seconds: gone, and fetched.
    g_now = kInstant;
    qxCRLCache_clear();
    push("inter_crl_empty");
    g_now += 301;
    g_ldap[kInterDn] = {{10, true, {"{ASN}" + hex_of(chaintest::file("inter_crl_empty.der"), false)}, 1}};
    Done d;
    EXPECT_EQ(qxFetchCRL(&out, &until, leaf, 0, inter, ca_, qxCertGrace(), [](int s, qxCRL* l, int64_t, void* a) {
                  static_cast<Done*>(a)->result = s;
                  static_cast<Done*>(a)->lists = l ? 1 : 0;
              }, &d),
              2);
    T_event_mainloop();
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.lists, 1);
    EXPECT_EQ(qxFetchCRL(&out, &until, leaf, 0, inter, ca_, qxCertGrace(), nullptr, nullptr), 1);
    // A list of another CA object is not this one's.
    QxSet* other = qxset_new("other_ca");
    EXPECT_EQ(qxFetchCRL(&out, &until, leaf, 0, inter, other, qxCertGrace(), nullptr, nullptr), 0);
    qxset_free(other);
    // A list that is not good for the certificate is dropped, not promoted.
    qxCRLCache_clear();
    push("inter_crl_empty");
    qxCert* root = chain.cert_at(2);
    EXPECT_EQ(qxFetchCRL(&out, &until, leaf, 0, root, ca_, qxCertGrace(), nullptr, nullptr), 0);
    EXPECT_EQ(qxCRLCache_verified()->count(), 0);
}

TEST_F(Fetching, ListsPastTheirNextUpdateWithinAndBeyondTheGrace) {
    qxCertList chain;
    fill(&chain, {"leaf", "inter", "root"});
    struct Row {
        const char* list;
        int end_grace;
        int found;
        int left_in_cache;
    } rows[] = {
        {"inter_crl_late10", 900, 1, 1},
        {"inter_crl_late20", 900, 0, 0},
        {"inter_crl_late20", 1200, 1, 1},
        {"inter_crl_late10", 0, 0, 0},
    };
    for (const auto& r : rows) {
        qxCRLCache_clear();
        qxCRL* c = crl(r.list);
        std::unique_ptr<qxGeneralName> ip(qxGeneralName::from_ip(reinterpret_cast<const uint8_t*>("\1\2\3\4")));
        qxCRLCache_Put(c, *ip, nullptr);
        qxFreeSigned(c);
        push(r.list);
        qxCRL* out = nullptr;
        int64_t until = 0;
        EXPECT_EQ(qxFetchCRL(&out, &until, chain.cert_at(0), 0, chain.cert_at(1), ca_, qxCertGrace(0, r.end_grace),
                             nullptr, nullptr),
                  r.found)
            << r.list << " " << r.end_grace;
        EXPECT_EQ(qxCRLCache_verified()->count(), r.left_in_cache);
    }
    // Start grace: a list whose this-update lies ahead.
    qxCRL* late = crl("inter_crl_late10");
    struct Start {
        int64_t now;
        int start_grace;
        int valid;
    } starts[] = {
        {late->this_update() - 100, 100, 1},
        {late->this_update() - 101, 100, 0},
        {late->this_update(), 0, 1},
    };
    for (const auto& s : starts) {
        g_now = s.now;
        EXPECT_EQ(qxCRL_CRLisValid(late, qxCertGrace(s.start_grace, 0)), s.valid) << s.now - late->this_update();
    }
    qxFreeSigned(late);
    g_now = 4000000000LL;  // past 2038 as well: a list without next update stays valid
    qxCRL* none = crl("crl_nonext");
    EXPECT_EQ(qxCRL_CRLisValid(none, qxCertGrace()), 1);
    qxFreeSigned(none);
}

TEST_F(Fetching, KeysByTypeCaNameAndText) {
    qxCRL* plain = crl("inter_crl_empty");
    qxCRL* onlyca = crl("inter_crl_idp_onlyca");
    qxCRL* onlyuser = crl("inter_crl_idp_onlyuser");
    qxGeneralName uri(qxGeneralName::kUri, reinterpret_cast<const uint8_t*>("http://x/a.crl"), 14);
    qxGeneralName dns(qxGeneralName::kDns, reinterpret_cast<const uint8_t*>("http://x/a.crl"), 14);
    qxCRLCache_Put(plain, uri, "ca");
    qxCRLCache_Put(onlyca, uri, "ca");
    qxCRLCache_Put(onlyuser, uri, "ca");
    qxCRLCache_Put(plain, uri, "cb");
    Cache* v = qxCRLCache_verified();
    EXPECT_EQ(v->count(), 4);
    int left = 0;
    // A CA asks for the authority list first, an end entity for the user-only one.
    EXPECT_EQ(qxCRLCache_GetFromCache(v, uri, "ca", 1, &left, qxCertGrace()), onlyca);
    EXPECT_EQ(left, 86400);
    EXPECT_EQ(qxCRLCache_GetFromCache(v, uri, "ca", 0, &left, qxCertGrace()), onlyuser);
    EXPECT_EQ(qxCRLCache_GetFromCache(v, uri, "cb", 1, &left, qxCertGrace()), plain);
    EXPECT_EQ(qxCRLCache_GetFromCache(v, uri, "cc", 1, &left, qxCertGrace()), nullptr);
    // The kind of name is not part of the key.
    EXPECT_EQ(qxCRLCache_GetFromCache(v, dns, "cb", 0, &left, qxCertGrace()), plain);
    g_now += 100;
    qxCRLCache_Put(onlyuser, dns, "cb");
    EXPECT_EQ(v->count(), 5);
    EXPECT_EQ(qxCRLCache_GetFromCache(v, uri, "cb", 0, &left, qxCertGrace()), onlyuser);
    EXPECT_EQ(left, 86400);
    EXPECT_EQ(qxCRLCache_GetFromCache(v, uri, "ca", 1, &left, qxCertGrace()), onlyca);
    EXPECT_EQ(left, 86300);
    // Pushing: by the distribution-point names, else the issuer; never a
    // list with an unhandled critical extension.
    qxCRL* full = crl("inter_crl_idp_full");
    qxCRL* reasons = crl("inter_crl_idp_reasons");
    qxCRLCache_Push(full);
    qxCRLCache_Push(reasons);
    qxCRLCache_Push(plain);
    qxCRLCache_Push(nullptr);
    Cache* p = qxCRLCache_pushed();
    EXPECT_EQ(p->count(), 2);
    qxGeneralName full_uri(qxGeneralName::kUri, reinterpret_cast<const uint8_t*>("http://crl.example.com/inter.crl"), 32);
    EXPECT_EQ(qxCRLCache_GetFromCache(p, full_uri, nullptr, 0, &left, qxCertGrace()), full);
    EXPECT_EQ(left, 300);
    for (qxCRL* c : {plain, onlyca, onlyuser, full, reasons}) qxFreeSigned(c);
}

// A list put again under its own key (fetched again while still cached) is
// one entry holding one reference, freed with the cache.
TEST_F(Fetching, AListPutAgainIsHeldOnce) {
    qxCRL* plain = crl("inter_crl_empty");
    qxGeneralName uri(qxGeneralName::kUri, reinterpret_cast<const uint8_t*>("http://x/a.crl"), 14);
    const int32_t own = plain->refcount();
    for (const char* ca : {"ca", "ca", "ca"}) qxCRLCache_Put(plain, uri, ca);
    EXPECT_EQ(qxCRLCache_verified()->count(), 1);
    EXPECT_EQ(plain->refcount(), own + 1);
    qxCRLCache_Put(plain, uri, "cb");
    EXPECT_EQ(plain->refcount(), own + 2);
    qxCRLCache_clear();
    EXPECT_EQ(plain->refcount(), own);
    qxFreeSigned(plain);
}

namespace {

struct Kit {
    int add_rc = 0;
    int load_rc = 0;
    int adds = 0;
    int loads = 0;
    Bytes ca;
};
Kit g_kit;

int kit_add(void*, const uint8_t*, int) {
    g_kit.adds++;
    return g_kit.add_rc;
}
int kit_get_ca(void*, uint8_t* buffer, int* length) {
    if (g_kit.ca.empty() || static_cast<int>(g_kit.ca.size()) > *length) return 1;
    std::memcpy(buffer, g_kit.ca.data(), g_kit.ca.size());
    *length = static_cast<int>(g_kit.ca.size());
    return 0;
}
int kit_load(void*, const uint8_t*, int, char*, int*) {
    g_kit.loads++;
    return g_kit.load_rc;
}
const qxCertToolkit kKit = {kit_add, kit_get_ca, kit_load, nullptr};

}  // namespace

TEST_F(Fetching, ToolkitRoadDecidesAndFailsClosed) {
    setenv("QXENC_ENTRUST_VALIDATION", "1", 1);
    qxCertList chain, crls, none;
    fill(&chain, {"leaf_expired", "inter", "root"});
    crls.add(crl("inter_crl_empty"));
    struct Row {
        const char* what;
        const qxCertToolkit* kit;
        int add_rc, load_rc;
        const qxCertList* crls;
        int result;
        int adds;
        const char* text;
    } rows[] = {
        {"accepting", &kKit, 0, 0, &crls, 0, 1, ""},
        {"accepting, no lists", &kKit, 0, 0, &none, 0, 0, ""},
        {"refusing with -1", &kKit, 0, -1, &crls, -988, 1, "Unknown problem. rc = -988 "},
        {"refusing with 1", &kKit, 0, 1, &none, -988, 0, "Unknown problem. rc = -988 "},
        {"list refused", &kKit, -1, 0, &crls, -988, 1, "Can't add CRL to context"},
        {"no toolkit", nullptr, 0, 0, &none, -988, 0, "Unknown problem. rc = -988 "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        g_kit = Kit{r.add_rc, r.load_rc, 0, 0, {}};
        qxCert_set_toolkit(r.kit);
        int64_t earliest = 0;
        char text[256] = "x";
        EXPECT_EQ(qxCert_ValCertsKv(ca_, nullptr, &chain, r.crls, &earliest, qxCertGrace(), text, sizeof text),
                  r.result);
        EXPECT_EQ(g_kit.adds, r.adds);
        EXPECT_STREQ(text, r.text);
        if (r.result == 0) {
            EXPECT_EQ(earliest, chain.cert_at(0)->not_after());
        }
    }
    unsetenv("QXENC_ENTRUST_VALIDATION");
    qxCert_set_toolkit(nullptr);
    // Our own road: the expired leaf.
    int64_t earliest = 0;
    char text[256];
    EXPECT_EQ(qxCert_ValCertsKv(ca_, nullptr, &chain, &crls, &earliest, qxCertGrace(), text, sizeof text), -998);
    EXPECT_EQ(std::string(text).rfind("Certificate has expired in ", 0), 0u) << text;
}

TEST_F(Fetching, CmsCaTypesAreRefused) {
    struct Row {
        const char* type;
        const char* cms;
        int result;
    } rows[] = {
        {"entrust", nullptr, -1000}, {"HalyxCM", "true", -1000}, {"entrust", "false", 0}, {"internal", nullptr, 0},
    };
    for (const auto& r : rows) {
        QxSet* ca = qxset_new("cms_ca");
        qxobj_set_str(ca, "ca_type", r.type);
        if (r.cms) qxobj_set_str(ca, "use_cms_validation", r.cms);
        qxCertList chain, crls;
        fill(&chain, {"leaf", "inter", "root"});
        crls.add(crl("inter_crl_empty"));
        crls.add(crl("root_crl"));
        int64_t e = 0, n = 0;
        int index = 0;
        char text[128] = "x";
        EXPECT_EQ(qxCert_ValCerts(ca, &chain, &crls, &e, &n, qxCertGrace(), text, sizeof text, &index, nullptr,
                                  nullptr, 7),
                  r.result)
            << r.type;
        EXPECT_STREQ(text, "");
        qxset_free(ca);
        qxCRLCache_clear();
    }
}

TEST_F(Fetching, TopologyCertificateUnderTheToolkitsCa) {
    qxCert_set_toolkit(&kKit);
    struct Row {
        const char* what;
        const char* cert;
        const char* list;
        const char* grace;  // CRL_GRACE_PERIOD_TOPOLOGY or null
        bool ca;
        int result;
    } rows[] = {
        {"good", "leaf", "inter_crl_empty", nullptr, true, 0},
        {"revoked", "leaf_revoked", "inter_crl_one", nullptr, true, -1},
        {"list 20 minutes late, default grace", "leaf", "inter_crl_late20", nullptr, true, 0},
        {"list 20 minutes late, no grace", "leaf", "inter_crl_late20", "0", true, -1},
        {"no CA certificate", "leaf", "inter_crl_empty", nullptr, false, -1},
        {"the list is not one", "leaf", "leaf", nullptr, true, -1},
        {"the certificate is not one", "inter_crl_empty", "inter_crl_empty", nullptr, true, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qxCRLCache_clear();
        g_kit = Kit{};
        if (r.ca) g_kit.ca = chaintest::file("inter.der");
        if (r.grace)
            setenv("CRL_GRACE_PERIOD_TOPOLOGY", r.grace, 1);
        else
            unsetenv("CRL_GRACE_PERIOD_TOPOLOGY");
        const Bytes cert = chaintest::file(std::string(r.cert) + ".der");
        const Bytes list = chaintest::file(std::string(r.list) + ".der");
        EXPECT_EQ(qxCert_ValTopologyCert(nullptr, cert.data(), static_cast<int>(cert.size()), list.data(),
                                         static_cast<int>(list.size())),
                  r.result);
    }
    unsetenv("CRL_GRACE_PERIOD_TOPOLOGY");
    qxCert_set_toolkit(nullptr);
}

TEST_F(Fetching, VerboseRunsSayWhatHappened) {
    certtest::Captured c;
    c.start_log();
    // A circle of issuers.
    qxCertList circle, out;
    fill(&circle, {"circ_a", "circ_b"});
    EXPECT_EQ(qxCerts_Sort(&circle, &out), -1);
    // A fetch under the issuer that never answers, then a late list.
    g_ldap[kInterDn] = {{-1, false, {}, 1}};
    push("root_crl");
    qxCertList chain;
    fill(&chain, {"leaf", "inter", "root"});
    Done d;
    int index = 0;
    int64_t next = 0;
    EXPECT_EQ(qxValidateRevocation(ca_, &chain, 0, &index, &next, qxCertGrace(900, 900), valrev_done, &d, 20), -1);
    T_event_mainloop();
    EXPECT_EQ(d.result, -989);
    // A garbage body, and lists that match nothing.
    g_http["http://crl.example.com/inter.crl"] = {5, 0x01, certtest::hex("0badc0de")};
    qxCertList cdp;
    fill(&cdp, {"leaf_cdp", "inter", "root"});
    Done e;
    EXPECT_EQ(qxValidateRevocation(ca_, &cdp, 0, &index, &next, qxCertGrace(), valrev_done, &e, 1000), -1);
    T_event_mainloop();
    EXPECT_EQ(e.result, -990);
    // A late list within the end grace, and the entry points' texts.
    qxCRLCache_clear();
    qxCertList lists;
    lists.add(crl("inter_crl_late10"));
    lists.add(crl("root_crl"));
    qxCertList revoked;
    fill(&revoked, {"leaf_revoked", "inter", "root"});
    int64_t earliest = 0;
    char text[256];
    EXPECT_EQ(qxCert_ValCertsKv(ca_, nullptr, &chain, &lists, &earliest, qxCertGrace(900, 900), text, sizeof text), 0);
    qxCertList one;
    one.add(crl("inter_crl_one"));
    qxCRLCache_clear();
    one.add(crl("root_crl"));
    EXPECT_EQ(qxCert_ValCertsKv(ca_, nullptr, &revoked, &one, &earliest, qxCertGrace(), text, sizeof text), -991);
    chain.print("chain", 3);
    one.print_crls("lists", 3);
    const std::string log = c.log();
    for (const char* line : {
             "qxCerts_Sort: Circualr? \n",
             "qxFetchCRL_do_fetch: looking in LDAP for CN=Test Inter,O=Kestrevane Test\n",
             "qxValRev_timeout\n",
             "qxFetchCRL_cb: fetch failed\n",
             "qxFetchCRL_do_fetch: looking for URI: http://crl.example.com/inter.crl\n",
             "qxCRL_http_cb: status = 1 \n",
             "qxCRL_http_cb: failed decoding CRL\n0badc0de\n",
             "qxCRL_CRLisValid: CRL valid due to grace end period\n",
             "qxCert_ValCertsKv: Our validation\n",
             "qxCert_OurValCerts: validaing chain of len 3\n",
             "qxCert_ValCertsKv: validation OK\n",
             "qxCert_ValCerts: Certificate is revoked. \n",
             "qxCert_ValCertsKv: Certificate is revoked. \n",
             "chain: 3 certificates\n",
             "lists: 2 X509 CRLs\n",
             "Certificate #4100\n\tRevoked at Thu Jan 1 00:00:00 2026 Local Time\n",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(Fetching, DamagedInputsOneTable) {
    const Bytes good = chaintest::file("inter_crl.der");
    const Bytes bundle = chaintest::file("bundle_certs_crls.p7b");
    const std::string good_hex = hex_of(chaintest::file("inter_crl_empty.der"), false);
    auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
    auto retag = [](Bytes b, size_t at, uint8_t tag) {
        b[at] = tag;
        return b;
    };
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    enum Channel { kList, kBundle, kLdap, kHttp };
    struct Row {
        const char* what;
        Channel channel;
        Bytes input;  // DER, a body, or LDAP values one a line
        int result;   // list: valid flag; bundle: return; fetches: the revocation result
    } rows[] = {
        {"empty", kList, {}, 0},
        {"one byte", kList, cut(good, 1), 0},
        {"header only", kList, cut(good, 4), 0},
        {"cut in the issuer", kList, cut(good, 40), 0},
        {"cut in the revoked entries", kList, cut(good, good.size() / 2), 0},
        {"cut before the signature", kList, cut(good, good.size() - 10), 0},
        {"outer tag a SET", kList, retag(good, 0, 0x31), 0},
        // A revoked sequence that claims far more entries than the bytes hold.
        {"huge revoked count", kList, certtest::hex("3082000c 3082000830820004 30ffffff"), 0},
        {"bundle cut", kBundle, cut(bundle, bundle.size() / 2), -1},
        {"bundle content type mistagged", kBundle, retag(bundle, 4, 0x05), -1},
        {"bundle outer tag", kBundle, retag(bundle, 0, 0x04), -1},
        {"bundle of garbage", kBundle, certtest::hex("0102030405060708"), -1},
        {"LDAP: odd digits", kLdap, text("{ASN}" + good_hex.substr(1)), -990},
        {"LDAP: not hex", kLdap, text("{ASN}" + std::string(good_hex.size(), 'g')), -990},
        {"LDAP: prefix alone", kLdap, text("{ASN}"), -990},
        {"LDAP: natural order without the prefix", kLdap, text(good_hex), -990},
        {"LDAP: bad values beside a good one", kLdap, text("zz\n{ASN}0\n\n{ASN}" + good_hex), 0},
        {"HTTP: garbage", kHttp, text("<html>not found</html>"), -990},
        {"HTTP: a list cut short", kHttp, cut(good, good.size() - 1), -990},
        {"HTTP: a bundle cut short", kHttp, cut(bundle, bundle.size() - 1), -990},
        {"HTTP: a bundle without lists", kHttp, chaintest::file("bundle_nocrl.p7b"), -990},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto n = static_cast<int32_t>(r.input.size());
        if (r.channel == kList) {
            qxCRL c(r.input.data(), n);
            EXPECT_EQ(c.valid(), r.result);
            EXPECT_EQ(c.revoked_at(AsnInt(0x1004)), nullptr);
            EXPECT_EQ(c.DistPointMatches(nullptr, 0), 0);
            continue;
        }
        if (r.channel == kBundle) {
            qxCertList certs, crls;
            EXPECT_EQ(qxPKCS72CertCRL(r.input.data(), n, &certs, &crls), r.result);
            continue;
        }
        qxCRLCache_clear();
        g_ldap.clear();
        g_http.clear();
        if (r.channel == kLdap) {
            std::vector<std::string> values;
            std::string all(r.input.begin(), r.input.end());
            for (size_t start = 0; start <= all.size();) {
                size_t end = all.find('\n', start);
                if (end == std::string::npos) end = all.size();
                values.push_back(all.substr(start, end - start));
                start = end + 1;
            }
            g_ldap[kInterDn] = {{5, true, values, 1}};
        } else {
            g_http["http://crl.example.com/inter.crl"] = {5, 0x01, r.input};
        }
        push("root_crl");
        qxCertList chain;
        fill(&chain, {r.channel == kHttp ? "leaf_cdp" : "leaf", "inter", "root"});
        Done d;
        int index = 0;
        int64_t next = 0;
        EXPECT_EQ(qxValidateRevocation(ca_, &chain, 0, &index, &next, qxCertGrace(), valrev_done, &d, 1000), -1);
        T_event_mainloop();
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.result, r.result);
    }
}

// The directory has the issuer under its LDAP name, which lists the RDNs
// last first. A name encoded root first (as `openssl req -subj` makes it) is
// searched under that form; one encoded leaf first, as older certificates
// have it, still as it is written.
TEST_F(Fetching, DirectoryNamesAreSearchedAsLdapNamesThem) {
    for (const char* encoded : {"O=Kestrevane Test,CN=Test Inter", "CN=Test Inter,O=Kestrevane Test"}) {
        SCOPED_TRACE(encoded);
        qxCRLCache_clear();
        g_ldap.clear();
        g_ldap[kInterDn] = {{10, true, {"{ASN}" + hex_of(chaintest::file("inter_crl_one.der"), false)}, 1}};
        qxDN dn;
        dn.from_text(encoded);
        const uint8_t* der = nullptr;
        int32_t length = 0;
        ASSERT_EQ(dn.der(&der, &length), 0);
        qxASN_Name decoded;
        ASSERT_TRUE(asn1_der_decode_value(decoded, der, static_cast<size_t>(length)));
        const qxGeneralName name(decoded);
        ASSERT_EQ(name.text_form(), encoded);
        qxCertList chain;
        fill(&chain, {"leaf", "inter", "root"});
        Done d;
        ASSERT_EQ(qxFetchCRL_do_fetch(name, chain.cert_at(0), chain.cert_at(1), 0, ca_, qxCertGrace(),
                                      list_done,
                                      &d),
                  2);
        T_event_mainloop();
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.lists, 1);
    }
}

// The intermediate's list signed again by its key with another digest.
Bytes resigned_list(const EVP_MD* md) {
    const Bytes der = chaintest::file("inter_crl_one.der");
    const unsigned char* p = der.data();
    X509_CRL* list = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new_file(certtest::fixture_path("chains/inter_key.pem").c_str(), "r");
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    Bytes out;
    if (list && key && X509_CRL_sign(list, key, md) > 0) {
        unsigned char* q = nullptr;
        const int n = i2d_X509_CRL(list, &q);
        if (n > 0) out.assign(q, q + n);
        OPENSSL_free(q);
    }
    EVP_PKEY_free(key);
    BIO_free(bio);
    X509_CRL_free(list);
    return out;
}

// Today's CAs sign their lists with SHA-2: such a list verifies under its
// issuer and covers the leaf, as a SHA-1 one does; one changed after
// signing does not.
TEST_F(Fetching, ListsSignedWithEachDigestVerify) {
    Bytes flipped = resigned_list(EVP_sha256());
    ASSERT_GT(flipped.size(), 60u);
    flipped[flipped.size() - 200] ^= 0x01;  // inside the signed part
    const struct {
        const char* what;
        Bytes der;
        int found;
    } rows[] = {
        {"sha1", resigned_list(EVP_sha1()), 1},     {"sha256", resigned_list(EVP_sha256()), 1},
        {"sha384", resigned_list(EVP_sha384()), 1}, {"sha512", resigned_list(EVP_sha512()), 1},
        {"sha256, changed", flipped, 0},
    };
    qxCertList chain;
    fill(&chain, {"leaf", "inter", "root"});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_FALSE(r.der.empty());
        qxCRLCache_clear();
        auto* c = new qxCRL(r.der.data(), static_cast<int32_t>(r.der.size()));
        qxCRLCache_Push(c);
        qxFreeSigned(c);
        qxCRL* out = nullptr;
        int64_t until = 0;
        EXPECT_EQ(qxFetchCRL(&out, &until, chain.cert_at(0), 0, chain.cert_at(1), ca_, qxCertGrace(), nullptr, nullptr),
                  r.found);
    }
}
