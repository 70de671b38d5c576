#include "lib/qxcrypto/qxkey/qxobjkey.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "qxauth/qxadb.h"

namespace {

bool is_skip(const char* scheme) { return scheme && strncasecmp(scheme, "skip", 4) == 0; }

int checked_type(const char* who, int type) {
    if (type >= 0 && type <= 2) return type;
    std::printf("%s: wrong key type %d\n", who, type);
    return 0;
}

// Joined by hand: every key lookup names its attribute and entry, and a
// formatted print cost more than the copies. Cut at the buffer as before.
const char* key_name(const char* first, const char* second) {
    thread_local char buffer[256];
    size_t n = 0;
    for (const char* part : {first, second, "key"})
        for (const char* p = part; *p && n + 1 < sizeof buffer; ++p) buffer[n++] = *p;
    buffer[n] = '\0';
    return buffer;
}

struct Scrambler {
    bool built = false;
    uint8_t value[6] = {};
    std::array<uint8_t, 256> t{}, u{};

    void build(const uint8_t v[6]) {
        if (built && std::memcmp(value, v, 6) == 0) return;
        uint8_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = v[i % 6];
        for (int i = 0; i < 256; ++i) t[size_t(i)] = uint8_t(i);
        int k = 0, m = 256;
        for (int i = 0; i < 255; ++i) {
            uint8_t a = uint8_t(w[k] + t[w[(k + 7) % 16]]);
            w[k] = a;
            std::swap(t[size_t(i)], t[size_t(255 - a % m)]);
            --m;
            k = (k + 1) % 16;
        }
        for (int j = 0; j < 256; ++j) u[t[size_t(j)]] = uint8_t(j);
        std::memcpy(value, v, 6);
        built = true;
    }
};

// Threads scramble under values of their own databases at once.
thread_local Scrambler t_scrambler;

// Reads a whole hex value: true with the bytes, false when it is not hex
// (a missing value reads as none).
bool read_hex(const QxSet* obj, const char* attr, std::vector<uint8_t>* out, bool* present) {
    const char* text = qxobj_get_str(obj, attr);
    *present = text && *text;
    out->clear();
    if (!*present) return true;
    size_t n = std::strlen(text) / 2;
    out->resize(n);
    int got = qxobj_get_hex(obj, attr, out->data(), int(n));
    if (got < 0) return false;
    out->resize(size_t(got));
    return true;
}

// One secret of a key object, checked before anything is changed.
struct Secret {
    QxSet* obj;
    const char* attr;
    bool text;  // handed out as text, stored scrambled as hex
};

}  // namespace

const char* netobj_keyname(const char* scheme, int type) {
    type = checked_type("netobj_keyname", type);
    const char* s = type == 1 && is_skip(scheme) ? "skip" : (scheme ? scheme : "");
    static const char* const kinds[] = {"", "sign", "shared"};
    return key_name(s, kinds[type]);
}

const char* dbase_keyname(const char* scheme, int type) {
    type = checked_type("dbase_keyname", type);
    const char* s = type == 1 && is_skip(scheme) ? "skip" : (scheme ? scheme : "");
    if (std::strcmp(s, "qx") == 0) s = "";
    static const char* const kinds[] = {"dh", "rsa", "s"};
    return key_name(kinds[type], s);
}

const char* objkey_spi_text(const char* text) {
    thread_local std::string out;
    std::string_view t = text ? text : "";
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    while (!t.empty() && t.front() == '0') t.remove_prefix(1);
    out = "0x" + std::string(t);
    return out.c_str();
}

int secret_scramble(const uint8_t value[6], uint8_t* buffer, size_t length, int direction) {
    Scrambler& s = t_scrambler;
    s.build(value);
    uint8_t r = 0;
    for (size_t i = 0; i < length; ++i) {
        if (direction == 0) {
            r = uint8_t(r + buffer[i]);
            buffer[i] = s.t[r];
        } else {
            uint8_t x = s.u[buffer[i]];
            buffer[i] = uint8_t(x - r);
            r = x;
        }
    }
    return r;
}

int secret_scramble_db(uint8_t* buffer, size_t length, int direction) {
    qxa_db_ctx* ctx = qxa_db_handle();
    if (!ctx) return -1;
    return secret_scramble(ctx->host, buffer, length, direction);
}

namespace {

// objkey_scramble_key; *ok is false when nothing could be turned.
int turn_key(QxSet* key, int direction, const char* entry_type, bool* ok) {
    *ok = false;
    qxa_db_ctx* ctx = qxa_db_handle();
    if (!key || !ctx) return -1;
    const std::string type = entry_type ? entry_type : "";
    std::vector<Secret> secrets;
    if (type == "manual") {
        secrets.push_back({key, "cryptkey", false});
        secrets.push_back({key, "authkey", false});
        secrets.push_back({key, "seed", true});
    } else if (type == "sisakmpkey") {
        secrets.push_back({key, "value", true});
    }
    QxSet* priv = qxobj_find_or_add(key, "private", 0);
    if (priv) {
        secrets.push_back({priv, "value", false});
        secrets.push_back({priv, "pkcs8", false});
    }
    // Everything is read first, so that a bad secret leaves the key whole.
    std::vector<std::vector<uint8_t>> bytes(secrets.size());
    std::vector<bool> present(secrets.size());
    for (size_t i = 0; i < secrets.size(); ++i) {
        const Secret& s = secrets[i];
        bool here = false;
        if (s.text && direction == 0) {
            const char* text = qxobj_get_str(s.obj, s.attr);
            here = text && *text;
            if (here) bytes[i].assign(text, text + std::strlen(text));
        } else if (!read_hex(s.obj, s.attr, &bytes[i], &here)) {
            return -1;
        }
        present[i] = here;
    }
    int result = -1;
    for (size_t i = 0; i < secrets.size(); ++i) {
        if (!present[i]) continue;
        const Secret& s = secrets[i];
        std::vector<uint8_t>& b = bytes[i];
        secret_scramble(ctx->host, b.data(), b.size(), direction);
        if (s.text && direction == 1)
            qxobj_set_str(s.obj, s.attr, std::string(b.begin(), b.end()).c_str());
        else
            qxobj_set_hex(s.obj, s.attr, b.data(), int(b.size()));
        if (s.obj == priv && std::strcmp(s.attr, "pkcs8") == 0) result = 0;
    }
    *ok = true;
    return result;
}

}  // namespace

int objkey_scramble_key(QxSet* key, int direction, const char* entry_type) {
    bool ok = false;
    return turn_key(key, direction, entry_type, &ok);
}

int objkey_is_local_signer(const QxSet* obj) {
    if (!obj) return 0;
    const char* type = qxobj_get_type(obj);
    const char* name = qxset_name(obj);
    return (type && std::strcmp(type, "MySign") == 0) || (name && std::strcmp(name, "MySign") == 0);
}

QxSet* objkey_keyh_entry(const QxSet* record, const char* entry_type, const QxSet* owner) {
    if (!record || !owner) return nullptr;
    if (uses_cluster_member(owner)) {
        owner = qxGWC_getClusterObj_FromObj(owner);
        if (!owner) return nullptr;
    }
    const bool owner_signs = objkey_is_local_signer(owner) != 0;
    const char* owner_name = qxset_name(owner);
    QxSet** entries = qxobj_get_members(record, nullptr);
    QxSet* found = nullptr;
    for (QxSet** e = entries; e && *e && !found; ++e) {
        QxSet* entry = *e;
        QxSet* obj = qxobj_find_or_add(entry, "obj", 0);
        if (!obj) continue;
        const char* type = qxobj_get_str(entry, "type");
        bool mine = false;
        if (objkey_is_local_signer(obj)) {
            mine = owner_signs;
        } else {
            const char* name = nullptr;
            if (type && std::strcmp(type, "manual") == 0) {
                name = qxobj_get_str(entry, "key");
            } else {
                const char* ref = qxobj_get_str(obj, "refname");
                name = ref && std::strlen(ref) > 2 ? ref + 2 : nullptr;
            }
            mine = name && owner_name && std::strcmp(name, owner_name) == 0;
        }
        if (mine && (!entry_type || (type && std::strcmp(type, entry_type) == 0))) found = entry;
    }
    std::free(entries);
    return found;
}

namespace {

QxSet* first_unnamed(const QxSet* record) {
    QxSet** entries = qxobj_get_members(record, nullptr);
    QxSet* first = entries ? entries[0] : nullptr;
    std::free(entries);
    return first;
}

bool is_manual(const char* entry_type) { return entry_type && std::strcmp(entry_type, "manual") == 0; }

// A deep copy of a key with its secrets turned, or null.
QxSet* turned_copy(const QxSet* key, int direction, const char* entry_type) {
    QxSet* copy = key ? QxSet_copy(key, -1) : nullptr;
    bool ok = false;
    if (copy) turn_key(copy, direction, entry_type, &ok);
    if (!ok) {
        qxset_free(copy);
        return nullptr;
    }
    return copy;
}

}  // namespace

namespace {

// Keys as turned from the entries of the key records last read, while those
// records are kept: the same keys serve exchange after exchange. In memory
// only, as the shared keys made from them are.
struct TurnedKeys {
    struct Kept {
        const QxSet* entry;
        std::string type;
        QxSet* key;  // a reference held
    };
    uint64_t generation = 0;
    std::vector<Kept> kept;

    void clear() {
        for (Kept& k : kept) QxSet_unref(k.key);
        kept.clear();
    }
    ~TurnedKeys() { clear(); }
    QxSet* find(uint64_t now, const QxSet* entry, const std::string& type) {
        if (now != generation) {
            clear();
            generation = now;
        }
        for (Kept& k : kept)
            if (k.entry == entry && k.type == type) return k.key;
        return nullptr;
    }
    void keep(const QxSet* entry, const std::string& type, QxSet* key) {
        if (kept.size() >= 16) clear();
        QxSet_ref(key);
        kept.push_back({entry, type, key});
    }
};

thread_local TurnedKeys t_turned;

}  // namespace

namespace {

// The kept turned key of the owner's entry (no reference taken for the
// caller), or null.
QxSet* kept_key(const char* record_name, const char* entry_type, const QxSet* owner) {
    if (!record_name || !*record_name) return nullptr;
    // Read in place: only the key found is turned.
    const QxSet* record = qxa_keyh_view(record_name);
    if (!record) return nullptr;
    QxSet* entry = is_manual(entry_type) ? first_unnamed(record) : objkey_keyh_entry(record, entry_type, owner);
    if (!entry) return nullptr;
    const std::string type = entry_type ? entry_type : "";
    if (QxSet* kept = t_turned.find(qxa_keyh_generation(), entry, type)) return kept;
    QxSet* key = turned_copy(qxobj_find_or_add(entry, "key", 0), 1, entry_type);
    if (!key) return nullptr;
    t_turned.keep(entry, type, key);
    return key;
}

}  // namespace

QxSet* objkey_find_key(const char* record_name, const char* entry_type, const QxSet* owner) {
    QxSet* key = kept_key(record_name, entry_type, owner);
    return key ? QxSet_copy(key, -1) : nullptr;
}

const QxSet* objkey_find_key_view(const char* record_name, const char* entry_type, const QxSet* owner) {
    QxSet* key = kept_key(record_name, entry_type, owner);
    if (key) QxSet_ref(key);
    return key;
}

int objkey_keyh_store(const char* record_name, const char* entry_type, const QxSet* owner, const QxSet* key) {
    if (!record_name || !*record_name || !entry_type || !key) return -1;
    QxSet* record = qxa_keyh_fetch(record_name);
    if (!record) {
        record = qxset_new(record_name);
        qxobj_set_str(record, "type", "keyh");
    }
    int result = -1;
    QxSet* entry = objkey_keyh_entry(record, entry_type, owner);
    if (entry) {
        // The same record name for another key: the new key wins, since the
        // old one's owner has just been given this one.
        QxSet* plain = turned_copy(qxobj_find_or_add(entry, "key", 0), 1, entry_type);
        const bool same = plain && qxobj_equal_text(plain, key);
        qxset_free(plain);
        if (same) {
            qxset_free(record);
            return 10;
        }
        QxSet* copy = turned_copy(key, 0, entry_type);
        if (copy) {
            qxobj_set_member(entry, "key", copy);
            for (const char* stale : {"objdesc", "shash", "signature"}) qxobj_remove_member(entry, stale);
            result = qxa_keyh_update(record);
        }
        qxset_free(record);
        return result;
    }
    entry = qxset_new("");
    if (!is_manual(entry_type)) {
        QxSet* mark = nullptr;
        if (objkey_is_local_signer(owner)) {
            mark = qxset_new("");
            qxobj_set_str(mark, "type", "MySign");
        } else {
            mark = owner ? qxobj_make_ref(owner) : nullptr;
        }
        if (mark) qxobj_set_member(entry, "obj", mark);
    }
    qxobj_set_str(entry, "type", entry_type);
    QxSet* copy = turned_copy(key, 0, entry_type);
    if (copy) {
        qxobj_set_member(entry, "key", copy);
        qxobj_add_member(record, entry);
        result = qxa_keyh_update(record);
    } else {
        qxset_free(entry);
    }
    qxset_free(record);
    return result;
}

int objkey_keyh_remove(const char* record_name, const char* entry_type, const QxSet* owner) {
    if (!record_name || !*record_name) return 0;
    QxSet* record = qxa_keyh_fetch(record_name);
    if (!record) return 0;
    QxSet* entry = is_manual(entry_type) ? first_unnamed(record) : objkey_keyh_entry(record, entry_type, owner);
    if (!entry) {
        qxset_free(record);
        return 0;
    }
    qxobj_remove_value(record, entry);
    int result = first_unnamed(record) ? qxa_keyh_update(record) : qxa_keyh_delete(record);
    qxset_free(record);
    return result < 0 ? result : 0;
}
