// The user database of the authentication library: one hashed database
// file per installation, opened per thread, holding users, groups and the
// key records ("keyh" sets) of the objects' long-term keys.
#pragma once

#include <cstdint>

#include "qxauth/qxdb.h"

class QxSet;

// The database's name: the file is "database/qxauth.NDB" of the
// installation.
inline constexpr const char* kQxaDbName = "qxauth";
inline constexpr const char* kQxaDbDir = "database";
// Record types: key records, users, groups and user templates.
inline constexpr int kQxaKeyhType = 'k';
inline constexpr int kQxaUserType = 'u';
inline constexpr int kQxaGroupType = 'g';
inline constexpr int kQxaTemplateType = 't';

// A thread's open user database. host is the file's identifier: it keys the
// scrambling of the secret parts of stored keys, so whoever reads the file
// can undo that scrambling; it hides secrets from a glance, nothing more.
struct qxa_db_ctx {
    qxdb* db = nullptr;
    uint8_t host[6] = {};
};

// Reopens the calling thread's user database, closing an open one first.
// flag is accepted for the callers' sake. 0, or -1 on failure.
int qxa_db_init(int flag);
// Closes the calling thread's user database (also done at thread exit).
void qxa_db_close();
// The calling thread's context, or null when its database is not open.
qxa_db_ctx* qxa_db_handle();

// The key record of that name (the caller's, count 0), or null.
QxSet* qxa_keyh_fetch(const char* name);
// The same record for reading only, without a copy: valid until this
// thread's next call on its key records or its database. Null when absent.
const QxSet* qxa_keyh_view(const char* name);
// Changes whenever a record viewed before may have gone: while it stays,
// the views this thread was given stay valid and unchanged.
uint64_t qxa_keyh_generation();
// Stores the record under its name: 0, or -1 on failure.
int qxa_keyh_update(const QxSet* record);
// Removes the record of the record's name: 0 removed, 1 none there, -1 on
// failure.
int qxa_keyh_delete(const QxSet* record);
