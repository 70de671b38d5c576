// Revocation lists and bundles made by openssl: fields against
// `openssl crl -text`, the issuing-distribution-point variants, serial
// matching, printing, bundles and damaged inputs.
#include "lib/qxcrypto/qxcert/qxcrl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <sstream>
#include <string>

#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "lib/qxcrypto/qxcert/qxcerttime.h"
#include "tests/lib/qxcrypto/qxcert/chaintest.h"

using certtest::Bytes;
using chaintest::file;

namespace {

// The caller owns the returned list, and the tests hand it straight to a CrlHolder for release.
// Names are given without the .der suffix, which is added here.
qxCRL* crl(const std::string& name) {
    const Bytes b = file(name + ".der");
    return new qxCRL(b.data(), static_cast<int32_t>(b.size()));
}

// Releases the list in its destructor, so an ASSERT that leaves the test body early still frees
// it. Keep one holder per list: the destructor frees whatever pointer it holds, and nothing counts
// users.
struct CrlHolder {
    explicit CrlHolder(qxCRL* c) : p(c) {}
    ~CrlHolder() { qxFreeSigned(p); }
    qxCRL* operator->() const { return p; }
    qxCRL* p;
};

// openssl's GMT time text ("May 31 12:00:00 2026 GMT") as seconds.
int64_t gmt(const std::string& text) {
    // strptime fills just the fields its format names, so the rest must start at zero before
    // timegm reads them. A blank in the format matches any run of blanks, which is how "Jan  1"
    // parses.
    std::tm tm{};
    // The failure value is -2 because next_update() gives -1 for a list without that date; a text
    // that failed to parse must not compare equal to it.
    if (!strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm)) return -2;
    return static_cast<int64_t>(timegm(&tm));
}

// Takes what follows "name=" up to the line end: for "lastUpdate" found at 0 the value starts at
// 11 and runs e - 11 characters. On a last line without a newline e is npos, and substr clamps the
// oversized count to the end of the text. A missing name gives "", which gmt() turns into -2.
std::string field(const std::string& out, const std::string& name) {
    const size_t p = out.find(name + "=");
    if (p == std::string::npos) return "";
    const size_t e = out.find('\n', p);
    return out.substr(p + name.size() + 1, e - p - name.size() - 1);
}

// The serial as the certificate decoder holds it: up to 4 content bytes
// as a value, longer ones as bytes.
AsnInt serial_of_hex(const std::string& hex) {
    Bytes b = certtest::hex(hex);
    // DER integers are signed, so a set top bit needs a leading zero to stay positive. The zero
    // counts toward the length tested below: "80" becomes 00 80 and is held as the value 128,
    // while "ffffffff" becomes five bytes and takes the byte form.
    if (!b.empty() && (b[0] & 0x80)) b.insert(b.begin(), 0);
    AsnInt v;
    if (b.size() <= 4) {
        uint32_t x = 0;
        for (uint8_t c : b) x = x << 8 | c;
        v.Set(static_cast<int32_t>(x));
    } else {
        // The padding goes again before the bytes are stored, so "ffffffff" ends up as four bytes,
        // not five.
        if (b[0] == 0) b.erase(b.begin());
        v.SetBytes(b.data(), b.size());
    }
    return v;
}

std::string print(const qxCRL& c, int level) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    c.print(f, level, 1);
    // open_memstream settles buf and len on flush or close, so the fclose has to come before they
    // are read. The buffer is then the caller's to free.
    std::fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

}  // namespace

// The openssl command line is the reference for dates and serials, while the distribution-point
// results are checked against the literals in the rows. idp_type is 1 for the CA-only list, 2 for
// the user-only one and 0 for the others.
TEST(Crl, FixturesAgreeWithOpenssl) {
    struct Row {
        const char* name;
        int idp_type;
        const char* idp_names;  // text forms joined by " "
        const char* unhandled;  // dotted, or ""
    } rows[] = {
        {"inter_crl_empty", 0, "", ""},
        {"inter_crl_one", 0, "", ""},
        {"inter_crl", 0, "", ""},
        {"root_crl", 0, "", ""},
        {"inter_crl_late10", 0, "", ""},
        {"inter_crl_idp_full", 0, "http://crl.example.com/inter.crl", ""},
        {"inter_crl_idp_onlyuser", 2, "", ""},
        {"inter_crl_idp_onlyca", 1, "", ""},
        // Options the lists cannot serve: critical, they leave the list with
        // an unhandled extension; not critical, the extension is dropped.
        {"inter_crl_idp_reasons", 0, "", "2.5.29.28"},
        {"inter_crl_idp_indirect", 0, "", "2.5.29.28"},
        {"inter_crl_idp_reasons_plain", 0, "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CrlHolder c(crl(r.name));
        ASSERT_TRUE(c->valid()) << c->error();
        int st = 0;
        const std::string path = certtest::fixture_path(std::string("chains/") + r.name + ".der");
        const std::string dates = certtest::run("openssl crl -inform DER -noout -lastupdate -nextupdate -in " + path, &st);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(c->this_update(), gmt(field(dates, "lastUpdate")));
        EXPECT_EQ(c->next_update(), gmt(field(dates, "nextUpdate")));
        const std::string text = certtest::run("openssl crl -inform DER -noout -text -in " + path, &st);
        // A set folds repeated serials, so the count check below holds just for fixtures that list
        // each serial once.
        std::set<std::string> serials;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            const size_t p = line.find("Serial Number: ");
            // 15 is the length of "Serial Number: "; the rest of the line is the hexadecimal text
            // that serial_of_hex takes.
            if (p != std::string::npos) serials.insert(line.substr(p + 15));
        }
        EXPECT_EQ(c->revoked_count(), serials.size());
        for (const auto& s : serials) EXPECT_NE(c->revoked_at(serial_of_hex(s)), nullptr) << s;
        EXPECT_EQ(c->revoked_at(serial_of_hex("7fffffff")), nullptr);
        EXPECT_EQ(c->idp_type(), r.idp_type);
        std::string names;
        if (const qxGeneralNames* n = c->idp_names())
            for (int i = 0; i < n->count(); ++i) names += (i ? " " : "") + n->at(i)->text_form();
        EXPECT_EQ(names, r.idp_names);
        EXPECT_EQ(c->unhandled_ext() ? qxASN_OidText(*c->unhandled_ext()) : "", std::string(r.unhandled));
        // The first letter picks the issuer: root_crl alone begins with 'r', the other rows with
        // "inter". A row from a third issuer would need another rule here.
        EXPECT_STREQ(c->issuer()->text(), r.name[0] == 'r' ? "CN=Test Root,O=Kestrevane Test"
                                                            : "CN=Test Inter,O=Kestrevane Test");
    }
}

// One list revokes serials of two, four and five bytes, so the lookups go through both forms of
// AsnInt, and the unlisted leaf shows that a miss gives null.
TEST(Crl, SerialsMatchByTheirHeldForm) {
    CrlHolder c(crl("inter_crl"));
    struct Row {
        const char* cert;
        bool revoked;
    } rows[] = {
        {"leaf_revoked", true},  // 2 bytes
        {"leaf_serial4", true},  // 01 02 03 04, by value
        {"leaf_serial5", true},  // 01 02 03 04 05, by bytes
        {"leaf", false},
    };
    for (const auto& r : rows) {
        qxCert* cert = chaintest::cert(r.cert);
        EXPECT_EQ(c->revoked_at(cert->serial()) != nullptr, r.revoked) << r.cert;
        qxFreeSigned(cert);
    }
    // A 4-byte value never equals the same digits held as bytes.
    AsnInt as_bytes;
    const uint8_t four[] = {1, 2, 3, 4};
    as_bytes.SetBytes(four, 4);
    EXPECT_EQ(c->revoked_at(as_bytes), nullptr);
    // A non-null result points at the revocation time in seconds, so one call answers both whether
    // and when.
    const int64_t* when = c->revoked_at(serial_of_hex("1004"));
    ASSERT_NE(when, nullptr);
    EXPECT_EQ(*when, gmt("Jan  1 00:00:00 2026 GMT"));
    CrlHolder empty(crl("inter_crl_empty"));
    EXPECT_EQ(empty->revoked_count(), 0u);
    EXPECT_EQ(empty->revoked_at(serial_of_hex("1004")), nullptr);
}

// A list applies when its issuer fits the certificate, its CA-only or user-only limit fits is_ca,
// and the names in its distribution point, if it has any, match one in the certificate. The
// user-only rows pass the same leaf with is_ca 0 and 1 and expect 1 and 0: the caller's flag
// decides.
TEST(Crl, DistributionPointsDecideWhatAListCovers) {
    struct Row {
        const char* crl;
        const char* cert;
        int is_ca;
        int matches;
    } rows[] = {
        {"inter_crl", "leaf", 0, 1},
        {"inter_crl", "inter", 1, 0},  // issued by the root
        {"root_crl", "inter", 1, 1},
        {"inter_crl_idp_onlyca", "leaf", 0, 0},
        {"inter_crl_idp_onlyca", "sub", 1, 0},  // right kind, wrong issuer
        {"inter_crl_idp_onlyuser", "leaf", 0, 1},
        {"inter_crl_idp_onlyuser", "leaf", 1, 0},
        {"inter_crl_idp_full", "leaf_cdp", 0, 1},
        {"inter_crl_idp_full", "leaf", 0, 0},  // no distribution point of its own
    };
    for (const auto& r : rows) {
        CrlHolder c(crl(r.crl));
        qxCert* cert = chaintest::cert(r.cert);
        EXPECT_EQ(c->DistPointMatches(cert, r.is_ca), r.matches) << r.crl << " " << r.cert;
        qxFreeSigned(cert);
    }
}

TEST(Crl, PrintShowsWhatTheListHolds) {
    CrlHolder none(crl("crl_nonext"));
    ASSERT_TRUE(none->valid()) << none->error();
    // This fixture has no next update, which the object reports as -1 and the printout leaves out
    // altogether.
    EXPECT_EQ(none->next_update(), -1);
    const std::string p = print(*none.p, 3);
    EXPECT_NE(p.find("\tIssuer: CN=Test Inter,O=Kestrevane Test\n"), std::string::npos) << p;
    EXPECT_NE(p.find("\tThis update: "), std::string::npos);
    EXPECT_EQ(p.find("Next update"), std::string::npos);

    CrlHolder one(crl("inter_crl_one"));
    const std::string q = print(*one.p, 3);
    EXPECT_NE(q.find("\tNext update: "), std::string::npos);
    // The serial is printed in decimal: 4100 is 0x1004.
    EXPECT_NE(q.find("\tCertificate #4100\n\t\tRevoked at "), std::string::npos) << q;
    CrlHolder onlyca(crl("inter_crl_idp_onlyca"));
    EXPECT_NE(print(*onlyca.p, 2).find("Is ARL\n"), std::string::npos);
    CrlHolder reasons(crl("inter_crl_idp_reasons"));
    EXPECT_NE(print(*reasons.p, 2).find("\tUnhandled critical extension 2.5.29.28\n"), std::string::npos);

    const uint8_t junk[] = {0x30, 0x01, 0x00};
    qxCRL bad(junk, sizeof junk);
    EXPECT_FALSE(bad.valid());
    EXPECT_EQ(print(bad, 3), "\tError: Error Decoding\n");
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // The pointer is good and the length of 0 alone makes the input empty. The notice has no
    // newline of its own, so the list's error follows on the same line.
    qxCRL_print_buf(f, junk, 0, 0);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, len), "empty bufError: Empty data\n");
    free(buf);
}

// A null output list means that kind is not wanted and is no error. bundle_seq.der yields two
// certificates and no lists, so asking it for lists alone succeeds with nothing stored. A bare
// list is not a bundle and gives -1.
TEST(Pkcs7, BundlesSplitIntoCertificatesAndLists) {
    struct Row {
        const char* file;
        bool with_certs;
        bool with_crls;
        int rc;
        int certs;
        int crls;
    } rows[] = {
        {"bundle_certs_crls.p7b", true, true, 0, 2, 2},
        {"bundle_certs_crls.p7b", false, true, 0, 0, 2},
        {"bundle_certs_crls.p7b", true, false, 0, 2, 0},
        {"bundle_nocrl.p7b", true, true, 0, 3, 0},
        {"bundle_seq.der", true, true, 0, 2, 0},
        {"bundle_seq.der", false, true, 0, 0, 0},
        {"bundle_iddata.der", true, true, -1, 0, 0},
        {"inter_crl.der", true, true, -1, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        const Bytes b = file(r.file);
        qxCertList certs, crls;
        EXPECT_EQ(qxPKCS72CertCRL(b.data(), static_cast<int32_t>(b.size()), r.with_certs ? &certs : nullptr,
                                  r.with_crls ? &crls : nullptr),
                  r.rc);
        EXPECT_EQ(certs.count(), r.certs);
        EXPECT_EQ(crls.count(), r.crls);
        // The accessor of the expected kind must give an object at each index, which shows that no
        // entry landed in the wrong list.
        for (int i = 0; i < certs.count(); ++i) EXPECT_NE(certs.cert_at(i), nullptr);
        for (int i = 0; i < crls.count(); ++i) EXPECT_NE(crls.crl_at(i), nullptr);
    }
    qxCertList certs;
    EXPECT_EQ(qxPKCS72CertCRL(nullptr, 0, &certs, nullptr), -1);
}

// Each input goes to both readers, the single list and the bundle. In the "huge" row the three
// outer lengths 12, 8 and 4 nest exactly, so only the innermost header breaks.
TEST(Crl, DamagedInputsGiveAnInvalidObject) {
    const Bytes good = file("inter_crl.der");
    const Bytes bundle = file("bundle_certs_crls.p7b");
    auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
    // Takes its bytes by value, so good and bundle stay intact for the other rows.
    auto retag = [](Bytes b, size_t at, uint8_t tag) {
        b[at] = tag;
        return b;
    };
    // A revoked sequence that claims far more entries than the bytes hold.
    const Bytes huge = certtest::hex("3082000c 3082000830820004 30ffffff");
    struct Row {
        const char* what;
        Bytes bytes;
        bool crl_valid;
        int bundle_rc;
    } rows[] = {
        {"empty", {}, false, -1},
        {"one byte", cut(good, 1), false, -1},
        {"header only", cut(good, 4), false, -1},
        {"cut in the issuer", cut(good, 40), false, -1},
        {"cut in the revoked entries", cut(good, good.size() / 2), false, -1},
        {"cut before the signature", cut(good, good.size() - 10), false, -1},
        {"outer tag a SET", retag(good, 0, 0x31), false, -1},
        {"huge claimed lengths", huge, false, -1},
        {"bundle cut", cut(bundle, bundle.size() / 2), false, -1},
        {"bundle content type mistagged", retag(bundle, 4, 0x05), false, -1},
        {"garbage", certtest::hex("0102030405060708"), false, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        qxCRL c(r.bytes.data(), static_cast<int32_t>(r.bytes.size()));
        EXPECT_EQ(c.valid() != 0, r.crl_valid);
        // The intact list does revoke 1004, yet the answer here is null, the same as for an
        // unlisted serial. Null therefore means "not revoked" only when valid() holds.
        EXPECT_EQ(c.revoked_at(serial_of_hex("1004")), nullptr);
        EXPECT_EQ(c.DistPointMatches(nullptr, 0), 0);
        qxCertList certs, crls;
        EXPECT_EQ(qxPKCS72CertCRL(r.bytes.data(), static_cast<int32_t>(r.bytes.size()), &certs, &crls), r.bundle_rc);
    }
}
