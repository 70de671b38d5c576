/*
 * Compares the certificate viewer with the openssl program, which both makes the test certificates
 * and serves as the reference for what their fields say. The fixture runs it through the shell and
 * keeps keys and certificates in a directory named after the process. One test parses the DER
 * bytes and checks field by field; the other has a scripted user look at both tabs of the dialog
 * and then passes it bytes that must be refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "win32/QXenc/qxenc_cert.h"

namespace {

// Returns what the command wrote to its standard output. The exit status is dropped, so a failure
// shows only as missing output or a missing file.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Certificates made by the openssl tool, and what it prints of them.
class CertFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown runs after a skip too; dir is still empty then, and remove_all finds nothing to
        // delete.
        if (run("command -v openssl").empty()) GTEST_SKIP() << "the openssl program is not installed";
        dir = std::filesystem::temp_directory_path() / ("qxcert-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // A self-signed certificate with the key of keyopt, in DER.
    std::string make(const std::string& name, const std::string& keyopt, const std::string& subject) {
        const std::string base = (dir / name).string();
        // keyopt is left unquoted because it may carry further options, as the "ec -pkeyopt ..."
        // row does. The subject stands in single quotes and so must not contain one.
        run("openssl req -x509 -newkey " + keyopt + " -nodes -keyout " + base + ".key -subj '" + subject +
            "' -days 30 -set_serial 0x0badc0ffee -outform DER -out " + base + ".der 2>/dev/null");
        return base + ".der";
    }
    // openssl x509's lines as key -> value.
    std::map<std::string, std::string> printed(const std::string& der) {
        std::istringstream in(run("openssl x509 -inform DER -in " + der +
                                  " -noout -subject -issuer -serial -dates -fingerprint -md5"));
        std::map<std::string, std::string> m;
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            // Cut at the first '=' only, since names contain more of them: "subject=CN = user"
            // becomes "subject" and "CN = user".
            if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return m;
    }
    std::filesystem::path dir;
};

}  // namespace

// The viewer's fields are what openssl prints, and the algorithm is the
// certificate's own (not always RSA).
TEST_F(CertFixture, FieldsEqualWhatOpensslPrints) {
    struct Case {
        const char* name;
        const char* keyopt;
        const char* subject;
        const char* algorithm;
    } cases[] = {
        {"rsa", "rsa:2048", "/C=US/O=Acme Corp/CN=alice", "rsaEncryption"},
        {"ec", "ec -pkeyopt ec_paramgen_curve:prime256v1", "/O=Beta/OU=VPN/CN=bob", "id-ecPublicKey"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string der = make(c.name, c.keyopt, c.subject);
        const std::vector<uint8_t> bytes = read_file(der);
        ASSERT_FALSE(bytes.empty());
        QxencCertFields f;
        ASSERT_EQ(qxenc_cert_fields(bytes.data(), bytes.size(), &f), 0);
        // Not const, because operator[] is used on it: a line openssl did not print reads as an
        // empty string and fails against a filled field.
        std::map<std::string, std::string> o = printed(der);
        EXPECT_EQ(f.dn, o["subject"]);
        EXPECT_EQ(f.issued_by, o["issuer"]);
        EXPECT_EQ(f.serial, o["serial"]);
        EXPECT_EQ(f.valid_from, o["notBefore"]);
        EXPECT_EQ(f.expires_on, o["notAfter"]);
        std::string md5 = o["md5 Fingerprint"];
        // openssl prints the digits in upper case and the viewer uses lower case; the colons stay
        // as they are.
        std::transform(md5.begin(), md5.end(), md5.begin(), [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_EQ(f.fingerprint, md5);
        EXPECT_EQ(f.algorithm, c.algorithm);
    }
}

TEST_F(CertFixture, TheDialogShowsBothTabsAndRefusesDamagedOnes) {
    const std::vector<uint8_t> user_cert = read_file(make("u", "rsa:2048", "/CN=user"));
    const std::vector<uint8_t> ca_cert = read_file(make("c", "rsa:2048", "/CN=authority"));
    QxScriptedUser user;
    std::string first, second;
    user.on_dialog(QXENC_IDD_CERTIFICATE, [&](HWND d) {
        first = qx_dlg_item_text(d, QXENC_CERT_DN);
        QxScriptedUser::select(d, QXENC_CERT_TABS, 1);
        // Dispatches what is queued, so that the tab change has been handled before the same field
        // is read again.
        MSG m;
        while (PeekMessage(&m, 1)) DispatchMessage(&m);
        second = qx_dlg_item_text(d, QXENC_CERT_DN);
        QxScriptedUser::click(d, IDOK);
    });
    EXPECT_EQ(qxenc_certificate_dialog(0, user_cert, ca_cert), IDOK);
    EXPECT_EQ(first, "CN = user");
    EXPECT_EQ(second, "CN = authority");

    std::vector<uint8_t> cut(user_cert.begin(), user_cert.begin() + static_cast<long>(user_cert.size() / 2));
    // Half a certificate, no bytes at all, and 64 equal bytes. The user's certificate stays good,
    // so one bad certificate of the two is enough for the box and -1.
    for (const std::vector<uint8_t>& bad : {cut, std::vector<uint8_t>{}, std::vector<uint8_t>(64, 0x30)}) {
        user.answer_box("Cannot read certificate", IDOK);
        EXPECT_EQ(qxenc_certificate_dialog(0, user_cert, bad), -1);
    }
    // An answer left over would mean that one of the boxes never appeared.
    EXPECT_EQ(user.pending(), 0u);
}
