// Diffie-Hellman groups (from the objects database: "dhparams" is the
// default, others are members of "dhparams_list"), DH keys and the shared
// secrets of two keys, with a cache of groups and a cache of the last two
// shared keys. Secrets are refused when they are 0, 1 or p - 1, and peer
// values outside 2..p-2. Values handed out are shared handles: they stay
// valid however the caches change, and are wiped when the last holder lets
// them go. The caches are guarded, so any thread may ask.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxkey/qxkeybase.h"
#include "lib/qxcrypto/qxkey/qxsessionkey.h"

class QxSet;

struct DhGroup {
    DhGroup() = default;
    ~DhGroup();
    DhGroup(const DhGroup&) = delete;
    DhGroup& operator=(const DhGroup&) = delete;
    int length() const { return prime ? BN_num_bytes(prime) : 0; }  // bytes of p

    BIGNUM* prime = nullptr;
    BIGNUM* root = nullptr;
    std::string name;
    std::string mod_text, root_text;  // the group object's hex texts, as stored
    BN_MONT_CTX* mont = nullptr;      // of p, made once
};
using DhGroupRef = std::shared_ptr<const DhGroup>;

// The group of that name ("qx", "" and null: the default group), or null.
DhGroupRef dhgroup_get(const char* name);
void dhgroup_cache_free();
// The database the groups are read from (a reference is taken; null: the
// calling thread's setup database). Clears the group cache.
void dhgroup_set_database(QxSet* db);

// A group object {"mod", "root"} named name of one of OpenSSL's named
// groups ("modp_2048": RFC 3526), or null.
QxSet* dhgroup_named_object(const char* openssl_group, const char* name);
// For an installation without an objects database: the groups' database
// becomes one whose default group "dhparams" is the RFC 3526 2048-bit group.
void dhgroup_use_rfc3526_default();

class DhKey : public KeyBase {
public:
    // A new key pair of the group: a private value of (bits + 7) / 8 random
    // bytes (the length of p when that is below 16 or above p's length).
    DhKey(const DhGroupRef& group, int bits);
    // From a key object: "dhparams_id", "public", "private".
    explicit DhKey(const QxSet* obj);
    // A peer's public value from an IKE key-exchange payload (big-endian);
    // bad when the group is unknown or the value longer than p.
    DhKey(const char* group_name, const uint8_t* value, size_t length);
    ~DhKey() override;

    const char* GetHash() override;  // 12 hex characters, "Error" for a bad key
    int IsBad() override { return pub_ ? 0 : 1; }
    int IsPrivate() override { return priv_ ? 1 : 0; }
    QxSet* ToObject() override;

    DhGroupRef group_record();
    // Y^x mod p, or null (no private value, a peer value outside 2..p-2, or
    // a secret of 0, 1 or p - 1). The caller frees it with BN_clear_free.
    BIGNUM* MakeShared(const BIGNUM* peer, const DhGroup* group = nullptr);

    const BIGNUM* pub() const { return pub_; }
    const std::string& group() const { return group_; }
    const std::string& kind() const { return kind_; }

private:
    BIGNUM* priv_ = nullptr;
    BIGNUM* pub_ = nullptr;
    std::string group_;
    std::string kind_;
};

DhKey* dhkey_generate(const char* group_name, int bits);  // null when bad
DhKey* dhkey_from_object(const QxSet* obj);               // null when bad
void dhkey_delete(DhKey* key);
QxSet* dhkey_from_payload(const uint8_t* value, size_t length, const char* group_name);
QxSet* dhkey_object_of(DhKey* key);
// A new dated key object of a new key pair; null on failure.
QxSet* dhkey_from_text(const char* group_name, int bits, const char* scheme);
const char* dhkey_hash(DhKey* key);
// The SKIP hash (32 hex characters) of a "skip" key, else GetHash; null
// when the object gives no public value. A per-thread buffer.
const char* dhkey_object_hash(const QxSet* obj);
// The shared secret as a little-endian number of exactly the length of p;
// its first min(length, size) bytes into out: their count, or -1.
int DhKey_genkey(DhKey* a, DhKey* b, uint8_t* out, size_t size);
int dhkey_shared_secret(const QxSet* a, const QxSet* b, uint8_t* out, size_t size);
// y big-endian, zero-filled to the length of p: that length, or -1.
int dhkey_make_payload(const QxSet* obj, uint8_t* out, size_t room);

// A shared key: for the scheme "qx" a session-key record, else raw bytes.
class QxSharedKey {
public:
    explicit QxSharedKey(size_t size) : bytes_(size, 0) {}
    ~QxSharedKey();
    QxSharedKey(const QxSharedKey&) = delete;
    QxSharedKey& operator=(const QxSharedKey&) = delete;
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    const session_key* session() const {
        return bytes_.size() >= sizeof(session_key) ? reinterpret_cast<const session_key*>(bytes_.data()) : nullptr;
    }

private:
    std::vector<uint8_t> bytes_;
};
using QxSharedKeyRef = std::shared_ptr<const QxSharedKey>;

// The shared key of the two key objects for the scheme. size holds the
// method number for "qx" and the byte count otherwise (0 for a SKIP scheme
// takes the group's length, written back). Null on failure.
QxSharedKeyRef get_shared_key(const QxSet* a, const QxSet* b, const char* scheme, int* size);
void shared_key_cache_free();
