// The PKCS#12 reader against files of the openssl tool and files built
// piece by piece with libcrypto.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>  // access

#include "lib/qxcrypto/qxcert/qxpkcs12.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxcrypto/qxcert/certtest.h"
#include "tests/lib/qxcrypto/qxcert/p12build.h"
#include "tests/lib/qxu/log_capture.h"

using certtest::Bytes;
using certtest::to_hex;
using namespace p12build;

namespace {

Bytes p12_fixture(const std::string& name) { return certtest::fixture("p12/" + name); }

// One read's results; the buffers are freed with it.
struct Read {
    // These starting values are ones the tests expect from no read: 99 is no return code, 1 is no
    // buffer and -7 is no length. An output that qxPKCS12_read does not write then shows up in
    // nothing_set() or in a comparison.
    int rc = 99;
    // The destructor hands these four pointers to free(), so the reader has to replace them with
    // null or an allocated buffer on its failing paths too.
    uint8_t* priv = reinterpret_cast<uint8_t*>(1);
    uint8_t* pub = reinterpret_cast<uint8_t*>(1);
    uint8_t* user = reinterpret_cast<uint8_t*>(1);
    uint8_t* ca = reinterpret_cast<uint8_t*>(1);
    int priv_n = -7, pub_n = -7, user_n = -7, ca_n = -7;
    char error[1024];

    Read(const Bytes& file, const char* password) {
        // The fill leaves the buffer without a terminator, so an expected empty text matches only
        // if the reader wrote the zero byte itself.
        std::memset(error, 'x', sizeof error);
        rc = qxPKCS12_read(file.data(), static_cast<int>(file.size()), password, &priv, &priv_n, &pub, &pub_n, &user,
                           &user_n, &ca, &ca_n, error, sizeof error);
    }
    ~Read() {
        std::free(priv);
        std::free(pub);
        std::free(user);
        std::free(ca);
    }
    // A copy would free the same four buffers a second time.
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    // A null pointer gives an empty vector whatever the length says, so a file without a CA
    // compares equal to a Reference whose ca stayed empty. Tests that must tell null from an empty
    // buffer look at the pointer itself.
    static Bytes bytes(const uint8_t* p, int n) { return p ? Bytes(p, p + n) : Bytes(); }
    Bytes private_key() const { return bytes(priv, priv_n); }
    Bytes public_key() const { return bytes(pub, pub_n); }
    Bytes user_cert() const { return bytes(user, user_n); }
    Bytes ca_cert() const { return bytes(ca, ca_n); }
    // Asks for null pointers and zero lengths both, so the starting values 1 and -7 count as a
    // failure: a refused file must have its outputs cleared, not just left alone.
    bool nothing_set() const {
        return !priv && !pub && !user && !ca && priv_n == 0 && pub_n == 0 && user_n == 0 && ca_n == 0;
    }
};

// Quotes inside the argument are not escaped, so a path or password passed here must not contain a
// single quote.
std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

// A command that fails is recorded without ending the test, and whatever it printed is still
// returned. Callers that depend on the output check it for being empty. For a pipeline the shell
// normally reports the status of the last command.
Bytes run_bytes(const std::string& command) {
    int status = 0;
    const std::string out = certtest::run(command, &status);
    EXPECT_EQ(status, 0) << command;
    return Bytes(out.begin(), out.end());
}

// What the openssl tool gives for a file: the PKCS#8 key, the PKCS#1
// public key, the user's certificate and the certificate that issued it.
struct Reference {
    Bytes private_key, public_key, user, ca;
    Reference(const std::string& path, const std::string& password) {
        // The -legacy option lets the tool read the RC2 and RC4 files, and -nodes makes it write
        // the key unencrypted so that the next command in the pipe needs no password.
        const std::string in = "openssl pkcs12 -legacy -nodes -in " + shell_quote(path) +
                               " -passin " + shell_quote("pass:" + password);
        // The detour through pkcs8 turns the tool's PEM text into plain PKCS#8 DER, the form in
        // which the reader returns the key, so the two can be compared byte by byte.
        private_key = run_bytes(in + " -nocerts | openssl pkcs8 -topk8 -nocrypt -outform DER");
        // RSAPublicKey_out writes the bare PKCS#1 structure of modulus and exponent. The more
        // common pubout form wraps it in an algorithm identifier and would not equal the reader's
        // output.
        public_key = run_bytes(in + " -nocerts | openssl rsa -RSAPublicKey_out -outform DER 2>/dev/null");
        // The clcerts option leaves the certificate that belongs to the private key, and x509
        // turns it into DER.
        user = run_bytes(in + " -clcerts -nokeys | openssl x509 -outform DER");
        // The CA certificates one by one; the one whose subject is the
        // user's issuer is the CA.
        certtest::TempDir dir;
        // The issuer and the subjects below are printed with the same name option, since they are
        // compared as text.
        const std::string issuer = run_text(in + " -clcerts -nokeys | openssl x509 -noout -issuer -nameopt RFC2253");
        // awk counts the BEGIN lines and writes to the file of the current count, so two CA
        // certificates give ca1.pem and ca2.pem. Text ahead of the first certificate is dropped
        // because n is still 0. The cd comes before the tool runs, so the path in the command must
        // be absolute.
        const std::string split = "cd " + shell_quote(dir.path("")) + " && " + in +
                                  " -cacerts -nokeys | awk '/BEGIN CERT/{n++} n{print > (\"ca\" n \".pem\")}'";
        run_text(split);
        for (int i = 1; i < 10; ++i) {
            const std::string pem = dir.path("ca" + std::to_string(i) + ".pem");
            // The files are numbered without gaps, so the first missing number ends the list. With
            // no CA in the file even ca1.pem is missing and ca stays empty.
            if (access(pem.c_str(), R_OK) != 0) break;
            const std::string subject = run_text("openssl x509 -noout -subject -nameopt RFC2253 -in " + pem);
            // The labels differ, so the comparison starts at the first equals sign: issuer=CN=A
            // and subject=CN=A both become =CN=A.
            if (subject.substr(subject.find('=')) == issuer.substr(issuer.find('=')))
                ca = run_bytes("openssl x509 -outform DER -in " + pem);
        }
    }
    static std::string run_text(const std::string& command) {
        const Bytes b = run_bytes(command);
        return std::string(b.begin(), b.end());
    }
};

// A negative code is not always a refusal: -2 (no CA found) and -3 (more CAs than the issuing one)
// come with a warning text and with the key and user certificate filled in. The rows therefore
// check the outputs for these codes just as for 0.
TEST(PKCS12Read, ToolFilesGiveWhatTheToolReads) {
    const struct {
        const char* file;
        const char* password;
        int rc;
        const char* text;
    } rows[] = {
        {"row_3des.p12", "pw", 0, ""},
        {"row_2des.p12", "pw", 0, ""},
        {"row_rc2_40.p12", "pw", 0, ""},
        {"row_rc2_128.p12", "pw", 0, ""},
        // RC4 is a stream cipher: nothing is taken off as padding.
        {"row_rc4_40.p12", "pw", 0, ""},
        {"row_rc4_128.p12", "pw", 0, ""},
        {"legacy.p12", "pw", 0, ""},
        // The tool's own default: PBES2 with AES-256 and an HMAC-SHA-256.
        {"default_aes.p12", "pw", 0, ""},
        {"plain.p12", "pw", 0, ""},
        // A MAC without its iteration count counts once.
        {"iter_1.p12", "pw", 0, ""},
        {"iter_2048.p12", "pw", 0, ""},
        {"iter_5000.p12", "pw", 0, ""},
        {"iter_cipher_3000.p12", "pw", 0, ""},
        {"iter_mac_only.p12", "pw", 0, ""},
        {"empty_password.p12", "", 0, ""},
        {"chain_root.p12", "pw", -3,
         "The PKCS#12 file contains a hierarchy of certificate authorities. Will ignore all CAs but the issuing CA"},
        {"no_ca.p12", "pw", -2,
         "Did not find CA certificate in PKCS#12 file: verify that the CA is correctly installed on your browser"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        Read r(p12_fixture(row.file), row.password);
        // A wrong code ends the whole test here, with the reader's text as the explanation, before
        // outputs that may be null are compared.
        ASSERT_EQ(r.rc, row.rc) << r.error;
        EXPECT_STREQ(r.error, row.text);
        const Reference ref(certtest::fixture_path(std::string("p12/") + row.file), row.password);
        // If the tool failed, its output and a missing key of the reader would both be empty and
        // compare equal, so the reference has to hold something first.
        ASSERT_FALSE(ref.private_key.empty());
        EXPECT_EQ(to_hex(r.private_key()), to_hex(ref.private_key));
        EXPECT_EQ(to_hex(r.public_key()), to_hex(ref.public_key));
        EXPECT_EQ(to_hex(r.user_cert()), to_hex(ref.user));
        // The fixed fixture is a second yardstick beside the tool: it catches a case where reader
        // and tool agree on a certificate other than the user's.
        EXPECT_EQ(to_hex(r.user_cert()), to_hex(p12_fixture("user.der")));
        EXPECT_EQ(to_hex(r.ca_cert()), to_hex(ref.ca));
        // ca_cert() gives an empty vector for null and for an empty buffer alike, so the missing
        // CA is checked on the pointer.
        if (row.rc == -2)
            EXPECT_EQ(r.ca, nullptr);
        else
            EXPECT_EQ(to_hex(r.ca_cert()), to_hex(p12_fixture("ca.der")));
    }
}

// Files the tool exports at test time from the fixtures' key and
// certificates, with each form its options give.
TEST(PKCS12Read, EachExportFormOfTheToolReads) {
    certtest::TempDir dir;
    const std::string user = dir.path("user.pem");
    const std::string ca = dir.path("ca.pem");
    // The certificate fixtures are DER, while the export command below is given PEM files. The key
    // fixture is PEM already.
    run_bytes("openssl x509 -inform DER -in " + certtest::fixture_path("p12/user.der") + " -out " + user);
    run_bytes("openssl x509 -inform DER -in " + certtest::fixture_path("p12/ca.der") + " -out " + ca);
    // The options go to the export command as they stand, with an empty string leaving the tool's
    // defaults. The separate read_with lets a row open the file with another password than it was
    // written with, such as Pw for pw, which differs in case alone.
    const struct {
        const char* options;
        const char* password;
        const char* read_with;
        int rc;
        const char* text;
    } rows[] = {
        {"", "pw", "pw", 0, ""},
        {"-legacy", "pw", "pw", 0, ""},
        {"-descert", "pw", "pw", 0, ""},
        {"-keypbe AES-128-CBC -certpbe AES-192-CBC -macalg sha512", "pw", "pw", 0, ""},
        {"-keypbe DES-EDE3-CBC -certpbe NONE -macalg sha384", "pw", "pw", 0, ""},
        {"-keypbe NONE -certpbe AES-256-CBC -macalg sha224 -iter 1", "pw", "pw", 0, ""},
        {"-iter 5000", "a longer pass phrase", "a longer pass phrase", 0, ""},
        {"", "", "", 0, ""},
        {"", "pw", "Pw", -1, "HMAC digest mismatch: check your password"},
        {"-descert", "pw", "", -1, "HMAC digest mismatch: check your password"},
        {"-nomac", "pw", "pw", -1, "PKCS#12 file has no MAC: cannot authenticate it"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("options '") + row.options + "' password '" + row.password + "'");
        const std::string file = dir.path("out.p12");
        // The password is quoted so that spaces and an empty value survive the shell. The options
        // are left unquoted because the shell must split them into words. Every row overwrites the
        // same out.p12.
        run_bytes("openssl pkcs12 -export -in " + user + " -inkey " + certtest::fixture_path("rsa1024.pem") +
                  " -certfile " + ca + " -passout " + shell_quote(std::string("pass:") + row.password) + " " +
                  row.options + " -out " + file);
        std::ifstream in(file, std::ios::binary);
        // The braces keep this from being parsed as a function declaration. The stream iterators
        // copy the bytes unformatted, so bytes that look like white space are kept.
        const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        Read r(bytes, row.read_with);
        ASSERT_EQ(r.rc, row.rc) << r.error;
        EXPECT_STREQ(r.error, row.text);
        // All negative codes in this table are refusals, so the outputs must be cleared and there
        // is nothing to compare with the tool.
        if (row.rc < 0) {
            EXPECT_TRUE(r.nothing_set());
            continue;
        }
        // The reference opens the file with the password it was written with. In the rows that get
        // this far read_with is the same.
        const Reference ref(file, row.password);
        EXPECT_EQ(to_hex(r.private_key()), to_hex(ref.private_key));
        EXPECT_EQ(to_hex(r.public_key()), to_hex(ref.public_key));
        EXPECT_EQ(to_hex(r.user_cert()), to_hex(p12_fixture("user.der")));
        EXPECT_EQ(to_hex(r.ca_cert()), to_hex(p12_fixture("ca.der")));
    }
}

// DER building blocks for the files put together below. The tables keep pointers to these members
// as expected results, so a Pieces object must outlive the table that refers to it.
struct Pieces {
    Bytes key = certtest::fixture("rsa1024_pk8.der");
    // A second RSA key of another size, to show which of two key bags the reader keeps.
    Bytes other_key = certtest::fixture("rsa2048_pk8.der");
    Bytes root = p12_fixture("root.der");
    Bytes ca = p12_fixture("ca.der");
    Bytes user = p12_fixture("user.der");
    Bytes other = p12_fixture("other.der");
    // A local key identifier: put on a key bag and on a certificate bag, it ties the two together.
    Bytes id = Bytes{0x4b, 0x45, 0x59, 0x31};
};

// The user's certificate is the one whose local key identifier equals the key's. Without such a
// match it is the first certificate that issued none of the others. For other, ca, user without
// identifiers, ca drops out because it issued user, and other wins because it comes before user.
TEST(PKCS12Read, OrdersTheCertificatesItFinds) {
    const Pieces p;
    // 128 bytes is the longest identifier the reader takes; the refusal table below has the row
    // with 129.
    const Bytes id128(128, 0x5a);
    // The hex escape ends before the t, which is no hex digit, so the string has three bytes. Read
    // as signed characters the outer two would be negative and must not be widened to something
    // like 0xFFE9.
    const std::string latin1_password = "\xe9t\xe9";
    // In BMP form this is 5000 * 2 + 2 = 10002 bytes with its terminator, so a password buffer of
    // modest fixed size would not hold it.
    const std::string long_password(5000, 'k');
    const struct {
        const char* what;
        Bytes file;
        std::string password;
        int rc;
        const Bytes* user;
        const Bytes* ca;
        const Bytes* key;
    } rows[] = {
        {"root first, no key identifiers",
         pfx({encrypted_safe(cat({cert_bag(p.root), cert_bag(p.ca), cert_bag(p.user)}), "pw"),
              data_safe(shrouded_bag(p.key, "pw"))},
             "pw"),
         "pw", -3, &p.user, &p.ca, &p.key},
        {"by issuer links the first certificate that issued nothing is the user's",
         pfx({data_safe(cat({cert_bag(p.other), cert_bag(p.ca), cert_bag(p.user)})),
              data_safe(key_bag(p.key))},
             "pw"),
         "pw", 0, &p.other, &p.ca, &p.key},
        {"the key's local key identifier picks a certificate that is not first",
         pfx({data_safe(cat({cert_bag(p.other), cert_bag(p.ca), cert_bag(p.user, local_key_id(p.id))})),
              data_safe(key_bag(p.key, local_key_id(p.id)))},
             "pw"),
         "pw", 0, &p.user, &p.ca, &p.key},
        {"key before its certificate, identifiers of 128 bytes",
         pfx({data_safe(key_bag(p.key, local_key_id(id128))),
              data_safe(cat({cert_bag(p.other), cert_bag(p.user, local_key_id(id128)), cert_bag(p.ca)}))},
             "pw"),
         "pw", 0, &p.user, &p.ca, &p.key},
        {"a certificate's identifier that differs from the key's picks nothing",
         pfx({data_safe(cat({cert_bag(p.other, local_key_id({1})), cert_bag(p.ca), cert_bag(p.user)})),
              data_safe(key_bag(p.key, local_key_id(p.id)))},
             "pw"),
         "pw", 0, &p.other, &p.ca, &p.key},
        {"a later key bag replaces the earlier key",
         pfx({data_safe(cat({key_bag(p.other_key), cert_bag(p.user), cert_bag(p.ca)})),
              encrypted_safe(shrouded_bag(p.key, "pw"), "pw")},
             "pw"),
         "pw", 0, &p.user, &p.ca, &p.key},
        {"a password of bytes above 127, each one BMP character",
         pfx({data_safe(cat({cert_bag(p.user), cert_bag(p.ca), key_bag(p.key)}))}, latin1_password),
         latin1_password, 0, &p.user, &p.ca, &p.key},
        {"a password of 5000 characters",
         pfx({data_safe(cat({cert_bag(p.user), cert_bag(p.ca)})),
              encrypted_safe(shrouded_bag(p.key, long_password), long_password)},
             long_password),
         long_password, 0, &p.user, &p.ca, &p.key},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The reader gets a C string without a length, so a password in this table must not
        // contain a zero byte.
        Read r(row.file, row.password.c_str());
        ASSERT_EQ(r.rc, row.rc) << r.error;
        EXPECT_EQ(to_hex(r.user_cert()), to_hex(*row.user));
        EXPECT_EQ(to_hex(r.ca_cert()), to_hex(*row.ca));
        EXPECT_EQ(to_hex(r.private_key()), to_hex(*row.key));
    }
}

// Every row is a real refusal: the code is -1, the text is matched in full and no output is left
// behind, even where a certificate or key in the file was good.
TEST(PKCS12Read, RefusesWithTheReason) {
    const Pieces p;
    // The certificates on their own read without trouble, so in the rows that use this safe the
    // refusal comes from the other part.
    const Bytes good_safe = data_safe(cat({cert_bag(p.user), cert_bag(p.ca)}));
    // A well-formed bag of the PKCS#12 secret type. It stands behind a good key bag, so the row
    // also shows that an unknown bag is an error and is not skipped.
    const Bytes secret_bag = seq({oid("1.2.840.113549.1.12.10.1.5"),
                                  explicit0(seq({oid("1.2.840.113549.1.7.1"), explicit0(octets({1, 2, 3}))}))});
    // A safe of the enveloped-data type, which is opened with a recipient's private key and not
    // with a password.
    const Bytes enveloped = seq({oid("1.2.840.113549.1.7.3"), explicit0(seq({integer(0)}))});
    Mac md5;
    // MD5 gives 16 bytes, the length named in the expected text. The password is right, so the
    // digest's size is what gets the file refused.
    md5.md = EVP_md5();
    Mac no_mac;
    no_mac.present = false;
    const struct {
        const char* what;
        Bytes file;
        const char* password;
        const char* text;
    } rows[] = {
        {"a wrong password", p12_fixture("row_3des.p12"), "pW", "HMAC digest mismatch: check your password"},
        {"the tool's default file, a wrong password", p12_fixture("default_aes.p12"), "pW",
         "HMAC digest mismatch: check your password"},
        {"a 16-byte MAC digest", pfx({good_safe, data_safe(key_bag(p.key))}, "pw", md5), "pw",
         "Unexpected digest len 16"},
        {"a DSA key bag", pfx({good_safe, data_safe(key_bag(p12_fixture("dsa_pk8.der")))}, "pw"), "pw",
         "Failed to create RSA key from bag"},
        {"a shrouded DSA key", pfx({good_safe, data_safe(shrouded_bag(p12_fixture("dsa_pk8.der"), "pw"))}, "pw"), "pw",
         "Failed to create RSA key from bag (shrouded PKCS#8)"},
        {"an unknown bag type", pfx({good_safe, data_safe(cat({key_bag(p.key), secret_bag}))}, "pw"), "pw",
         "Failed to parse PKCS#12 file: unknown bag type"},
        {"an unknown safe type", pfx({good_safe, enveloped}, "pw"), "pw", "Failed to decrypt PKCS#12 key"},
        {"the tool's file without MAC", p12_fixture("nomac.p12"), "pw",
         "PKCS#12 file has no MAC: cannot authenticate it"},
        {"a file without MAC", pfx({good_safe, data_safe(key_bag(p.key))}, "pw", no_mac), "pw",
         "PKCS#12 file has no MAC: cannot authenticate it"},
        {"no key", pfx({good_safe}, "pw"), "pw", "Did not find RSA keys in PKCS#12 file"},
        {"no certificate", pfx({data_safe(key_bag(p.key))}, "pw"), "pw",
         "Did not find end entity certificate in PKCS#12 file"},
        {"a certificate bag that holds no certificate",
         pfx({data_safe(cat({cert_bag({0x30, 0x03, 0x02, 0x01, 0x01}), key_bag(p.key)}))}, "pw"), "pw",
         "Failed to parse certificate from bag"},
        {"a local key identifier of 129 bytes",
         pfx({data_safe(cat({cert_bag(p.user, local_key_id(Bytes(129, 7))), key_bag(p.key)}))}, "pw"), "pw",
         "Failed to parse PKCS#12 file: local key ID of 129 bytes (at most 128)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Read r(row.file, row.password);
        EXPECT_EQ(r.rc, -1);
        EXPECT_STREQ(r.error, row.text);
        EXPECT_TRUE(r.nothing_set());
    }
}

// The bytes with one byte changed.
Bytes with_byte(Bytes b, size_t at, uint8_t value) {
    // The vector was passed by value, so the caller's bytes stay as they are. at() throws for a
    // position past the end instead of writing there.
    b.at(at) = value;
    return b;
}

// The count must not exceed the size, as the end iterator is not checked. The callers cut a known
// number of bytes off the end or count up to the size.
Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

TEST(PKCS12Read, DamagedInputsFailCleanly) {
    const Pieces p;
    // The two bags stand back to back without an outer SEQUENCE, so byte 0 is the first bag's tag
    // and byte 1 starts its length. The rows change single bytes at these offsets before tlv()
    // wraps the result.
    const Bytes certs = cat({cert_bag(p.user), cert_bag(p.ca)});
    // After the first bag's identifier and length octets, and its type.
    const size_t bag_value_at = 4 + oid("1.2.840.113549.1.12.10.1.3").size();
    const Bytes key = data_safe(key_bag(p.key));
    const Bytes contents = tlv(0x30, certs);
    // Algorithm, count, salt and password match the identifier built on the next line, so the
    // uncut ciphertext would decrypt and the cut is the only damage in a row.
    const Bytes cipher = pbe_encrypt(NID_pbe_WithSHA1And40BitRC2_CBC, 3, salt8(), "pw", contents);
    const Bytes rc2 = pbe_algorithm(NID_pbe_WithSHA1And40BitRC2_CBC, 3, salt8());
    // A last block that decrypts to a pad count of 9.
    Bytes nine = contents;
    // Sixteen bytes are two whole RC2 blocks of 8. A pad count can be 1 to 8 at this block size,
    // so 9 is just outside the range.
    nine.resize(16);
    nine.back() = 9;
    // Encryption adds a full block of padding to the 16 bytes, which makes 24. Keeping 16 drops
    // that block, so the byte 9 becomes the last one decrypted and is taken as the pad count.
    const Bytes bad_pad = head(pbe_encrypt(NID_pbe_WithSHA1And40BitRC2_CBC, 3, salt8(), "pw", nine), 16);
    const Bytes shrouded = shrouded_bag(p.key, "pw");
    const auto safes = [](std::initializer_list<Bytes> s) { return tlv(0x30, cat(s)); };
    const Bytes auth = safes({data_safe_raw(contents), key});
    // The damage goes in before pfx and pfx_raw add the MAC, so the digest fits the damaged
    // content. The rows thus reach the checks behind the password check and do not end in a digest
    // mismatch.
    const struct {
        const char* what;
        Bytes file;
        const char* text;
    } rows[] = {
        {"the authenticated safe cut short", pfx_raw(head(auth, auth.size() - 9), "pw"),
         "Error decoding PKCS#12 file"},
        {"the authenticated safe under another tag", pfx_raw(with_byte(auth, 0, 0x31), "pw"),
         "Error decoding PKCS#12 file"},
        {"a safe's contents cut short", pfx({data_safe_raw(head(contents, contents.size() - 5)), key}, "pw"),
         "Failed to decode PKCS#12 safe contents"},
        {"a bag with a wrong length", pfx({data_safe_raw(tlv(0x30, with_byte(certs, 1, 0x81))), key}, "pw"),
         "Failed to decode PKCS#12 safe contents"},
        {"a bag value under [1]", pfx({data_safe_raw(tlv(0x30, with_byte(certs, bag_value_at, 0xA1))), key}, "pw"),
         "Failed to decode PKCS#12 safe contents"},
        {"ciphertext not a multiple of 8", pfx({encrypted_safe_raw(rc2, head(cipher, cipher.size() - 3)), key}, "pw"),
         "Failed to decrypt PKCS#12 key"},
        {"ciphertext cut by a block", pfx({encrypted_safe_raw(rc2, head(cipher, cipher.size() - 8)), key}, "pw"),
         "Failed to decrypt PKCS#12 key"},
        {"a wrong pad count", pfx({encrypted_safe_raw(rc2, bad_pad), key}, "pw"), "Failed to decrypt PKCS#12 key"},
        {"no ciphertext", pfx({encrypted_safe_raw(rc2, {}), key}, "pw"), "Failed to decrypt PKCS#12 key"},
        {"a shrouded key cut short",
         pfx({data_safe_raw(contents), data_safe(head(shrouded, shrouded.size() - 8))}, "pw"),
         "Failed to decode PKCS#12 safe contents"},
        {"a shrouded key that decrypts to no key",
         pfx({data_safe_raw(contents), data_safe(shrouded_bag(Bytes(40, 0x30), "pw"))}, "pw"),
         "Failed to create RSA key from bag (shrouded PKCS#8)"},
        {"a cipher count above the limit",
         pfx({encrypted_safe(certs, "pw", NID_pbe_WithSHA1And40BitRC2_CBC, 1000001), key}, "pw"),
         "Failed to decrypt PKCS#12 key"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Read r(row.file, "pw");
        EXPECT_EQ(r.rc, -1);
        EXPECT_STREQ(r.error, row.text);
        EXPECT_TRUE(r.nothing_set());
    }

    // Every cut of a whole file, and a MAC count above the limit.
    const Bytes whole = p12_fixture("legacy.p12");
    // The loop starts with an empty input and stops one byte short of the whole file. Running out
    // of data at any point must give a code, a text and cleared outputs.
    for (size_t n = 0; n < whole.size(); ++n) {
        Read r(head(whole, n), "pw");
        ASSERT_EQ(r.rc, -1) << n;
        ASSERT_STRNE(r.error, "") << n;
        ASSERT_TRUE(r.nothing_set()) << n;
    }
    Mac many;
    // One more than the default limit of 1000000. The rest of this file is good, so the count
    // alone is the reason for refusing it.
    many.iterations = 1000001;
    Read r(pfx({data_safe_raw(contents), key}, "pw", many), "pw");
    EXPECT_EQ(r.rc, -1);
    EXPECT_STREQ(r.error, "PKCS#12 MAC iteration count out of range (at most 1000000)");
}

// Each encrypted part costs key derivations up to the iteration limit, so
// their number is bounded too.
TEST(PKCS12Read, EncryptedPartsAreCounted) {
    const Pieces p;
    // Builds a file with the given number of encrypted safes, each holding a copy of the CA
    // certificate, and one plain safe with both certificates and the shrouded keys. Safes and keys
    // draw on one common count: file(8, 8) has 16 encrypted parts and file(9, 8) has 17.
    const auto file = [&](int safes, int keys) {
        std::vector<Bytes> bags{cert_bag(p.user), cert_bag(p.ca)};
        for (int i = 0; i < keys; ++i) bags.push_back(shrouded_bag(p.key, "pw"));
        std::vector<Bytes> all;
        // The accepted row with eight such safes expects 0 and not -3, so repeated copies of the
        // issuing CA must not be taken for further CAs.
        for (int i = 0; i < safes; ++i) all.push_back(encrypted_safe(cert_bag(p.ca), "pw"));
        all.push_back(data_safe(cat(bags)));
        // The number of safes is known only at run time, so the outer SEQUENCE is put together by
        // hand and passed on raw.
        return pfx_raw(tlv(0x30, cat(all)), "pw");
    };
    const struct {
        const char* what;
        int safes, keys, rc;
    } rows[] = {
        {"sixteen shrouded keys", 0, 16, 0},
        {"seventeen shrouded keys", 0, 17, -1},
        {"eight encrypted safes and eight keys", 8, 8, 0},
        {"nine encrypted safes and eight keys", 9, 8, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Read r(file(row.safes, row.keys), "pw");
        EXPECT_EQ(r.rc, row.rc) << r.error;
        if (row.rc < 0) {
            EXPECT_STREQ(r.error, "Failed to parse PKCS#12 file: more than 16 encrypted parts");
        }
    }
}

TEST(PKCS12Read, IterationLimitGuardsTheMac) {
    // A call with 0 is used to read the present limit. The limit outlasts the test, and other
    // tests count on the default, so it is put back at the end. The checks in between are EXPECT,
    // which lets the last line run even after a failure.
    const int saved = qxPKCS12_iteration_limit(0);
    qxPKCS12_iteration_limit(2047);
    {
        Read r(p12_fixture("iter_2048.p12"), "pw");
        EXPECT_EQ(r.rc, -1);
        EXPECT_STREQ(r.error, "PKCS#12 MAC iteration count out of range (at most 2047)");
    }
    // The same file is refused at 2047 and read at 2048, which shows that a count equal to the
    // limit is allowed.
    qxPKCS12_iteration_limit(2048);
    {
        Read r(p12_fixture("iter_2048.p12"), "pw");
        EXPECT_EQ(r.rc, 0) << r.error;
    }
    qxPKCS12_iteration_limit(saved);
}

TEST(PKCS12Read, ErrorTextIsCutToItsBuffer) {
    const Bytes file = p12_fixture("row_3des.p12");
    uint8_t *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    int na, nb, nc, nd;
    // Eight bytes hold seven characters and the terminator, so the mismatch text is cut to "HMAC
    // di".
    char error[8];
    EXPECT_EQ(qxPKCS12_read(file.data(), static_cast<int>(file.size()), "x", &a, &na, &b, &nb, &c, &nc, &d, &nd, error,
                            sizeof error),
              -1);
    EXPECT_STREQ(error, "HMAC di");
    // With a null password and no error buffer the call must still return -1, without writing a
    // text anywhere.
    EXPECT_EQ(qxPKCS12_read(file.data(), static_cast<int>(file.size()), nullptr, &a, &na, &b, &nb, &c, &nc, &d, &nd,
                            nullptr, 0),
              -1);
}

// The hex groups of the debug log's dumps.
std::string dumped(const uint8_t* p, size_t n) {
    std::string s;
    // Two hex digits, a space and the terminator. The space follows the last group too, so the
    // bytes 0x30 0x03 give "30 03 " with a blank at the end.
    char g[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(g, sizeof g, "%02x ", p[i]);
        s += g;
    }
    return s;
}

// The test reads a good file with the verbose log on, shows that the log really holds dumps, and
// then searches it for secrets worked out independently with libcrypto.
TEST(PKCS12Read, VerboseLogShowsNoSecrets) {
    const Pieces p;
    const std::string password = "Zq9Secret";
    const Bytes file = pfx({encrypted_safe(cat({cert_bag(p.user), cert_bag(p.ca)}), password,
                                           NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 3),
                            data_safe(shrouded_bag(p.key, password))},
                           password);
    std::string log;
    int rc;
    {
        // The capture and the verbose flag cover just the read. The text and the code are copied
        // out because capture and r end with this block.
        LogCapture capture;
        qx_verbose = 1;
        Read r(file, password.c_str());
        qx_verbose = 0;
        rc = r.rc;
        log = capture.text();
    }
    // A read that failed early would not have handled the key and could not have logged it, so the
    // searches below need a successful one.
    ASSERT_EQ(rc, 0);
    EXPECT_NE(log.find("PKCS#12 file authenticated successfully"), std::string::npos);
    EXPECT_NE(log.find("Safe with encrypted data:"), std::string::npos);
    // The salt is public and proves that dumped() writes bytes the way the log does. Without this
    // match the searches for secrets could pass merely because the format differs.
    EXPECT_NE(log.find(dumped(salt8().data(), salt8().size())), std::string::npos) << "salts are shown";

    const Bytes pass = bmp(password);
    // Derives what the reader has to derive for this file: id 1 is the cipher key, 2 the IV and 3
    // the MAC key. The casts are there because libcrypto takes non-const pointers for its inputs.
    // The iteration count must equal the one the file was built with, 3 for the encrypted safe.
    const auto derived = [&](int id, int n, int iterations) {
        Bytes out(static_cast<size_t>(n));
        PKCS12_key_gen_uni(const_cast<uint8_t*>(pass.data()), static_cast<int>(pass.size()),
                           const_cast<uint8_t*>(salt8().data()), 8, id, iterations, n, out.data(), EVP_sha1());
        return out;
    };
    // Each secret must have at least five bytes, since the loop below searches for the first five.
    const struct {
        const char* what;
        Bytes secret;
    } secrets[] = {
        {"the BMP password", Bytes(pass.begin(), pass.begin() + 6)},
        {"the MAC key", derived(3, 20, 1)},
        {"the cipher key", derived(1, 24, 3)},
        {"the IV", derived(2, 8, 3)},
        {"the private key", Bytes(p.key.begin() + 40, p.key.begin() + 48)},
    };
    EXPECT_EQ(log.find(password), std::string::npos);
    for (const auto& s : secrets) {
        SCOPED_TRACE(s.what);
        // Five bytes are enough to find a longer dump that starts at the same place. For the
        // password these are 00 5a 00 71 00, the BMP form of Zq and half of the next character.
        // The next check looks for the same bytes in the form to_hex gives.
        EXPECT_EQ(log.find(dumped(s.secret.data(), 5)), std::string::npos);
        EXPECT_EQ(log.find(to_hex(Bytes(s.secret.begin(), s.secret.begin() + 5))), std::string::npos);
    }
}

}  // namespace
