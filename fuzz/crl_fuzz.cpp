// Revocation lists and bundles from outside (IKE payloads, a topology
// reply, a fetched body, directory values): option 0 builds a list and
// prints it, 1 splits a bundle, 2 hands the payload to a running HTTP fetch
// as its body, 3 hands it to a running LDAP fetch as attribute values (one
// a line, the first line's values as a partial result).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "lib/qxcrypto/qxcert/qxcrl.h"
#include "lib/qxobj/qxobj.h"

namespace {

crl_fetch_cb g_http_cb = nullptr;
qxCRL_ldap_result_fn g_ldap_cb = nullptr;
void* g_arg = nullptr;
int g_done = 0;

Snatcher* capture_http(const char*, crl_fetch_cb cb, void* arg) {
    g_http_cb = cb;
    g_arg = arg;
    static int token;
    return reinterpret_cast<Snatcher*>(&token);
}

int capture_ldap(const char*, const char**, const char**, qxCRL_ldap_result_fn cb, void* arg) {
    g_ldap_cb = cb;
    g_arg = arg;
    return 0;
}

void done(int status, qxCRL* list, int64_t, void*) {
    if ((status == 0) != (list != nullptr)) std::abort();
    g_done++;
}

// Any certificate object will do: what the fetch reads is the body.
qxCert* some_cert() {
    static const uint8_t junk[] = {0x30, 0x00};
    return new qxCert(junk, sizeof junk);
}

QxSet* ldap_result(const std::string& lines) {
    QxSet* result = qxset_new("result");
    QxSet* values = qxobj_find_or_add(result, "certificaterevocationlist", 1);
    size_t start = 0;
    while (start <= lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        qxobj_put_elem(values, qxset_new(lines.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const auto* bytes = reinterpret_cast<const uint8_t*>(in.payload.data());
    const auto len = static_cast<int32_t>(in.payload.size());
    switch (in.options % 4) {
    case 0: {
        qxCRL crl(bytes, len);
        FILE* sink = std::fopen("/dev/null", "w");
        if (sink) {
            crl.print(sink, 3, 1);
            std::fclose(sink);
        }
        AsnInt serial(1);
        crl.revoked_at(serial);
        crl.DistPointMatches(nullptr, 0);
        qxCRLCache_Push(&crl);
        qxCRLCache_clear();
        return 0;
    }
    case 1: {
        qxCertList certs, crls;
        const int rc = qxPKCS72CertCRL(bytes, len, &certs, &crls);
        if (rc != 0 && rc != -1) std::abort();
        if (rc == -1 && (certs.count() || crls.count())) std::abort();
        return 0;
    }
    default: {
        const bool http = in.options % 4 == 2;
        qxCRL_set_http_fetch(capture_http);
        qxCRL_set_ldap_fetch(capture_ldap);
        qxCert* subject = some_cert();
        qxCert* issuer = some_cert();
        QxSet* ca = qxset_new("fuzz_ca");
        const std::string uri = "http://crl.example.com/a.crl";
        qxGeneralName url(qxGeneralName::kUri, reinterpret_cast<const uint8_t*>(uri.data()),
                          static_cast<int32_t>(uri.size()));
        qxASN_Name dn_value;
        dn_value.Select(qxASN_Name::rdnSequence);
        qxGeneralName dn(dn_value);
        g_done = 0;
        if (qxFetchCRL_do_fetch(http ? url : dn, subject, issuer, 0, ca, qxCertGrace(), done, nullptr) != 2)
            std::abort();
        if (http) {
            uint32_t status = 1;
            char* content = const_cast<char*>(in.payload.data());
            int length = len;
            g_http_cb(&status, &content, &length, g_arg);
        } else {
            const std::string all(in.payload);
            const size_t cut = all.find('\n');
            if (cut != std::string::npos) {
                QxSet* first = ldap_result(all.substr(0, cut));
                const int more = g_ldap_cb(g_arg, first, 0);
                qxset_free(first);
                if (more == 1) {
                    QxSet* rest = ldap_result(all.substr(cut + 1));
                    g_ldap_cb(g_arg, rest, 1);
                    qxset_free(rest);
                }
            } else {
                QxSet* only = ldap_result(all);
                g_ldap_cb(g_arg, only, 1);
                qxset_free(only);
            }
        }
        // The fetch has ended once, whatever the input held.
        if (g_done != 1 || qxCRL_fetches_pending() != 0) std::abort();
        qxFreeSigned(subject);
        qxFreeSigned(issuer);
        qxset_free(ca);
        qxCRLCache_clear();
        return 0;
    }
    }
}
