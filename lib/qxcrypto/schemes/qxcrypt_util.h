// Small helpers of the encryption schemes.
#pragma once

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"

// Debug lines are written only when verbose logging is on.
#define QXDEBUG(...) \
    do { \
        if (qx_verbose) qx_debug_log(0, 0, __VA_ARGS__); \
    } while (0)

// The attribute's value text; null when the object has no such member.
inline const char* qxcrypt_attr(const QxSet* obj, const char* name) {
    return obj && obj->find_member(QxAtom(name)) ? qxobj_get_str(obj, name) : nullptr;
}

// Eight fresh random bytes for the kernel's own generator, as two words; a
// refused word is reported and the caller goes on.
void qxcrypt_seed_kernel();
