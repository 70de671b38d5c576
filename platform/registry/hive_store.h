// The hive files on disk: locking between processes, reloading when another
// process changed a hive, and replacing a hive whole. Internal to the
// registry library.
#pragma once

#include <functional>

#include "platform/registry/hive_tree.h"
#include "platform/registry/registry.h"

namespace qxreg {

enum class Hive { machine, user };

// Runs fn over the hive as it is now on disk, under a shared lock. A missing
// hive file is an empty hive; a damaged one gives ERROR_BADDB.
LONG read_hive(Hive hive, const std::function<LONG(const Key& root)>& fn);

// Runs fn over the hive under an exclusive lock; when fn succeeds and sets
// changed, the hive is written to a new file that replaces the old one. A
// failed write leaves the old file and the change is forgotten.
LONG write_hive(Hive hive, const std::function<LONG(Key& root, bool& changed)>& fn);

void set_state_dir(const char* dir);

}  // namespace qxreg
