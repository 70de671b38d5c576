#include "lib/qxcrypto/qxkey/qxkeyutil.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"

namespace {

bool is_any(const char* text) { return text && strcasecmp(text, "any") == 0; }
bool unset(const char* text) { return !text || !*text || is_any(text); }

QxSet* member(const QxSet* obj, const char* attr) { return qxobj_find_or_add(const_cast<QxSet*>(obj), attr, 0); }

// The attribute's text, or null when the attribute is missing.
const char* text_of(const QxSet* obj, const char* attr) {
    const QxSet* v = obj ? member(obj, attr) : nullptr;
    return v ? qxset_name(v) : nullptr;
}

// The names of a list's unnamed members, in order (freed by the holder).
struct Names {
    explicit Names(const QxSet* list) : names(list ? qxobj_list_names(list) : nullptr) {}
    ~Names() { std::free(names); }
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;
    const char** names;
};

int64_t (*g_clock)() = nullptr;
int64_t now() { return g_clock ? g_clock() : static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

const QxSet* qxkey_encrypt_action(const QxSet* rule) {
    if (!rule) return nullptr;
    const char* type = qxobj_get_type(rule);
    if (type && std::strcmp(type, "Encrypt") == 0) return rule;
    const QxSet* actions = member(rule, "action");
    if (!actions) return nullptr;
    for (int i = 0; const QxSet* a = qxobj_member_at(actions, i); ++i) {
        type = qxobj_get_type(a);
        if (type && std::strcmp(type, "Encrypt") == 0) return a;
    }
    return nullptr;
}

int qxkey_scheme_has_keydata(const char* scheme, const QxSet* action) {
    if (!scheme || !action) return 0;
    const char* attr = std::strcmp(scheme, "QXZ") == 0 ? "datam" : std::strcmp(scheme, "ISAKMP") == 0 ? "isakmp.transform" : nullptr;
    if (!attr) return 0;
    const char* v = qxobj_get_str(action, attr);
    return v && *v ? 1 : 0;
}

int qxkey_choose_method(const QxSet* list, const char* wanted) {
    if (!list) return -1;
    if (!wanted) return qxcrypto_scheme_by_name(qxset_name(list));
    Names n(list);
    int best = -1;
    for (const char** p = n.names; p && *p; ++p) {
        if (!is_any(wanted) && strcasecmp(*p, wanted) != 0) continue;
        const int row = qxcrypto_scheme_by_name(*p);
        if (row < 0) continue;
        if (best < 0 || qxcrypto_scheme_keylen(row) > qxcrypto_scheme_keylen(best)) best = row;
    }
    return best;
}

int qxkey_choose_md(const QxSet* list, const char* wanted) {
    if (!list) return 0;
    if (!wanted) return qxmd_by_name(qxset_name(list));
    const bool free_choice = !*wanted || is_any(wanted);
    Names n(list);
    if (n.names && *n.names) {
        for (const char** p = n.names; *p; ++p) {
            if (!free_choice && strcasecmp(*p, wanted) != 0) continue;
            const int md = qxmd_by_name(*p);
            if (md >= 0) return md;
        }
        return -1;
    }
    return free_choice ? 0 : qxmd_by_name(wanted);
}

int qxkey_get_methods(const QxSet* key, int* cipher, int* key_method, int* md_method, const QxSet* action) {
    const char *keym = nullptr, *datam = nullptr, *mdm = nullptr;
    if (action) {
        keym = text_of(action, "keym");
        datam = text_of(action, "datam");
        mdm = text_of(action, "mdm");
        if (!keym) keym = "any";
        if (!datam) datam = "any";
        if (!mdm) mdm = "any";
    }
    const int c = qxkey_choose_method(member(key, "cypher-method"), datam);
    if (cipher) *cipher = c;
    if (c < 0) return -1;
    const int k = qxkey_choose_method(member(key, "key-method"), keym);
    if (key_method) *key_method = k;
    if (k < 0) return -1;
    const int m = qxkey_choose_md(member(key, "md-method"), mdm);
    if (md_method) *md_method = m;
    return m < 0 ? -1 : 0;
}

QxSet* qxkey_method_list(const char* name) {
    QxSet* list = qxset_new("");
    if (!list) return nullptr;
    if (name) {
        qxobj_add_member(list, qxset_new(name));
    } else {
        for (int row = 0; row < QXCRYPTO_SCHEMES; ++row) qxobj_add_member(list, qxset_new(qxcrypto_scheme_name(row)));
    }
    return list;
}

namespace {

// What an action names for the data, the key and the digest (null: any),
// and whether every method named is known.
struct ActionMethods {
    const char* keym;
    const char* datam;
    const char* mdm;
    int ok = 1;

    explicit ActionMethods(const QxSet* action)
        : keym(text_of(action, "keym")), datam(text_of(action, "datam")), mdm(text_of(action, "mdm")) {
        if (unset(keym)) keym = nullptr;
        if (unset(datam)) datam = nullptr;
        if (unset(mdm)) mdm = nullptr;
        if ((keym && qxcrypto_scheme_by_name(keym) < 0) || (datam && qxcrypto_scheme_by_name(datam) < 0) ||
            (mdm && qxmd_by_name(mdm) < 0))
            ok = 0;
    }
    QxSet* list(int which) const {
        switch (which) {
        case 0: return qxkey_method_list(datam);
        case 1: return qxkey_method_list(keym);
        default: return mdm ? qxkey_method_list(mdm) : qxset_new("");
        }
    }
};

constexpr const char* kMethodLists[3] = {"cypher-method", "key-method", "md-method"};

// The lists made last, by the methods named: the same names give the same
// lists, so that requests made again and again share them.
class SharedMethodLists {
  public:
    ~SharedMethodLists() { clear(); }
    // The three lists for those names, kept; never null.
    QxSet* const* lists(const ActionMethods& m) {
        for (const Kept& k : kept_)
            if (same(k.keym, m.keym) && same(k.datam, m.datam) && same(k.mdm, m.mdm)) return k.lists;
        if (kept_.size() >= 8) clear();
        Kept k{text(m.keym), text(m.datam), text(m.mdm), {}};
        for (int i = 0; i < 3; ++i) {
            k.lists[i] = m.list(i);
            QxSet_ref(k.lists[i]);
        }
        kept_.push_back(std::move(k));
        return kept_.back().lists;
    }

  private:
    struct Kept {
        std::string keym, datam, mdm;  // "\n" for none, a byte no method name has
        QxSet* lists[3];                // a reference held on each
    };
    static std::string text(const char* s) { return s ? s : "\n"; }
    static bool same(const std::string& kept, const char* s) { return kept == (s ? s : "\n"); }
    void clear() {
        for (Kept& k : kept_)
            for (QxSet* l : k.lists) QxSet_unref(l);
        kept_.clear();
    }
    std::vector<Kept> kept_;
};

thread_local SharedMethodLists t_method_lists;

}  // namespace

int qxkey_set_methods(QxSet* key, const QxSet* action) {
    const ActionMethods m(action);
    if (!key) return m.ok;
    for (int i = 0; i < 3; ++i) qxobj_set_member(key, kMethodLists[i], m.list(i));
    return m.ok;
}

int qxkey_set_shared_methods(QxSet* key, const QxSet* action) {
    const ActionMethods m(action);
    if (!key) return m.ok;
    QxSet* const* lists = t_method_lists.lists(m);
    for (int i = 0; i < 3; ++i) qxobj_set_member(key, kMethodLists[i], lists[i]);
    return m.ok;
}

const uint8_t* qxkey_sign(const QxSet* a, const QxSet* b, const char* password, const QxSet* obj) {
    thread_local uint8_t digest[16];
    int method = 0;
    QxSharedKeyRef k = get_shared_key(a, b, "qx", &method);
    const session_key* s = k ? k->session() : nullptr;
    if (!s) {
        qx_error_log(0, 0, "qxkey_sign::Can't generate bsk.");
        return nullptr;
    }
    QxSet* msg = obj ? qxobj_copy(obj) : nullptr;
    bool packed = msg != nullptr;
    if (packed) {
        qxobj_remove_member(msg, "signature");
        if (password) packed = qxobj_set_str(msg, "signature-password", password) == 0;
        packed = packed && qxobj_set_hex(msg, "signature-key", s->key, s->klen) == 0;
    }
    char* text = packed ? qxset_to_text(nullptr, 0, msg) : nullptr;
    qxset_free(msg);
    if (!text) {
        qx_error_log(0, 0, "qxjkey_sign:: Can't pack the message");
        return nullptr;
    }
    strip_blanks(text);
    const size_t len = std::strlen(text);
    const uint8_t* d = qxmd_md_digest(reinterpret_cast<const uint8_t*>(text), len, 0);
    OPENSSL_cleanse(text, len);  // it holds the shared key and the password
    if (!d) {
        qx_error_log(0, 0, "qxkey_sign:: Can't generate hash");
        return nullptr;
    }
    std::memcpy(digest, d, sizeof digest);
    return digest;
}

QxSet* qxkey_sign_set(const QxSet* a, const QxSet* b, const char* password, const QxSet* obj) {
    const uint8_t* d = qxkey_sign(a, b, password, obj);
    if (!d) return nullptr;
    QxSet* set = qxset_new("");
    if (set && qxobj_set_hex(set, "md5", d, 16) != 0) {
        qxset_free(set);
        return nullptr;
    }
    return set;
}

int qxkey_checksign(const QxSet* a, const QxSet* b, const char* password, const QxSet* obj, const QxSet* sig) {
    uint8_t given[17];
    if (!sig || qxobj_get_hex(sig, "md5", given, sizeof given) != 16 || std::strlen(qxobj_get_str(sig, "md5")) != 32) {
        qx_error_log(0, 0, "qxkey_checksign: dhash is missing or of illegal length");
        return -1;
    }
    const uint8_t* mine = qxkey_sign(a, b, password, obj);
    if (!mine || CRYPTO_memcmp(mine, given, 16) != 0) {
        qx_error_log(0, 0, "qxkey_checksign: Signature do not match");
        return -1;
    }
    return 0;
}

QxSet* key_get_sync(const QxSet* attrs) { return attrs ? member(attrs, "key-sync") : nullptr; }

QxSet* key_attr_both(const QxSet* a, const QxSet* b, const char* attr) {
    if (!a || !b || !attr) return nullptr;
    const QxSet* offered = member(a, attr);
    const QxSet* chosen = member(b, attr);
    if (!offered || !chosen) return nullptr;
    return qxobj_find_elem_nocase(offered, qxset_name(chosen));
}

QxSet* key_attr_pair(QxSet* a, QxSet* b, const char* attr) {
    QxSet* found = key_attr_both(a, b, attr);
    if (found && !key_get_sync(member(b, attr))) qxobj_set_member(b, attr, found);
    return found;
}

void key_set_clock(int64_t (*clock)()) { g_clock = clock; }

void key_after_date(QxSet* key, const char* scheme) {
    if (!key) return;
    const int64_t t = now();
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(t));
    qxobj_set_str(key, "date", text);
    if (scheme && std::strncmp(scheme, "skip", 4) == 0) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(t + QX_SKIP_KEY_LIFETIME));
        qxobj_set_str(key, "after_date", text);
    }
}

unsigned long key_get_date(const QxSet* key) { return key ? qxobj_get_ulong(key, "date") : 0; }
unsigned long key_get_after_date(const QxSet* key) { return key ? qxobj_get_ulong(key, "after_date") : 0; }

int skip_key_valid(const QxSet* key, const char** reason) {
    if (!key) return 1;
    const int64_t t = now();
    if (t < static_cast<int64_t>(key_get_date(key))) {
        if (qx_verbose) qx_debug_log(0, 0, "skip_key_valid: key generated in the future?!");
        if (reason) *reason = "one of the keys is not yet valid";
        return 0;
    }
    if (static_cast<int64_t>(key_get_after_date(key)) >= t) return 1;
    if (qx_verbose) qx_debug_log(0, 0, "skip_key_valid: key expired");
    if (reason) *reason = "key expired";
    return 0;
}

int isakmp_sa_lifetime_min() { return 5; }
int ipsec_kb_lifetime_min() { return 128; }
int isakmp_sa_lifetime_check(long seconds) { return seconds < 5 || seconds > 144000 ? -1 : 0; }
int ipsec_sa_kb_lifetime_check(long kilobytes) { return kilobytes != 0 && kilobytes < 128 ? -2 : 0; }

void key_debug(const session_key* key, const char* label) {
    if (!qx_verbose || !key) return;
    // Methods and lengths only: the key bytes never leave the record.
    std::fprintf(stderr, "key_debug: %s key for method %d klen %d k_mdmethod %d mdlen %d\n", label ? label : "",
                 key->k_method, key->klen, key->k_mdmethod, key->mdlen);
}
