#include "qxd/auth/qxdreload.h"

#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/qxadb.h"

int qxd_reload_database(int do_database) {
    // Keys read before belong to the databases being replaced.
    qxauth_forget_keys();
    qx_error_log(0, 0, "in qxd_reload_database do_database = %d", do_database);
    if (do_database && qxa_db_init(0) < 0) {
        qx_error_log(0, 0, "Database is lost: unable to reload\n");
        return -1;
    }
    if (objfile_reload_objects("objects.C", "database") != 0)
        qx_error_log(0, 0, "qxd_reload_database: objects reload failed");
    return 0;
}
