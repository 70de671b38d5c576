// Stand-in for the thread's objects-database slots until the loader exists.
// The slots borrow their sets: whoever installs one keeps it alive.
#include "lib/qxobj/qxobjdb.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Slots {
    std::vector<std::pair<std::string, QxSet*>> classes;
    QxSet* setup = nullptr;
};

thread_local Slots t_slots;

}  // namespace

QxSet* qxobj_db_class(const char* name) {
    if (!name) return nullptr;
    for (const auto& [n, set] : t_slots.classes)
        if (n == name) return set;
    return nullptr;
}

QxSet* qxobj_db_setup() { return t_slots.setup; }

void qxobj_db_standin_set_class(const char* name, QxSet* cls) {
    if (!name) return;
    for (auto& [n, set] : t_slots.classes)
        if (n == name) {
            set = cls;
            return;
        }
    if (cls) t_slots.classes.emplace_back(name, cls);
}

void qxobj_db_standin_set_setup(QxSet* setup) { t_slots.setup = setup; }
