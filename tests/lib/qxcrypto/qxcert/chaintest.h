// Helpers of the chain and revocation tests: the openssl ca fixtures under
// tests/data/pki/chains as certificate and list objects.
#pragma once

#include <initializer_list>
#include <string>

#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "tests/lib/qxcrypto/qxcert/certtest.h"

namespace chaintest {

// 2026-06-01 12:00:00Z, the instant the fixtures are made around.
constexpr int64_t kInstant = 1780315200;

inline certtest::Bytes file(const std::string& name) { return certtest::fixture("chains/" + name); }

inline qxCert* cert(const std::string& name) {
    const certtest::Bytes b = file(name + ".der");
    return new qxCert(b.data(), static_cast<int32_t>(b.size()));
}

// A list of the named certificates, in order.
inline void fill(qxCertList* list, std::initializer_list<const char*> names) {
    for (const char* n : names) list->add(cert(n));
}

// The common names of a list's certificates, joined by " ".
inline std::string names(const qxCertList& list) {
    std::string out;
    for (int i = 0; i <= list.last_used(); ++i) {
        if (!out.empty()) out += ' ';
        qxCert* c = list.cert_at(i);
        const char* t = c ? c->subject()->text() : nullptr;
        std::string s = t ? t : "-";
        const size_t cn = s.find("CN=");
        if (cn != std::string::npos) s = s.substr(cn + 3, s.find(',', cn) == std::string::npos
                                                              ? std::string::npos
                                                              : s.find(',', cn) - cn - 3);
        out += s;
    }
    return out;
}

}  // namespace chaintest
