// Holds a reference to a top set for the length of a test.
#pragma once

#include "lib/qxset/qxset.h"

struct Top {
    explicit Top(QxSet* s) : set(s) { QxSet_ref(set); }
    ~Top() { QxSet_unref(set); }
    Top(const Top&) = delete;
    Top& operator=(const Top&) = delete;
    QxSet* operator->() const { return set; }
    operator QxSet*() const { return set; }
    QxSet* set;
};
