// Certificates, revocation lists, profiles and an entrust.ini made with the
// openssl tool in a temporary folder, once per test program: three CAs (A,
// B and an impostor with A's name but its own key), one with a certificate
// over 4096 bytes, user certificates that are valid, expire in 10 days,
// have expired, are not yet valid, are revoked, carry a key usage period,
// or carry a long name.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace entpki {

using Bytes = std::vector<uint8_t>;

// Password of the profiles made by profile() unless the caller passes another one. It goes into a
// shell command without quotes, so it has to stay free of blanks and shell characters. The same
// holds for kAuthCode.
inline const char* kPassword = "Secret12";
inline const char* kAuthCode = "AUTH-CODE-1";
// Names the enrollment profile: build() stores it as enroll/1234.p12 and protects it with
// kAuthCode instead of kPassword.
inline const long kReference = 1234;

// Runs a shell command; its standard output and exit status.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        // -1 lies outside the exit codes 0 to 255, so a shell that could not be started, or one
        // ended by a signal further down, is never taken for a command that ran and returned a
        // code.
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    // Appends by the count fread returns, so zero bytes in the output are kept.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the command and returns a wait status, not the exit code. WEXITSTATUS has a
    // meaning only after WIFEXITED holds.
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A file that cannot be opened gives an empty result and no error, just as an empty file does.
inline Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. An empty b leaves a file of zero bytes.
inline void write_bytes(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// openssl's subject line of a PEM certificate, without "subject=".
inline std::string subject_of(const std::string& pem_path) {
    // Standard error is not redirected here, unlike in Pki::sh, so openssl's complaint shows up in
    // the test output while the returned text is empty.
    std::string s = run("openssl x509 -in " + pem_path + " -noout -subject -nameopt sep_comma_plus");
    // rfind with position 0 matches only at the very start; the prefix is 8 characters long.
    if (s.rfind("subject=", 0) == 0) s = s.substr(8);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// An openssl ca time, days from now.
inline std::string when(int days) {
    // The cast comes before the multiplication so that it is done in time_t: 24856 days times
    // 86400 would already overflow a 32-bit int.
    const time_t t = time(nullptr) + static_cast<time_t>(days) * 86400;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char b[32];
    // UTC with a four-digit year, for example 20300102030405Z: 14 digits and the Z, 15 characters.
    // pkup_der_hex relies on that length.
    strftime(b, sizeof b, "%Y%m%d%H%M%SZ", &tm);
    return b;
}

// A private key usage period that ends days from now, as the DER of the
// extension's value: SEQUENCE { [1] IMPLICIT GeneralizedTime }.
inline std::string pkup_der_hex(int days) {
    const std::string t = when(days);
    // The lengths are fixed: 0F is the 15 characters from when(), and 11 is 17, those 15 plus the
    // two bytes 81 0F. Another time format in when() would make this DER wrong.
    std::string hex = "3011810F";
    char b[4];
    for (char c : t) {
        // Two hex digits for each character, so the closing Z becomes 5A. The cast keeps a
        // negative char from being widened to more digits.
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(c));
        hex += b;
    }
    return hex;
}

// Owns the temporary folder and all that is made in it. The private helpers each run one kind of
// openssl command and return whether it worked; build() chains them in the order their files
// depend on each other. Names passed between them are relative to the folder and mostly lack their
// ending, such as "valid" for valid.pem or "a" for the CA in a/.
class Pki {
public:
    // The first call makes every key and certificate and is therefore slow; later calls return the
    // same object. Callers should look at ok() before using the files.
    static Pki& get() {
        static Pki pki;
        return pki;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Converts on the first request and afterwards reads the file left by it. For "a/ca", "b/ca"
    // and "big/ca" build() has already made the DER file, so nothing is run.
    Bytes der(const std::string& pem_name) const {
        const std::string out = path(pem_name + ".der");
        if (access(out.c_str(), F_OK) != 0) sh("openssl x509 -in " + path(pem_name + ".pem") + " -outform DER -out " + out);
        return read_bytes(out);
    }
    // Takes the name given to crl(), such as "a" or "a_stale", not the name of the CA folder.
    Bytes crl_der(const std::string& name) const { return read_bytes(path(name + ".crl.der")); }
    std::string ini() const { return path("entrust.ini"); }
    bool ok() const { return ok_; }
    // openssl's subject line of a certificate, without "subject=".
    std::string subject(const std::string& pem_name) const { return subject_of(path(pem_name + ".pem")); }

    // Runs when the program's static objects are destroyed, so paths handed out earlier are good
    // until then and no keys stay behind.
    ~Pki() { std::filesystem::remove_all(dir_); }

private:
    Pki() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qxentpki-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        // Has to be set before build(), since path() and sh() both start from dir_.
        dir_ = tmpl;
        ok_ = build();
    }

    // Changes into the folder first, which is what lets the helpers use relative names such as
    // user.key. The command's output is dropped; a failure is recorded in the running test with
    // the command's text, and the false result stops the && chains of the callers.
    bool sh(const std::string& command) const {
        int status = 0;
        run("cd " + dir_ + " && " + command + " >/dev/null 2>&1", &status);
        if (status != 0) ADD_FAILURE() << "fixture command failed: " << command;
        return status == 0;
    }

    // Writes the settings for "openssl ca". The policy demands only a common name, and
    // unique_subject = no lets one CA issue the same subject twice. The last three sections are
    // the extension sets that issue() picks by name; the two pkup ones carry a key usage period
    // ending in 10 days or one day ago. The stream closes on return, before openssl reads the
    // file.
    void ca_config(const std::string& ca) const {
        std::ofstream c(path(ca + "/ca.cnf"));
        c << "[ ca ]\ndefault_ca = d\n[ d ]\ndir = " << path(ca) << "\ndatabase = $dir/index.txt\n"
          << "serial = $dir/serial\ncrlnumber = $dir/crlnumber\nnew_certs_dir = $dir\n"
          << "certificate = $dir/ca.pem\nprivate_key = $dir/ca.key\ndefault_md = sha256\n"
          << "policy = any\nunique_subject = no\ndefault_crl_days = 30\n"
          << "[ any ]\ncountryName = optional\norganizationName = optional\n"
          << "organizationalUnitName = optional\ncommonName = supplied\n"
          << "[ user ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
          << "[ pkup_soon ]\nbasicConstraints = CA:FALSE\n2.5.29.16 = DER:" << pkup_der_hex(10) << "\n"
          << "[ pkup_past ]\nbasicConstraints = CA:FALSE\n2.5.29.16 = DER:" << pkup_der_hex(-1) << "\n";
    }

    // Makes a self-signed CA with a fresh key on each call, which is why "a" and "imp" can share a
    // subject and still differ. The subject is put in single quotes for the shell, so it may hold
    // blanks but no single quote.
    bool make_ca(const std::string& ca, const std::string& subject, const std::string& extra = "") const {
        std::filesystem::create_directories(path(ca));
        // "openssl ca" expects its database to exist even when nothing has been issued yet.
        std::ofstream(path(ca + "/index.txt")).close();
        std::ofstream(path(ca + "/serial")) << "1000\n";
        std::ofstream(path(ca + "/crlnumber")) << "01\n";
        ca_config(ca);
        // -nodes leaves the CA key without a passphrase, so that later signing never stops to ask
        // for one.
        return sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ca + "/ca.key -out " + ca +
                  "/ca.pem -days 3650 -subj '" + subject + "' " + extra);
    }

    // A user certificate of ca with the shared user key.
    bool issue(const std::string& ca, const std::string& name, const std::string& subject, int from, int to,
               const std::string& ext = "user") const {
        // Needs user.key and the CA folder to exist. from and to count days from now: -30 and -1
        // give an expired certificate, 2 and 365 one that is not valid yet. -batch suppresses the
        // questions, and -preserveDN keeps the subject's parts in the order of the request instead
        // of the policy's.
        return sh("openssl req -new -key user.key -subj '" + subject + "' -out " + name + ".csr") &&
               sh("openssl ca -config " + ca + "/ca.cnf -batch -notext -preserveDN -extensions " + ext +
                  " -startdate " + when(from) + " -enddate " + when(to) + " -in " + name + ".csr -out " + name +
                  ".pem");
    }

    bool profile(const std::string& name, const std::string& cert, const std::string& ca,
                 const std::string& pass = kPassword, const std::string& extra = "") const {
        // The one user.key fits each certificate from issue(), so only the certificate name
        // varies. An empty ca leaves the CA certificate out of the profile.
        return sh("openssl pkcs12 -export -inkey user.key -in " + cert + ".pem" +
                  (ca.empty() ? "" : " -certfile " + ca + "/ca.pem") + " -passout pass:" + pass + " " + extra +
                  " -out " + name);
    }

    // The list holds whatever the CA's index marks as revoked at this moment, so a revocation has
    // to run before this call.
    bool crl(const std::string& ca, const std::string& name, const std::string& extra = "") const {
        return sh("openssl ca -config " + ca + "/ca.cnf -gencrl " + extra + " -out " + name + ".crl.pem") &&
               sh("openssl crl -in " + name + ".crl.pem -outform DER -out " + name + ".crl.der");
    }

    bool build() {
        // The comment text alone is 4500 bytes, which takes the certificate of CA "big" over 4096.
        const std::string big(4500, 'x');
        // The steps are joined by &&, so the first failure skips the rest.
        bool ok = make_ca("a", "/C=US/O=Kestrel Test/CN=Root A") && make_ca("b", "/C=US/O=Other Test/CN=Root B") &&
                  make_ca("imp", "/C=US/O=Kestrel Test/CN=Root A") &&
                  make_ca("big", "/C=US/O=Kestrel Test/CN=Root Big", "-addext 'nsComment=" + big + "'") &&
                  sh("openssl genrsa -out user.key 2048") && sh("openssl rsa -in user.key -pubout -out user_pub.pem");
        const std::string ou = "/C=US/O=Kestrel Test/OU=Engineering/CN=";
        // Used four times in one subject, giving 240 characters of unit names while each unit
        // stays under the usual limit of 64.
        const std::string long_ou = "/OU=" + std::string(60, 'o');
        // "forged" repeats the subject of "valid" and its issuer's name, so only the signature by
        // the impostor's key tells them apart.
        ok = ok && issue("a", "valid", ou + "Alice Valid", -1, 365) && issue("a", "soon", ou + "Sam Soon", -1, 10) &&
             issue("a", "expired", ou + "Eve Expired", -30, -1) && issue("a", "notyet", ou + "Nat Notyet", 2, 365) &&
             issue("a", "revoked", ou + "Rob Revoked", -1, 365) &&
             issue("a", "pkup_soon", ou + "Kim Keysoon", -1, 365, "pkup_soon") &&
             issue("a", "pkup_past", ou + "Pat Keypast", -1, 365, "pkup_past") &&
             issue("a", "longdn", "/C=US/O=Kestrel Test" + long_ou + long_ou + long_ou + long_ou + "/CN=Lee Long", -1, 365) &&
             issue("b", "other", ou + "Bob Other", -1, 365) && issue("imp", "forged", ou + "Alice Valid", -1, 365) &&
             issue("big", "bigleaf", ou + "Ben Big", -1, 365);
        // The revocation comes first so that the lists of CA "a" contain it. a_stale is made from
        // the same index, but its period ran from 20 days ago to yesterday.
        ok = ok && sh("openssl ca -config a/ca.cnf -revoke revoked.pem") && crl("a", "a") && crl("b", "b") &&
             crl("a", "a_stale", "-crl_lastupdate " + when(-20) + " -crl_nextupdate " + when(-1)) &&
             crl("imp", "imp");
        for (const char* c : {"a/ca", "b/ca", "big/ca"}) ok = ok && sh(std::string("openssl x509 -in ") + c +
                                                                        ".pem -outform DER -out " + c + ".der");
        // The later profiles each leave something out: noca has no CA certificate, nomac no
        // integrity check, clearkey an unencrypted private key, and nokey no private key at all.
        ok = ok && profile("valid.p12", "valid", "a") && profile("soon.p12", "soon", "a") &&
             profile("expired.p12", "expired", "a") && profile("notyet.p12", "notyet", "a") &&
             profile("pkup_soon.p12", "pkup_soon", "a") && profile("pkup_past.p12", "pkup_past", "a") &&
             profile("longdn.p12", "longdn", "a") && profile("big.p12", "bigleaf", "big") &&
             profile("noca.p12", "valid", "") && profile("nomac.p12", "valid", "a", kPassword, "-nomac") &&
             profile("clearkey.p12", "valid", "a", kPassword, "-keypbe NONE") &&
             sh("openssl pkcs12 -export -nokeys -in valid.pem -passout pass:" + std::string(kPassword) +
                " -out nokey.p12");
        // openssl does not create folders, so this one must be there before the profile is written
        // into it.
        std::filesystem::create_directories(path("enroll"));
        ok = ok && profile("enroll/" + std::to_string(kReference) + ".p12", "valid", "a", kAuthCode);
        if (!ok) return false;
        const Bytes whole = read_bytes(path("valid.p12"));
        // Keeps the first half, so the outer DER length promises more bytes than the file has.
        write_bytes(path("truncated.p12"), Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
        write_bytes(path("text.p12"), Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e'});
        write_bytes(path("empty.p12"), Bytes{});
        // The two token files are only named here, not made. The last two entries are malformed on
        // purpose: one has a letter where the number belongs, the other no path. The stream closes
        // on return, so the file is complete when get() hands out the object.
        std::ofstream ini(path("entrust.ini"));
        ini << "[Entrust Settings]\nManager=ca.test+709\nServer=ldap.test+389\n\n"
            << "[Toolkit]\nEnrollFolder=" << path("enroll") << "\n\n"
            << "; readers as the token vendor names them\n[Token Profiles]\n"
            << "Reader One = 1, " << path("token1.tkn") << "\n"
            << "Reader Two = 2, " << path("token2.tkn") << "\n"
            << "Broken = x, /nowhere\nNo Path = 3\n";
        return true;
    }

    // Stays empty if the temporary folder could not be made.
    std::string dir_;
    bool ok_ = false;
};

}  // namespace entpki
