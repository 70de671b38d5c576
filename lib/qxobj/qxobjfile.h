// The objects databases: objects.C (in "conf"), setup.C and wellfleet.C (in
// "lib") and an optional rules file (in "conf"), loaded into the calling
// thread's own state with a merged view and one slot per class; and the
// loading and writing of single set files.
#pragma once

#include "lib/qxset/qxset.h"

// Loads one set file. Always a set while memory lasts: one with the empty
// name when the file is missing, empty or bad (bad files are logged with
// every message of the reader). The database lets the text name its objects.
QxSet* objfile_load(const char* file_name, const char* directory, QxSet* database, int report);
QxSet* load_objects_file(const char* directory, const char* file_name, QxSet* database);
QxSet* objfile_load_reported(const char* directory, const char* file_name, QxSet* database);

// Writes the set as text, with the database as scope, to the file name
// followed by ".tmp" in the directory, flushed to disk. 0, or 1 when the
// file cannot be opened or a write fails. Moving it into place is the
// caller's step.
int qxobj_write_file(const QxSet* set, const char* file_name, const char* directory, QxSet* database);

// The calling thread's databases. A missing objects.C or setup.C set ends
// the process with status 1 (only when memory runs out).
int objfile_load_databases(const char* rules_file_name);
void objfile_build_tables();
void objfile_free_databases();
// Frees, loads and builds, then refreshes the symbol index of "netobj"
// (its hosts and networks become names of the symbol tables); that result.
int objfile_reload(const char* rules_file_name);
// Makes objects (a reference taken) the thread's objects database in place
// of the one it held (released): the merged view, the class slots and the
// symbol index of "netobj" are built again. -1 for null.
int objfile_set_objects(QxSet* objects);
// Loads the file of the directory and makes it the objects database, 0; a
// missing, unreadable or bad file (logged) leaves the thread's database in
// place with its classes taken again, -1.
int objfile_reload_objects(const char* file_name, const char* directory);
// -1 without an objects database; else finds or makes the network classes
// in it and, with refresh 1, refreshes their symbol indexes; 0.
int objfile_netobj_props(int refresh);
// Writes the rules file (when named) or objects.C back, keeping the former
// contents in ".bak". Refused when that database failed to load. 0 or -1.
int objfile_save(const char* file_name);
// 0..99, raised whenever the databases change.
int objfile_generation();
// Raises it (wrapping after 99), for code that adds objects of its own.
void objfile_raise_generation();

// The thread's databases and class slots (null when not loaded).
enum class ObjfileDb { objects, setup, wellfleet, rules, merged };
QxSet* objfile_database(ObjfileDb which);
QxSet* objfile_class_slot(const char* class_name);
// The thread's current database: the "netobj" class slot.
QxSet* objfile_current_database();

// The key store's service, installed by it: without it no key updates are
// applied before a save.
using ObjfileKeyUpdates = void (*)(int save);
void objfile_set_key_updates(ObjfileKeyUpdates fn);
