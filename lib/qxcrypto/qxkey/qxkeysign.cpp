// An object's keys found by scheme, its descriptors, and the signing of its
// key entries by the local key manager.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxkeyutil.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/qxadb.h"

namespace {

const QxSet* subject(const QxSet* obj) {
    if (obj && uses_cluster_member(obj)) return qxGWC_getClusterObj_FromObj(obj);
    return obj;
}

// {"key": the entry's key without "private", "obj": its descriptor}.
QxSet* signed_part(const QxSet* entry) {
    QxSet* part = qxset_new("");
    QxSet* key = qxobj_find_or_add(const_cast<QxSet*>(entry), "key", 0);
    if (key) {
        QxSet* copy = QxSet_copy(key, -1);
        qxobj_remove_member(copy, "private");
        qxobj_set_member(part, "key", copy);
    }
    if (QxSet* d = qxobj_find_or_add(const_cast<QxSet*>(entry), "objdesc", 0))
        qxobj_set_member(part, "obj", QxSet_copy(d, -1));
    return part;
}

std::string text_of(const QxSet* s) {
    const char* t = s ? qxset_sprint(nullptr, 0, s) : nullptr;
    return t ? t : "";
}

}  // namespace

QxSet* objkey_key_object(const QxSet* obj, const char* scheme) {
    const char* rec = objkey_key_attr(obj, scheme);
    return rec ? objkey_find_key(std::string(rec).c_str(), std::string(dbase_keyname(scheme, 0)).c_str(), subject(obj))
               : nullptr;
}

const QxSet* objkey_key_view(const QxSet* obj, const char* scheme) {
    const char* rec = objkey_key_attr(obj, scheme);
    return rec ? objkey_find_key_view(std::string(rec).c_str(), std::string(dbase_keyname(scheme, 0)).c_str(),
                                      subject(obj))
               : nullptr;
}

QxSet* objkey_sign_key_object(const QxSet* obj, const char* scheme) {
    const char* rec = objkey_key_attr_type1(obj, scheme);
    return rec ? objkey_find_key(std::string(rec).c_str(), std::string(dbase_keyname(scheme, 1)).c_str(), subject(obj))
               : nullptr;
}

QxSet* objkey_manual_key(const char* spi) { return objkey_find_key(std::string(objkey_spi_text(spi)).c_str(), "manual", nullptr); }

char* objkey_key_date(const QxSet* obj, const char* scheme) {
    QxSet* key = objkey_key_object(obj, scheme);
    const char* d = key ? qxobj_get_str(key, "date") : nullptr;
    char* out = d && *d ? strdup(d) : nullptr;
    qxset_free(key);
    return out;
}

int objkey_has_private(const QxSet* obj, const char* scheme) {
    QxSet* key = objkey_key_object(obj, scheme);
    int has = key && qxobj_find_or_add(key, "private", 0) ? 1 : 0;
    qxset_free(key);
    return has;
}

int objkey_sign_has_private(const QxSet* obj, const char* scheme) {
    QxSet* key = objkey_sign_key_object(obj, scheme);
    int has = key && qxobj_find_or_add(key, "private", 0) ? 1 : 0;
    qxset_free(key);
    return has;
}

uint8_t* objkey_hex6_attr(const QxSet* obj, const char* scheme) {
    const char* t = objkey_key_attr(obj, scheme);
    if (!t || std::strlen(t) < 12) return nullptr;
    auto* out = static_cast<uint8_t*>(std::malloc(6));
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (int i = 0; out && i < 6; ++i) {
        // Two hex digits, the common case, without strtol; anything else as
        // strtol takes a pair (a blank or a sign before one digit).
        const int hi = digit(t[2 * i]), lo = digit(t[2 * i + 1]);
        if (hi >= 0 && lo >= 0) {
            out[i] = uint8_t(hi << 4 | lo);
            continue;
        }
        char pair[3] = {t[2 * i], t[2 * i + 1], 0};
        char* end = nullptr;
        long v = std::strtol(pair, &end, 16);
        if (*end) {
            std::free(out);
            return nullptr;
        }
        out[i] = uint8_t(v);
    }
    return out;
}

const char* objkey_ca_name(const QxSet* obj) { return objkey_is_local_signer(obj) ? "local CA" : qxset_name(obj); }

QxSet* objkey_signed_key(const QxSet* obj, const char* scheme) {
    const char* rec = objkey_key_attr(obj, scheme);
    QxSet* record = rec ? qxa_keyh_fetch(rec) : nullptr;
    QxSet* entry = record ? objkey_keyh_entry(record, dbase_keyname(scheme, 0), obj) : nullptr;
    const char* sig = entry ? qxobj_get_str(entry, "signature") : nullptr;
    const char* shash = entry ? qxobj_get_str(entry, "shash") : nullptr;
    QxSet* out = nullptr;
    if (sig && *sig && shash && std::strlen(shash) > 1) {
        out = qxset_new(shash + 1);
        qxobj_set_member(out, "val", signed_part(entry));
        qxobj_set_str(out, "signature", sig);
    }
    qxset_free(record);
    return out;
}

RsaKey* objkey_local_sign_key(const QxSet* obj, const char* scheme) {
    QxSet* ca = objkey_get_ca(obj, scheme);
    if (!ca || !objkey_is_local_signer(ca)) return nullptr;
    RsaKey* key = objkey_rsakey(ca, scheme);
    if (key && !key->IsPrivate()) {
        rsakey_delete(key);
        return nullptr;
    }
    return key;
}

int update_siganture(const QxSet* obj, const char* scheme, RsaKey* signer, FILE* out) {
    if (!obj || !signer) return -1;
    const char* rec = objkey_key_attr(obj, scheme);
    QxSet* record = rec ? qxa_keyh_fetch(rec) : nullptr;
    if (!record) return 0;
    QxSet* entry = objkey_keyh_entry(record, dbase_keyname(scheme, 0), obj);
    if (!entry) {
        qxset_free(record);
        return -1;
    }
    QxSet* d = objkey_netobj_desc_full(subject(obj));
    const std::string h = std::string("#") + signer->GetHash();
    QxSet* held = qxobj_find_or_add(entry, "objdesc", 0);
    if (h == qxobj_get_str(entry, "shash") && d && held && text_of(held) == text_of(d)) {
        if (qx_verbose) std::printf("update_siganture: %s: signature is up to date\n", qxset_name(obj));
        qxset_free(d);
        qxset_free(record);
        return 0;
    }
    qxobj_set_str(entry, "shash", h.c_str());
    if (d) qxobj_set_member(entry, "objdesc", d);
    QxSet* signed_obj = signer->SignObject(signed_part(entry));
    int result = -1;
    if (signed_obj) {
        qxobj_set_str(entry, "signature", qxobj_get_str(signed_obj, "signature"));
        qxset_free(signed_obj);
        result = out ? (qxset_fprint(out, record, nullptr) == 0 ? 0 : -1) : qxa_keyh_update(record);
    }
    qxset_free(record);
    return result;
}

QxSharedKeyRef objkey_shared_key(const QxSet* a, const QxSet* b, const char* scheme, int* size, const char** reason) {
    QxSet* ka = objkey_key_object(a, scheme);
    QxSet* kb = objkey_key_object(b, scheme);
    QxSharedKeyRef shared;
    bool valid = ka && kb;
    if (valid && scheme && strncasecmp(scheme, "skip", 4) == 0)
        valid = skip_key_valid(ka, reason) == 1 && skip_key_valid(kb, reason) == 1;
    if (valid) shared = get_shared_key(ka, kb, scheme, size);
    qxset_free(ka);
    qxset_free(kb);
    return shared;
}

void objref_release(QxSet* set) { QxSet_unref(set); }
