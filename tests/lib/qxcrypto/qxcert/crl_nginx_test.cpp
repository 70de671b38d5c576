// A certificate whose distribution point names a URL on a private nginx is
// validated with the list fetched end to end through crl_fetch_start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/qxcrypto/qxcert/crl_cache.h"
#include "lib/qxcrypto/qxcert/qxcertclock.h"
#include "lib/qxcrypto/qxcert/qxcrl.h"
#include "lib/qxcrypto/qxcert/validate_api.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxevent.h"
#include "tests/lib/qxcrypto/qxcert/chaintest.h"
#include "tests/lib/qxu/nginx_server.h"

namespace fs = std::filesystem;

namespace {

// Wraps the constant in a function because qxCert_set_clock takes a callback. With time pinned,
// results don't depend on the day the test runs, for the fixtures or for the leaf's 2025 to 2030
// validity.
int64_t instant() { return chaintest::kInstant; }

// Filled in by on_done through its void pointer. The result starts at 1, which no row expects, so
// a callback that never ran can't pass for a success of 0.
struct Done {
    int calls = 0;
    int result = 1;
};

void on_done(int result, int, int, int64_t, void* arg) {
    auto* d = static_cast<Done*>(arg);
    d->calls++;
    d->result = result;
}

class CrlNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (asynctest::find_nginx().empty()) GTEST_SKIP() << "nginx is not installed (Debian package nginx)";
        // mkdtemp overwrites the X characters in place, so this has to be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qxcrl-nginx-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "www");
        fs::copy_file(certtest::fixture_path("chains/inter_crl.der"), dir_ / "www/inter.crl");
        fs::copy_file(certtest::fixture_path("chains/bundle_certs_crls.p7b"), dir_ / "www/bundle.p7b");
        std::ofstream(dir_ / "www/garbage.bin") << "this is no revocation list";
        ASSERT_TRUE(server_.start(dir_)) << "nginx did not start";
        qxCert_set_clock(instant);
        qxCRLCache_clear();
        limit_ = crl_fetch_timeout(0);
    }
    // Also runs after SetUp has skipped or failed, when dir_ may still be empty; hence the check
    // before removal. The server stops before the directory it was started on is deleted.
    void TearDown() override {
        qxCRLCache_clear();
        qxCert_set_clock(nullptr);
        server_.stop();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // A leaf by the fixtures' intermediate naming path on the server.
    qxCert* leaf(const std::string& path, const std::string& serial) {
        // The port is written into the certificate, so the server must already be running. The
        // temporary directory goes away on return, which is why the DER bytes are read into memory
        // first.
        certtest::TempDir t;
        const std::string d = t.path("");
        std::ofstream(t.path("ca.cnf"))
            << "[ca]\ndefault_ca = this\n[this]\ndir = " << d << "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\n"
            << "serial = $dir/serial\ncertificate = $dir/ca.pem\nprivate_key = " << certtest::fixture_path("chains/")
            << "inter_key.pem\ndefault_md = sha1\npolicy = anything\n[anything]\ncommonName = supplied\n"
            << "organizationName = optional\n[e]\nbasicConstraints = CA:FALSE\n"
            << "crlDistributionPoints = URI:http://127.0.0.1:" << server_.port() << path << "\n";
        // openssl ca needs its database file to exist, even with no entries. It reads the serial
        // file as hex, so "1004" becomes serial 0x1004.
        std::ofstream(t.path("index.txt")).close();
        std::ofstream(t.path("serial")) << serial << "\n";
        const std::string chains = certtest::fixture_path("chains/");
        int st = 0;
        // The && chain stops at the first failing step and leaves st nonzero. The intermediate is
        // converted to PEM first because ca.cnf names ca.pem as the issuer.
        certtest::run("cd " + d + " && openssl genrsa -out k.pem 1024 2>/dev/null && " +
                          "openssl req -new -key k.pem -subj '/CN=nginx leaf/O=Kestrevane Test' -out r.csr && " +
                          "openssl x509 -inform DER -in " + chains + "inter.der -out ca.pem && " +
                          "openssl ca -config ca.cnf -batch -notext -preserveDN -in r.csr -out leaf.pem " +
                          "-startdate 20250101000000Z -enddate 20300101000000Z -extensions e 2>/dev/null && " +
                          "openssl x509 -in leaf.pem -outform DER -out leaf.der",
                      &st);
        // An ASSERT can't be used in a function that returns a value, so a failed openssl run is
        // recorded here and execution carries on.
        EXPECT_EQ(st, 0);
        std::ifstream in(t.path("leaf.der"), std::ios::binary);
        const certtest::Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return new qxCert(b.data(), static_cast<int32_t>(b.size()));
    }
    fs::path dir_;
    asynctest::NginxServer server_;
    // Value read in SetUp and compared again after each row, so a fetch that left the setting
    // changed fails the test.
    int limit_ = 0;
};

}  // namespace

TEST_F(CrlNginx, DistributionPointFetchedThroughTheUrlFetcher) {
    // Both served forms of the list are tried with a revoked and an unrevoked serial: 1004 gives
    // -991 and 2222 gives 0. A missing file and a body that is no list both give -990, even though
    // serial 2222 is not revoked.
    struct Row {
        const char* path;
        const char* serial;
        int result;
    } rows[] = {
        {"/inter.crl", "2222", 0},
        {"/inter.crl", "1004", -991},  // the serial the list revokes
        {"/bundle.p7b", "1004", -991},
        {"/bundle.p7b", "2222", 0},
        {"/missing.crl", "2222", -990},
        {"/garbage.bin", "2222", -990},
    };
    // The revoked list is larger than the fetcher's starting limit, which
    // the fetch bounds for itself.
    ASSERT_GT(fs::file_size(dir_ / "www/inter.crl"), static_cast<uintmax_t>(limit_));
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " " + r.serial);
        // Rows share URLs, so without this the second /inter.crl row could be answered from the
        // list cached by the first and never reach the server.
        qxCRLCache_clear();
        qxCertList chain, crls;
        chain.add(leaf(r.path, r.serial));
        chaintest::fill(&chain, {"inter", "root"});
        ASSERT_NE(chain.cert_at(0), nullptr);
        const certtest::Bytes root_crl = chaintest::file("root_crl.der");
        // The root's list is handed in directly, which leaves the leaf's list as the one to be
        // fetched.
        crls.add(new qxCRL(root_crl.data(), static_cast<int32_t>(root_crl.size())));
        QxSet* ca = qxset_new("nginx_ca");
        Done d;
        int64_t earliest = 0, next = 0;
        int index = 0;
        char text[256];
        // The expected -1 means the answer is still to come through on_done. The loop is entered
        // only in that case, and it must finish within this iteration because d, chain, crls and
        // text are locals of the loop body.
        const int rc = qxCert_ValCerts(ca, &chain, &crls, &earliest, &next, qxCertGrace(900, 900), text, sizeof text,
                                       &index, on_done, &d, 7);
        EXPECT_EQ(rc, -1) << text;
        if (rc == -1) T_event_mainloop();
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.result, r.result);
        EXPECT_EQ(qxCRL_fetches_pending(), 0);
        EXPECT_EQ(crl_fetch_timeout(0), limit_);
        qxset_free(ca);
    }
}
