// The client's certificates in IKE over openssl-made profiles, chains and
// revocation lists: request lists, the own certificate and key, the
// splitting of the gateway's payloads, matching against the site, and the
// validation of the gateway's chain, with the revocation list fetched on
// the event loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxcrypto/qxcert/names.h"
#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxevent.h"
#include "qxisakmp/isakmp_cert.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "tests/lib/qxu/nginx_server.h"
#include "tests/platform/entrust/pki_fixture.h"

namespace {

using entpki::Bytes;
using entpki::Pki;

// The fake HTTP road: URL -> DER body, answered from the event loop.
std::map<std::string, Bytes> g_served;
// Counts the fetches that were accepted; a URL missing from g_served does not raise it.
int g_fetches = 0;

// One pending reply. It holds its own copy of the body, so clearing g_served does not disturb it,
// and answer_step deletes it after the callback has run.
struct Answer {
    Bytes body;
    crl_fetch_cb cb;
    void* arg;
};

// Runs from the event loop and hands the callback the addresses of the status, the buffer pointer
// and the length. All three are locals and the buffer is freed straight after, so a callback must
// copy whatever it wants to keep.
void answer_step(void* opaque) {
    auto* a = static_cast<Answer*>(opaque);
    uint32_t status = 1;
    // The extra byte keeps the request above zero, since malloc(0) may return null, and an empty
    // body should still arrive as a valid pointer with length 0.
    char* content = static_cast<char*>(std::malloc(a->body.size() + 1));
    if (!a->body.empty()) std::memcpy(content, a->body.data(), a->body.size());
    int length = static_cast<int>(a->body.size());
    a->cb(&status, &content, &length, a->arg);
    std::free(content);
    delete a;
}

// Stands in for the URL fetcher. An unknown URL is refused at once with null; a known one is
// answered later through a timer, so the caller has its handle back before the callback runs, as
// with a real transfer.
Snatcher* fake_http(const char* url, crl_fetch_cb cb, void* arg) {
    auto it = g_served.find(url);
    if (it == g_served.end()) return nullptr;
    ++g_fetches;
    // The address of this static serves as a handle that is not null. There is no Snatcher behind
    // it, so it must not be dereferenced.
    static int token;
    T_event_timeout(20, answer_step, new Answer{it->second, cb, arg});
    return reinterpret_cast<Snatcher*>(&token);
}

// Records what the completion callback reported. The result starts at 99, a value no case expects,
// so a callback that never ran cannot pass for a verdict of 0 or -4.
struct Outcome {
    int calls = 0;
    int result = 99;
    std::string text;
};

// Completion callback for the validations that wait for a list. The text comes with a length and
// may be null, so it is built from both and does not count on a terminator.
void on_done(int result, void* arg, const char* text, int length) {
    auto* o = static_cast<Outcome*>(arg);
    ++o->calls;
    o->result = result;
    o->text = text ? std::string(text, static_cast<size_t>(length)) : "";
}

// Compared as the start of the error text, so the blank at its end is part of what must match.
const char* kUnknown = "The name of the certificate used by the Halyx is unknown. Please update the site. ";

// The certificates, the lists and the login are made once for the whole suite, since each takes
// openssl runs or a profile login. The site, the list cache and the fetch hook are set afresh for
// each test.
class CertIke : public ::testing::Test {
protected:
    // The steps build on each other: certificates are issued, two are revoked, the lists are
    // generated, and the bundles are packed from those lists. A list generated before the
    // revocations would not name the revoked certificates.
    static void SetUpTestSuite() {
        Pki& pki = Pki::get();
        ASSERT_TRUE(pki.ok());
        // Gateway certificates signed with SHA-1 (the digests our own
        // validation checks): plain, revoked, by CA B, one whose key may not
        // sign, one with alternative names, one with a distribution point
        // (good and revoked), and the lists of both CAs.
        std::ofstream(pki.path("gw.ext"))
            << "[ plain ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
            << "[ nosign ]\nbasicConstraints = CA:FALSE\nkeyUsage = keyEncipherment\n"
            << "[ san ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
            << "subjectAltName = DNS:gw.example.test, IP:10.1.2.3\n"
            << "[ cdp ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
            << "crlDistributionPoints = URI:http://127.0.0.1:9/a.crl\n";
        const std::string ou = "/C=US/O=Kestrel Test/OU=Gateways/CN=";
        struct Gw {
            const char *name, *ca, *ext;
        };
        // Each entry gives the certificate name, the CA directory and the section of gw.ext.
        // Gw{"gw_san", "a", "san"} becomes gw_san.pem with CN=gw_san, signed by CA A and carrying
        // the alternative names.
        for (const Gw& g : {Gw{"gw_valid", "a", "plain"}, Gw{"gw_revoked", "a", "plain"}, Gw{"gw_other", "b", "plain"},
                            Gw{"gw_nosign", "a", "nosign"}, Gw{"gw_san", "a", "san"}, Gw{"gw_cdp", "a", "cdp"},
                            Gw{"gw_cdp_revoked", "a", "cdp"}}) {
            // Every gateway certificate is requested with the same user.key, so the cases differ
            // in subject, CA and extensions but not in the key itself.
            ASSERT_TRUE(sh("openssl req -new -key user.key -subj '" + ou + g.name + "' -out " + g.name + ".csr"));
            ASSERT_TRUE(sh(std::string("openssl ca -config ") + g.ca + "/ca.cnf -md sha1 -batch -notext -preserveDN " +
                           "-extfile gw.ext -extensions " + g.ext + " -days 30 -in " + g.name + ".csr -out " + g.name +
                           ".pem"));
        }
        ASSERT_TRUE(sh("openssl ca -config a/ca.cnf -revoke gw_revoked.pem"));
        ASSERT_TRUE(sh("openssl ca -config a/ca.cnf -revoke gw_cdp_revoked.pem"));
        // Writes a2.crl and b2.crl, both as PEM for openssl's own check and as DER for the
        // payloads. The 2 in the name keeps them apart from a.crl.der, which the payload test
        // reads.
        for (const char* ca : {"a", "b"}) {
            const std::string c = ca;
            ASSERT_TRUE(sh("openssl ca -config " + c + "/ca.cnf -md sha1 -gencrl -out " + c + "2.crl.pem"));
            ASSERT_TRUE(sh("openssl crl -in " + c + "2.crl.pem -outform DER -out " + c + "2.crl.der"));
        }
        // This bundle holds two certificates and one list, the counts the payload test expects.
        // The second bundle carries the revoked certificate alone with the list that revokes it.
        ASSERT_TRUE(sh("openssl crl2pkcs7 -in a2.crl.pem -certfile gw_cdp_revoked.pem -certfile gw_valid.pem "
                       "-outform DER -out bundle.p7b"));
        ASSERT_TRUE(sh("openssl crl2pkcs7 -in a2.crl.pem -certfile gw_cdp_revoked.pem -outform DER -out revoked.p7b"));
        // The lock is created before the login and destroyed after the context is released, so it
        // spans the whole life of ent_.
        ASSERT_EQ(kvEntLockCreate(), 0);
        char msg[256];
        ASSERT_EQ(kvEntLogin(pki.path("valid.p12").c_str(), entpki::kPassword, pki.ini().c_str(), &ent_, msg,
                             sizeof msg),
                  0)
            << msg;
    }
    static void TearDownTestSuite() {
        kvEntReleaseContext(&ent_);
        kvEntDestroylock();
    }
    void SetUp() override {
        // A list left in the cache by an earlier test could decide a validation that is meant to
        // have none, so the cache is emptied before and after each test.
        qxCRLCache_clear();
        g_served.clear();
        g_fetches = 0;
        qxCRL_set_http_fetch(fake_http);
        // An empty site does not ask for matching, so tests that use it as it is get past the name
        // check with any certificate.
        site_ = qxset_new("site");
    }
    void TearDown() override {
        qxset_free(site_);
        // Null puts the real URL fetcher back; the nginx test relies on the same call.
        qxCRL_set_http_fetch(nullptr);
        qxCRLCache_clear();
    }

    // Runs a shell command inside the PKI directory, which is why the commands here use relative
    // names. Because of the && the command does not run if the directory cannot be entered.
    static bool sh(const std::string& command) {
        int status = 0;
        entpki::run("cd " + Pki::get().path(".") + " && " + command + " >/dev/null 2>&1", &status);
        return status == 0;
    }
    static Bytes pem_der(const std::string& name) { return Pki::get().der(name); }
    static Bytes file(const std::string& name) { return entpki::read_bytes(Pki::get().path(name)); }
    // openssl's verdict on a gateway certificate under CA A with a list.
    static bool openssl_accepts(const std::string& pem, const std::string& crl_pem) {
        // CA A is the sole trust anchor here, so a certificate of CA B is refused whatever list
        // comes with it.
        return sh("openssl verify -crl_check -CAfile a/ca.pem -CRLfile " + crl_pem + " " + pem);
    }

    // One login context shared by all tests of the suite. It is released in TearDownTestSuite, so
    // a test must not release it.
    static inline kvEntCntx* ent_ = nullptr;
    QxSet* site_ = nullptr;
    char error_[256] = "";
};

TEST_F(CertIke, RequestListsNameTheCa) {
    const std::string ca_subject = Pki::get().subject("a/ca");
    // The stray item must be gone afterwards: the call replaces the list and does not append to
    // it.
    CertInfoList list{{9, {1, 2, 3}}};
    ASSERT_EQ(qxCert_FindCertreqListKv(ent_, &list, error_, sizeof error_), 0) << error_;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].type, 4u);
    EXPECT_EQ(list[1].type, 7u);
    EXPECT_EQ(list[0].data, list[1].data);
    qxDN* dn = qxDN_DER_Decode(list[0].data.data(), static_cast<int32_t>(list[0].data.size()));
    ASSERT_NE(dn, nullptr);
    EXPECT_EQ(qxDN_equal_text(dn->text(), ca_subject.c_str()), 1) << dn->text() << " / " << ca_subject;
    qxDN_free(dn);

    // The logged-in profile and a/ca.der belong to the same CA, so the site's list below must
    // yield these very bytes.
    const Bytes want = list[0].data;
    struct Case {
        const char* what;
        Bytes cert;
        int rc;
        const char* text;
    };
    const Case cases[] = {
        {"the site's CA", file("a/ca.der"), 0, ""},
        {"no CA in the site", {}, -2, "Can't read my CA certificate"},
        {"bytes that are no certificate", {0x30, 0x03, 0x02, 0x01, 0xff}, -2, "Can't parse my CA cert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The site is shared by the cases. Without the removal, "no CA in the site" would still
        // find the certificate of the case before it.
        qxobj_remove_member(site_, "cert");
        if (!c.cert.empty()) qxobj_set_hex(site_, "cert", c.cert.data(), static_cast<int>(c.cert.size()));
        CertInfoList hybrid{{4, {1}}};
        error_[0] = '\0';
        EXPECT_EQ(qxCert_FindCertreqListHybridKv(site_, &hybrid, error_, sizeof error_), c.rc);
        EXPECT_STREQ(error_, c.text);
        if (c.rc == 0) {
            ASSERT_EQ(hybrid.size(), 1u);
            EXPECT_EQ(hybrid[0].type, 4u);
            EXPECT_EQ(hybrid[0].data, want);
        } else {
            EXPECT_TRUE(hybrid.empty());
        }
    }
    // This fixture loads no objects database. With no CA to name, the call is expected to fail
    // with -2 and not to fall back on items without data.
    CertInfoList gw;
    EXPECT_EQ(qxCert_FindCertreqList(site_, 0, &gw, error_, sizeof error_), -2);
    EXPECT_STREQ(error_, "No trusted CA");
}

TEST_F(CertIke, OwnCertificateAndKey) {
    // Both requests come without data, so they name no particular CA. The answer is still a single
    // item of type 4 with the user's certificate, and the stale item in out must be gone.
    const CertInfoList requests{{4, {}}, {7, {}}};
    CertInfoList out{{7, {5}}};
    int64_t earliest = 0;
    std::unique_ptr<RsaKey> key;
    ASSERT_EQ(qxCert_FindCertListAndKeyKv(ent_, requests, &out, &earliest, &key, error_, sizeof error_), 0) << error_;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, 4u);
    EXPECT_EQ(out[0].data, pem_der("valid"));
    const Bytes der = pem_der("valid");
    qxCert user(der.data(), static_cast<int32_t>(der.size()));
    // The time returned is the nearest end of validity, here the user certificate's, as it expires
    // before its CA.
    EXPECT_EQ(earliest, user.not_after());  // the CA lives ten years
    ASSERT_TRUE(key);
    // The key handed out is not a private one; its hash ties it to the public key in the
    // certificate.
    EXPECT_FALSE(key->IsPrivate());
    EXPECT_STREQ(key->GetHash(), user.key()->GetHash());

    // Without a login nothing is found and nothing is left in the list.
    out = {{4, {1}}};
    EXPECT_EQ(qxCert_FindCertListAndKeyKv(nullptr, requests, &out, &earliest, &key, error_, sizeof error_), -2);
    EXPECT_STREQ(error_, "Can't retrieve certs");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(qxCert_FindCertreqListKv(nullptr, &out, error_, sizeof error_), -2);
    EXPECT_STREQ(error_, "Can't get my CA cert");
}

TEST_F(CertIke, PayloadsSplitIntoCertificatesAndLists) {
    struct Case {
        const char* what;
        CertInfoList in;
        int rc, certs, crls;
        const char* text;
    };
    // An unknown type leaves a message, while undecodable bytes and an empty list fail with -2 and
    // leave the text empty. A caller therefore has to judge by the return code, not by the text.
    const Case cases[] = {
        {"a certificate and a list", {{4, pem_der("valid")}, {7, file("a.crl.der")}}, 0, 1, 1, ""},
        {"a bundle alone", {{1, file("bundle.p7b")}}, 0, 2, 1, ""},
        {"an unknown type alone", {{9, pem_der("valid")}}, -2, 0, 0, "Unknown type of certificate data 9"},
        {"bytes that do not decode", {{4, {0x30, 0x82, 0x01}}, {7, {0x30}}, {1, {0x30, 0x00}}}, -2, 0, 0, ""},
        {"an empty list", {}, -2, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New lists for each case, since the counts checked below are totals.
        qxCertList certs, crls;
        error_[0] = '\0';
        EXPECT_EQ(qxCert_CertsAndCRLsFromCertInfoList(c.in, &certs, &crls, error_, sizeof error_), c.rc);
        EXPECT_EQ(certs.count(), c.certs);
        EXPECT_EQ(crls.count(), c.crls);
        EXPECT_STREQ(error_, c.text);
    }
}

TEST_F(CertIke, MatchingAgainstTheSite) {
    const Bytes san_der = pem_der("gw_san"), plain_der = pem_der("valid");
    qxCert san(san_der.data(), static_cast<int32_t>(san_der.size()));
    qxCert plain(plain_der.data(), static_cast<int32_t>(plain_der.size()));
    const std::string plain_subject = Pki::get().subject("valid");
    struct Case {
        const char* what;
        bool needs_match;
        std::string dn, dns, ip;
        int san_matches, plain_matches;
    };
    const Case cases[] = {
        {"no matching asked", false, "", "", "", 1, 1},
        {"by subject name", true, plain_subject, "", "", 0, 1},
        {"by DNS name", true, "", "gw.example.test", "", 1, 0},
        {"by address", true, "", "", "0x0a010203", 1, 0},
        {"another DNS name", true, "", "other.example.test", "", 0, 0},
        {"neither", true, "", "", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QxSet* site = qxset_new("site");
        if (c.needs_match) qxobj_set_str(site, "needs_match", "true");
        // The subject is the name of the member under "dnobj" and "1" is its value, so a site can
        // list several subjects.
        if (!c.dn.empty()) qxobj_set_str(qxobj_find_or_add(site, "dnobj", 1), c.dn.c_str(), "1");
        if (!c.dns.empty()) qxobj_set_str(site, "dns", c.dns.c_str());
        if (!c.ip.empty()) qxobj_set_str(site, "ip", c.ip.c_str());
        EXPECT_EQ(qxCert_MatchPeerCert(site, &san), c.san_matches);
        EXPECT_EQ(qxCert_MatchPeerCert(site, &plain), c.plain_matches);
        qxset_free(site);
    }
}

TEST_F(CertIke, GatewayChainsValidatedAsOpensslDoes) {
    struct Case {
        const char* what;
        const char* cert;  // PEM name
        const char* crl;   // DER list sent with it, or null
        bool needs_match;
        std::string dns;
        int rc;
        const char* text;  // the start of the error text
        bool openssl_ok;
    };
    // The openssl_ok column is apart from rc because the two may differ. In "matches nothing"
    // openssl accepts the chain, yet the site's name check refuses it with -4.
    const Case cases[] = {
        {"valid with CA A's list", "gw_valid", "a2.crl.der", false, "", 0, "", true},
        {"revoked", "gw_revoked", "a2.crl.der", false, "", -4, "", false},
        {"by another CA", "gw_other", "b2.crl.der", false, "", -4, "", false},
        {"key may not sign", "gw_nosign", "a2.crl.der", false, "", -4, "Peer certificate can't be used for signing",
         true},
        {"matched by DNS name", "gw_san", "a2.crl.der", true, "gw.example.test", 0, "", true},
        {"matches nothing", "gw_san", "a2.crl.der", true, "", -4, kUnknown, true},
        {"no list at hand", "gw_valid", nullptr, false, "", -4,
         "CRL was not supplied by the server. Contact your Halyx administrator.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, CA A's list from an earlier case could still be cached, and "no list at
        // hand" would find one.
        qxCRLCache_clear();
        QxSet* site = qxset_new("site");
        if (c.needs_match) qxobj_set_str(site, "needs_match", "true");
        if (!c.dns.empty()) qxobj_set_str(site, "dns", c.dns.c_str());
        CertInfoList peer{{4, pem_der(c.cert)}};
        if (c.crl) peer.push_back({7, file(c.crl)});
        std::unique_ptr<RsaKey> key;
        Outcome later;
        error_[0] = '\0';
        const int rc = qxCert_ValPeerCertAndFindKeyKv(site, ent_, peer, &key, error_, sizeof error_, on_done, &later);
        EXPECT_EQ(rc, c.rc) << error_;
        // Tests that the error begins with the expected text. An empty expectation fits any error,
        // so for "revoked" and "by another CA" the return code carries the check.
        EXPECT_EQ(std::string(error_).rfind(c.text, 0), 0u) << error_;
        // The verdict is complete when the call returns, so the callback must stay silent. The key
        // is given out exactly when the result is 0.
        EXPECT_EQ(later.calls, 0);
        EXPECT_EQ(static_cast<bool>(key), rc == 0);
        // Openssl is not asked when there is no list to give it, nor for the signing case, picked
        // out by the P its message starts with.
        if (c.crl && c.text[0] != 'P') {
            // The list's name is turned from DER to PEM: "a2.crl.der" has 10 characters, the first
            // 6 are "a2.crl", and ".pem" is added.
            EXPECT_EQ(openssl_accepts(std::string(c.cert) + ".pem",
                                      std::string(c.crl).substr(0, std::strlen(c.crl) - 4) + ".pem"),
                      c.openssl_ok);
        }
        qxset_free(site);
    }
}

TEST_F(CertIke, ListFetchedOnTheEventLoop) {
    // The key must equal the URI in the cdp section of gw.ext letter for letter, because fake_http
    // looks up the whole string.
    g_served["http://127.0.0.1:9/a.crl"] = file("a2.crl.der");
    struct Case {
        const char* what;
        const char* cert;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {"good", "gw_cdp", 0, ""},
        {"revoked", "gw_cdp_revoked", -4, "revoked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list fetched for the first case must not serve the second, or the count of one fetch
        // per case would not hold.
        qxCRLCache_clear();
        g_fetches = 0;
        CertInfoList peer{{4, pem_der(c.cert)}};
        std::unique_ptr<RsaKey> key;
        Outcome later;
        // A return of 1 means the verdict is pending. The key is already filled in, for the
        // revoked certificate too, so having a key does not mean acceptance; the result given to
        // on_done decides.
        ASSERT_EQ(qxCert_ValPeerCertAndFindKeyKv(site_, ent_, peer, &key, error_, sizeof error_, on_done, &later), 1)
            << error_;
        EXPECT_TRUE(key);
        EXPECT_EQ(later.calls, 0);
        // Runs the timer set by fake_http, which delivers the list and lets the validation finish
        // through on_done.
        T_event_mainloop();
        EXPECT_EQ(g_fetches, 1);
        EXPECT_EQ(later.calls, 1);
        EXPECT_EQ(later.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(later.text, "");
        } else {
            EXPECT_NE(later.text.find(c.text), std::string::npos) << later.text;
        }
    }
}

TEST_F(CertIke, HybridChecksTheListsTheGatewaySent) {
    QxSet* holder = qxset_new("ca_holder");
    const Bytes ca = file("a/ca.der");
    qxobj_set_hex(holder, "cert", ca.data(), static_cast<int>(ca.size()));
    struct Case {
        const char* what;
        CertInfoList peer;
        int rc;
        const char* text;  // a part of the error text
    };
    // The hybrid check consults the lists that came with the certificate. A revoked certificate
    // sent without one is therefore accepted here, while the other validation refuses a
    // certificate with no list at hand.
    const Case cases[] = {
        {"valid", {{4, pem_der("gw_valid")}, {7, file("a2.crl.der")}}, 0, ""},
        {"revoked, with the list", {{4, pem_der("gw_revoked")}, {7, file("a2.crl.der")}}, -4, "revoked"},
        {"revoked, in a bundle with the list", {{1, file("revoked.p7b")}}, -4, "revoked"},
        {"by another CA", {{4, pem_der("gw_other")}}, -4, "gw_other"},
        {"key may not sign", {{4, pem_der("gw_nosign")}}, -4, "can't be used for signing"},
        {"revoked, no list sent", {{4, pem_der("gw_revoked")}}, 0, ""},
        {"an unknown type", {{9, pem_der("valid")}}, -4, "Unknown type of certificate data 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxCRLCache_clear();
        std::unique_ptr<RsaKey> key;
        error_[0] = '\0';
        EXPECT_EQ(qxCert_ValPeerCertAndFindKeyHybridKv(site_, holder, c.peer, &key, error_, sizeof error_), c.rc)
            << error_;
        EXPECT_EQ(static_cast<bool>(key), c.rc == 0);
        // An empty text is found in any string, so the success cases need the separate check below
        // that no message was left.
        EXPECT_NE(std::string(error_).find(c.text), std::string::npos) << error_;
        if (c.rc == 0) {
            EXPECT_STREQ(error_, "");
        }
    }
    // The same certificate passed in the first case, so this refusal comes from the missing CA
    // alone.
    qxobj_remove_member(holder, "cert");
    CertInfoList peer{{4, pem_der("gw_valid")}};
    std::unique_ptr<RsaKey> key;
    EXPECT_EQ(qxCert_ValPeerCertAndFindKeyHybridKv(site_, holder, peer, &key, error_, sizeof error_), -4);
    EXPECT_STREQ(error_, "Can't read my CA certificate");
    qxset_free(holder);
}

// The same road end to end: the list comes from a private nginx through
// the URL fetcher.
TEST_F(CertIke, ListFetchedFromNginx) {
    if (asynctest::find_nginx().empty()) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
    const std::filesystem::path dir = Pki::get().path("nginx");
    std::filesystem::create_directories(dir / "www");
    asynctest::NginxServer server;
    ASSERT_TRUE(server.start(dir)) << "nginx did not start";
    qxCRL_set_http_fetch(nullptr);
    // The port is known once the server is up, so certificates whose distribution point names it
    // are made here and not with the rest of the suite.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/a.crl";
    std::ofstream(Pki::get().path("nginx.ext"))
        << "[ e ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\ncrlDistributionPoints = URI:" << url
        << "\n";
    struct Case {
        const char* name;
        bool revoke;
        int result;
    };
    const Case cases[] = {{"gw_nginx", false, 0}, {"gw_nginx_revoked", true, -4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = c.name;
        ASSERT_TRUE(sh("openssl req -new -key user.key -subj '/C=US/O=Kestrel Test/CN=" + n + "' -out " + n + ".csr"));
        ASSERT_TRUE(sh("openssl ca -config a/ca.cnf -md sha1 -batch -notext -preserveDN -extfile nginx.ext "
                       "-extensions e -days 30 -in " + n + ".csr -out " + n + ".pem"));
        // Revoking comes before the list is generated in the same round. Each round overwrites the
        // served file, so the second validation sees a list that names gw_nginx_revoked.
        if (c.revoke) {
            ASSERT_TRUE(sh("openssl ca -config a/ca.cnf -revoke " + n + ".pem"));
        }
        ASSERT_TRUE(sh("openssl ca -config a/ca.cnf -md sha1 -gencrl -out nginx/www/a.crl.pem && openssl crl "
                       "-in nginx/www/a.crl.pem -outform DER -out nginx/www/a.crl"));
        // Both rounds use the same URL, so a cached list from the first would hide the new
        // revocation.
        qxCRLCache_clear();
        CertInfoList peer{{4, pem_der(n)}};
        std::unique_ptr<RsaKey> key;
        Outcome later;
        ASSERT_EQ(qxCert_ValPeerCertAndFindKeyKv(site_, ent_, peer, &key, error_, sizeof error_, on_done, &later), 1)
            << error_;
        T_event_mainloop();
        EXPECT_EQ(later.calls, 1);
        EXPECT_EQ(later.result, c.result) << later.text;
        // Openssl judges with the PEM form of the very list nginx served, so both verdicts rest on
        // the same data.
        EXPECT_EQ(openssl_accepts(n + ".pem", "nginx/www/a.crl.pem"), c.result == 0);
    }
    server.stop();
}

}  // namespace
