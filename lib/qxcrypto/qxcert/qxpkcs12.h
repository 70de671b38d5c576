// The PKCS#12 reader: a .p12 / .PFX file and its password into the user's
// RSA key pair, the user's certificate and the certificate of the CA that
// issued it. Password-integrity mode (an HMAC of SHA-1 or SHA-2) and
// password-privacy mode with the six PKCS#12 password-based ciphers or
// PBES2 (PBKDF2, AES or 3DES in CBC mode), as the openssl tool writes by
// default; reading only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class AsnAny;
class AsnOid;
class RsaKey;
class qxASN_PFX;
class qxASN_PrivateKeyInfo;

// Reads the whole file with a NUL-terminated password of single-byte
// characters. 0: every output is set and error is empty; -2: all but the CA
// certificate are set and error says that no CA was found; -3: every output
// is set and error is a warning that the file held more CAs than the
// issuing one; -1: failure, nothing set, the reason in error (cut to
// error_size). The private key is a PKCS#8 PrivateKeyInfo, the public key a
// PKCS#1 RSAPublicKey, the certificates DER; each output is a new malloc'd
// buffer that the caller frees (free). Outputs are null until set.
int qxPKCS12_read(const uint8_t* file, int length, const char* password, uint8_t** private_key,
                  int* private_key_length, uint8_t** public_key, int* public_key_length, uint8_t** user_cert,
                  int* user_cert_length, uint8_t** ca_cert, int* ca_cert_length, char* error, int error_size);

// Checks the file's MacData with the password in its BMP form (two bytes a
// character, the terminating zero included): 0, or -1 with the reason.
int qxPKCS12_verify_mac(const qxASN_PFX& pfx, const uint8_t* bmp_password, int bmp_length, char* error,
                        int error_size);

// PKCS#12 key derivation (RFC 7292 appendix B): n bytes of purpose id (1
// key, 2 IV, 3 MAC key) from salt and password (as given, usually BMP)
// with digest hash (the digest codes: 0 MD4, 1 MD5, 2 SHA-1, 3 SHA-224,
// 4 SHA-256, 5 SHA-384, 6 SHA-512), block size v (64, or 128 for SHA-384
// and SHA-512)
// and iterations >= 1. 0, or -1 for bad arguments or a failed digest.
int qxPKCS12_genkey(int hash, int v, int id, const uint8_t* salt, int salt_length, const uint8_t* password,
                    int password_length, int iterations, uint8_t* out, int n);

// Runs the PKCS#12 password-based cipher that algorithm names, with its
// PKCS12PbeParams parameters, over data: direction 0 encrypts (PKCS#5
// padding added), any other value decrypts (padding removed by the
// cipher). The output length with the output in out, or -1.
int qxPKCS12crypt(const AsnOid& algorithm, const AsnAny& parameters, const uint8_t* password,
                  int password_length, int direction, const uint8_t* data, int length, std::vector<uint8_t>& out);

// Decrypts data with the PBES2 scheme that parameters (PBES2-params) name:
// PBKDF2 with HMAC-SHA-1, -224, -256, -384 or -512, then AES-128, -192,
// -256 or 3DES in CBC mode. The password is its bytes as typed (PBES2 has
// no BMP form). The plaintext length with the plaintext (padding removed)
// in out, or -1 with out untouched.
int qxPBES2_decrypt(const AsnAny& parameters, const uint8_t* password, int password_length, const uint8_t* data,
                    int length, std::vector<uint8_t>& out);

// The largest iteration count a file may ask for (of its MAC and of each
// cipher): 0 reads it, a positive value sets it; 1,000,000 at start.
int qxPKCS12_iteration_limit(int value);

// The private RSA key of a PrivateKeyInfo, or null (logged) when its
// algorithm is not rsaEncryption or its key does not decode.
std::unique_ptr<RsaKey> qxRsaKeyfromPKCS8(const qxASN_PrivateKeyInfo& info);
