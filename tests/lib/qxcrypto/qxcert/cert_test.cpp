// Certificate objects from openssl-made certificates: fields, extensions,
// log and print, reference counts and damaged inputs.
#include "lib/qxcrypto/qxcert/qxcert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/qxcrypto/qxcert/qxasnvalue.h"
#include "lib/qxcrypto/qxcert/qxcerttime.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxcrypto/qxcert/certtest.h"

using certtest::Bytes;
using certtest::Captured;
using certtest::fixture;

namespace {

struct Row {
    const char* file;
    int valid;
    const char* error;
    int version;
    const char* unhandled;    // dotted identifier or ""
    const char* basic;        // "is:2", "not:-1" or ""
    int basic_critical;
    const char* usage;        // set bit names joined by " "
    int usage_critical;
    const char* alt_names;    // the identity line of the list, or "<none>"
    const char* dist_points;  // likewise
    const char* subject;      // our text of the subject
};

const Row kRows[] = {
    {"cert_v1.der", 1, "", 1, "", "", 0, "", 0, "<none>", "<none>", "CN=v1,O=Kestrevane Test,C=US"},
    {"cert_bc_path.der", 1, "", 3, "", "is:2", 1, "", 0, "<none>", "<none>", "CN=bc_path,O=Kestrevane Test,C=US"},
    {"cert_bc_plain.der", 1, "", 3, "", "not:-1", 0, "", 0, "<none>", "<none>", "CN=bc_plain,O=Kestrevane Test,C=US"},
    {"cert_ku_crit.der", 1, "", 3, "", "", 0, "digitalSignature keyCertSign cRLSign", 1, "<none>", "<none>",
     "CN=ku_crit,O=Kestrevane Test,C=US"},
    {"cert_ku_plain.der", 1, "", 3, "", "", 0, "nonRepudiation keyEncipherment decipherOnly", 0, "<none>", "<none>",
     "CN=ku_plain,O=Kestrevane Test,C=US"},
    // The IPv6 address is no name the system uses: kind -1, empty text.
    {"cert_san.der", 1, "", 3, "", "", 0, "", 0,
     "Email: user@example.com DNS: gw.example.com IP: 10.1.2.3  http://example.com/x O=Dir Org,CN=Dir Name ",
     "<none>", "CN=san,O=Kestrevane Test,C=US"},
    {"cert_cdp_ok.der", 1, "", 3, "", "", 0, "", 0, "<none>",
     "http://crl.example.com/a.crl HTTP://CRL.EXAMPLE.COM/B.CRL CN=CRL Dir ", "CN=cdp_ok,O=Kestrevane Test,C=US"},
    {"cert_cdp_ldap.der", 1, "", 3, "2.5.29.31", "", 0, "", 0, "<none>", "<none>",
     "CN=cdp_ldap,O=Kestrevane Test,C=US"},
    {"cert_cdp_reasons.der", 1, "", 3, "2.5.29.31", "", 0, "", 0, "<none>", "<none>",
     "CN=cdp_reasons,O=Kestrevane Test,C=US"},
    // Not critical: the names up to the point with a cRLIssuer.
    {"cert_cdp_issuer.der", 1, "", 3, "", "", 0, "", 0, "<none>", "http://crl.example.com/first.crl ",
     "CN=cdp_issuer,O=Kestrevane Test,C=US"},
    {"cert_unknown_crit.der", 1, "", 3, "1.2.3.4", "", 0, "", 0, "<none>", "<none>",
     "CN=unknown_crit,O=Kestrevane Test,C=US"},
    {"cert_unknown_plain.der", 1, "", 3, "", "", 0, "", 0, "<none>", "<none>",
     "CN=unknown_plain,O=Kestrevane Test,C=US"},
    // A critical key usage whose value does not decode.
    {"cert_bad_bc.der", 1, "", 3, "2.5.29.15", "is:-1", 1, "", 0, "<none>", "<none>",
     "CN=bad_bc,O=Kestrevane Test,C=US"},
    {"cert_ca_leaf.der", 1, "", 3, "", "not:-1", 0, "digitalSignature keyEncipherment", 1,
     "DNS: vpn.example.com IP: 192.0.2.7 ", "http://crl.example.com/ca.crl ", "CN=ca leaf,O=Kestrevane Test"},
    // openssl req -x509 marks its certificates as critical CA ones.
    {"cert_serial.der", 1, "", 3, "", "is:-1", 1, "", 0, "<none>", "<none>",
     "C=US,ST=Somewhere,L=Town,O=Kestrevane Test,OU=Unit,CN=serial,Email=a@example.com"},
    {"cert_multi.der", 1, "", 3, "", "is:-1", 1, "", 0, "<none>", "<none>",
     "DC=example,DC=com,OU=Unit+CN=multi+O=Kestrevane Test"},
    {"cert_mask_default.der", 1, "", 1, "", "", 0, "", 0, "<none>", "<none>",
     "CN=Ren\xe9,O=#03a90020004f00720067,OU=plain & more"},
    {"cert_mask_utf8only.der", 1, "", 1, "", "", 0, "", 0, "<none>", "<none>",
     "CN=#52656ec3a9,O=#cea9204f7267,OU=plain & more"},
    {"cert_mask_nombstr.der", 1, "", 1, "", "", 0, "", 0, "<none>", "<none>", "CN=Ren\xe9,O=Acme,OU=plain & more"},
    {"cert_mask_pkix.der", 1, "", 1, "", "", 0, "", 0, "<none>", "<none>",
     "CN=#00520065006e00e9,O=#03a90020004f00720067,OU=plain & more"},
    {"cert_dsa.der", 0, "DSA Key Not supported", 3, "", "", 0, "", 0, "<none>", "<none>", "CN=dsa"},
    {"cert_ec.der", 0, "Not RSA key", 3, "", "", 0, "", 0, "<none>", "<none>", "CN=ec"},
};

const char* const kUsageNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment",
                                   "keyAgreement",     "keyCertSign",    "cRLSign",         "encipherOnly",
                                   "decipherOnly"};

AsnOid oid(std::initializer_list<long> arcs) {
    AsnOid o;
    o.Set(arcs);
    return o;
}

std::string names_line(const qxGeneralNames* names) {
    if (!names) return "<none>";
    char buf[512];
    qxNames_text(nullptr, names, buf, sizeof buf);
    return buf;
}

std::string basic_text(const qxCert& c) {
    const qxCertExtBasicConstraints* bc = c.basic_constraints();
    if (!bc) return "";
    return std::string(bc->ca() ? "is:" : "not:") + std::to_string(bc->path_len());
}

std::string usage_text(const qxCert& c) {
    const qxCertExtKeyUsage* ku = c.key_usage();
    std::string s;
    for (int i = 0; ku && i < 9; ++i)
        if (ku->has(i)) s += (s.empty() ? "" : " ") + std::string(kUsageNames[i]);
    return s;
}

// openssl's view of a certificate's fields.
struct OpensslFields {
    std::string serial_hex, issuer, subject;
    int64_t not_before = -2, not_after = -2;
};

int64_t openssl_time(const std::string& text) {
    struct tm tm {};
    if (!strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm)) return -3;
    return static_cast<int64_t>(timegm(&tm));
}

OpensslFields openssl_fields(const std::string& file) {
    int status = 0;
    const std::string out = certtest::run("openssl x509 -inform DER -in " + certtest::fixture_path(file) +
                                              " -noout -serial -startdate -enddate -issuer -subject"
                                              " -nameopt sep_comma_plus 2>&1",
                                          &status);
    OpensslFields f;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "serial") f.serial_hex = value;
        if (key == "notBefore") f.not_before = openssl_time(value);
        if (key == "notAfter") f.not_after = openssl_time(value);
        if (key == "issuer") f.issuer = value;
        if (key == "subject") f.subject = value;
    }
    return f;
}

// Our keywords where openssl's differ.
std::string our_keywords(std::string s) {
    const std::pair<const char*, const char*> map[] = {{"emailAddress=", "Email="}, {"title=", "T="},
                                                       {"street=", "STREET="}};
    for (const auto& m : map)
        for (size_t p; (p = s.find(m.first)) != std::string::npos;) s.replace(p, std::strlen(m.first), m.second);
    return s;
}

std::string serial_hex(const AsnInt& serial) {
    if (serial.IsLong()) return certtest::to_hex(serial.bytes);
    char b[16];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(serial.value));
    std::string s = b;
    if (s.size() % 2) s = "0" + s;
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(Cert, FixtureTable) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.file);
        const Bytes der = fixture(row.file);
        ASSERT_FALSE(der.empty());
        qxCert cert(der.data(), static_cast<int32_t>(der.size()));
        EXPECT_EQ(cert.valid(), row.valid);
        EXPECT_STREQ(cert.error(), row.error);
        qxCert* from = qxCert_from_der(der.data(), static_cast<int32_t>(der.size()));
        EXPECT_EQ(from != nullptr, row.valid == 1);
        qxFreeSigned_c(from);
        const std::string subject = qxDN_text(cert.subject()) ? qxDN_text(cert.subject()) : "<null>";
        EXPECT_EQ(subject, row.subject);
        if (!row.valid) continue;
        EXPECT_EQ(cert.version(), row.version);
        EXPECT_STREQ(cert.unhandled_ext() ? qxASN_OidText(*cert.unhandled_ext()) : "", row.unhandled);
        EXPECT_EQ(basic_text(cert), row.basic);
        EXPECT_EQ(cert.ext_critical(oid({2, 5, 29, 19})), row.basic_critical);
        EXPECT_EQ(usage_text(cert), row.usage);
        EXPECT_EQ(cert.ext_critical(oid({2, 5, 29, 15})), row.usage_critical);
        EXPECT_EQ(names_line(cert.subject_alt_names()), row.alt_names);
        EXPECT_EQ(names_line(cert.crl_dist_points()), row.dist_points);
        ASSERT_NE(cert.key(), nullptr);
        EXPECT_EQ(cert.key()->IsBad(), 0);

        const OpensslFields f = openssl_fields(row.file);
        EXPECT_EQ(serial_hex(cert.serial()), lower(f.serial_hex));
        EXPECT_EQ(cert.not_before(), f.not_before);
        EXPECT_EQ(cert.not_after(), f.not_after);
        // openssl escapes bytes above 0x7f and knows no hexadecimal form.
        if (subject.find_first_of("#\xe9") == std::string::npos) {
            EXPECT_EQ(subject, our_keywords(f.subject));
            EXPECT_EQ(qxDN_text(qxCert_issuer_dn(&cert)), our_keywords(f.issuer));
        }
    }
}

TEST(Cert, DatesPast2038AndTheLongSerial) {
    const Bytes der = fixture("cert_dated_b.der");
    qxCert cert(der.data(), static_cast<int32_t>(der.size()));
    ASSERT_EQ(cert.valid(), 1);
    EXPECT_EQ(cert.not_before(), 2147483648LL);  // 2038-01-19 03:14:08
    EXPECT_EQ(cert.not_after(), 2840140800LL);   // 2060-01-01 00:00:00
    const Bytes s = fixture("cert_serial.der");
    qxCert serial(s.data(), static_cast<int32_t>(s.size()));
    EXPECT_STREQ(qxASN_SerialText(&serial.serial()), "0102030405");
    const Bytes v1 = fixture("cert_v1.der");
    qxCert plain(v1.data(), static_cast<int32_t>(v1.size()));
    EXPECT_EQ(plain.version(), 1);
    EXPECT_EQ(plain.extensions(), nullptr);
}

// A certificate re-encoded after change, for inputs openssl will not make.
Bytes changed(const char* file, void (*change)(qxASN_Certificate&)) {
    const Bytes der = fixture(file);
    qxASN_Certificate c;
    EXPECT_EQ(asn1_der_decode_value(c, der.data(), der.size()), 1);
    change(c);
    Bytes out(1 << 14);
    size_t n = 0;
    EXPECT_EQ(asn1_der_encode_value(c, out.data(), out.size(), &n, 1), 1);
    out.resize(n);
    return out;
}

TEST(Cert, RepeatedExtensionIsUnhandled) {
    struct {
        const char* what;
        void (*change)(qxASN_Certificate&);
        const char* unhandled;
    } rows[] = {
        {"second key usage",
         [](qxASN_Certificate& c) {
             auto& exts = c.tbsCertificate.extensions.items;
             for (size_t i = 0; i < exts.size(); ++i)
                 if (qxASN_OidText(exts[i]->extnID) == std::string("2.5.29.15")) {
                     auto copy = std::make_unique<qxASN_Extension>(*exts[i]);
                     copy->extnValue.bytes = {0x03, 0x02, 0x02, 0x04};
                     exts.push_back(std::move(copy));
                     return;
                 }
         },
         "2.5.29.15"},
        {"non-critical value that does not decode",
         [](qxASN_Certificate& c) {
             for (auto& e : c.tbsCertificate.extensions.items)
                 if (qxASN_OidText(e->extnID) == std::string("2.5.29.15")) e->extnValue.bytes = {0x04, 0x00};
         },
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes der = changed("cert_ku_plain.der", row.change);
        qxCert cert(der.data(), static_cast<int32_t>(der.size()));
        ASSERT_EQ(cert.valid(), 1);
        EXPECT_STREQ(cert.unhandled_ext() ? qxASN_OidText(*cert.unhandled_ext()) : "", row.unhandled);
        if (!*row.unhandled) {
            EXPECT_EQ(cert.key_usage(), nullptr);
        }
    }
}

TEST(Cert, DamagedInputs) {
    const Bytes good = fixture("cert_ca_leaf.der");
    // Every truncation.
    for (size_t n = 1; n < good.size(); ++n) {
        qxCert cert(good.data(), static_cast<int32_t>(n));
        ASSERT_EQ(cert.valid(), 0) << n;
        ASSERT_STREQ(cert.error(), "Error Decoding") << n;
    }
    struct {
        const char* what;
        Bytes der;
        const char* error;
    } rows[] = {
        {"SET for SEQUENCE", [&] { Bytes b = good; b[0] = 0x31; return b; }(), "Error Decoding"},
        {"length past the data", [&] { Bytes b = good; b[3] = 0xff; return b; }(), "Error Decoding"},
        {"nothing", Bytes{}, "Empty data"},
        {"key that is not RSAPublicKey", changed("cert_ca_leaf.der", [](qxASN_Certificate& c) {
             const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
             c.tbsCertificate.subjectPublicKeyInfo.subjectPublicKey.Set(junk, 40);
         }), "Error decoding key"},
        {"empty key", changed("cert_ca_leaf.der", [](qxASN_Certificate& c) {
             c.tbsCertificate.subjectPublicKeyInfo.subjectPublicKey.Set(nullptr, 0);
         }), "Error decoding key"},
        {"md5WithRSA key algorithm is accepted", changed("cert_ca_leaf.der", [](qxASN_Certificate& c) {
             c.tbsCertificate.subjectPublicKeyInfo.algorithm.algorithm = oid({1, 2, 840, 113549, 1, 1, 4});
         }), ""},
        {"dsa-with-sha1 key algorithm", changed("cert_ca_leaf.der", [](qxASN_Certificate& c) {
             c.tbsCertificate.subjectPublicKeyInfo.algorithm.algorithm = oid({1, 2, 840, 10040, 4, 3});
         }), "DSA Key Not supported"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        qxCert cert(row.der.data(), static_cast<int32_t>(row.der.size()));
        EXPECT_EQ(cert.valid(), *row.error ? 0 : 1);
        EXPECT_STREQ(cert.error(), row.error);
        qxCert* c = qxCert_from_der(row.der.data(), static_cast<int32_t>(row.der.size()));
        EXPECT_EQ(c != nullptr, !*row.error);
        qxFreeSigned_c(c);
    }
    EXPECT_EQ(qxCert_from_der(nullptr, 10), nullptr);
    EXPECT_EQ(qxCert_from_der(good.data(), 0), nullptr);
    EXPECT_EQ(qxCert_from_der(good.data(), -4), nullptr);
    EXPECT_EQ(qxCert_subject_dn(nullptr), nullptr);
    EXPECT_EQ(qxCert_issuer_dn(nullptr), nullptr);
    qxFreeSigned(nullptr);
}

TEST(Cert, SharedReferenceSurvivesFirstFree) {
    const Bytes der = fixture("cert_ca_leaf.der");
    qxCert* cert = qxCert_from_der(der.data(), static_cast<int32_t>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(qxSigned_retain(cert), cert);
    EXPECT_EQ(qxSigned_retain(nullptr), nullptr);
    qxFreeSigned(cert);
    // Still usable by the second holder (the sanitizers catch a use after free).
    EXPECT_EQ(cert->refcount(), 1);
    EXPECT_STREQ(qxDN_text(qxCert_subject_dn(cert)), "CN=ca leaf,O=Kestrevane Test");
    qxFreeSigned(cert);
}

const char kLeafHead[] =
    "X509 Certificate Version 3\n"
    "Serial Number: 10\n"
    "Issuer: O=Kestrevane Test,CN=Names CA\n"
    "Subject: CN=ca leaf,O=Kestrevane Test\n"
    "Not valid before: Thu Dec 31 10:04:01 2026 Local Time\n"
    "Not valid after:  Sun Dec 28 10:04:01 2036 Local Time\n";

std::string indented(const std::string& text, const std::string& tabs) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out += tabs + line + "\n";
    return out;
}

TEST(Cert, PrintLevels) {
    Captured tz;
    const Bytes der = fixture("cert_ca_leaf.der");
    qxCert cert(der.data(), static_cast<int32_t>(der.size()));
    const std::string exts =
        "\t\tExtensions:\n"
        "\t\t\tCRL distribution Points:\n"
        "\t\t\t\tURI: http://crl.example.com/ca.crl\n"
        "\t\t\tSubject Alternate names:\n"
        "\t\t\t\tDNS: vpn.example.com\n"
        "\t\t\t\tIP: 192.0.2.7\n"
        "\t\t\tKey Usage (Critical):\n"
        "\t\t\t\tdigitalSignature\n"
        "\t\t\t\tkeyEncipherment\n"
        "\t\t\tBasic Constraint:\n"
        "\t\t\t\tnot CA\n";
    const std::string subject = "\t\tSubject: CN=ca leaf,O=Kestrevane Test\n";
    const std::string head = indented(kLeafHead, "\t\t");
    const std::string key = "\t\tKey:\n\t\t\tRSA public key (1024 bit)\n";
    const std::string want[] = {subject, subject, head + exts, head + key + exts};
    for (int level = 0; level <= 3; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(certtest::print_to_text([&](FILE* f) { cert.print(f, level, 2); }), want[level]);
    }
    EXPECT_EQ(certtest::print_to_text([&](FILE* f) { qxCert_print_buf(f, der.data(), static_cast<int32_t>(der.size()), 2); }),
              want[3]);

    const Bytes unknown = fixture("cert_unknown_crit.der");
    const std::string u = certtest::print_to_text([&](FILE* f) { qxCert_print_buf(f, unknown.data(), static_cast<int32_t>(unknown.size()), 0); });
    EXPECT_NE(u.find("X509 Certificate Version 3\nUnhandled critical extension 1.2.3.4\nSerial Number: 7\n"),
              std::string::npos);

    const Bytes dsa = fixture("cert_dsa.der");
    qxCert bad(dsa.data(), static_cast<int32_t>(dsa.size()));
    EXPECT_EQ(certtest::print_to_text([&](FILE* f) { bad.print(f, 3, 1); }), "\tError: DSA Key Not supported\n");
    EXPECT_EQ(certtest::print_to_text([&](FILE* f) { qxCert_print_buf(f, dsa.data(), static_cast<int32_t>(dsa.size()), 1); }),
              "DSA Key Not supported");
    EXPECT_EQ(certtest::print_to_text([&](FILE* f) { qxCert_print_buf(f, dsa.data(), 0, 1); }), "\tempty bufEmpty data");
    const Bytes bc = fixture("cert_bc_path.der");
    const std::string b = certtest::print_to_text([&](FILE* f) { qxCert_print_buf(f, bc.data(), static_cast<int32_t>(bc.size()), 0); });
    EXPECT_NE(b.find("\tBasic Constraint (Critical):\n\t\tis CA\n\t\t2 levels\n"), std::string::npos) << b;
}

TEST(Cert, LogLevels) {
    const Bytes der = fixture("cert_ca_leaf.der");
    qxCert cert(der.data(), static_cast<int32_t>(der.size()));
    const std::string exts =
        "Extensions:\n"
        "CRL distribution Points:\n"
        "URI: http://crl.example.com/ca.crl\n"
        "Subject Alternate names:\n"
        "DNS: vpn.example.com\n"
        "IP: 192.0.2.7\n"
        "Key Usage (Critical):\n"
        "\tdigitalSignature\n"
        "\tkeyEncipherment\n"
        "Basic Constraint:\n"
        " not CA\n";
    const std::string subject = "Subject: CN=ca leaf,O=Kestrevane Test\n";
    const std::string want[] = {subject, subject, std::string(kLeafHead) + exts};
    for (int level = 0; level <= 2; ++level) {
        SCOPED_TRACE(level);
        Captured c;
        c.start_log();
        cert.log(level);
        EXPECT_EQ(c.log(), want[level]);
    }
    {
        Captured c;
        c.start_log();
        cert.log(3);
        const std::string got = c.log();
        EXPECT_EQ(got.rfind(kLeafHead, 0), 0u) << got;
        EXPECT_NE(got.find("Key:\nRSA public key (1024 bit)\n"), std::string::npos) << got;
        EXPECT_NE(got.find(exts), std::string::npos) << got;
    }
    {
        Captured c;
        c.start_log();
        qxCert_Herror_buf(der.data(), 0);
        const Bytes bc = fixture("cert_bc_path.der");
        qxCertExtBasicConstraints(true, 2).log();
        EXPECT_EQ(c.log(), "qxCert_Herror_buf: empty buf\nError: Empty data\n is CA\n 2 levels\n");
    }
    {
        // Quiet unless verbose.
        Captured c;
        c.start_log();
        qx_verbose = 0;
        cert.log(3);
        qxCert_Herror_buf(der.data(), static_cast<int32_t>(der.size()));
        EXPECT_EQ(c.log(), "");
    }
}

}  // namespace

namespace {

TEST(Cert, SignatureChecksWithTheSignersKey) {
    const Bytes der = fixture("cert_sha1.der");
    qxCert cert(der.data(), static_cast<int32_t>(der.size()));
    ASSERT_EQ(cert.valid(), 1);
    EXPECT_EQ(cert.verify(cert.key()), 0);
    const Bytes other = fixture("rsa2048_pub.der");
    RsaKey wrong(other.data(), other.size(), false);
    EXPECT_NE(cert.verify(&wrong), 0);
    Bytes flipped = der;
    flipped[flipped.size() - 1] ^= 1;
    qxCert damaged(flipped.data(), static_cast<int32_t>(flipped.size()));
    ASSERT_EQ(damaged.valid(), 1);
    EXPECT_NE(damaged.verify(damaged.key()), 0);
}

}  // namespace
