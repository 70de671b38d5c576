// What the toolkit's files share: OpenSSL owners, bounded file reads, the
// INI reader, profile files and the registry of profiles in use.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/entrust/kmpapi.h"

namespace kmp {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct CrlFree {
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Crl = std::unique_ptr<X509_CRL, CrlFree>;

// The whole file when it exists, is a regular file and holds at most
// IKMP_INPUT_MAX bytes.
enum class ReadResult { ok, missing, too_large };
ReadResult read_file(const std::string& path, std::vector<uint8_t>* out);
bool file_exists(const char* path);

// The entries of one section of an INI file, in file order, names as
// written; nullopt when the file cannot be read.
using IniEntries = std::vector<std::pair<std::string, std::string>>;
std::optional<IniEntries> ini_section(const char* path, const char* section);

struct Profile {
    Pkey key;
    Cert cert;
    std::vector<Cert> cas;
};

// Reads and checks a profile file; IKMP_OK or the failure.
IKMPStatus read_profile(const std::string& path, const char* password, Profile* out);
// Writes it under password by write-then-rename; with replace false an
// existing file is left alone and IKMP_ERR_PROFILE_ACTIVE given.
IKMPStatus write_profile(const std::string& path, const char* password, const Profile& profile, bool replace);

// The registry of profiles that are logged in, by their real path. Callers
// that check and then change a profile hold the registry's lock throughout.
std::string profile_key(const std::string& path);
class ActiveProfiles {
public:
    ActiveProfiles();
    ~ActiveProfiles();
    ActiveProfiles(const ActiveProfiles&) = delete;
    ActiveProfiles& operator=(const ActiveProfiles&) = delete;
    bool active(const std::string& key) const;
    void add(const std::string& key);
    void remove(const std::string& key);
};

// Copies bytes into a toolkit buffer (its old bytes are released).
IKMPStatus fill(IKMPBinaryData* out, const uint8_t* bytes, size_t length);
IKMPStatus fill_der(IKMPBinaryData* out, X509* cert);
// Copies text with its NUL when it fits size.
IKMPStatus copy_text(const std::string& text, char* out, size_t size);

}  // namespace kmp
