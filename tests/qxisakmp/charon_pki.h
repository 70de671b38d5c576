// The PKI side of the certificate cases against charon: a site database
// naming the gateway, gateway certificates under the shared PKI's CAs, and
// charon's signature connection.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxu/qxevent.h"
#include "platform/registry/registry.h"
#include "qxuserc/client/qxuserc_db.h"
#include "tests/platform/entrust/pki_fixture.h"
#include "tests/qxisakmp/netns_peer.h"

// A site database naming the gateway, in a folder of its own (QXDIR).
class GatewaySite {
public:
    // ca_hex: the DER certificate of the site's internal CA, in hex.
    // gw_extra: more attribute lines of the gateway's record; site_extra:
    // of the site's (the gateway's manager) record.
    explicit GatewaySite(const std::string& gw_addr, const std::string& ca_hex = "",
                         const std::string& gw_extra = "", const std::string& site_extra = "") {
        char tmpl[] = "/tmp/qxike_site_XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::create_directories(dir_ + "/database");
        std::filesystem::create_directories(dir_ + "/registry");
        setenv("QXDIR", dir_.c_str(), 1);
        qx_registry_set_dir((dir_ + "/registry").c_str());
        std::string db = "(database\n\t:gws (\n\t\t: (ss.gw\n\t\t\t:obj (\n\t\t\t\t: (" + gw_addr +
                         ")\n\t\t\t)\n\t\t\t:keymanager (\n\t\t\t\t:type (refobj)\n\t\t\t\t:refname (\"#_ss\")\n\t\t\t)\n"
                         "\t\t\t:qxver (4.0)\n\t\t\t:firewall (installed)\n\t\t\t:is_isakmp (true)\n\t\t\t:peers ()\n" +
                         gw_extra + "\t\t)\n\t)\n";
        if (!ca_hex.empty() || !site_extra.empty())
            db += "\t:managers (\n\t\t: (ss\n" +
                  (ca_hex.empty() ? "" : "\t\t\t:MgmtInternalCA (\n\t\t\t\t:cert (" + ca_hex + ")\n\t\t\t)\n") +
                  site_extra + "\t\t)\n\t)\n";
        netns_peer::write_file(dir_ + "/database/userc.C", db + ")\n");
        // A database another test left open is not this one.
        if (qxuserc_db_is_open()) qxuserc_db_close();
        opened_ = qxuserc_db_open() == 0;
    }
    ~GatewaySite() {
        if (qxuserc_db_is_open()) qxuserc_db_close();
        qx_registry_set_dir(nullptr);
        unsetenv("QXDIR");
        std::filesystem::remove_all(dir_);
    }
    bool opened() const { return opened_; }

private:
    std::string dir_;
    bool opened_ = false;
};

// Runs a command in the PKI's folder: true on success.
inline bool pki_sh(const std::string& command) {
    int status = 0;
    entpki::run("cd " + entpki::Pki::get().path(".") + " && " + command + " >/dev/null 2>&1", &status);
    return status == 0;
}

// Gateway certificates <prefix>_a and <prefix>_b (SHA-1, the shared 2048-bit
// key) under CA A and CA B, naming the gateway's address, with the extra
// extension lines.
inline bool issue_gateways(const std::string& prefix, const std::string& gw_addr, const std::string& extra = "") {
    std::ofstream(entpki::Pki::get().path(prefix + ".ext"))
        << "[ gw ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\nsubjectAltName = IP:" << gw_addr << "\n"
        << extra;
    for (const char* ca : {"a", "b"}) {
        const std::string n = prefix + "_" + ca;
        if (!pki_sh("openssl req -new -key user.key -subj '/C=US/O=Kestrel Test/OU=Gateways/CN=" + n + "' -out " + n +
                    ".csr") ||
            !pki_sh(std::string("openssl ca -config ") + ca + "/ca.cnf -md sha1 -batch -notext -preserveDN -extfile " +
                    prefix + ".ext -extensions gw -days 30 -in " + n + ".csr -out " + n + ".pem"))
            return false;
    }
    return true;
}

inline std::string rsa_conf(const std::string& gw_addr, bool aggressive = false) {
    return "connections {\n  rw {\n    version = 1\n    aggressive = " + std::string(aggressive ? "yes" : "no") +
           "\n    proposals = 3des-sha1-modp1024\n    local_addrs = " + gw_addr +
           "\n    local {\n      auth = pubkey\n      certs = gw.pem\n    }\n    remote {\n      auth = pubkey\n    }\n"
           "  }\n}\n";
}


// charon signs with the PKI's gateway certificate of that name (the shared
// key) and trusts CA A.
inline void give_charon_certificate(netns_peer::Charon& peer, const std::string& cert) {
    entpki::Pki& pki = entpki::Pki::get();
    const std::string d = peer.files();
    netns_peer::run("cp " + pki.path(cert + ".pem") + " " + d + "/x509/gw.pem && cp " + pki.path("user.key") + " " + d +
                    "/private/gw.key && cp " + pki.path("a/ca.pem") + " " + d + "/x509ca/ca.pem");
}

// The distribution point of CA A's list, for issue_gateways' extra lines.
inline const char* const kCaACrlPoint = "crlDistributionPoints = URI:http://127.0.0.1:9/ca_a.crl\n";

// CA A's list, served from the event loop to every fetch for the length of
// a scope; the cache starts empty and is emptied again.
class ServedCrl {
public:
    ServedCrl() {
        entpki::Pki& pki = entpki::Pki::get();
        ready_ = pki_sh("openssl ca -config a/ca.cnf -md sha1 -gencrl -out ca_a.crl.pem && openssl crl -in "
                        "ca_a.crl.pem -outform DER -out ca_a.crl.der");
        list() = entpki::read_bytes(pki.path("ca_a.crl.der"));
        qxCRLCache_clear();
        qxCRL_set_http_fetch(fetch);
    }
    ~ServedCrl() {
        qxCRL_set_http_fetch(nullptr);
        qxCRLCache_clear();
    }
    ServedCrl(const ServedCrl&) = delete;
    ServedCrl& operator=(const ServedCrl&) = delete;
    bool ready() const { return ready_ && !list().empty(); }

private:
    struct Pending {
        crl_fetch_cb cb;
        void* arg;
    };
    static entpki::Bytes& list() {
        static entpki::Bytes b;
        return b;
    }
    static void answer(void* opaque) {
        auto* p = static_cast<Pending*>(opaque);
        uint32_t status = 1;
        const entpki::Bytes& b = list();
        char* content = static_cast<char*>(std::malloc(b.size() + 1));
        std::memcpy(content, b.data(), b.size());
        int length = static_cast<int>(b.size());
        p->cb(&status, &content, &length, p->arg);
        std::free(content);
        delete p;
    }
    static Snatcher* fetch(const char*, crl_fetch_cb cb, void* arg) {
        static int token;
        T_event_timeout(5, answer, new Pending{cb, arg});
        return reinterpret_cast<Snatcher*>(&token);
    }
    bool ready_ = false;
};

// charon signs with the gateway certificate <prefix>_a of CA A (its list
// served by the caller's ServedCrl) under the connections conf: empty when
// ready, else what failed.
inline std::string signing_gateway(netns_peer::Charon& peer, const std::string& prefix, const std::string& conf) {
    if (!entpki::Pki::get().ok()) return "no PKI";
    if (!issue_gateways(prefix, peer.gw().addr, kCaACrlPoint)) return "gateway certificates not issued";
    give_charon_certificate(peer, prefix + "_a");
    return peer.load(conf) ? "" : "charon did not load the connection";
}

// The password charon's extended authentication takes from alice@test.
inline const char* const kHybridPassword = "hybrid-pw-417";

// charon signs with its certificate and asks the user by extended
// authentication, then keys the child to its own address.
inline std::string hybrid_conf(const std::string& gw_addr) {
    return "connections {\n  rw {\n    version = 1\n    proposals = 3des-sha1-modp1024\n    local_addrs = " + gw_addr +
           "\n    local {\n      auth = pubkey\n      certs = gw.pem\n    }\n    remote {\n      auth = xauth\n    }\n"
           "    children {\n      net {\n        local_ts = " + gw_addr + "/32\n        esp_proposals = 3des-sha1\n"
           "      }\n    }\n  }\n}\nsecrets {\n  xauth-alice {\n    id = alice@test\n    secret = \"" +
           kHybridPassword + "\"\n  }\n}\n";
}

// charon as a hybrid gateway (hybrid_conf, its certificate <prefix>_a) for
// the length of a scope, and the site of it that takes hybrid mode with CA
// A as its own.
class HybridGateway {
public:
    HybridGateway(netns_peer::Charon& peer, const std::string& prefix) {
        if (!crl_.ready()) {
            error_ = "CA A's list was not made";
            return;
        }
        error_ = signing_gateway(peer, prefix, hybrid_conf(peer.gw().addr));
        if (!error_.empty()) return;
        entpki::Pki& pki = entpki::Pki::get();
        if (!pki_sh("openssl x509 -in a/ca.pem -outform DER -out " + prefix + "_ca.der")) {
            error_ = "CA A's certificate was not converted";
            return;
        }
        std::string ca_hex;
        for (uint8_t b : entpki::read_bytes(pki.path(prefix + "_ca.der"))) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            ca_hex += two;
        }
        site_ = std::make_unique<GatewaySite>(peer.gw().addr, ca_hex, "", "\t\t\t:ISAKMP_hybrid_support (true)\n");
        if (!site_->opened()) error_ = "the site's database did not open";
    }
    // Empty when ready, else what failed.
    const std::string& error() const { return error_; }

private:
    ServedCrl crl_;
    std::unique_ptr<GatewaySite> site_;
    std::string error_;
};
