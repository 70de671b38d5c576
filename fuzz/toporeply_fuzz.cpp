// The reply checks of a site's topology download fed a server's reply text:
// for a site with or without a stored key, with or without the user's
// login, with unsigned replies allowed or not.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "platform/registry/registry.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_manager.h"

namespace {

// The public half of one key made at start, as the record stores it.
QxSet* stored_key() {
    static QxSet* key = [] {
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512));
        if (!pkey) std::abort();
        unsigned char* der = nullptr;
        int n = i2d_PrivateKey(pkey, &der);
        if (n <= 0) std::abort();
        RsaKey k(der, static_cast<size_t>(n), true);
        OPENSSL_free(der);
        EVP_PKEY_free(pkey);
        QxSet* obj = k.ToObject();
        if (!obj) std::abort();
        qxobj_remove_member(obj, "private");
        return obj;  // kept for the process
    }();
    return key;
}

std::string text_of(const QxSet* set) {
    const char* t = qxset_sprint(nullptr, 0, set);
    return t ? t : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const fuzz::TempDir& dir = fuzz::install_dir();
    dir.clear();
    dir.write_dir("database");
    dir.write_dir("registry");
    qx_registry_set_dir(dir.file("registry").c_str());
    // Option bit 2: unsigned replies allowed.
    dir.write("database/userc.C", std::string("(database\n\t:gws ()\n\t:managers ()\n\t:options (\n") +
                                      ((in.options & 4) ? "\t\t:allow_unsigned_topo (true)\n" : "") + "\t)\n)\n");
    if (qxuserc_db_open() != 0) std::abort();

    QxSet* manager = qxset_read_text("(acme\n\t:obj (\n\t\t: (127.0.0.1)\n\t\t:type (node)\n\t)\n)");
    if (!manager) std::abort();
    // Option bit 0: the site has a stored key.
    if (in.options & 1) qxobj_set_member(manager, "key", qxobj_copy(stored_key()));
    const std::string before = text_of(manager);
    const std::string reply(in.payload);
    QxusercDownload d;
    // Option bit 1: the user logged in.
    QxusercResult r = qxuserc_manager_take_reply(manager, "(topology-request\n\t:caname (acme)\n)", reply.c_str(),
                                                 (in.options & 2) != 0, &d);
    const int code = r.code();
    if (code == 0) {
        if (!d.topology) std::abort();
    } else {
        if (code != -1 && code != 1008 && code != 1009) std::abort();
        if (d.topology || d.servers || d.properties || text_of(manager) != before) std::abort();
    }
    d.release();
    qxset_free(manager);
    qxuserc_db_close();
    qx_registry_set_dir(nullptr);
    return 0;
}
