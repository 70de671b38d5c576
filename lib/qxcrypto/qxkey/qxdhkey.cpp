/*
 * Builds Diffie-Hellman keys and shared secrets on OpenSSL numbers, with the groups read from an
 * objects database. dhgroup_get turns a name into a cached group, the DhKey constructors generate,
 * load or receive a key in it, MakeShared computes the checked secret, and DhKey_genkey writes it
 * out as little-endian bytes. get_shared_key runs that path for two key objects behind a cache
 * keyed by both hashes, the scheme and the size. Each cache has its own mutex, while the hash
 * buffer and hash memo are per thread. A constructor reports failure only through IsBad.
 */
#include "lib/qxcrypto/qxkey/qxdhkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxkey/qxbignum.h"
#include "lib/qxcrypto/qxkey/qxkeyutil.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxcrypto/qxkey/qxskipkey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxset/qxatom.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr size_t kGroupCacheSize = 5;
constexpr size_t kSharedCacheSize = 2;

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Bn = std::unique_ptr<BIGNUM, QxBnFree>;

// The mutex guards database and cache. changes is atomic so that dhkey_object_hash can check its
// memo without taking the lock.
struct Groups {
    std::mutex mutex;
    QxSet* database = nullptr;  // referenced
    std::deque<std::pair<std::string, DhGroupRef>> cache;  // most recent first
    // Raised whenever a group may leave the cache: while it stands, a name
    // found before still gives the same group.
    std::atomic<uint64_t> changes{0};
};
Groups& groups() {
    static Groups* g = new Groups;  // lives to the end; callers may run during exit
    return *g;
}

bool begins(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The 12 hex characters of a public value (its n bytes, least significant
// first) folded into 6 bytes as the value padded to the group's length
// would be; "Error" when it is longer than the group.
thread_local char t_hash_text[13];

const char* fold_hash(const uint8_t* y, size_t n, int group_length) {
    char* text = t_hash_text;
    // Zero bytes at the most significant end add nothing to the XOR, so they are dropped before
    // the length check; a value stored with extra padding still hashes the same.
    if (group_length > 0)
        while (n > 0 && y[n - 1] == 0) --n;
    // GetHash passes a null y with group length 0 to get the "Error" text, so this branch must be
    // reached without reading y.
    if (group_length <= 0 || n > static_cast<size_t>(group_length)) {
        if (qx_verbose) qx_debug_log(0, 0, "DhKey::GetHash - Error in key");
        std::snprintf(text, sizeof t_hash_text, "Error");
        return text;
    }
    uint8_t fold[6] = {};
    // Byte i lands in slot i % 6. For the bytes 01 02 03 04 05 06 07, slot 0 holds 01 ^ 07 = 06
    // and the text is "060203040506".
    for (size_t i = 0; i < n; ++i) fold[i % 6] ^= y[i];
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 6; ++i) {
        text[2 * i] = kHex[fold[i] >> 4];
        text[2 * i + 1] = kHex[fold[i] & 0xf];
    }
    text[12] = '\0';
    return text;
}

// The group object of that name in the database: "" is the default group;
// another name is the member of "dhparams_list", or the default group when
// that is the one of the name.
const QxSet* find_group_object(QxSet* db, const std::string& name) {
    if (!db) return nullptr;
    QxSet* deflt = qxobj_find_or_add(db, "dhparams", 0);
    if (name.empty()) return deflt;
    if (QxSet* list = qxobj_find_or_add(db, "dhparams_list", 0)) {
        if (QxSet* g = qxobj_find_or_add(list, name.c_str(), 0)) return g;
        if (QxSet* g = qxobj_find_by_name(list, name.c_str())) return g;
    }
    // A key of the default group records that group's own name, not "". This fallback lets a later
    // look-up by the recorded name find the default group again.
    const char* own = deflt ? qxset_name(deflt) : nullptr;
    return own && name == own ? deflt : nullptr;
}

DhGroupRef make_group(const QxSet* obj) {
    auto g = std::make_shared<DhGroup>();
    g->prime = bn_from_value_attr(obj, "mod");
    g->root = bn_from_value_attr(obj, "root");
    const char* own = qxset_name(obj);
    g->name = own ? own : "";
    for (auto [attr, text] : {std::pair{"mod", &g->mod_text}, std::pair{"root", &g->root_text}}) {
        const char* t = qxobj_get_str(qxobj_find_or_add(const_cast<QxSet*>(obj), attr, 0), "value");
        *text = t ? t : "";
    }
    // Montgomery arithmetic needs an odd modulus, so an even one is refused before the context is
    // made. On each null return the shared pointer drops g, and its destructor frees the numbers
    // already read.
    if (!g->prime || !g->root || !BN_is_odd(g->prime) || BN_num_bits(g->prime) < 16) return nullptr;
    g->mont = BN_MONT_CTX_new();
    BnCtx ctx(BN_CTX_new());
    if (!g->mont || !ctx || !BN_MONT_CTX_set(g->mont, g->prime, ctx.get())) return nullptr;
    return g;
}

// g^x or y^x mod p with the exponent treated as secret.
BIGNUM* mod_exp_secret(const BIGNUM* base, const BIGNUM* exponent, const DhGroup& g) {
    // The secure context keeps temporaries in OpenSSL's secure heap when one is set up. The
    // exponent is duplicated because the constant-time flag has to be set on it and the argument
    // is const.
    BnCtx ctx(BN_CTX_secure_new());
    Bn x(BN_dup(exponent));
    Bn r(BN_new());
    if (!ctx || !x || !r) return nullptr;
    BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp_mont_consttime(r.get(), base, x.get(), g.prime, ctx.get(), g.mont)) return nullptr;
    return r.release();
}

int skip_length(const std::string& group) {
    // The number after the first 'p' is taken as bits: "skip1024" gives 1024 / 8 = 128 bytes. No
    // 'p' or no digits after it gives 0, which get_shared_key refuses.
    const size_t p = group.find('p');
    if (p == std::string::npos) return 0;
    return std::atoi(group.c_str() + p + 1) / 8;
}

// Diagnostics of the shared-key cache, printed only when debugging.
void shared_note(const char* fmt, int a = 0, int b = 0) {
    if (!qx_verbose) return;
    std::printf(fmt, a, b);
    std::fflush(stdout);
}

// ha and hb keep the order of the arguments, so asking for the same two keys the other way round
// makes a second entry.
struct SharedEntry {
    std::string ha, hb, scheme;
    int size;
    QxSharedKeyRef value;
};
struct SharedCache {
    std::mutex mutex;
    std::deque<SharedEntry> entries;  // least recently inserted first
};
SharedCache& shared_cache() {
    static SharedCache* c = new SharedCache;
    return *c;
}

}  // namespace

DhGroup::~DhGroup() {
    BN_free(prime);
    BN_free(root);
    BN_MONT_CTX_free(mont);
}

void dhgroup_set_database(QxSet* db) {
    Groups& g = groups();
    std::lock_guard lock(g.mutex);
    // The new reference is taken before the old one is dropped, so passing the database already in
    // use cannot free it in between.
    QxSet_ref(db);
    QxSet_unref(g.database);
    g.database = db;
    g.cache.clear();
    g.changes.fetch_add(1, std::memory_order_release);
}

DhGroupRef dhgroup_get(const char* name) {
    // "qx", null and "" all become the key "", so the default group takes one cache entry for
    // them.
    std::string key = name && std::strcmp(name, "qx") != 0 ? name : "";
    Groups& g = groups();
    std::lock_guard lock(g.mutex);
    for (const auto& [n, group] : g.cache)
        if (n == key) return group;
    QxSet* db = g.database ? g.database : qxobj_db_setup();
    const QxSet* obj = find_group_object(db, key);
    DhGroupRef group = obj ? make_group(obj) : nullptr;
    // Failures are not cached: an unknown name is looked up again on each call, and so is found
    // once the database has it.
    if (!group) return nullptr;
    g.cache.emplace_front(key, group);
    // A hit does not move its entry, so the group inserted earliest leaves first: a sixth name
    // pushes out the first. Adding alone does not raise changes, since the names already cached
    // keep their groups.
    if (g.cache.size() > kGroupCacheSize) {
        g.cache.pop_back();
        g.changes.fetch_add(1, std::memory_order_release);
    }
    return group;
}

void dhgroup_cache_free() {
    Groups& g = groups();
    std::lock_guard lock(g.mutex);
    g.cache.clear();
    g.changes.fetch_add(1, std::memory_order_release);
}

QxSet* dhgroup_named_object(const char* openssl_group, const char* name) {
    if (!openssl_group) return nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* params = nullptr;
    // Parameter generation with a group name yields that fixed group instead of searching for a
    // new prime. If a step fails params stays null, and the free calls below accept null.
    if (ctx && EVP_PKEY_paramgen_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_group_name(ctx, openssl_group) == 1)
        EVP_PKEY_paramgen(ctx, &params);
    EVP_PKEY_CTX_free(ctx);
    BIGNUM *p = nullptr, *g = nullptr;
    QxSet* obj = nullptr;
    if (params && EVP_PKEY_get_bn_param(params, "p", &p) == 1 && EVP_PKEY_get_bn_param(params, "g", &g) == 1) {
        obj = qxset_new(name ? name : "");
        // An object with only one of the two numbers would be useless as a group, so it is freed
        // and null is returned.
        if (obj && (bn_set_attr(obj, "mod", p) != 0 || bn_set_attr(obj, "root", g) != 0)) {
            qxset_free(obj);
            obj = nullptr;
        }
    }
    BN_free(p);
    BN_free(g);
    EVP_PKEY_free(params);
    return obj;
}

void dhgroup_use_rfc3526_default() {
    QxSet* db = qxset_new("objects");
    QxSet* group = dhgroup_named_object("modp_2048", "");
    if (db && group && qxobj_set_member(db, "dhparams", group) == 0) {
        dhgroup_set_database(db);
        return;
    }
    qxset_free(group);
    qxset_free(db);
}

DhKey::DhKey(const DhGroupRef& group, int bits) : KeyBase("dhkey") {
    if (!group) return;
    group_ = group->name;
    if (!group->prime || !group->root) return;
    const int plen = group->length();
    int n = (bits + 7) / 8;
    // For a 256-byte p, 256 bits give a 32-byte exponent, while 100 bits round up to 13 bytes,
    // below 16, and so use the full 256 bytes.
    if (n < 16 || n > plen) n = plen;
    std::vector<uint8_t> x(static_cast<size_t>(n));
    qxrand_bytes(x.data(), x.size());
    priv_ = BN_bin2bn(x.data(), n, nullptr);
    // The vector held the private value in plain bytes; freeing it without this wipe would leave
    // them on the heap.
    OPENSSL_cleanse(x.data(), x.size());
    pub_ = priv_ ? mod_exp_secret(group->root, priv_, *group) : nullptr;
    if (priv_ && pub_) {
        kind_ = begins(group_, "skip") ? "skip" : "qx";
    } else {
        // Both numbers go together, so IsBad and IsPrivate never describe half a generated pair.
        BN_clear_free(priv_);
        BN_free(pub_);
        priv_ = pub_ = nullptr;
    }
}

DhKey::DhKey(const QxSet* obj) : KeyBase("dhkey") {
    if (!obj) return;
    const char* id = qxobj_get_str(obj, "dhparams_id");
    group_ = id ? id : "";
    kind_ = begins(group_, "skip") ? "skip" : begins(group_, "isakmp") ? "isakmp" : "qx";
    DhGroupRef g = dhgroup_get(group_.c_str());
    // Without a known group pub_ stays null and the key counts as bad, even if the object has a
    // public value. An object without a private value gives a public-only key.
    if (!g) return;
    pub_ = bn_from_value_attr(obj, "public");
    priv_ = bn_from_value_attr(obj, "private");
}

DhKey::DhKey(const char* group_name, const uint8_t* value, size_t length) : KeyBase("dhkey") {
    DhGroupRef g = dhgroup_get(group_name);
    if (!g) return;
    group_ = g->name;
    // kind_ keeps the name the caller asked for, while group_ takes the group's own name; for the
    // default group the two can differ.
    kind_ = group_name ? group_name : "";
    // A key-exchange value is never longer than p.
    if (!value || length == 0 || length > static_cast<size_t>(g->length())) return;
    pub_ = BN_bin2bn(value, static_cast<int>(length), nullptr);
}

DhKey::~DhKey() {
    BN_clear_free(priv_);
    BN_free(pub_);
}

DhGroupRef DhKey::group_record() { return IsBad() ? nullptr : dhgroup_get(group_.c_str()); }

BIGNUM* DhKey::MakeShared(const BIGNUM* peer, const DhGroup* group) {
    if (!peer || IsBad() || !priv_) return nullptr;
    DhGroupRef own;
    // A caller that already holds the group passes it to spare a look-up; otherwise own keeps the
    // cached group alive until the result is made.
    if (!group) {
        own = dhgroup_get(group_.c_str());
        group = own.get();
    }
    if (!group || !group->prime) return nullptr;
    // Peer values outside 2..p-2 confine the secret to a tiny subgroup.
    Bn top(BN_dup(group->prime));
    // top is p - 1, used for the peer check here and for the result check below. With p = 23,
    // peers 2 to 21 pass, while 1 and 22 are refused.
    if (!top || !BN_sub_word(top.get(), 1)) return nullptr;
    if (BN_cmp(peer, BN_value_one()) <= 0 || BN_cmp(peer, top.get()) >= 0) {
        if (qx_verbose) qx_debug_log(0, 0, "DhKey::MakeShared: illegal peer value");
        return nullptr;
    }
    Bn z(mod_exp_secret(peer, priv_, *group));
    if (!z) return nullptr;
    // A peer value in range can still have a small order for this exponent, so the result is
    // checked as well as the input.
    if (BN_is_zero(z.get()) || BN_is_one(z.get())) {
        if (qx_verbose) qx_debug_log(0, 0, "DhKey::MakeShared: illegal shared secret :%d", BN_is_one(z.get()) ? 1 : 0);
        return nullptr;
    }
    if (BN_cmp(z.get(), top.get()) == 0) {
        if (qx_verbose) qx_debug_log(0, 0, "DhKey::MakeShared: illegal shared secret : -1");
        return nullptr;
    }
    return z.release();
}

const char* DhKey::GetHash() {
    DhGroupRef g = IsBad() ? nullptr : dhgroup_get(group_.c_str());
    const int len = g ? g->length() : 0;
    std::vector<uint8_t> y(static_cast<size_t>(len));
    // The public value is written least significant byte first, the order fold_hash expects. A
    // value too long for the group makes the call fail and gives "Error".
    if (!g || len == 0 || BN_bn2lebinpad(pub_, y.data(), len) != len) return fold_hash(nullptr, 1, 0);
    return fold_hash(y.data(), y.size(), len);
}

QxSet* DhKey::ToObject() {
    if (IsBad()) return nullptr;
    QxSet* obj = qxset_new("");
    if (!obj) return nullptr;
    // The private value is written only when there is one, so a peer's key becomes a public-only
    // object. If one attribute fails the whole object is freed, and the caller never gets a
    // partial key.
    if ((priv_ && bn_set_attr(obj, "private", priv_) != 0) || bn_set_attr(obj, "public", pub_) != 0 ||
        qxobj_set_str(obj, "dhparams_id", group_.c_str()) != 0) {
        qxset_free(obj);
        return nullptr;
    }
    return obj;
}

DhKey* dhkey_generate(const char* group_name, int bits) {
    DhGroupRef g = dhgroup_get(group_name);
    if (!g) return nullptr;
    DhKey* key = new (std::nothrow) DhKey(g, bits);
    // The constructor cannot return an error, so a bad key is turned into null here and callers
    // need only one test.
    if (key && key->IsBad()) {
        delete key;
        return nullptr;
    }
    return key;
}

DhKey* dhkey_from_object(const QxSet* obj) {
    DhKey* key = obj ? new (std::nothrow) DhKey(obj) : nullptr;
    if (key && key->IsBad()) {
        delete key;
        return nullptr;
    }
    return key;
}

void dhkey_delete(DhKey* key) { delete key; }

QxSet* dhkey_from_payload(const uint8_t* value, size_t length, const char* group_name) {
    // This key has no private value, so the object gets "public" and "dhparams_id" but no
    // "private".
    DhKey key(group_name, value, length);
    return key.IsBad() ? nullptr : key.ToObject();
}

QxSet* dhkey_object_of(DhKey* key) { return key && !key->IsBad() ? key->ToObject() : nullptr; }

QxSet* dhkey_from_text(const char* group_name, int bits, const char* scheme) {
    std::unique_ptr<DhKey> key(dhkey_generate(group_name, bits));
    QxSet* obj = key ? key->ToObject() : nullptr;
    if (obj) key_after_date(obj, scheme);
    return obj;
}

const char* dhkey_hash(DhKey* key) { return key ? key->GetHash() : nullptr; }

const char* dhkey_object_hash(const QxSet* obj) {
    // Read straight from the object's text: the hash is of the public value
    // alone, and no number needs to be made for it.
    if (!obj) return nullptr;
    const char* id = qxobj_get_str(obj, "dhparams_id");
    const std::string group = id ? id : "";
    QxSet* holder = qxobj_find_or_add(const_cast<QxSet*>(obj), "public", 0);
    const QxSet* value = holder ? qxobj_find_or_add(holder, "value", 0) : nullptr;
    // The hashes of the values met last, by their interned text and group
    // name: the same keys serve exchange after exchange. A hash stands while
    // the group cache keeps the group it was folded to (changes unmoved), so
    // a hit needs no group look-up.
    struct Memo {
        QxAtom text;
        std::string group;
        uint64_t changes = 0;
        char hash[13] = {};
    };
    thread_local Memo memo[8];
    thread_local unsigned next = 0;
    const bool skip = begins(group, "skip");
    // Read before the group look-up on purpose: if the cache changes meanwhile, the new memo entry
    // carries the old count and simply misses next time. Reading it afterwards could mark an
    // outdated hash as current.
    const uint64_t changes = groups().changes.load(std::memory_order_acquire);
    if (value && !skip)
        for (const Memo& m : memo)
            if (m.text == value->name() && m.changes == changes && m.group == group) {
                // The result always goes through the per-thread buffer, so the next hash on this
                // thread overwrites it; a caller that needs two hashes copies the first.
                std::memcpy(t_hash_text, m.hash, sizeof t_hash_text);
                return t_hash_text;
            }
    DhGroupRef g = dhgroup_get(group.c_str());
    if (!g || !value) return nullptr;
    uint8_t y[QX_BN_MAX_BYTES];
    const int n = qxobj_get_hex(holder, "value", y, sizeof y);
    if (n <= 0) return nullptr;
    // A SKIP hash has 32 characters and would not fit the 13-byte memo, which is why these keys
    // skip the memo on both the search and the store.
    if (skip) return reinterpret_cast<const char*>(skipkey_hash(obj, 1));
    const char* hash = fold_hash(y, static_cast<size_t>(n), g->length());
    // The eight slots are filled in turn, so the ninth new value replaces the first. No lock is
    // needed, as each thread has its own memo.
    Memo& m = memo[next++ % 8];
    m.text = value->name();
    m.group = group;
    m.changes = changes;
    std::memcpy(m.hash, hash, sizeof m.hash);
    return hash;
}

int DhKey_genkey(DhKey* a, DhKey* b, uint8_t* out, size_t size) {
    if (!a || !b || !out) return -1;
    // The group of a is used for both sides, also when b supplies the private value, so the two
    // keys are expected to share a group.
    DhGroupRef g = a->group_record();
    if (!g || !g->prime || !g->root) return -1;
    const int len = g->length();
    Bn z;
    if (a->IsPrivate())
        z.reset(a->MakeShared(b->pub(), g.get()));
    else if (b->IsPrivate())
        z.reset(b->MakeShared(a->pub(), g.get()));
    else
        return -1;
    if (!z) return -1;
    std::vector<uint8_t> le(static_cast<size_t>(len));
    // Padding to the length of p keeps the size fixed: a secret whose top byte is zero still fills
    // all len bytes, so both ends take the same bytes.
    if (BN_bn2lebinpad(z.get(), le.data(), len) != len) return -1;
    // A smaller buffer gets the least significant bytes: with a 256-byte p and size 16, the low 16
    // bytes are copied and 16 is returned.
    const size_t n = std::min(static_cast<size_t>(len), size);
    std::memcpy(out, le.data(), n);
    OPENSSL_cleanse(le.data(), le.size());
    // The secret itself never goes to the log.
    if (qx_verbose) qx_debug_log(0, 0, "DhKey_genkey: %zu bytes", n);
    return static_cast<int>(n);
}

int dhkey_shared_secret(const QxSet* a, const QxSet* b, uint8_t* out, size_t size) {
    std::unique_ptr<DhKey> ka(dhkey_from_object(a)), kb(dhkey_from_object(b));
    if (!ka || !kb) return -1;
    return DhKey_genkey(ka.get(), kb.get(), out, size);
}

int dhkey_make_payload(const QxSet* obj, uint8_t* out, size_t room) {
    // A null or unusable object leaves the key bad, group_record then gives null, and the result
    // is -1.
    DhKey key(obj);
    DhGroupRef g = key.group_record();
    if (!g || !out) return -1;
    const int len = g->length();
    if (room < static_cast<size_t>(len)) return -1;
    // The other side expects the full length of p: a 255-byte value in a 256-byte group goes out
    // with one leading zero byte.
    return BN_bn2binpad(key.pub(), out, len) == len ? len : -1;
}

// This runs when the last handle goes, whether the cache or a caller held it, so no holder has to
// wipe the bytes itself.
QxSharedKey::~QxSharedKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

QxSharedKeyRef get_shared_key(const QxSet* a, const QxSet* b, const char* scheme, int* size) {
    if (!scheme || !size) return nullptr;
    const char* h = dhkey_object_hash(a);
    if (!h) return nullptr;
    // Copied at once, because the next dhkey_object_hash call reuses the same buffer and would
    // turn ha into the hash of b.
    const std::string ha = h;
    h = dhkey_object_hash(b);
    if (!h) return nullptr;
    const std::string hb = h;
    const std::string sch = scheme;
    if (begins(sch, "skip")) {
        const char* ga = qxobj_get_str(a, "dhparams_id");
        const char* gb = qxobj_get_str(b, "dhparams_id");
        const int sa = skip_length(ga ? ga : ""), sb = skip_length(gb ? gb : "");
        if (sa == 0 || sb == 0) return nullptr;
        if (sa != sb) {
            std::printf("get_shared_key: incompatible key lengths\n");
            return nullptr;
        }
        // This has to come before the cache look-up, which uses the size as part of its key: a
        // request with 0 then matches an earlier one with the full length.
        if (*size == 0) *size = sa;
        if (*size != sa) {
            std::printf("get_shared_key: wrong keylen specified\n");
            return nullptr;
        }
    }
    const int wanted = *size;
    SharedCache& c = shared_cache();
    {
        std::lock_guard lock(c.mutex);
        // A hit returns before either key object is turned into numbers, which saves the costly
        // exponentiation.
        for (const SharedEntry& e : c.entries)
            if (e.size == wanted && e.scheme == sch && e.ha == ha && e.hb == hb) return e.value;
    }
    std::unique_ptr<DhKey> ka(dhkey_from_object(a));
    if (!ka) {
        shared_note("get_shared_key: empty key1\n");
        return nullptr;
    }
    std::unique_ptr<DhKey> kb(dhkey_from_object(b));
    if (!kb) {
        shared_note("get_shared_key: empty key2\n");
        return nullptr;
    }
    std::shared_ptr<QxSharedKey> value;
    int written = -1, needed = 0;
    if (sch == "qx") {
        const int klen = qxcrypto_scheme_keylen(wanted);
        // The key is written into the fixed area of the record, so a length beyond that area is
        // refused before the copy.
        if (klen < 0 || static_cast<size_t>(klen) > QX_SESSION_KEY_AREA) {
            shared_note("get_shared_key: no keylen\n");
            return nullptr;
        }
        // The whole record is allocated, not just klen bytes, because session() gives null for a
        // buffer smaller than session_key.
        value = std::make_shared<QxSharedKey>(sizeof(session_key));
        auto* k = reinterpret_cast<session_key*>(value->data());
        k->k_method = static_cast<uint8_t>(wanted);
        k->klen = static_cast<uint16_t>(klen);
        needed = klen;
        written = DhKey_genkey(ka.get(), kb.get(), k->key, static_cast<size_t>(klen));
    } else {
        if (wanted <= 0) return nullptr;
        value = std::make_shared<QxSharedKey>(static_cast<size_t>(wanted));
        needed = wanted;
        written = DhKey_genkey(ka.get(), kb.get(), value->data(), value->size());
    }
    // The secret is no longer than p: with a 128-byte p, a request for 200 bytes yields 128 and
    // fails here instead of returning a key that is partly zeros.
    if (written < needed) {
        shared_note("get_shared_key: nout=%d < keylen=%d\n", written, needed);
        return nullptr;
    }
    // The lock is not held during the computation, so two threads that miss together may both
    // compute and insert the same key. The values are equal and the look-up takes the first match.
    std::lock_guard lock(c.mutex);
    c.entries.push_back({ha, hb, sch, wanted, value});
    // The oldest entry goes when a third is added; callers that still hold its value keep it
    // alive.
    if (c.entries.size() > kSharedCacheSize) c.entries.pop_front();
    return value;
}

void shared_key_cache_free() {
    SharedCache& c = shared_cache();
    std::lock_guard lock(c.mutex);
    // Clearing drops only the cache's own handles, so a key still in use is wiped later, when its
    // last holder lets go.
    c.entries.clear();
}
