// What the accessors need of the calling thread's loaded objects databases:
// the class sets ("netobj", the current database for references by name,
// "props", ...) and the setup database.
#pragma once

class QxSet;

// The thread's class set of that name, or null when no databases are loaded.
QxSet* qxobj_db_class(const char* name);
// The thread's setup database, or null.
QxSet* qxobj_db_setup();

// For objects built in memory rather than loaded from files: installs a
// class set into the calling thread's slot of that name (borrowed: the caller
// keeps it alive; null clears it; names outside the class table are
// ignored), and the setup database (a reference is taken).
void qxobj_db_set_class(const char* name, QxSet* cls);
void qxobj_db_set_setup(QxSet* setup);
