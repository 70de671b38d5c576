// A gateway's answer to a QXZ key request as RDP hands it to the reply
// handler: the reply set read from the PDU's text, from the rule's gateway
// (option bit 0 clear) or another sender (bit 0 set). In the text "@S" and
// "@D" stand for the names of the entries the request offered (key ids that
// change with every run); "@H" for the name of the gateway's CA key, so a
// key-sync entry reaches the signature check. Whatever the answer, the held
// packet gets at most one verdict, and none is left without one once the
// exchange has ended; nothing is sent (the request is never put on the wire)
// and no kernel buffer is left but the one an installed key names.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxz.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxsym.h"
#include "platform/driver/qxdriver.h"
#include "platform/registry/registry.h"
#include "qxauth/qxadb.h"
#include "qxd/rdp.h"

namespace {

QxSet* netobj(const char* name) { return qxobj_find_by_name(qxobj_db_class("netobj"), name); }

// An installation whose host and gateway "gw" (127.0.0.2) hold DH keys, and
// whose CA "ca1" holds a signing key; made once.
struct World {
    QxSet* rule = nullptr;
    std::string ca_hash;

    World() {
        const fuzz::TempDir& dir = fuzz::install_dir();
        for (const char* d : {"state", "database", "conf", "lib"}) dir.write_dir(d);
        qx_registry_set_dir(dir.file("state").c_str());
        dir.write("lib/setup.C", "(setup)\n");
        const std::string objects =
            "(objects\n  :netobj (netobj\n"
            "    : (gw :type (gateway) :ipaddr (127.0.0.2) :firewall (installed) "
            ":keymanager ( :type (refobj) :refname (\"#_ca1\")) :if0 ( :ifindex (1) :ipaddr (127.0.0.2)))\n"
            "    : (" + std::string(qx_my_hostname()) + " :type (host) :firewall (installed) :location (internal))\n"
            "    : (ca1 :type (host) :ipaddr (10.0.0.9))\n  )\n)\n";
        dir.write("conf/objects.C", objects);
        if (objfile_load_databases(nullptr) != 0 || qxa_db_init(0) != 0) std::abort();
        objfile_netobj_props(0);
        dhgroup_use_rfc3526_default();
        QxSet* mine = dhkey_from_text("qx", 0, "qx");
        QxSet* theirs = dhkey_from_text("qx", 0, "qx");
        if (!mine || !theirs) std::abort();
        qxobj_remove_member(theirs, "private");
        if (objkey_store_dh_key(netobj(qx_my_hostname()), mine, "qx") != 0 ||
            objkey_store_dh_key(netobj("gw"), theirs, "qx") != 0)
            std::abort();
        qxset_free(mine);
        qxset_free(theirs);
        EVP_PKEY* k = EVP_RSA_gen(1024);
        unsigned char* der = nullptr;
        const int n = i2d_PrivateKey(k, &der);
        RsaKey ca(der, static_cast<size_t>(n), true);
        OPENSSL_free(der);
        EVP_PKEY_free(k);
        QxSet* ca_key = ca.ToObject();
        qxobj_set_str(ca_key, "date", "1700000000");
        if (objkey_store_sign_key(netobj("ca1"), ca_key, "qx") != 0) std::abort();
        qxset_free(ca_key);
        ca_hash = ca.GetHash();
        rule = qxset_read_text(
            "(rule-1 :action ( : (Encrypt :type (Encrypt) :gateway (gw) :keym (any) :datam (any) :mdm (any))))");
        if (!rule) std::abort();
        QxSet_ref(rule);
    }
};

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

std::string offered(const QxSet* request, const char* side) {
    QxSet** entries = qxobj_get_members(qxobj_find_or_add(const_cast<QxSet*>(request), side, 0), nullptr);
    std::string name = entries && entries[0] ? qxset_name(entries[0]) : "";
    std::free(entries);
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in = fuzz::split_options(data, size);
    static const std::shared_ptr<QxDriver> driver = qxdrv_load(QX_KERNEL_DEVICE);
    if (!driver || qx_kernel_open() != 0) std::abort();
    static World world;
    driver->reset();

    const QxTuple held{0x0a010001, 1025, 0x7f000005, 80, 6};
    QxCryptRequest* req = qxcrypt_request_new();
    req->conn = qxconn_make(0, 0, held.src, held.sport, held.dst, held.dport, held.proto);
    req->packet_id = driver->hold_packet(QxDrvTuple{held.src, held.sport, held.dst, held.dport, held.proto});
    req->rule = world.rule;
    QxSet_ref(req->rule);
    req->rule_num = 1;
    req->local = netobj(qx_my_hostname());
    QxSet_ref(req->local);
    req->peer = qxset_new("");
    qxobj_add_member(req->peer, netobj("gw"));
    QxSet_ref(req->peer);
    const QxSet* request = nullptr;
    void* exchange = qxz_exchange_begin(req, &request);
    if (!exchange) std::abort();

    std::string text(in.payload);
    replace_all(text, "@S", offered(request, "src"));
    replace_all(text, "@D", offered(request, "dst"));
    replace_all(text, "@H", world.ca_hash);
    QxSet* reply = qxset_read_text(text.c_str());
    RdpAddr from{};
    from.command = RDP_CMD_QXZ_KEY | RDP_REPLY_BIT;
    from.peer.sin_family = AF_INET;
    from.peer.sin_addr.s_addr = htonl((in.options & 1) ? 0x7f000009 : 0x7f000002);
    const QxConnId conn = req->conn;
    int r = rdp_encryption_handler(RDP_REPLY, &from, reply, reinterpret_cast<const uint8_t*>(&conn),
                                   sizeof conn, exchange);
    if (reply) QxSet_unref(reply);
    // An answer that was ignored leaves the exchange waiting: its time-out
    // ends it, as RDP's would.
    if (r == RDP_KEEP) r = rdp_encryption_handler(RDP_EXPIRED, &from, nullptr, nullptr, 0, exchange);
    if (r != RDP_CLOSED && r != 0) std::abort();
    if (!driver->unanswered().empty() || !driver->faults().empty()) std::abort();
    const std::optional<QxDrvEntry> entry = driver->table_get("connections", std::span<const uint32_t>(held.words(), 5));
    if (entry && !entry->value.empty()) qx_kbuf_free(entry->value[0], __FILE__, __LINE__);
    if (driver->kbuf_live() != 0) std::abort();
    return 0;
}
