// PKCS#12 key derivation and the password-based cipher table against
// libcrypto.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include <string>

#include "lib/qxcrypto/qxcert/qxasnpkcs12.h"
#include "lib/qxcrypto/qxcert/qxasnvalue.h"
#include "lib/qxcrypto/qxcert/qxpkcs12.h"
#include "tests/lib/qxcrypto/qxcert/certtest.h"
#include "tests/lib/qxcrypto/qxcert/p12build.h"

using certtest::Bytes;
using certtest::to_hex;

namespace {

// Byte i is first + 7 * i modulo 256, so repeated(3, 1) is 1, 8, 15. Neighbouring bytes differ,
// which makes a shifted or swapped byte visible where a constant fill would hide it.
Bytes repeated(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * 7);
    return b;
}

// The reference result for qxPKCS12_genkey. The inputs are copied because libcrypto takes
// non-const pointers.
Bytes libcrypto_key(const Bytes& password, const Bytes& salt, int id, int iterations, int n, const EVP_MD* md) {
    Bytes out(static_cast<size_t>(n));
    Bytes pass = password;
    Bytes s = salt;
    // libcrypto wants a non-null salt pointer even for an empty salt.
    s.reserve(1);
    pass.reserve(1);
    // An empty vector stands for no password and is passed as null. The empty password is
    // something else: its BMP form is the two zero bytes of the terminator, and it gives another
    // key.
    EXPECT_EQ(PKCS12_key_gen_uni(pass.empty() ? nullptr : pass.data(), static_cast<int>(pass.size()), s.data(),
                                 static_cast<int>(s.size()), id, iterations, n, out.data(), md),
              1);
    return out;
}

// Thirteen rows, six digests and three ids make 234 comparisons. The derivation repeats salt and
// password to whole blocks of the digest, so the lengths lie around the block sizes: a salt of 65
// bytes fills 128 bytes when the block is 64.
TEST(PKCS12Genkey, EqualsLibcryptoAcrossSaltsPasswordsCountsAndLengths) {
    // A BMP password takes two bytes for each character and two for the terminator, so 31
    // characters make exactly 64 bytes. An output of 61 bytes needs four SHA-1 digests of 20, with
    // one byte used from the last, so the step between digests is tested as well.
    const struct {
        const char* what;
        Bytes password;
        Bytes salt;
        int iterations;
        int n;
    } rows[] = {
        {"empty password: the two zero bytes", {0, 0}, repeated(8, 1), 1, 20},
        {"no password at all", {}, repeated(8, 1), 1, 20},
        {"8-byte salt fills S eight times", p12build::bmp("pw"), repeated(8, 3), 2048, 24},
        {"one-byte salt", p12build::bmp("pw"), {0x42}, 3, 5},
        {"salt of exactly one block", p12build::bmp("secret"), repeated(64, 9), 1, 16},
        {"salt above one block keeps both blocks", p12build::bmp("secret"), repeated(65, 9), 1, 16},
        {"long salt", p12build::bmp("secret"), repeated(200, 2), 2, 40},
        {"empty salt", p12build::bmp("secret"), {}, 1, 20},
        {"password above one block", p12build::bmp(std::string(40, 'x')), repeated(8, 5), 5, 8},
        {"password of exactly one block", p12build::bmp(std::string(31, 'y')), repeated(20, 5), 1, 20},
        {"output over several digests", p12build::bmp("pw"), repeated(8, 7), 7, 61},
        {"one byte out", p12build::bmp("pw"), repeated(8, 7), 1, 1},
        // A byte above 127 is one BMP character, 0x00 and the byte.
        {"non-ASCII byte password", {0x00, 0xE9, 0x00, 0x74, 0x00, 0x00}, repeated(8, 11), 10, 24},
    };
    // The code is the number qxPKCS12_genkey knows the digest by, and v is the digest's input
    // block in bytes, not its output length: 128 for SHA-384 and SHA-512, 64 for the others.
    const struct {
        int code;
        const EVP_MD* md;
        int v;
    } digests[] = {{2, EVP_sha1(), 64},   {1, EVP_md5(), 64},      {3, EVP_sha224(), 64},
                   {4, EVP_sha256(), 64}, {5, EVP_sha384(), 128}, {6, EVP_sha512(), 128}};
    for (const auto& row : rows) {
        for (const auto& d : digests) {
            // The id separates the outputs drawn from one password and salt: 1 for the cipher key,
            // 2 for the IV, 3 for the MAC key.
            for (int id = 1; id <= 3; ++id) {
                SCOPED_TRACE(std::string(row.what) + " digest " + std::to_string(d.code) + " id " +
                             std::to_string(id));
                // The fill makes a byte that was not written stand out in the comparison.
                Bytes ours(static_cast<size_t>(row.n), 0xEE);
                // For the rows with an empty salt or password data() may be null, and with a
                // length of 0 that must be accepted. The refusal test below has null with a length
                // of 8.
                ASSERT_EQ(qxPKCS12_genkey(d.code, d.v, id, row.salt.data(), static_cast<int>(row.salt.size()),
                                          row.password.data(), static_cast<int>(row.password.size()), row.iterations,
                                          ours.data(), row.n),
                          0);
                EXPECT_EQ(to_hex(ours), to_hex(libcrypto_key(row.password, row.salt, id, row.iterations, row.n, d.md)));
            }
        }
    }
}

// Every row changes one argument of a call that would otherwise work: digest 2, block 64, salt of
// 8 bytes, one iteration, 20 bytes out. A refusal can then be put down to that argument.
TEST(PKCS12Genkey, RefusesBadArguments) {
    uint8_t out[20];
    const uint8_t salt[8] = {};
    // Two zero bytes are the empty password in BMP form, which is a valid input.
    const uint8_t pass[2] = {};
    const struct {
        const char* what;
        int hash, v, salt_length, password_length, iterations, n;
        const uint8_t* salt_p;
        uint8_t* out_p;
    } rows[] = {
        {"no such digest", 7, 64, 8, 2, 1, 20, salt, out},
        {"block size 0", 2, 0, 8, 2, 1, 20, salt, out},
        {"iterations 0", 2, 64, 8, 2, 0, 20, salt, out},
        {"negative iterations", 2, 64, 8, 2, -5, 20, salt, out},
        {"negative length", 2, 64, 8, 2, 1, -1, salt, out},
        {"salt length without salt", 2, 64, 8, 2, 1, 20, nullptr, out},
        {"no output buffer", 2, 64, 8, 2, 1, 20, salt, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(qxPKCS12_genkey(r.hash, r.v, 1, r.salt_p, r.salt_length, pass, r.password_length, r.iterations,
                                  r.out_p, r.n),
                  -1);
    }
}

struct Algorithm {
    qxASN_AlgorithmIdentifier id;
    // A decoding failure is recorded with EXPECT because the fatal ASSERT macros cannot be used in
    // a constructor. The caller goes on with whatever was decoded.
    explicit Algorithm(const Bytes& der) { EXPECT_TRUE(asn1_der_decode_value(id, der.data(), der.size())); }
};

// Runs the table cipher named by a DER algorithm identifier. Direction 1 decrypts and 0 encrypts.
// The password is turned into its BMP form here, as these older schemes derive their key from
// that. The result is the length of out, or -1.
int crypt(const Bytes& algorithm_der, const std::string& password, int direction, const Bytes& data, Bytes& out) {
    Algorithm a(algorithm_der);
    const Bytes pass = p12build::bmp(password);
    return qxPKCS12crypt(a.id.algorithm, a.id.parameters, pass.data(), static_cast<int>(pass.size()), direction,
                         data.data(), static_cast<int>(data.size()), out);
}

// The nid selects the algorithm on the libcrypto side and, through the encoded identifier, the row
// of our own table. The name appears only in failure messages.
const struct PbeCase {
    const char* name;
    int nid;
} kPbeRows[] = {
    {"40-bit RC2", NID_pbe_WithSHA1And40BitRC2_CBC},  {"128-bit RC2", NID_pbe_WithSHA1And128BitRC2_CBC},
    {"3-key 3DES", NID_pbe_WithSHA1And3_Key_TripleDES_CBC}, {"128-bit RC4", NID_pbe_WithSHA1And128BitRC4},
    {"40-bit RC4", NID_pbe_WithSHA1And40BitRC4},         {"2-key 3DES", NID_pbe_WithSHA1And2_Key_TripleDES_CBC},
};

TEST(PKCS12Crypt, EveryRowDecryptsWhatLibcryptoEncrypted) {
    // libcrypto keeps RC2 and RC4 in its legacy provider, so without it there is no ciphertext to
    // compare with.
    if (!legacy_libctx()) GTEST_SKIP() << "the legacy provider cannot be loaded here";
    for (const auto& row : kPbeRows) {
        // RC4 has no padding: a plaintext that ends in a small byte keeps
        // its full length.
        for (const Bytes& plain : {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, repeated(16, 0x21), repeated(23, 1)}) {
            SCOPED_TRACE(std::string(row.name) + " length " + std::to_string(plain.size()));
            // The identifier carries the same count and salt as the encryption on the next line;
            // with either of them different the derived key would not fit.
            const Bytes algorithm = p12build::pbe_algorithm(row.nid, 2048, p12build::salt8());
            const Bytes cipher = p12build::pbe_encrypt(row.nid, 2048, p12build::salt8(), "pw", plain);
            ASSERT_FALSE(cipher.empty());
            Bytes out;
            // The returned length is that of the plaintext. In the block ciphers 5, 16 and 23
            // bytes carry 3, 8 and 1 bytes of padding, so the case of a whole extra block is
            // included.
            ASSERT_EQ(crypt(algorithm, "pw", 1, cipher, out), static_cast<int>(plain.size()));
            EXPECT_EQ(to_hex(out), to_hex(plain));
            // And back: what we encrypt, libcrypto's decryption reads.
            Bytes again;
            // The length depends on the cipher, with padding for the block ciphers and none for
            // RC4, so it is just checked to be positive.
            ASSERT_GT(crypt(algorithm, "pw", 0, plain, again), 0);
            Bytes round;
            // The decrypting direction was checked against libcrypto's ciphertext just above, so
            // reading our own ciphertext back through it tests the encrypting one.
            ASSERT_EQ(crypt(algorithm, "pw", 1, again, round), static_cast<int>(plain.size()));
            EXPECT_EQ(to_hex(round), to_hex(plain));
        }
    }
}

TEST(PKCS12Crypt, RefusesWhatItCannotRun) {
    if (!legacy_libctx()) GTEST_SKIP() << "the legacy provider cannot be loaded here";
    using namespace p12build;
    const int des3 = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    const Bytes good = pbe_algorithm(des3, 3, salt8());
    const Bytes cipher = pbe_encrypt(des3, 3, salt8(), "pw", repeated(10, 1));
    // A block whose last byte is 9 after decryption: no padding of 8.
    Bytes bad_pad_plain = repeated(16, 1);
    bad_pad_plain.back() = 9;
    // The 16 bytes are two whole blocks, so encryption appends a full block of padding and returns
    // 24 bytes.
    const Bytes bad_pad = pbe_encrypt(des3, 3, salt8(), "pw", bad_pad_plain);
    // Dropping the added block leaves the one that ends in 9 as the last. In CBC a block does not
    // depend on those after it, so it still decrypts to the same bytes.
    const Bytes bad_pad_block(bad_pad.begin(), bad_pad.begin() + 16);
    // The identifier of PBES2, which qxPBES2_decrypt handles and the table behind qxPKCS12crypt
    // does not contain.
    const Bytes pbes2 = seq({oid("1.2.840.113549.1.5.13"), seq({})});
    // A known cipher identifier whose parameters are a NULL where a SEQUENCE of salt and count
    // belongs.
    const Bytes not_pbe_params = seq({oid("1.2.840.113549.1.12.1.3"), tlv(0x05, {})});
    const Bytes short_params = seq({oid("1.2.840.113549.1.12.1.3"), seq({octets(salt8())})});
    // Takes the count as finished DER, so rows can pass values integer() is not used for: the
    // content FF is -1, and 01 00 00 00 00 is 2 to the power of 32, which would shrink to 0 if cut
    // to 32 bits.
    const auto with_count = [&](const Bytes& count) {
        return seq({oid("1.2.840.113549.1.12.1.3"), seq({octets(salt8()), count})});
    };
    const struct {
        const char* what;
        Bytes algorithm;
        Bytes data;
    } rows[] = {
        {"an identifier outside the table", pbes2, cipher},
        {"parameters that are no PBE parameters", not_pbe_params, cipher},
        {"PBE parameters without a count", short_params, cipher},
        {"a count of 0", with_count(integer(0)), cipher},
        {"a negative count", with_count(tlv(0x02, {0xFF})), cipher},
        {"a count above the limit", with_count(integer(1000001)), cipher},
        {"a count longer than 32 bits", with_count(tlv(0x02, {0x01, 0, 0, 0, 0})), cipher},
        {"ciphertext not a multiple of 8", good, Bytes(cipher.begin(), cipher.end() - 1)},
        {"empty ciphertext", good, {}},
        {"a wrong pad count", good, bad_pad_block},
        {"the wrong password's padding", good, pbe_encrypt(des3, 3, salt8(), "other", repeated(40, 3))},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Bytes out;
        EXPECT_EQ(crypt(r.algorithm, "pw", 1, r.data, out), -1);
        // A caller must not find partly decrypted bytes after a failure, even when the padding is
        // the last thing found wrong.
        EXPECT_TRUE(out.empty());
    }
}

// The counterpart of crypt() for PBES2. The password goes in as its plain bytes without a
// terminator, not in BMP form.
int pbes2(const Bytes& algorithm_der, const std::string& password, const Bytes& data, Bytes& out) {
    Algorithm a(algorithm_der);
    return qxPBES2_decrypt(a.id.parameters, reinterpret_cast<const uint8_t*>(password.data()),
                           static_cast<int>(password.size()), data.data(), static_cast<int>(data.size()), out);
}

TEST(PBES2Decrypt, EveryCipherAndPrfDecryptsWhatLibcryptoEncrypted) {
    using p12build::pbes2_algorithm;
    const struct {
        const char* name;
        const EVP_CIPHER* cipher;
    } ciphers[] = {{"AES-128", EVP_aes_128_cbc()},
                   {"AES-192", EVP_aes_192_cbc()},
                   {"AES-256", EVP_aes_256_cbc()},
                   {"3DES", EVP_des_ede3_cbc()}};
    // hmacWithSHA1 is the default: libcrypto leaves the prf out.
    const int prfs[] = {NID_hmacWithSHA1, NID_hmacWithSHA224, NID_hmacWithSHA256, NID_hmacWithSHA384,
                        NID_hmacWithSHA512};
    for (const auto& c : ciphers) {
        for (const int prf : prfs) {
            // With AES blocks of 16 these 5, 16 and 33 bytes become 16, 32 and 48; with 3DES
            // blocks of 8 they become 8, 24 and 40. Both a partly filled last block and a whole
            // block of padding occur.
            for (const Bytes& plain : {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, repeated(16, 0x21), repeated(33, 1)}) {
                for (const std::string password : {"pw", ""}) {
                    SCOPED_TRACE(std::string(c.name) + " " + OBJ_nid2sn(prf) + " length " +
                                 std::to_string(plain.size()) + " password '" + password + "'");
                    const Bytes algorithm = pbes2_algorithm(c.cipher, 2048, p12build::salt8(), prf);
                    // The encryption takes its parameters from the encoded identifier itself, so
                    // both sides work from the same salt, count, prf and IV.
                    const Bytes cipher = p12build::algorithm_encrypt(algorithm, password, plain);
                    ASSERT_FALSE(cipher.empty());
                    Bytes out;
                    ASSERT_EQ(pbes2(algorithm, password, cipher, out), static_cast<int>(plain.size()));
                    EXPECT_EQ(to_hex(out), to_hex(plain));
                }
            }
        }
    }
}

TEST(PBES2Decrypt, RefusesWhatItCannotRun) {
    using namespace p12build;
    const Bytes good = pbes2_algorithm(EVP_aes_256_cbc(), 3, salt8(), NID_hmacWithSHA256);
    // The 40 bytes are padded to 48, three AES blocks.
    const Bytes cipher = algorithm_encrypt(good, "pw", repeated(40, 3));
    const Bytes aes256 = seq({oid("2.16.840.1.101.3.4.1.42"), octets(Bytes(16, 0xA0))});
    // The prf identifier for HMAC with SHA-256. It has to be written out, since a missing prf
    // means HMAC with SHA-1 and would derive another key.
    const Bytes sha256 = seq({oid("1.2.840.113549.2.9"), tlv(0x05, {})});
    // PBES2 around PBKDF2 parameters and an encryption scheme as given.
    const auto built = [](const Bytes& kdf_params, const Bytes& scheme) {
        // The outer SEQUENCE holds the PBES2 identifier and its parameters, which are the key
        // derivation followed by the encryption scheme. Passing both in lets a row damage one and
        // keep the other valid.
        return seq({oid("1.2.840.113549.1.5.13"),
                    seq({seq({oid("1.2.840.113549.1.5.12"), kdf_params}), scheme})});
    };
    // The last argument is whatever follows the count: the prf alone, or an optional key length
    // and then the prf.
    const auto kdf = [&](const Bytes& salt, const Bytes& count, const Bytes& rest) {
        return seq({salt, count, rest});
    };
    const Bytes good_built = built(kdf(octets(salt8()), integer(3), sha256), aes256);
    // What the built form decrypts must be what libcrypto wrote, or the
    // refusals below would prove nothing.
    {
        Bytes out;
        ASSERT_EQ(pbes2(good_built, "pw", cipher, out), 40);
    }
    // The rows made with built() change one part of the form that was just accepted, so that part
    // is the reason for the refusal. The long count is 2 to the power of 32 plus 3: cut to 32 bits
    // it would be 3, the right count, and would decrypt, so only a range check on the full value
    // refuses it.
    const struct {
        const char* what;
        Bytes algorithm;
        Bytes data;
    } rows[] = {
        {"the wrong password", good, algorithm_encrypt(good, "other", repeated(40, 3))},
        {"the password in its BMP form",
         good, algorithm_encrypt(good, std::string("\0p\0w\0\0", 6), repeated(40, 3))},
        {"a key derivation other than PBKDF2",
         seq({oid("1.2.840.113549.1.5.13"), seq({seq({oid("1.2.840.113549.1.5.99"), seq({})}), aes256})}), cipher},
        {"PBES2 without parameters", seq({oid("1.2.840.113549.1.5.13")}), cipher},
        {"a salt from another source",
         built(kdf(seq({oid("1.2.3.4")}), integer(3), sha256), aes256), cipher},
        {"a count of 0", built(kdf(octets(salt8()), integer(0), sha256), aes256), cipher},
        {"a count above the limit", built(kdf(octets(salt8()), integer(1000001), sha256), aes256), cipher},
        {"a count longer than 32 bits",
         built(kdf(octets(salt8()), tlv(0x02, {0x01, 0, 0, 0, 3}), sha256), aes256), cipher},
        {"a key length that is not the cipher's",
         built(kdf(octets(salt8()), integer(3), cat({integer(16), sha256})), aes256), cipher},
        {"an unknown prf",
         built(kdf(octets(salt8()), integer(3), seq({oid("1.2.840.113549.2.5"), tlv(0x05, {})})), aes256), cipher},
        {"an unknown cipher",
         built(kdf(octets(salt8()), integer(3), sha256), seq({oid("1.3.14.3.2.7"), octets(Bytes(8, 0))})), cipher},
        {"an IV of the wrong length",
         built(kdf(octets(salt8()), integer(3), sha256), seq({oid("2.16.840.1.101.3.4.1.42"), octets(Bytes(8, 0))})),
         cipher},
        {"no IV", built(kdf(octets(salt8()), integer(3), sha256), seq({oid("2.16.840.1.101.3.4.1.42")})), cipher},
        {"ciphertext not whole blocks", good, Bytes(cipher.begin(), cipher.end() - 1)},
        {"empty ciphertext", good, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Bytes out;
        EXPECT_EQ(pbes2(r.algorithm, "pw", r.data, out), -1);
        // As with the table ciphers, a refusal must leave no plaintext in the output.
        EXPECT_TRUE(out.empty());
    }
}

// The limit set through qxPKCS12_iteration_limit also holds for decryption, and a count equal to
// it is allowed: 600 iterations fail under a limit of 599 and pass under 600.
TEST(PKCS12Crypt, IterationLimitIsASetting) {
    using namespace p12build;
    const int des3 = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    const Bytes algorithm = pbe_algorithm(des3, 600, salt8());
    const Bytes cipher = pbe_encrypt(des3, 600, salt8(), "pw", repeated(10, 1));
    // The argument 0 serves to read the limit, here still the default. This fails if an earlier
    // test in the same process did not put its own limit back.
    const int saved = qxPKCS12_iteration_limit(0);
    EXPECT_EQ(saved, 1000000);
    qxPKCS12_iteration_limit(599);
    Bytes out;
    EXPECT_EQ(crypt(algorithm, "pw", 1, cipher, out), -1);
    qxPKCS12_iteration_limit(600);
    // The same call as before now returns 10, the length of the plaintext, so the limit was the
    // only thing that stopped it.
    EXPECT_EQ(crypt(algorithm, "pw", 1, cipher, out), 10);
    // The checks above do not end the test on failure, so the limit is restored for the tests that
    // follow.
    qxPKCS12_iteration_limit(saved);
}

}  // namespace
