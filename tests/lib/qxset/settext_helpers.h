// Shared helpers of the set text tests.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"

inline std::string text_of(const QxSet* set, QxSet* database = nullptr) {
    const char* t = qxset_sprint_scope(nullptr, 0, set, database);
    return t ? t : "<null>";
}

inline std::string read_data_file(const std::string& name) {
    std::ifstream in(std::string(QX_TEST_DATA_DIR) + "/qxset/" + name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline std::string messages_text() {
    std::string all;
    if (const char* const* m = qxset_messages())
        for (; *m; ++m) all += *m;
    return all;
}

// Owns a set read or built by a test.
struct SetHolder {
    explicit SetHolder(QxSet* s = nullptr) : set(s) { QxSet_ref(set); }
    ~SetHolder() { QxSet_unref(set); }
    SetHolder(const SetHolder&) = delete;
    SetHolder& operator=(const SetHolder&) = delete;
    QxSet* operator->() const { return set; }
    QxSet* get() const { return set; }
    QxSet* set;
};

// Equal names and members in order, leaving out the private members of a.
inline bool same_public_tree(const QxSet* a, const QxSet* b, int depth = 0) {
    if (depth > 100) return false;
    if (std::string(a->name().text()) != b->name().text()) return false;
    const QxSetMembers* ma = a->members();
    const QxSetMembers* mb = b->members();
    auto* na = ma ? ma->head() : nullptr;
    auto* nb = mb ? mb->head() : nullptr;
    for (;;) {
        while (na && na->item.name.text()[0] == '_') na = na->next.get();
        if (!na || !nb) return !na && !nb;
        if (std::string(na->item.name.text()) != nb->item.name.text()) return false;
        if (!same_public_tree(na->item.value, nb->item.value, depth + 1)) return false;
        na = na->next.get();
        nb = nb->next.get();
    }
}
