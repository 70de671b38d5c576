// Helpers shared by the site-database files; callers hold the lock.
#pragma once

class QxSet;

// Opens the database when it is not open: 0, -1 when it cannot be used.
int qxuserc_db_ensure_open();
// The value text of an option, "" when missing (lock held, database open).
const char* qxuserc_db_option_text(const char* key);
// Sets an option's text, or removes it for null, and saves; the save's result.
int qxuserc_db_put_option(const char* key, const char* value);
