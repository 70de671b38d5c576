// What the accessors need of the calling thread's loaded objects databases:
// the class sets ("netobj", the current database for references by name,
// "props", ...) and the setup database.
#pragma once

class QxSet;

// The thread's class set of that name, or null when no databases are loaded.
QxSet* qxobj_db_class(const char* name);
// The thread's setup database, or null.
QxSet* qxobj_db_setup();

// Until the database loader fills the thread's slots, these two entries give
// tests and early callers a way to install them (null clears a slot). The
// loader replaces this stand-in.
void qxobj_db_standin_set_class(const char* name, QxSet* cls);
void qxobj_db_standin_set_setup(QxSet* setup);
