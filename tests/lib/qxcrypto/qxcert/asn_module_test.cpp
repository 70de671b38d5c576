// The own module's types, the PKCS#1 DigestInfo and signed-blob checks
// against certificates made by the openssl tool.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/qxcrypto/qxcert/qxasnmisc.h"
#include "lib/qxcrypto/qxcert/qxasnvalue.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "tests/lib/qxcrypto/qxcert/certtest.h"

using namespace certtest;

namespace {

std::unique_ptr<RsaKey> public_key(const char* name) {
    const Bytes der = fixture(name);
    return std::make_unique<RsaKey>(der.data(), der.size(), false);
}

Bytes digest(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

AsnOid oid(std::initializer_list<long> arcs) {
    AsnOid o;
    o.Set(arcs);
    return o;
}

TEST(PKCS1Digest, DigestInfoOfEachAlgorithm) {
    const Bytes data = hex("6b65737472657661 6e65");
    const struct {
        const char* name;
        AsnOid algorithm;
        const char* prefix;
        const EVP_MD* md;
    } cases[] = {
        {"md5WithRSA", oid({1, 2, 840, 113549, 1, 1, 4}), "3020300c06082a864886f70d020505000410", EVP_md5()},
        {"sha1WithRSA", oid({1, 2, 840, 113549, 1, 1, 5}), "3021300906052b0e03021a05000414", EVP_sha1()},
        {"OIW sha1WithRSA", oid({1, 3, 14, 3, 2, 29}), "3021300906052b0e03021a05000414", EVP_sha1()},
        {"sha256WithRSA", oid({1, 2, 840, 113549, 1, 1, 11}), "3031300d060960864801650304020105000420", EVP_sha256()},
        {"sha384WithRSA", oid({1, 2, 840, 113549, 1, 1, 12}), "3041300d060960864801650304020205000430", EVP_sha384()},
        {"sha512WithRSA", oid({1, 2, 840, 113549, 1, 1, 13}), "3051300d060960864801650304020305000440", EVP_sha512()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[256];
        const int n = qxPreparePKCS1Digest(data.data(), data.size(), c.algorithm, out, sizeof out);
        ASSERT_GT(n, 0);
        EXPECT_EQ(to_hex(out, static_cast<size_t>(n)), std::string(c.prefix) + to_hex(digest(c.md, data)));
    }
    uint8_t out[256];
    EXPECT_EQ(qxPreparePKCS1Digest(nullptr, 0, oid({1, 3, 14, 3, 2, 29}), out, sizeof out), 35);
    // md2: not in the table; no room: -1.
    EXPECT_EQ(qxPreparePKCS1Digest(data.data(), data.size(), oid({1, 2, 840, 113549, 1, 1, 2}), out, 256), -1);
    EXPECT_EQ(qxPreparePKCS1Digest(data.data(), data.size(), oid({1, 2, 840, 113549, 1, 1, 11}), out, 50), -1);
    EXPECT_EQ(qxPreparePKCS1Digest(data.data(), data.size(), oid({1, 2, 840, 113549, 1, 1, 5}), out, 34), -1);
}

// Re-encodes a signed value after a change.
Bytes reencode(const Bytes& der, const std::function<void(qxASN_Signed&)>& change) {
    qxASN_Signed s;
    EXPECT_EQ(decode(s, der), 0);
    change(s);
    return encode(s);
}

TEST(VerifySigned, CertificatesFromOpenssl) {
    const Bytes sha1 = fixture("cert_sha1.der");
    ASSERT_FALSE(sha1.empty());
    Bytes flipped = sha1;
    flipped[40] ^= 0x01;  // inside the tbs part
    const Bytes md2 = reencode(sha1, [](qxASN_Signed& s) { s.signatureAlgorithm.algorithm.bytes.back() = 0x02; });
    const Bytes short_sig = reencode(sha1, [](qxASN_Signed& s) {
        s.signature.bytes.pop_back();
        s.signature.bits -= 8;
    });
    const Bytes long_sig = reencode(sha1, [](qxASN_Signed& s) {
        s.signature.bytes.push_back(0);
        s.signature.bits += 8;
    });
    const struct {
        const char* name;
        Bytes der;
        const char* key;
        int result;
    } cases[] = {
        {"sha1", sha1, "rsa1024_pub.der", 0},
        {"md5", fixture("cert_md5.der"), "rsa1024_pub.der", 0},
        {"issued by the CA", fixture("cert_dated_a.der"), "rsa2048_pub.der", 0},
        {"CA itself", fixture("cert_ca.der"), "rsa2048_pub.der", 0},
        {"other key", sha1, "rsa2048_pub.der", -1},
        {"flipped tbs byte", flipped, "rsa1024_pub.der", -1},
        {"signature a byte short", short_sig, "rsa1024_pub.der", -1},
        {"signature a byte long", long_sig, "rsa1024_pub.der", -1},
        {"sha256", fixture("cert_sha256.der"), "rsa1024_pub.der", 0},
        {"sha256, other key", fixture("cert_sha256.der"), "rsa2048_pub.der", -1},
        {"md2", md2, "rsa1024_pub.der", -3},
        {"not a sequence", hex("0201050000"), "rsa1024_pub.der", -2},
        {"truncated", Bytes(sha1.begin(), sha1.begin() + 100), "rsa1024_pub.der", -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = public_key(c.key);
        ASSERT_FALSE(key->IsBad());
        EXPECT_EQ(qx_VerifySigned(key.get(), c.der.data(), c.der.size()), c.result);
    }
    EXPECT_EQ(qx_VerifySigned(nullptr, sha1.data(), sha1.size()), -1);
}

// The DigestInfo we build over the tbs bytes is the one openssl recovers
// from the certificate's signature.
TEST(VerifySigned, DigestInfoEqualsRecoveredSignature) {
    TempDir tmp;
    for (const char* name : {"cert_sha1.der", "cert_md5.der"}) {
        SCOPED_TRACE(name);
        qxASN_Signed s;
        ASSERT_EQ(decode(s, fixture(name)), 0);
        const auto* tbs = static_cast<const AsnRawAny*>(s.tbs.value.get());
        uint8_t info[256];
        const int n = qxPreparePKCS1Digest(tbs->bytes.data(), tbs->bytes.size(), s.signatureAlgorithm.algorithm, info,
                                           sizeof info);
        ASSERT_GT(n, 0);
        const std::string sig = tmp.write("sig.bin", s.signature.bytes);
        int status = 0;
        run("openssl pkeyutl -verifyrecover -inkey " + fixture_path("rsa1024.pem") + " -in " + sig + " -out " +
                tmp.path("rec.bin"),
            &status);
        ASSERT_EQ(status, 0);
        std::ifstream in(tmp.path("rec.bin"), std::ios::binary);
        const Bytes recovered((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(to_hex(recovered), to_hex(info, static_cast<size_t>(n)));
    }
}

struct ModuleCase {
    const char* name;
    std::function<std::unique_ptr<AsnBase>()> type;
    const char* input;
    int error;
};

template <class T>
std::function<std::unique_ptr<AsnBase>()> make() {
    return [] { return std::make_unique<T>(); };
}

TEST(OwnModule, DecodingErrors) {
    const ModuleCase cases[] = {
        {"attributes tag", make<qxASN_Attributes>(), "3000", -100},
        {"attribute not a sequence", make<qxASN_Attributes>(), "3103020100", -101},
        {"signed tag", make<qxASN_Signed>(), "3100", -111},
        {"signed empty", make<qxASN_Signed>(), "3000", -107},
        {"signed without algorithm", make<qxASN_Signed>(), "3003020105", -108},
        {"signed without signature", make<qxASN_Signed>(), "300a020105 300506032a0304", -109},
        {"signed with an extra element", make<qxASN_Signed>(), "3010020105 300506032a0304 03020000 0500", -110},
        {"digest info tag", make<qxASN_DigestInfo>(), "0400", -115},
        {"digest info empty", make<qxASN_DigestInfo>(), "3000", -112},
        {"digest info without digest", make<qxASN_DigestInfo>(), "3007300506032a0304", -113},
        {"digest info extra", make<qxASN_DigestInfo>(), "300b300506032a0304 0400 0500", -114},
        {"private key info tag", make<qxASN_PrivateKeyInfo>(), "0500", -120},
        {"private key info empty", make<qxASN_PrivateKeyInfo>(), "3000", -116},
        {"private key info without algorithm", make<qxASN_PrivateKeyInfo>(), "3003020100", -117},
        {"private key info without key", make<qxASN_PrivateKeyInfo>(), "300a020100 300506032a0304", -118},
        {"private key info extra", make<qxASN_PrivateKeyInfo>(), "300e020100 300506032a0304 0400 0500", -119},
        {"encrypted key info tag", make<qxASN_EncryptedPrivateKeyInfo>(), "0400", -124},
        {"encrypted key info empty", make<qxASN_EncryptedPrivateKeyInfo>(), "3000", -121},
        {"encrypted key info without data", make<qxASN_EncryptedPrivateKeyInfo>(), "3007300506032a0304", -122},
        {"encrypted key info extra", make<qxASN_EncryptedPrivateKeyInfo>(), "300b300506032a0304 0400 0500", -123},
        {"sequence content above its length", make<qxASN_DigestInfo>(), "3004300506032a0304 0400", -11},
        {"bad end of contents", make<qxASN_DigestInfo>(), "3080300506032a0304 0400 0001", -12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = c.type();
        EXPECT_EQ(decode(*v, hex(c.input)), c.error);
    }
}

TEST(OwnModule, PrivateKeyInfoRoundTrips) {
    for (const char* name : {"rsa1024_pk8.der", "rsa2048_pk8.der"}) {
        SCOPED_TRACE(name);
        const Bytes der = fixture(name);
        qxASN_PrivateKeyInfo info;
        ASSERT_EQ(asn1_der_decode_value(info, der.data(), der.size()), 1);
        EXPECT_FALSE(info.attributes_present);
        EXPECT_EQ(info.version.Value(), 0);
        EXPECT_EQ(to_hex(encode(info)), to_hex(der));
    }
    // With attributes, and with an indefinite outer length whose end marker
    // stands in place of the attributes.
    const struct {
        const char* input;
        bool attributes;
        const char* encoded;
    } cases[] = {
        {"301a020100300506032a03040400 a00c300a06032a03043103160161", true, nullptr},
        {"3080020100300506032a03040400 0000", false, "300c020100300506032a03040400"},
        {"3080020100300506032a03040400 0001", false, "300c020100300506032a03040400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        qxASN_PrivateKeyInfo info;
        ASSERT_EQ(decode(info, hex(c.input)), 0);
        EXPECT_EQ(info.attributes_present, c.attributes);
        EXPECT_EQ(to_hex(encode(info)), to_hex(hex(c.encoded ? c.encoded : c.input)));
    }
}

TEST(OwnModule, ShroudedKeyBagSelectsEncryptedKeyInfo) {
    // An AlgorithmIdentifier-shaped holder: the bag identifier and its value.
    const Bytes der = hex("301d060b2a864886f70d010c0a0102 300e300506032a0304 04056b6579616f");
    qxASN_AlgorithmIdentifier bag;
    ASSERT_EQ(decode(bag, der), 0);
    ASSERT_NE(bag.parameters.binding, nullptr);
    EXPECT_EQ(bag.parameters.binding->id, qxASN_BIND_PKCS8_SHROUDED_KEY_BAG);
    auto* epki = static_cast<qxASN_EncryptedPrivateKeyInfo*>(bag.parameters.IsA("qxASN_EncryptedPrivateKeyInfo"));
    ASSERT_NE(epki, nullptr);
    EXPECT_EQ(epki->encryptedData.bytes, hex("6b6579616f"));
    EXPECT_EQ(to_hex(encode(bag)), to_hex(der));
    // A copy is deep.
    auto copy = bag.Copy();
    bag.parameters.value.reset();
    EXPECT_EQ(to_hex(encode(*copy)), to_hex(der));
}

TEST(OwnModule, Identifiers) {
    const struct {
        const AsnOid& oid;
        const char* text;
    } cases[] = {
        {qxASN_digestAlgorithm(), "1.2.840.113549.2"},
        {qxASN_md2(), "1.2.840.113549.2.2"},
        {qxASN_md4(), "1.2.840.113549.2.4"},
        {qxASN_md5(), "1.2.840.113549.2.5"},
        {qxASN_algorithm(), "1.3.14.3.2"},
        {qxASN_sha1(), "1.3.14.3.2.26"},
        {qxASN_sha1WithRSASignature(), "1.3.14.3.2.29"},
        {qxASN_pilotAttributeType(), "0.9.2342.19200300.100.1"},
        {qxASN_userid(), "0.9.2342.19200300.100.1.1"},
        {qxASN_domainComponent(), "0.9.2342.19200300.100.1.25"},
    };
    for (const auto& c : cases) {
        char text[64];
        c.oid.ToText(text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

}  // namespace
