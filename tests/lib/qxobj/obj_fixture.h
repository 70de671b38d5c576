// Objects built for a test from (attribute, value) pairs.
#pragma once

#include <initializer_list>
#include <utility>

#include "lib/qxobj/qxobj.h"
#include "tests/lib/qxset/top_set.h"

inline QxSet* obj_with(const char* name, std::initializer_list<std::pair<const char*, const char*>> attrs) {
    QxSet* o = qxset_new(name);
    for (auto& [a, v] : attrs) qxobj_set_str(o, a, v);
    return o;
}
