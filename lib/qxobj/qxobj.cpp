#include "lib/qxobj/qxobj.h"

#include <strings.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"

namespace {

QxSet* new_set(const char* text) {
    try {
        return std::make_unique<QxSet>(QxAtom(text ? text : "")).release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The member set of attr, or null; a null attr gives null.
QxSet* member_of(const QxSet* obj, const char* attr) {
    if (!obj || !attr) return nullptr;
    return obj->find_member_text(attr);
}

// The value text of attr, or the object's own name when attr is null; null
// when the attribute is missing.
const char* value_text(const QxSet* obj, const char* attr) {
    if (!obj) return nullptr;
    if (!attr) return obj->name().text();
    const QxSet* v = member_of(obj, attr);
    return v ? v->name().text() : nullptr;
}

// strtol of a 32-bit long: the system's stored numbers were written against
// one, so values beyond it saturate instead of wrapping.
int strtol32(const char* text) {
    errno = 0;
    long long v = std::strtoll(text, nullptr, 0);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

unsigned int strtoul32(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p == '+' || *p == '-') return 0;  // a second sign is no number
    unsigned long long m = std::strtoull(p, nullptr, 0);
    if (m > UINT_MAX) return UINT_MAX;
    unsigned int v = static_cast<unsigned int>(m);
    return negative ? 0u - v : v;
}

// Key material travels as hex text: a table, so that digits and letters in
// random order cost no mispredicted branches.
constexpr auto kHexDigits = [] {
    std::array<int8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    return t;
}();

int hex_digit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

// Collects the member sets under a name (the empty atom for list elements)
// into a malloc'd, null-terminated array; null when there are none.
QxSet** collect_members(const QxSet* obj, const char* attr, QxObjTest test) {
    if (!obj) return nullptr;
    const QxAtom name(attr ? attr : "");
    std::vector<QxSet*> found;
    QxSetIter it(obj, name);
    while (QxSet* m = it.next())
        if (!test || test(m)) found.push_back(m);
    if (found.empty()) return nullptr;
    auto** out = static_cast<QxSet**>(std::malloc((found.size() + 1) * sizeof(QxSet*)));
    if (!out) return nullptr;
    for (size_t i = 0; i < found.size(); ++i) out[i] = found[i];
    out[found.size()] = nullptr;
    return out;
}

bool is_group_object(const QxSet* obj) { return qxobj_is_group(obj) != 0; }

QxSet* find_in_groups(const QxSet* cls, const QxAtom& name, std::unordered_set<const QxSet*>& visited) {
    if (!visited.insert(cls).second) return nullptr;
    QxSetIter direct(cls, QxAtom::empty_atom());
    while (QxSet* m = direct.next())
        if (m->name() == name) return m;
    QxSetIter all(cls);
    while (QxSet* m = all.next())
        if (is_group_object(m))
            if (QxSet* hit = find_in_groups(m, name, visited)) return hit;
    return nullptr;
}

// 1 when the object's own name, or its first unnamed member's name, equals
// word ignoring case.
int own_or_first_elem_is(const QxSet* obj, const char* word) {
    if (!obj) return 0;
    if (strcasecmp(obj->name().text(), word) == 0) return 1;
    const QxSet* first = obj->find_member(QxAtom::empty_atom());
    return first && strcasecmp(first->name().text(), word) == 0 ? 1 : 0;
}

}  // namespace

// ---- Making and naming ------------------------------------------------------

QxSet* qxset_new(const char* text) { return new_set(text); }

const char* qxset_name(const QxSet* set) { return set ? set->name().text() : nullptr; }

void qxset_free(QxSet* set) { QxSet_unref(set); }

int qxset_member_count(const QxSet* set) { return set ? set->member_count() : 0; }

QxSet* qxobj_copy(const QxSet* set) { return QxSet_copy(set, -1); }

QxSet* qxobj_copy_shallow(const QxSet* set) { return QxSet_copy(set, 0); }

QxSet* qxobj_new_typed(QxSet* list, const char* name, const char* type) {
    QxSet* obj = new_set(name);
    if (!obj) return nullptr;
    if (qxobj_set_str(obj, "type", type) != 0) {
        QxSet_unref(obj);
        return nullptr;
    }
    if (list && list->set_list_member(obj, "") < 0) {
        QxSet_unref(obj);
        return nullptr;
    }
    return obj;
}

int qxobj_equal_text(const QxSet* a, const QxSet* b) {
    // The writer's per-thread buffer is reused by the next call: keep the
    // first text aside.
    const char* ta = qxset_sprint(nullptr, 0, a);
    if (!ta) return 0;
    std::string first;
    try {
        first = ta;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const char* tb = qxset_sprint(nullptr, 0, b);
    return tb && first == tb ? 1 : 0;
}

// ---- Attributes -------------------------------------------------------------

const char* qxobj_get_str(const QxSet* obj, const char* attr) {
    const char* t = value_text(obj, attr);
    return t ? t : "";
}

int qxobj_set_str(QxSet* obj, const char* attr, const char* text) {
    if (!obj) return -1;
    if (!attr) {
        obj->set_name(QxAtom(text ? text : ""));
        return 0;
    }
    QxSet* value = new_set(text);
    if (!value) return -1;
    QxSet_ref(value);  // held across the store, which may notify
    int rc = obj->set_member(QxAtom(attr), value);
    QxSet_unref(value);
    return rc < 0 ? -1 : 0;
}

int qxobj_set_int(QxSet* obj, const char* attr, int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", n);
    return qxobj_set_str(obj, attr, text);
}

QxSet* qxobj_set_typed(QxSet* obj, const char* attr, int kind, intptr_t value) {
    if (!obj) return nullptr;
    char text[16];
    switch (kind) {
    case kQxTypedHex:
        std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned int>(value));
        return qxobj_set_str(obj, attr, text) == 0 ? obj : nullptr;
    case kQxTypedSet: {
        const auto* set = reinterpret_cast<const QxSet*>(value);
        if (!set) return obj;
        if (!attr) return nullptr;
        QxSet* copy = qxobj_copy(set);
        if (!copy) return nullptr;
        QxSet_ref(copy);
        int rc = obj->set_member(QxAtom(attr), copy);
        QxSet_unref(copy);
        return rc < 0 ? nullptr : obj;
    }
    case kQxTypedText: {
        const auto* t = reinterpret_cast<const char*>(value);
        if (!t) return obj;
        return qxobj_set_str(obj, attr, t) == 0 ? obj : nullptr;
    }
    case kQxTypedDec:
        std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
        return qxobj_set_str(obj, attr, text) == 0 ? obj : nullptr;
    default:
        return nullptr;
    }
}

QxSet* qxobj_set_dec(QxSet* obj, const char* attr, int n) { return qxobj_set_typed(obj, attr, kQxTypedDec, n); }

int qxobj_get_int(const QxSet* obj, const char* attr, int* out) {
    if (!out) return 0;
    const char* t = value_text(obj, attr);
    if (!t || !*t) return 0;
    *out = strtol32(t);
    return 1;
}

int qxobj_get_uint(const QxSet* obj, const char* attr, unsigned int* out) {
    if (!out || !attr) return 0;
    const char* t = value_text(obj, attr);
    if (!t || !*t) return 0;
    *out = strtoul32(t);
    return 1;
}

unsigned long qxobj_get_ulong(const QxSet* obj, const char* attr) {
    const char* t = attr ? value_text(obj, attr) : nullptr;
    return t ? strtoul32(t) : 0;
}

int qxobj_get_int_default(const QxSet* obj, const char* attr, int fallback) {
    const char* t = attr ? value_text(obj, attr) : nullptr;
    return t && *t ? std::atoi(t) : fallback;
}

int qxobj_get_bool(const QxSet* obj, const char* attr) {
    const char* t = value_text(obj, attr);
    return t && t[0] == 't' ? 1 : 0;
}

int qxobj_get_hex(const QxSet* obj, const char* attr, uint8_t* buffer, int size) {
    const char* t = value_text(obj, attr);
    if (!t || !*t || !buffer || size < 0) return -1;
    const size_t pairs = std::strlen(t) / 2;
    const size_t n = pairs < static_cast<size_t>(size) ? pairs : static_cast<size_t>(size);
    for (size_t i = 0; i < n; ++i) {
        int hi = hex_digit(t[2 * i]);
        int lo = hex_digit(t[2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        buffer[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return static_cast<int>(n);
}

int qxobj_set_hex(QxSet* obj, const char* attr, const uint8_t* bytes, int length) {
    if (!obj || length < 0 || (!bytes && length > 0)) return -1;
    static constexpr char kDigits[] = "0123456789abcdef";
    // Keys and challenges fit the stack; longer values get a buffer of their own.
    char small[257];
    std::string large;
    char* text = small;
    if (static_cast<size_t>(length) * 2 >= sizeof small) {
        try {
            large.resize(static_cast<size_t>(length) * 2);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        text = large.data();
    }
    for (int i = 0; i < length; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    text[2 * static_cast<size_t>(length)] = '\0';
    return qxobj_set_str(obj, attr, text);
}

const char* qxobj_get_type(const QxSet* obj) { return value_text(obj, obj ? "type" : nullptr); }

int qxobj_set_member(QxSet* obj, const char* attr, QxSet* set) {
    if (!obj || !set) return -1;
    return obj->set_member(QxAtom(attr ? attr : ""), set);
}

QxSet* qxobj_find_or_add(QxSet* obj, const char* attr, int create) {
    if (!obj) return nullptr;
    if (QxSet* m = obj->find_member_text(attr ? attr : "")) return m;
    if (create != 1) return nullptr;
    const QxAtom name(attr ? attr : "");
    QxSet* m = new_set("");
    if (!m) return nullptr;
    if (obj->set_member(name, m) < 0) {
        QxSet_unref(m);
        return nullptr;
    }
    return m;
}

int qxobj_remove_member(QxSet* obj, const char* attr) {
    if (!obj) return -1;
    return obj->remove_member(QxAtom(attr ? attr : ""));
}

// ---- Members and lists ------------------------------------------------------

int qxobj_add_member(QxSet* obj, QxSet* set) {
    if (!obj || !set) return 0;
    return obj->add_member(QxAtom::empty_atom(), set) == 0 ? 1 : 0;
}

int qxobj_add_named(QxSet* obj, const char* attr, QxSet* set) {
    if (!obj || !set) return 0;
    return obj->add_member(QxAtom(attr ? attr : ""), set) == 0 ? 1 : 0;
}

int qxobj_put_elem(QxSet* obj, QxSet* set) {
    if (!obj) return -1;
    return obj->set_list_member(set, "");
}

int qxobj_remove_value(QxSet* obj, const QxSet* set) {
    if (!obj || !set) return -1;
    int pos = 0;
    for (QxSetIter it(obj); QxSet* m = it.next(); ++pos)
        if (m == set) return obj->remove_member_at(pos);
    return -1;
}

void qxobj_clear_members(QxSet* obj) {
    if (!obj) return;
    while (obj->member_count() > 0) obj->remove_member_at(0);
}

void qxobj_replace_members(QxSet* dst, const QxSet* src) {
    if (!dst || dst == src) return;
    // Hold every entry of src first: emptying dst may free src itself when
    // dst was its only holder.
    struct Held {
        QxAtom name;
        QxSet* value;
    };
    std::vector<Held> held;
    if (src)
        for (QxSetIter it(src); QxSet* m = it.next();) {
            QxSet_ref(m);
            held.push_back({QxAtom(it.name()), m});
        }
    qxobj_clear_members(dst);
    for (Held& h : held) dst->add_member(h.name, h.value);
    for (Held& h : held) QxSet_unref(h.value);
}

int qxobj_count_members(const QxSet* obj) {
    int n = 0;
    for (QxSetIter it(obj, QxAtom::empty_atom()); it.next();) ++n;
    return n;
}

const char** qxobj_list_names(const QxSet* obj) {
    QxSet** members = collect_members(obj, "", nullptr);
    if (!members) return nullptr;
    size_t n = 0;
    while (members[n]) ++n;
    auto** names = static_cast<const char**>(std::malloc((n + 1) * sizeof(const char*)));
    if (names) {
        for (size_t i = 0; i < n; ++i) names[i] = members[i]->name().text();
        names[n] = nullptr;
    }
    std::free(members);
    return names;
}

QxSet** qxobj_get_members(const QxSet* obj, const char* attr) { return collect_members(obj, attr, nullptr); }

QxSet** qxobj_get_members_sorted(const QxSet* obj, const char* attr, QxObjCompare compare) {
    QxSet** members = collect_members(obj, attr, nullptr);
    if (members && compare) {
        size_t n = 0;
        while (members[n]) ++n;
        std::qsort(members, n, sizeof(QxSet*), compare);
    }
    return members;
}

QxSet** qxobj_get_members_filtered(const QxSet* obj, const char* attr, QxObjTest test) {
    if (!obj || !test) return nullptr;
    return collect_members(obj, attr, test);
}

QxSet* qxobj_member_at(const QxSet* obj, int i) { return obj ? obj->member_at(i) : nullptr; }

const char* qxobj_name_at(const QxSet* obj, int i) { return obj ? obj->name_at(i).text() : ""; }

int qxobj_has_no_members(const QxSet* obj) { return !obj || !obj->member_at(0) ? 1 : 0; }

int qxobj_is_empty(const QxSet* set) {
    if (!set) return 1;
    return set->name().text()[0] == '\0' && set->member_count() == 0 ? 1 : 0;
}

QxSet* qxobj_find_by_name(const QxSet* obj, const char* text) {
    if (!obj || !text) return nullptr;
    const QxAtom name(text);
    for (QxSetIter it(obj, QxAtom::empty_atom()); QxSet* m = it.next();)
        if (m->name() == name) return m;
    return nullptr;
}

QxSet* qxobj_find_elem_nocase(const QxSet* obj, const char* text) {
    if (!obj || !text) return nullptr;
    for (QxSetIter it(obj, QxAtom::empty_atom()); QxSet* m = it.next();)
        if (strcasecmp(m->name().text(), text) == 0) return m;
    return nullptr;
}

QxSet* qxobj_find_in_db(const QxSet* cls, const char* text) {
    if (!cls || !text) return nullptr;
    std::unordered_set<const QxSet*> visited;
    return find_in_groups(cls, QxAtom(text), visited);
}

QxSet* qxobj_find_by_name_or_addr(const QxSet* obj, const char* text) {
    if (!obj || !text) return nullptr;
    const QxAtom name(text);
    for (QxSetIter it(obj, QxAtom::empty_atom()); QxSet* m = it.next();)
        if (m->name() == name || std::strcmp(qxobj_get_str(m, "ipaddr"), text) == 0) return m;
    return nullptr;
}

int qxobj_is_any(const QxSet* obj) { return own_or_first_elem_is(obj, "any"); }

int qxobj_is_true(const QxSet* obj) { return own_or_first_elem_is(obj, "true"); }

// ---- References -------------------------------------------------------------

QxSet* qxobj_make_ref(const QxSet* obj) { return obj ? qxobj_make_ref_name(obj->name().text()) : nullptr; }

QxSet* qxobj_make_ref_name(const char* text) {
    std::string refname = "#_";
    refname += text ? text : "";
    QxSet* ref = new_set("");
    if (!ref) return nullptr;
    if (qxobj_set_str(ref, "type", "refobj") != 0 || qxobj_set_str(ref, "refname", refname.c_str()) != 0) {
        QxSet_unref(ref);
        return nullptr;
    }
    return ref;
}

int qxobj_is_refobj(const QxSet* obj) {
    const char* t = qxobj_get_type(obj);
    return t && strcasecmp(t, "refobj") == 0 ? 1 : 0;
}

const char* qxobj_get_refname(const QxSet* obj) {
    const char* t = value_text(obj, obj ? "refname" : nullptr);
    if (!t) return nullptr;
    return std::strlen(t) >= 2 ? t + 2 : t + std::strlen(t);
}

QxSet* qxobj_deref(const QxSet* ref, const QxSet* database) {
    if (!ref) return nullptr;
    const char* t = value_text(ref, "refname");
    if (!t || std::strlen(t) <= 2) return nullptr;
    if (!database) database = qxobj_db_class("netobj");
    if (!database) return nullptr;
    return qxobj_find_by_name(database, t + 2);
}

const char* qxobj_ref_error_text(const QxSet* obj) {
    thread_local char buffer[64];
    if (!qxobj_is_refobj(obj)) return "Not a reference";
    const char* name = qxobj_get_refname(obj);
    if (!name || std::strlen(name) >= 21) name = "";
    std::snprintf(buffer, sizeof buffer, "Object %s not found", name);
    return buffer;
}

QxSet* qxobj_find_create(QxSet* obj, const char* attr, int create) { return qxobj_find_or_add(obj, attr, create); }

QxSet* qxobj_find_path(const QxSet* obj, const char* text) { return qxobj_find_elem_nocase(obj, text); }

QxSet* qxobj_deref_typed(const QxSet* obj) { return qxobj_make_ref(obj); }
