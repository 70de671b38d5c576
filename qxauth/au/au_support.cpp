#include "qxauth/au/au_support.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/qxcrypto/qxenc/qxcrypt.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxset/qxset.h"

int au_password_matches(const char* stored, const char* typed) {
    if (!stored || !typed || std::strlen(stored) < 2) return 0;
    // A hash always begins with its salt, so comparing only the salt of a
    // '#' entry would take any password.
    if (stored[0] == '#') return 0;
    const char salt[3] = {stored[0], stored[1], '\0'};
    std::string hash;
    if (!qx_crypt_password(typed, salt, &hash)) return 0;
    return hash == stored ? 1 : 0;
}

void au_aux_free(au_aux* record) {
    if (!record) return;
    std::free(record->first);
    std::free(record->second);
    delete record;
}

void au_reply_free(au_reply* record) {
    if (!record) return;
    std::free(record->buffer);
    delete record;
}

const QxSet* au_find_server(const char* name) {
    if (!name || !*name) return nullptr;
    for (const char* cls : {"servers", "netobj"}) {
        const QxSet* db = qxobj_db_class(cls);
        if (const QxSet* obj = db ? qxobj_find_by_name(db, name) : nullptr) return obj;
    }
    return nullptr;
}

const QxSet* au_user_server(const QxSet* user_obj, const char* member) {
    const QxSet* m = user_obj ? user_obj->find_member(QxAtom(member)) : nullptr;
    if (!m) return nullptr;
    if (qxobj_is_refobj(m)) {
        // The name without its "#_".
        return au_find_server(qxobj_get_refname(m));
    }
    return au_find_server(qxobj_get_str(user_obj, member));
}
