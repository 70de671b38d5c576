/*
 * Each registry call works in two steps. It first turns the handle into a copied hive, path and
 * set of rights from a process-wide table, then passes a callback to read_hive or write_hive,
 * which walks from the hive's root to the key and does the work there. The table's mutex is let go
 * before a hive is entered, and no pointer into a tree outlives its callback, so a handle stays a
 * mere path between calls. Callbacks for writing report through changed whether they altered the
 * tree. RecursiveRegDeleteKey is built on the public calls instead.
 */
#include "platform/registry/registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/registry/hive_store.h"
#include "platform/registry/hive_tree.h"

using qxreg::Hive;
using qxreg::Key;
using qxreg::Value;

namespace {

// An open key: its hive, its path from the hive's root and the rights it was
// opened with. Keys are found again by path at each call, so a handle whose
// key another process deleted reports ERROR_KEY_DELETED.
struct OpenKey {
    Hive hive = Hive::machine;
    // Empty for a hive's root; otherwise one name a level, so "a\\b" is stored as "a", "b".
    std::vector<std::string> path;
    REGSAM sam = 0;
};

// Handles are numbers from a table, never pointers, so that a stale or
// made-up handle is refused instead of followed. Numbers are not reused.
constexpr std::uintptr_t kFirstHandle = std::uintptr_t{1} << 40;
// Guards both the table and the next number, which threads opening and closing keys share.
std::mutex g_handles_mutex;
std::unordered_map<std::uintptr_t, OpenKey> g_handles;
std::uintptr_t g_next_handle = kFirstHandle;

// Deleting keys needs some right to change the key, not only to read it.
constexpr REGSAM kModifyRights = DELETE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Hands back a copy of the entry, so the caller works without the lock and another thread may
// close the handle meanwhile. The predefined roots have no entry: they give an empty path and full
// rights.
LONG resolve(HKEY key, OpenKey& out) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
        out.hive = key == HKEY_LOCAL_MACHINE ? Hive::machine : Hive::user;
        out.path.clear();
        out.sam = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(g_handles_mutex);
    auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
    out = it->second;
    return ERROR_SUCCESS;
}

HKEY register_handle(OpenKey k) {
    std::lock_guard<std::mutex> guard(g_handles_mutex);
    std::uintptr_t id = g_next_handle++;
    g_handles.emplace(id, std::move(k));
    return reinterpret_cast<HKEY>(id);
}

// Splits "a\\b\\c" into its levels and appends them to path. Null or "" adds
// nothing; an empty level or an over-long name is refused.
LONG append_subkey(const char* subkey, std::vector<std::string>& path) {
    if (!subkey || !*subkey) return ERROR_SUCCESS;
    std::string_view rest(subkey);
    for (;;) {
        // Without a separator sep is npos and substr takes all that is left. "a\\b" gives "a",
        // then "b"; "a\\" leaves an empty rest after "a" and is refused, as are a leading or
        // doubled separator. On refusal path may already hold some of the levels, so callers drop
        // it.
        std::size_t sep = rest.find('\\');
        std::string_view part = rest.substr(0, sep);
        if (part.empty() || part.size() > QX_REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
        path.emplace_back(part);
        // The limit counts from the hive's root, not from the open key: a key 511 levels deep can
        // take one more level, not two.
        if (path.size() > QX_REG_MAX_DEPTH) return ERROR_INVALID_PARAMETER;
        if (sep == std::string_view::npos) return ERROR_SUCCESS;
        rest.remove_prefix(sep + 1);
    }
}

// Follows the first levels names of path and gives null at the first one missing; zero levels give
// the root. Callers pass fewer levels than path has to test the open key apart from what lies
// below it. The const_cast lets one walk serve readers and writers, so a callback of read_hive
// must not change what it gets.
Key* find_key(const Key& root, const std::vector<std::string>& path, std::size_t levels) {
    Key* k = const_cast<Key*>(&root);
    for (std::size_t i = 0; i < levels && k; ++i) k = k->find_subkey(path[i]);
    return k;
}

Key* find_key(const Key& root, const std::vector<std::string>& path) {
    return find_key(root, path, path.size());
}

// Makes null and "" the same name, that of the key's default value.
std::string_view value_name(const char* name) { return name ? std::string_view(name) : ""; }

// Copies a value's data out the way RegQueryValueEx and RegEnumValue do.
LONG copy_data(const Value& v, DWORD* type, BYTE* data, DWORD* size) {
    // The type is given even when the data turns out not to fit.
    if (type) *type = v.type;
    DWORD need = static_cast<DWORD>(v.data.size());
    if (!data) {
        if (size) *size = need;
        return ERROR_SUCCESS;
    }
    // size is not tested here: both callers refuse data without size before they come this far.
    if (*size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (need) std::memcpy(data, v.data.data(), need);
    *size = need;
    return ERROR_SUCCESS;
}

// Copies a name with its zero into a buffer of *length characters.
LONG copy_name(std::string_view n, char* name, DWORD* length) {
    // The zero needs room too: "abc" wants *length to be at least 4 and then sets it to 3. When
    // the buffer is too small, *length stays as it was and does not tell the size needed.
    if (n.size() + 1 > *length) return ERROR_MORE_DATA;
    std::memcpy(name, n.data(), n.size());
    name[n.size()] = '\0';
    *length = static_cast<DWORD>(n.size());
    return ERROR_SUCCESS;
}

// Opens subkey below key; with create, makes the missing levels too and
// says in *created whether it did.
LONG open_key(HKEY key, const char* subkey, REGSAM sam, HKEY* result, bool create = false,
              bool* created = nullptr) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    OpenKey base;
    LONG rc = resolve(key, base);
    if (rc != ERROR_SUCCESS) return rc;
    std::size_t base_levels = base.path.size();
    // The new handle starts from the base's hive and path but carries the rights asked for; base
    // keeps its own rights for the check before creating.
    OpenKey target = base;
    target.sam = sam;
    rc = append_subkey(subkey, target.path);
    if (rc != ERROR_SUCCESS) return rc;
    // Most calls find the key already there; only a missing key needs the
    // hive locked for writing.
    rc = qxreg::read_hive(base.hive, [&](const Key& root) {
        // The base key is tested by itself so that its loss reads as ERROR_KEY_DELETED. Reported
        // as ERROR_FILE_NOT_FOUND, it would lead into the create branch.
        if (!find_key(root, target.path, base_levels)) return ERROR_KEY_DELETED;
        return find_key(root, target.path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
    if (rc == ERROR_FILE_NOT_FOUND && create) {
        if (!(base.sam & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        rc = qxreg::write_hive(base.hive, [&](Key& root, bool& changed) {
            // The walk starts afresh because another process may have added or removed keys since
            // the read above. Looking for each level before adding it keeps add_subkey's rule that
            // the name is new.
            Key* k = find_key(root, target.path, base_levels);
            if (!k) return ERROR_KEY_DELETED;
            for (std::size_t i = base_levels; i < target.path.size(); ++i) {
                Key* next = k->find_subkey(target.path[i]);
                if (!next) {
                    next = k->add_subkey(target.path[i]);
                    changed = true;
                }
                k = next;
            }
            // One new level is enough: with "a" present, creating "a\\b" reports created. If
            // another process made the whole path in between, nothing is added here and the key
            // counts as opened.
            if (created) *created = changed;
            return ERROR_SUCCESS;
        });
    }
    if (rc != ERROR_SUCCESS) return rc;
    *result = register_handle(std::move(target));
    return ERROR_SUCCESS;
}

// The key behind an open handle, when the handle holds right.
LONG resolve_with(HKEY key, REGSAM right, OpenKey& k) {
    LONG rc = resolve(key, k);
    if (rc != ERROR_SUCCESS) return rc;
    // One shared bit is enough when right holds several. kModifyRights therefore accepts a handle
    // with just KEY_SET_VALUE, while one opened with KEY_READ has none of its bits and is denied.
    return (k.sam & right) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Runs fn on the key behind an open handle that holds right; a key deleted
// under the handle gives ERROR_KEY_DELETED.
template <class F>
LONG read_key(HKEY key, REGSAM right, F fn) {
    OpenKey k;
    if (LONG rc = resolve_with(key, right, k); rc != ERROR_SUCCESS) return rc;
    return qxreg::read_hive(k.hive, [&](const Key& root) {
        const Key* found = find_key(root, k.path);
        return found ? fn(*found) : ERROR_KEY_DELETED;
    });
}

// The writing twin of read_key: fn also gets changed and has to set it when it alters the key.
template <class F>
LONG write_key(HKEY key, REGSAM right, F fn) {
    OpenKey k;
    if (LONG rc = resolve_with(key, right, k); rc != ERROR_SUCCESS) return rc;
    return qxreg::write_hive(k.hive, [&](Key& root, bool& changed) {
        Key* found = find_key(root, k.path);
        return found ? fn(*found, changed) : ERROR_KEY_DELETED;
    });
}

}  // namespace

LONG RegCreateKeyEx(HKEY key, const char* subkey, DWORD /*reserved*/, const char* /*cls*/,
                    DWORD /*options*/, REGSAM sam, const void* /*security*/, HKEY* result,
                    DWORD* disposition) {
    bool created = false;
    LONG rc = open_key(key, subkey, sam, result, true, &created);
    if (rc == ERROR_SUCCESS && disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return rc;
}

LONG RegCreateKey(HKEY key, const char* subkey, HKEY* result) {
    return RegCreateKeyEx(key, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                          nullptr, result, nullptr);
}

LONG RegOpenKeyEx(HKEY key, const char* subkey, DWORD /*options*/, REGSAM sam, HKEY* result) {
    return open_key(key, subkey, sam, result);
}

LONG RegOpenKey(HKEY key, const char* subkey, HKEY* result) {
    return open_key(key, subkey, KEY_ALL_ACCESS, result);
}

LONG RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> guard(g_handles_mutex);
    // A second close of the same handle finds no entry and gives ERROR_INVALID_HANDLE. A call
    // already running keeps its own copy of the entry.
    return g_handles.erase(reinterpret_cast<std::uintptr_t>(key)) ? ERROR_SUCCESS
                                                                   : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                     DWORD* size) {
    if (data && !size) return ERROR_INVALID_PARAMETER;
    return read_key(key, KEY_QUERY_VALUE, [&](const Key& found) {
        const Value* v = found.find_value(value_name(name));
        if (!v) return ERROR_FILE_NOT_FOUND;
        return copy_data(*v, type, data, size);
    });
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD /*reserved*/, DWORD type, const BYTE* data,
                   DWORD size) {
    std::string_view n = value_name(name);
    // Null data is fine with size 0, which stores an empty value. The bound on size also keeps the
    // later casts of data sizes to DWORD exact.
    if (n.size() > QX_REG_MAX_VALUE_NAME || size > QX_REG_MAX_DATA || (size && !data))
        return ERROR_INVALID_PARAMETER;
    return write_key(key, KEY_SET_VALUE, [&](Key& found, bool& changed) {
        Value* v = found.find_value(n);
        // A new value goes to the end, which keeps the creation order that RegEnumValue shows. An
        // existing one keeps its place and the case of its name; just its type and data are
        // replaced.
        if (!v) {
            found.values.emplace_back();
            v = &found.values.back();
            v->name = std::string(n);
        }
        v->type = type;
        v->data.assign(data, data + size);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValue(HKEY key, const char* name) {
    std::string_view n = value_name(name);
    return write_key(key, KEY_SET_VALUE, [&](Key& found, bool& changed) {
        auto it = std::find_if(found.values.begin(), found.values.end(),
                               [&](const Value& v) { return qxreg::names_equal(v.name, n); });
        if (it == found.values.end()) return ERROR_FILE_NOT_FOUND;
        // Later values move down one index, so a caller that deletes while listing must ask for
        // the same index again.
        found.values.erase(it);
        changed = true;
        return ERROR_SUCCESS;
    });
}

namespace {

// With an empty subkey the target is the open key itself: for a handle on "a\\b", RegDeleteKey
// removes "b", while RegDeleteTree keeps "b" and empties it.
LONG delete_key(HKEY key, const char* subkey, bool whole_tree) {
    OpenKey k;
    LONG rc = resolve_with(key, kModifyRights, k);
    if (rc != ERROR_SUCCESS) return rc;
    std::size_t base_levels = k.path.size();
    std::vector<std::string> target = k.path;
    rc = append_subkey(subkey, target);
    if (rc != ERROR_SUCCESS) return rc;
    if (whole_tree && target.size() == base_levels) {
        // The key stays; everything in it goes.
        return qxreg::write_hive(k.hive, [&](Key& root, bool& changed) {
            Key* found = find_key(root, target);
            if (!found) return ERROR_KEY_DELETED;
            // Worked out before the clearing, after which both lists would be empty in any case. A
            // key that was empty already counts as unchanged.
            changed = !found->values.empty() || !found->subkeys.empty();
            found->values.clear();
            found->subkeys.clear();
            return ERROR_SUCCESS;
        });
    }
    // A hive's root is never deleted.
    if (target.empty()) return ERROR_ACCESS_DENIED;
    return qxreg::write_hive(k.hive, [&](Key& root, bool& changed) {
        if (!find_key(root, target, base_levels)) return ERROR_KEY_DELETED;
        // The last level is left off because removal goes through the parent, which owns its
        // subkeys. target is not empty here, so size() - 1 cannot wrap.
        Key* parent = find_key(root, target, target.size() - 1);
        Key* victim = parent ? parent->find_subkey(target.back()) : nullptr;
        if (!victim) return ERROR_FILE_NOT_FOUND;
        // Values do not stand in the way of a plain delete, subkeys do.
        if (!whole_tree && !victim->subkeys.empty()) return ERROR_ACCESS_DENIED;
        // This destroys victim and all below it, so victim must not be used afterwards.
        parent->remove_subkey(target.back());
        changed = true;
        return ERROR_SUCCESS;
    });
}

}  // namespace

LONG RegDeleteKey(HKEY key, const char* subkey) { return delete_key(key, subkey, false); }

LONG RegDeleteTree(HKEY key, const char* subkey) { return delete_key(key, subkey, true); }

LONG RecursiveRegDeleteKey(HKEY root, const char* path) {
    if (!path || !*path) return ERROR_INVALID_PARAMETER;
    HKEY key = nullptr;
    LONG r = RegOpenKeyEx(root, path, 0, KEY_ALL_ACCESS, &key);
    if (r != ERROR_SUCCESS) return r;
    // Each turn deletes the subkey at index or steps past it, so the walk
    // ends however many subkeys there are; a listing that fails (the key
    // went meanwhile) ends it too.
    for (DWORD index = 0;;) {
        char name[QX_REG_MAX_KEY_NAME + 1];
        // Set anew each turn, because RegEnumKeyEx overwrites it with the length of the name
        // found; kept from "ab", it would be 2 and too small for the next name.
        DWORD length = sizeof name;
        if (RegEnumKeyEx(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // After a deletion the next subkey slides into index. With a, b, c and b not deletable: a
        // goes at 0, b fails at 0, c goes at 1, and index 1 then ends the listing.
        if (RecursiveRegDeleteKey(key, name) != ERROR_SUCCESS) ++index;
    }
    RegCloseKey(key);
    // If a subkey was passed over, this gives ERROR_ACCESS_DENIED, which is how the caller learns
    // that the tree is not wholly gone.
    return RegDeleteKey(root, path);
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* length, DWORD* /*reserved*/,
                  char* /*class_name*/, DWORD* /*class_length*/, void* /*last_write*/) {
    if (!name || !length) return ERROR_INVALID_PARAMETER;
    return read_key(key, KEY_ENUMERATE_SUB_KEYS, [&](const Key& found) {
        if (index >= found.subkeys.size()) return ERROR_NO_MORE_ITEMS;
        return copy_name(found.subkeys[index]->name, name, length);
    });
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* length, DWORD* /*reserved*/,
                  DWORD* type, BYTE* data, DWORD* size) {
    if (!name || !length || (data && !size)) return ERROR_INVALID_PARAMETER;
    return read_key(key, KEY_QUERY_VALUE, [&](const Key& found) {
        if (index >= found.values.size()) return ERROR_NO_MORE_ITEMS;
        const Value& v = found.values[index];
        // The name is written before the data is tried. On ERROR_MORE_DATA for the data, *length
        // already holds the name's length and must be set back to the buffer size before a retry.
        LONG r = copy_name(v.name, name, length);
        if (r != ERROR_SUCCESS) return r;
        return copy_data(v, type, data, size);
    });
}

LONG RegQueryInfoKey(HKEY key, char* class_name, DWORD* class_length, DWORD* /*reserved*/,
                     DWORD* subkeys, DWORD* max_subkey_length, DWORD* max_class_length,
                     DWORD* values, DWORD* max_value_name_length, DWORD* max_value_length,
                     DWORD* security_descriptor_size, void* /*last_write*/) {
    return read_key(key, KEY_QUERY_VALUE, [&](const Key& found) {
        if (class_name && class_length && *class_length) class_name[0] = '\0';
        if (class_length) *class_length = 0;
        if (max_class_length) *max_class_length = 0;
        if (security_descriptor_size) *security_descriptor_size = 0;
        if (subkeys) *subkeys = static_cast<DWORD>(found.subkeys.size());
        if (values) *values = static_cast<DWORD>(found.values.size());
        // Name lengths leave out the zero: with subkeys "ab" and "abcd" the longest is 4, and
        // RegEnumKeyEx needs a buffer of 5.
        std::size_t longest_key = 0, longest_name = 0, longest_data = 0;
        for (const auto& s : found.subkeys) longest_key = std::max(longest_key, s->name.size());
        for (const Value& v : found.values) {
            longest_name = std::max(longest_name, v.name.size());
            longest_data = std::max(longest_data, v.data.size());
        }
        if (max_subkey_length) *max_subkey_length = static_cast<DWORD>(longest_key);
        if (max_value_name_length) *max_value_name_length = static_cast<DWORD>(longest_name);
        if (max_value_length) *max_value_length = static_cast<DWORD>(longest_data);
        return ERROR_SUCCESS;
    });
}

LONG RegFlushKey(HKEY key) {
    OpenKey k;
    // Checks the handle alone and does not look for the key, so a handle whose key was deleted
    // still succeeds.
    return resolve(key, k);
}

void qx_registry_set_dir(const char* dir) { qxreg::set_state_dir(dir); }
