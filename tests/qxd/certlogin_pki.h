// The management CA of a certificate login, made by the openssl tool once
// per program: SHA-1-signed as the management side's are, with the user's
// profile, servers it issued (one revoked, one with a certificate over 4096
// bytes) and its revocation list; another CA with a server and a list of
// its own.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/platform/entrust/pki_fixture.h"

namespace certlogin_test {

using entpki::Bytes;

inline constexpr const char* kProfilePassword = "Secret12";

class CertPki {
public:
    static CertPki& get() {
        static CertPki p;
        return p;
    }
    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    Bytes bytes(const std::string& name) const { return entpki::read_bytes(path(name)); }
    std::string subject(const std::string& pem) const { return entpki::subject_of(path(pem)); }
    ~CertPki() { std::filesystem::remove_all(dir_); }

private:
    CertPki() {
        char tmpl[] = "/tmp/qxcertlogin-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        ok_ = build();
    }
    bool sh(const std::string& command) const {
        int status = 0;
        entpki::run("cd " + dir_ + " && " + command + " >/dev/null 2>&1", &status);
        if (status != 0) ADD_FAILURE() << "fixture command failed: " << command;
        return status == 0;
    }
    bool make_ca(const std::string& ca, const std::string& subject) const {
        std::filesystem::create_directories(path(ca));
        std::ofstream(path(ca + "/index.txt")).close();
        std::ofstream(path(ca + "/serial")) << "2000\n";
        std::ofstream(path(ca + "/crlnumber")) << "01\n";
        std::ofstream c(path(ca + "/ca.cnf"));
        c << "[ ca ]\ndefault_ca = d\n[ d ]\ndir = " << path(ca) << "\ndatabase = $dir/index.txt\n"
          << "serial = $dir/serial\ncrlnumber = $dir/crlnumber\nnew_certs_dir = $dir\n"
          << "certificate = $dir/ca.pem\nprivate_key = $dir/ca.key\ndefault_md = sha1\n"
          << "policy = any\nunique_subject = no\ndefault_crl_days = 30\n"
          << "[ any ]\ncountryName = optional\norganizationName = optional\ncommonName = supplied\n"
          << "[ leaf ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature,keyEncipherment\n"
          << "[ big ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature,keyEncipherment\n"
          << "nsComment = " << std::string(4500, 'x') << "\n";
        c.close();
        return sh("openssl req -x509 -newkey rsa:2048 -nodes -sha1 -keyout " + ca + "/ca.key -out " + ca +
                  "/ca.pem -days 3650 -subj '" + subject +
                  "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
               sh("openssl x509 -in " + ca + "/ca.pem -outform DER -out " + ca + "/ca.der");
    }
    bool issue(const std::string& ca, const std::string& name, const std::string& key, const std::string& cn,
               const std::string& ext = "leaf") const {
        return sh("openssl req -new -key " + key + " -subj '/C=US/O=Kestrel Test/CN=" + cn + "' -out " + name +
                  ".csr") &&
               sh("openssl ca -config " + ca + "/ca.cnf -batch -notext -preserveDN -extensions " + ext +
                  " -startdate " + entpki::when(-1) + " -enddate " + entpki::when(365) + " -in " + name +
                  ".csr -out " + name + ".pem");
    }
    bool crl(const std::string& ca) const {
        return sh("openssl ca -config " + ca + "/ca.cnf -gencrl -out " + ca + ".crl.pem") &&
               sh("openssl crl -in " + ca + ".crl.pem -outform DER -out " + ca + ".crl.der");
    }
    bool build() {
        bool ok = make_ca("mgmt", "/C=US/O=Kestrel Test/CN=Management CA") &&
                  make_ca("other", "/C=US/O=Other Test/CN=Other CA") && sh("openssl genrsa -out server.key 2048") &&
                  sh("openssl genrsa -out user.key 2048");
        ok = ok && issue("mgmt", "server", "server.key", "topology.example") &&
             issue("mgmt", "revoked", "server.key", "revoked.example") &&
             issue("mgmt", "big", "server.key", "big.example", "big") &&
             issue("mgmt", "user", "user.key", "Alice Cert") &&
             issue("other", "otherserver", "server.key", "topology.example");
        ok = ok && sh("openssl ca -config mgmt/ca.cnf -revoke revoked.pem") && crl("mgmt") && crl("other") &&
             sh("openssl pkcs12 -export -inkey user.key -in user.pem -certfile mgmt/ca.pem -passout pass:" +
                std::string(kProfilePassword) + " -out user.p12");
        std::ofstream(path("entrust.ini")) << "[Entrust Settings]\n";
        return ok;
    }
    std::string dir_;
    bool ok_ = false;
};

inline CertPki& pki() { return CertPki::get(); }

using ServerCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A server's context with a certificate of the PKI and the server key,
// asking for the client's certificate under the management CA; null when
// one of them does not load.
inline ServerCtx server_ctx(const std::string& cert) {
    ServerCtx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) return ctx;
    SSL_CTX_set_security_level(ctx.get(), 0);
    if (SSL_CTX_use_certificate_file(ctx.get(), pki().path(cert).c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), pki().path("server.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx.get(), pki().path("mgmt/ca.pem").c_str(), nullptr) != 1)
        return ServerCtx(nullptr, SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return ctx;
}

}  // namespace certlogin_test
