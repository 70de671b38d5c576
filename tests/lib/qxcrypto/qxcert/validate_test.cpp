// Chain validation on the openssl ca fixtures, each row beside
// `openssl verify -crl_check_all -attime` at the same instant; the passes on
// their own, and the result texts.
#include "lib/qxcrypto/qxcert/validate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxcrypto/qxcert/qxcertclock.h"
#include "lib/qxcrypto/qxcert/qxcerttime.h"
#include "lib/qxcrypto/qxcert/qxcrl.h"
#include "lib/qxcrypto/qxcert/validate_api.h"
#include "lib/qxobj/qxobj.h"
#include "tests/lib/qxcrypto/qxcert/chaintest.h"

using chaintest::fill;
using chaintest::kInstant;

namespace {

// The time the library sees, in the same seconds that openssl_verify passes to -attime. SetUp puts
// it back to kInstant, so a test that moves it cannot affect the next one.
int64_t g_now = kInstant;
int64_t test_now() { return g_now; }

class Validation : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = kInstant;
        // With the clock pinned, the fixtures' validity windows give the same answers on whatever
        // day the tests run.
        qxCert_set_clock(test_now);
        // The cache outlives a single test. A CRL left in it could satisfy a lookup in a test that
        // expects none to be found.
        qxCRLCache_clear();
        ca_ = qxset_new("test_ca");
    }
    void TearDown() override {
        qxCRLCache_clear();
        qxset_free(ca_);
        qxCert_set_clock(nullptr);
    }
    QxSet* ca_ = nullptr;
};

// The caller owns the returned list. Each DER buffer lives for one pass of the loop only, so a
// qxCRL must not point into it after construction.
qxCertList* crl_list(const std::vector<std::string>& names) {
    auto* l = new qxCertList;
    for (const auto& n : names) {
        const certtest::Bytes b = chaintest::file(n + ".der");
        l->add(new qxCRL(b.data(), static_cast<int32_t>(b.size())));
    }
    return l;
}

// PEM is needed because openssl_verify joins several certificates or CRLs into one file with cat,
// and openssl reads such a bundle in PEM form.
void to_pem(const certtest::TempDir& dir, const std::string& name, bool crl) {
    int st = 0;
    certtest::run(std::string("openssl ") + (crl ? "crl" : "x509") + " -inform DER -in " +
                      certtest::fixture_path("chains/" + name + ".der") + " -out " + dir.path(name + ".pem"),
                  &st);
}

// openssl's answer: "OK" or "<error> at <depth>".
std::string openssl_verify(const std::vector<std::string>& chain, const std::vector<std::string>& crls) {
    certtest::TempDir dir;
    std::string untrusted, crlfile;
    for (const auto& c : chain) to_pem(dir, c, false);
    for (const auto& c : crls) to_pem(dir, c, true);
    std::string cmd = "cd " + dir.path("") + " && ";
    // A chain of two is just end entity and root, with nothing to pass as untrusted. For leaf_sub,
    // sub, inter_pl0, root the loop takes positions 1 and 2, so sub and inter_pl0 go into the
    // bundle.
    if (chain.size() > 2) {
        cmd += "cat";
        for (size_t i = 1; i + 1 < chain.size(); ++i) cmd += " " + chain[i] + ".pem";
        cmd += " > untrusted.pem && ";
    }
    if (!crls.empty()) {
        cmd += "cat";
        for (const auto& c : crls) cmd += " " + c + ".pem";
        cmd += " > crls.pem && ";
    }
    // Only the last certificate is a trust anchor. -crl_check_all wants a CRL for every issuer in
    // the chain, not just the leaf's, which is why the good row supplies both inter_crl and
    // root_crl.
    cmd += "openssl verify -attime " + std::to_string(kInstant) + " -CAfile " + chain.back() + ".pem -crl_check_all";
    if (chain.size() > 2) cmd += " -untrusted untrusted.pem";
    if (!crls.empty()) cmd += " -CRLfile crls.pem";
    // The error line may go to stderr, so both streams are captured for the search below.
    cmd += " " + chain.front() + ".pem 2>&1";
    int st = 0;
    const std::string out = certtest::run(cmd, &st);
    if (st == 0) return "OK";
    // A failure prints a line like "error 10 at 0 depth lookup", which is cut down to "10 at 0".
    // If no such line is found the raw output is returned, so the failed comparison shows what
    // openssl said.
    const size_t e = out.find("error ");
    if (e == std::string::npos) return out;
    int code = 0, depth = 0;
    if (std::sscanf(out.c_str() + e, "error %d at %d", &code, &depth) != 2) return out;
    return std::to_string(code) + " at " + std::to_string(depth);
}

}  // namespace

TEST_F(Validation, ChainsBesideOpensslVerify) {
    // Each row holds two independent expectations, the library's code and index and openssl's
    // error and depth. The start grace explains one pair: 1 hour is 3600 seconds, inside 7200, so
    // the library accepts; 3 hours is 10800, outside it, so the result is -999.
    struct Row {
        const char* what;
        std::vector<std::string> chain;  // end entity first, trusted root last
        std::vector<std::string> crls;
        int result;
        // Position in chain, counted from the end entity at 0; -1 when the result names no
        // certificate.
        int index;
        const char* openssl;  // "OK" or "<error> at <depth>"
        const char* reason;   // why the answers differ, when they do
    } rows[] = {
        {"good", {"leaf", "inter", "root"}, {"inter_crl", "root_crl"}, 0, -1, "OK", ""},
        {"expired", {"leaf_expired", "inter", "root"}, {"inter_crl", "root_crl"}, -998, 0, "10 at 0", ""},
        {"valid from 1 hour on", {"leaf_soon1h", "inter", "root"}, {"inter_crl", "root_crl"}, 0, -1, "9 at 0",
         "a start grace of 7200 seconds is allowed"},
        {"valid from 3 hours on", {"leaf_soon3h", "inter", "root"}, {"inter_crl", "root_crl"}, -999, 0, "9 at 0", ""},
        {"pathlen 0 above a CA", {"leaf_sub", "sub", "inter_pl0", "root"}, {"sub_crl", "inter_pl0_crl", "root_crl"},
         -995, 2, "25 at 2", ""},
        {"cA FALSE", {"leaf_false", "inter_false", "root"}, {"inter_false_crl", "root_crl"}, -996, 0, "79 at 1",
         "the index names the certificate the non-CA issued"},
        {"no basicConstraints, v3", {"leaf_nobc", "inter_nobc", "root"}, {"inter_nobc_crl", "root_crl"}, -996, 0,
         "79 at 1", "the index names the certificate the non-CA issued"},
        {"no basicConstraints, v1", {"leaf_v1", "inter_v1", "root"}, {"inter_v1_crl", "root_crl"}, 0, -1, "79 at 1",
         "a version 1 issuer, which cannot say it is a CA, is taken for one"},
        {"critical keyUsage without keyCertSign", {"leaf_nocertsign", "inter_nocertsign", "root"},
         {"inter_nocertsign_crl", "root_crl"}, -992, 1, "79 at 1", ""},
        {"critical keyUsage without cRLSign", {"leaf_nocrlsign", "inter_nocrlsign", "root"},
         {"inter_nocrlsign_crl", "root_crl"}, -992, 1, "35 at 0",
         "the index names the issuer whose key usage is short"},
        {"bad signature", {"leaf_badsig", "inter", "root"}, {"inter_crl", "root_crl"}, -993, 0, "20 at 0",
         "openssl looks for the issuer by key identifier and finds none; the name links, the signature fails"},
        {"revoked", {"leaf_revoked", "inter", "root"}, {"inter_crl", "root_crl"}, -991, -1, "23 at 0",
         "the revocation pass names no certificate"},
        {"no CRL", {"leaf", "inter", "root"}, {"root_crl"}, -990, 0, "3 at 0", ""},
        {"CRL 10 minutes past nextUpdate", {"leaf", "inter", "root"}, {"inter_crl_late10", "root_crl"}, 0, -1,
         "12 at 0", "an end grace of 900 seconds is allowed"},
        {"CRL 20 minutes past nextUpdate", {"leaf", "inter", "root"}, {"inter_crl_late20", "root_crl"}, -990, 0,
         "12 at 0", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Several rows reuse leaf, inter and root with different CRLs. Without this, inter_crl
        // cached by the "good" row could hide the missing list in the "no CRL" row.
        qxCRLCache_clear();
        qxCertList chain;
        for (const auto& c : r.chain) chain.add(chaintest::cert(c));
        std::unique_ptr<qxCertList> crls(crl_list(r.crls));
        int64_t earliest = 0, next = 0;
        // No row expects 7, so the call has to write the index itself, the -1 of a success
        // included.
        int index = 7;
        // The 900-second graces decide the late CRL rows: 10 minutes is 600 seconds and passes, 20
        // minutes is 1200 and gives -990. The 7200-second start grace of certificates does not
        // come from this argument.
        char text[512];
        const int rc = qxCert_ValCerts(ca_, &chain, crls.get(), &earliest, &next, qxCertGrace(900, 900), text,
                                       sizeof text, &index, nullptr, nullptr, 7);
        EXPECT_EQ(rc, r.result) << text;
        EXPECT_EQ(index, r.index);
        // Checking openssl's answer as well proves that the fixture still has the defect the row
        // is named after, so a library result cannot match for the wrong reason.
        EXPECT_EQ(openssl_verify(r.chain, r.crls), r.openssl) << r.reason;
        if (rc == 0) {
            EXPECT_EQ(text[0], '\0');
            EXPECT_NE(next, -1);
        }
    }
}

// Calls the link and signature passes directly, to show which pass finds which problem and what
// each leaves in its output arguments.
TEST_F(Validation, ThePassesOnTheirOwn) {
    qxCertList chain;
    fill(&chain, {"leaf_expired", "inter", "root"});
    int index = 0;
    int64_t earliest = 0;
    EXPECT_EQ(qxValidateChainLinks(&chain, &index, &earliest), -998);
    EXPECT_EQ(index, 0);
    // The signature pass ignores dates, so the expired leaf that the link pass rejected is
    // accepted here, and the index is reset to -1.
    EXPECT_EQ(qxValidateSignatures(&chain, &index), 0);
    EXPECT_EQ(index, -1);

    // A lone root has no issuer above it in the list, yet both passes accept it, and the earliest
    // expiry is its own notAfter.
    qxCertList one;
    fill(&one, {"root"});
    EXPECT_EQ(qxValidateChainLinks(&one, &index, &earliest), 0);
    EXPECT_EQ(earliest, one.cert_at(0)->not_after());
    EXPECT_EQ(qxValidateSignatures(&one, &index), 0);

    qxCertList good;
    fill(&good, {"leaf", "inter", "root"});
    EXPECT_EQ(qxValidateChainLinks(&good, &index, &earliest), 0);
    // The leaf is the first of the three to expire, so the minimum over the chain is its notAfter.
    // qxCerts_EarliestExpiry must agree with the value the link pass reports.
    EXPECT_EQ(earliest, good.cert_at(0)->not_after());
    EXPECT_EQ(qxCerts_EarliestExpiry(&good), good.cert_at(0)->not_after());

    qxCertList empty;
    EXPECT_EQ(qxValidateChainLinks(&empty, &index, &earliest), -1000);
    EXPECT_EQ(qxCerts_EarliestExpiry(&empty), -1);
    // Names that do not link.
    qxCertList broken;
    // Two rules are broken at once: inter_false is not a CA, and its name is not the issuer name
    // in leaf. The CA check decides the result, so -996 comes back and not -994.
    fill(&broken, {"leaf", "inter_false", "root"});
    EXPECT_EQ(qxValidateChainLinks(&broken, &index, &earliest), -996);
    qxCertList unlinked;
    // Here the issuer is a real CA, which leaves the name mismatch as the only problem. The index
    // names the lower certificate of the pair.
    fill(&unlinked, {"leaf", "root"});
    EXPECT_EQ(qxValidateChainLinks(&unlinked, &index, &earliest), -994);
    EXPECT_EQ(index, 0);
    // A gap in the chain.
    qxCertList gap;
    fill(&gap, {"leaf", "inter", "root"});
    gap.release(1);
    EXPECT_EQ(qxValidateChainLinks(&gap, &index, &earliest), -1000);
    EXPECT_EQ(qxValidateSignatures(&gap, &index), -1000);
}

// Pins both edges of the validity window to the second. The start is accepted from exactly 7200
// seconds early, and notAfter itself is still valid; one second later gives -998, so there is no
// grace at the end.
TEST_F(Validation, StartGraceIsTwoHours) {
    qxCert* c = chaintest::cert("leaf_soon1h");
    const int64_t nb = c->not_before();
    struct Row {
        int64_t now;
        int result;
    } rows[] = {
        {nb - 7200, 0},
        {nb - 7201, -999},
        {nb, 0},
        {c->not_after(), 0},
        {c->not_after() + 1, -998},
    };
    // The message prints the offset from notBefore, so a failure reads as -7201 rather than as an
    // absolute time.
    for (const auto& r : rows) EXPECT_EQ(qxValidateCert(c, r.now), r.result) << r.now - nb;
    qxFreeSigned(c);
    // Both fixture temporaries live until the end of this full expression, so the bytes are still
    // there while the constructor reads them.
    qxCert* unknown = new qxCert(certtest::fixture("cert_unknown_crit.der").data(),
                                 static_cast<int32_t>(certtest::fixture("cert_unknown_crit.der").size()));
    EXPECT_EQ(qxValidateCert(unknown, kInstant), -997);
    qxFreeSigned(unknown);
}

TEST_F(Validation, AnIssuerThatDidNotDecodeSignsNothing) {
    // A DSA certificate from a bundle keeps its names but has no key.
    qxCertList chain;
    chain.add(new qxCert(certtest::fixture("cert_dsa.der").data(),
                         static_cast<int32_t>(certtest::fixture("cert_dsa.der").size())));
    chain.add(new qxCert(certtest::fixture("cert_dsa.der").data(),
                         static_cast<int32_t>(certtest::fixture("cert_dsa.der").size())));
    // The test means something only while the issuer fails to decode, so it stops here if that
    // changes.
    ASSERT_FALSE(chain.at(1)->valid());
    int index = 0;
    // With no usable issuer key the result is a bad signature on the lower certificate, at index
    // 0, not an internal error.
    EXPECT_EQ(qxValidateSignatures(&chain, &index), -993);
    EXPECT_EQ(index, 0);
}

// Copies of one self-issued root link to each other by name, so length is the only thing that can
// fail. The link pass, the revocation pass and the CRL fetch must each refuse 33, and the last
// lines show that 32 is still accepted.
TEST_F(Validation, ChainsAboveThirtyTwoAreRefused) {
    qxCertList chain;
    for (int i = 0; i < 33; ++i) chain.add(chaintest::cert("root"));
    int index = 0;
    int64_t earliest = 0, next = 0;
    EXPECT_EQ(qxValidateChainLinks(&chain, &index, &earliest), -1000);
    EXPECT_EQ(qxValidateRevocation(ca_, &chain, 0, &index, &next, qxCertGrace(), nullptr, nullptr, 0), -1000);
    qxCertList crls;
    EXPECT_EQ(qxFetchCRLsForChain(ca_, &chain, &crls, 0, qxCertGrace(), &index, nullptr, nullptr, 0), -1000);
    qxCertList full;
    for (int i = 0; i < 32; ++i) full.add(chaintest::cert("root"));
    EXPECT_EQ(qxValidateChainLinks(&full, &index, &earliest), 0);
}

TEST_F(Validation, RevocationCheckingFollowsTheCaObject) {
    // Checking is on when neither setting is present. Once either is present, at least one must be
    // true: an unset crl_ldap beside crl_http "false" turns it off.
    struct Row {
        const char* ldap;
        const char* http;
        int enabled;
    } rows[] = {
        {nullptr, nullptr, 1}, {"false", "false", 0}, {"true", "false", 1}, {nullptr, "true", 1},
        {nullptr, "false", 0}, {"TRUE", nullptr, 0},  // truth is a lower-case t
    };
    for (const auto& r : rows) {
        QxSet* ca = qxset_new("ca");
        if (r.ldap) qxobj_set_str(ca, "crl_ldap", r.ldap);
        if (r.http) qxobj_set_str(ca, "crl_http", r.http);
        EXPECT_EQ(qxCRL_check_enabled(ca), r.enabled) << (r.ldap ? r.ldap : "-") << " " << (r.http ? r.http : "-");
        // No CRL is supplied, so a result of 0 shows that the pass skipped the lookup. The next
        // check is then set one day, 86400 seconds, after the pinned clock.
        if (!r.enabled) {
            qxCertList chain;
            fill(&chain, {"leaf", "inter", "root"});
            int index = 0;
            int64_t next = 0;
            EXPECT_EQ(qxValidateRevocation(ca, &chain, 0, &index, &next, qxCertGrace(), nullptr, nullptr, 0), 0);
            EXPECT_EQ(next, kInstant + 86400);
        }
        qxset_free(ca);
    }
}

TEST_F(Validation, TwoMissingListsNameTheLowerCertificate) {
    qxCertList chain;
    fill(&chain, {"leaf", "inter", "root"});
    int index = 0;
    int64_t next = 0;
    // The CRLs for both leaf and inter are missing, at positions 0 and 1, and the cache was
    // emptied in SetUp. The report must name position 0.
    EXPECT_EQ(qxValidateRevocation(ca_, &chain, 0, &index, &next, qxCertGrace(), nullptr, nullptr, 0), -990);
    EXPECT_EQ(index, 0);
}

TEST(ResultText, CodesIndexesAndSizes) {
    qxCertList chain;
    fill(&chain, {"leaf_expired", "inter_false", "root"});
    // Lands at index 3, the position the -997 row needs to print the extension's identifier. Index
    // 0 with the same code has no such extension, so its text leaves the identifier out.
    chain.add(new qxCert(certtest::fixture("cert_unknown_crit.der").data(),
                         static_cast<int32_t>(certtest::fixture("cert_unknown_crit.der").size())));
    qxCtimeText after;
    // The expected dates come from the library's own formatter, so the rows check where a date is
    // placed and not how it is printed.
    qxCtime_no_nl(chain.cert_at(0)->not_after(), after);
    qxCtimeText before;
    qxCtime_no_nl(chain.cert_at(0)->not_before(), before);
    const std::string leaf = "CN=leaf_expired,O=Kestrevane Test";
    // An index of -1 or one past the list, such as 9 with four certificates, selects the general
    // wording without a name. The text column holds the message before it is cut to size.
    struct Row {
        int code;
        int index;
        size_t size;
        std::string text;
    } rows[] = {
        {-1000, -1, 512, "Internal error when handling certificate. "},
        {-999, 0, 512, std::string("Certificate will be valid only from ") + before + ". " + leaf},
        {-999, -1, 512, "Certificate is not yet valid. "},
        {-998, 0, 512, std::string("Certificate has expired in ") + after + ". " + leaf},
        {-998, 9, 512, "Certificate has expired. "},
        {-997, 3, 512, "Certificate contains an unkown critical extension - 1.2.3.4. CN=unknown_crit,O=Kestrevane Test,C=US"},
        {-997, 0, 512, "Certificate contains an unkown critical extension. " + leaf},
        {-996, 0, 512, "Issuer CN=Test Inter,O=Kestrevane Test is not a CA. " + leaf},
        {-996, -1, 512, "Issuer in not a CA. "},
        {-995, -1, 512, "Exceeded path len constraint. "},
        {-994, -1, 512, "Certificate chain is inconsistent. "},
        {-993, 1, 512, "Certificate is badly signed. CN=Test Inter false,O=Kestrevane Test"},
        {-992, -1, 512, "Certificate does not contain the required key usage. "},
        {-991, -1, 512, "Certificate is revoked. "},
        {-990, -1, 512, "No valid CRL. "},
        {-989, -1, 512, "Validation timed out. "},
        {-988, -1, 512, "Unknown problem. rc = -988 "},
        {5, -1, 512, "Unknown problem. rc = 5 "},
        {-990, -1, 20, "No valid CRL. "},
        {-991, -1, 20, "Certificate is revok"},
        {-993, 2, 40, "Certificate is badly signed. CN=Test Roo"},
        {-991, -1, 1, ""},
    };
    for (const auto& r : rows) {
        char text[512];
        // Filling with 'x' makes the terminator visible: with size 1 the function must write a NUL
        // at the first byte for the text to read as empty.
        std::memset(text, 'x', sizeof text);
        qxCert_result_text(&chain, r.code, r.index, text, r.size);
        // One byte of size is kept for the terminator. With size 20 the 20-character "Certificate
        // is revok" is expected as its first 19 characters, while "No valid CRL. " has 14 and fits
        // whole.
        EXPECT_EQ(std::string(text), r.text.substr(0, r.size - 1)) << r.code << " " << r.index << " " << r.size;
    }
}
