// The flat accessor layer over object sets: an object is a set, an attribute
// is a member whose set's name is the value ("port" = 80 is a member named
// "port" holding a set named "80"), and the objects of a database class are
// the class's unnamed members, each named by its object name.
//
// Conventions:
// - A null attribute name means the object itself where a function says so.
// - Text results point into the value set's atom and stay valid while that
//   set lives.
// - A setter replaces the first member of that name, so an attribute holds
//   one value; its value set has no members.
// - Arrays are allocated with malloc, end with a null pointer and are freed
//   by the caller (the array only, never the sets).
// - A set made here has reference count 0 and belongs to the caller until it
//   is added to a parent.
#pragma once

#include <cstddef>
#include <cstdint>

class QxSet;

// Making and naming.
QxSet* qxset_new(const char* text);
const char* qxset_name(const QxSet* set);
void qxset_free(QxSet* set);
int qxset_member_count(const QxSet* set);
QxSet* qxobj_copy(const QxSet* set);
QxSet* qxobj_copy_shallow(const QxSet* set);
// A new object named name whose "type" holds type; when list is given the
// object is put into it as a list element, replacing an element of the same
// name.
QxSet* qxobj_new_typed(QxSet* list, const char* name, const char* type);
// 1 when both objects have the same text form, else 0.
int qxobj_equal_text(const QxSet* a, const QxSet* b);

// Attributes.
const char* qxobj_get_str(const QxSet* obj, const char* attr);
// With no attr the object itself is renamed. 0, or -1 for a null object or
// when memory runs out.
int qxobj_set_str(QxSet* obj, const char* attr, const char* text);
int qxobj_set_int(QxSet* obj, const char* attr, int n);

// Kinds of qxobj_set_typed and what its value carries.
enum QxTypedKind {
    kQxTypedHex = 16,   // an int, stored as "0x%08x"
    kQxTypedSet = 32,   // a const QxSet*, stored as a whole copy (nothing for null)
    kQxTypedText = 48,  // a const char*, stored as it stands (nothing for null)
    kQxTypedDec = 64,   // an int, stored as "%d"
};
// obj on success; null for an unknown kind, a null object or a failed store.
QxSet* qxobj_set_typed(QxSet* obj, const char* attr, int kind, intptr_t value);
QxSet* qxobj_set_dec(QxSet* obj, const char* attr, int n);

// Numbers read as the C library's strtol and strtoul in base 0 with 32-bit
// results ("0x1f" hexadecimal, "017" octal; out of range saturates).
// 1 and *out stored when the value text is present and not empty; else 0 and
// *out untouched. With no attr, get_int reads the object's own name.
int qxobj_get_int(const QxSet* obj, const char* attr, int* out);
int qxobj_get_uint(const QxSet* obj, const char* attr, unsigned int* out);
unsigned long qxobj_get_ulong(const QxSet* obj, const char* attr);
int qxobj_get_int_default(const QxSet* obj, const char* attr, int fallback);
// 1 when the value text begins with a lower-case 't' (with no attr the
// object's own name); 0 when missing.
int qxobj_get_bool(const QxSet* obj, const char* attr);
// Decodes the value's hex text: at most size bytes and at most half the
// text's length. The number of bytes, or -1 when the value is missing, empty
// or holds a character that is no hex digit.
int qxobj_get_hex(const QxSet* obj, const char* attr, uint8_t* buffer, int size);
// Stores two lower-case hex digits per byte. 0, or -1.
int qxobj_set_hex(QxSet* obj, const char* attr, const uint8_t* bytes, int length);
// The value text of "type", or null.
const char* qxobj_get_type(const QxSet* obj);
// QxSet::set_member: the object's entry takes a reference to set.
int qxobj_set_member(QxSet* obj, const char* attr, QxSet* set);
// The member set attr; when missing and create is 1 a new set with the empty
// name is stored under attr and returned.
QxSet* qxobj_find_or_add(QxSet* obj, const char* attr, int create);
int qxobj_remove_member(QxSet* obj, const char* attr);

// Members and lists.
int qxobj_add_member(QxSet* obj, QxSet* set);
int qxobj_add_named(QxSet* obj, const char* attr, QxSet* set);
int qxobj_put_elem(QxSet* obj, QxSet* set);
// Removes the first entry, of any name, holding that very set: 0, or -1.
int qxobj_remove_value(QxSet* obj, const QxSet* set);
void qxobj_clear_members(QxSet* obj);
// When they differ: empties dst, then appends every entry of src under its
// name. Safe when src lives inside dst.
void qxobj_replace_members(QxSet* dst, const QxSet* src);
int qxobj_count_members(const QxSet* obj);
// Names of the unnamed members; null when there are none.
const char** qxobj_list_names(const QxSet* obj);
// Member sets under attr (null or "": the list elements); null when none.
QxSet** qxobj_get_members(const QxSet* obj, const char* attr);
using QxObjCompare = int (*)(const void* a, const void* b);  // qsort on QxSet* elements
QxSet** qxobj_get_members_sorted(const QxSet* obj, const char* attr, QxObjCompare compare);
using QxObjTest = int (*)(const QxSet* set);
// Null when obj or test is missing, or when none passes.
QxSet** qxobj_get_members_filtered(const QxSet* obj, const char* attr, QxObjTest test);
QxSet* qxobj_member_at(const QxSet* obj, int i);
const char* qxobj_name_at(const QxSet* obj, int i);
int qxobj_has_no_members(const QxSet* obj);
int qxobj_is_empty(const QxSet* set);
QxSet* qxobj_find_by_name(const QxSet* obj, const char* text);
QxSet* qxobj_find_elem_nocase(const QxSet* obj, const char* text);
// The first unnamed member of the class named text; failing that, searched
// depth first inside the groups of the class. Each group is searched once,
// so groups that hold each other end the search.
QxSet* qxobj_find_in_db(const QxSet* cls, const char* text);
QxSet* qxobj_find_by_name_or_addr(const QxSet* obj, const char* text);
int qxobj_is_any(const QxSet* obj);
// 1 when the object's own name, or its first unnamed member's name, is
// "true" ignoring case.
int qxobj_is_true(const QxSet* obj);

// References: an object with the empty name, "type" "refobj" and "refname"
// "#_" followed by the name referred to.
QxSet* qxobj_make_ref(const QxSet* obj);
QxSet* qxobj_make_ref_name(const char* text);
int qxobj_is_refobj(const QxSet* obj);
const char* qxobj_get_refname(const QxSet* obj);
// The object named by the reference among the unnamed members of database,
// or of the thread's current database when database is null.
QxSet* qxobj_deref(const QxSet* ref, const QxSet* database);
// "Not a reference" or "Object %s not found", in a per-thread buffer.
const char* qxobj_ref_error_text(const QxSet* obj);

// Other names by which callers know the same operations.
QxSet* qxobj_find_create(QxSet* obj, const char* attr, int create);  // qxobj_find_or_add
QxSet* qxobj_find_path(const QxSet* obj, const char* text);          // qxobj_find_elem_nocase
QxSet* qxobj_deref_typed(const QxSet* obj);                          // qxobj_make_ref

// Rule and server properties.
int qxobj_is_uri_resource(const QxSet* obj);
int qxobj_has_service_resource(const QxSet* obj);
// "cacheufp": "server" 1, "client" 2, "client2nd" 3, else 0.
int ufp_server_kind(const QxSet* obj);
int qxobj_get_resource(const QxSet* obj);
int qxobj_is_negated(const QxSet* obj);
// Port expressions: "" 0-65535, ">N", ">=N", "<N", "<=N", "N-M", "N-", "N".
// Always 0.
int qxobj_port_range(const char* text, int* low, int* high);
int qxobj_src_port_range(const QxSet* obj, int* from, int* to, int* low, int* high);
int qxobj_is_static_adtr(const QxSet* obj);
void qxobj_clear_adtr(QxSet* obj);
const char* qxobj_valid_addr_name(QxSet* obj);
void qxobj_noop();
