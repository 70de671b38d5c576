// Reload of the local databases: the user database and the objects
// database of the folder "database".
#pragma once

// Drops the cached authentication keys; with do_database reopens the
// calling thread's user database (-1 when it cannot be opened, "Database is
// lost: unable to reload"). Then makes "objects.C" of "database" the
// thread's objects database; when it cannot be loaded the previous one stays
// ("qxd_reload_database: objects reload failed"). 0 or -1.
int qxd_reload_database(int do_database);
