// The engine's layer over the certificate toolkit, with profiles and
// certificates made by the openssl tool: login texts, reference counts and
// the lock, the caller's buffer sizes, the distinguished names, signatures,
// profile creation texts and where entrust.ini is looked for.
#include "qxuserc/client/qxuserc_entrust.h"

#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxcrypto/qxcert/qxcert_toolkit.h"
#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "lib/qxcrypto/qxcert/validate_api.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_engine_hooks.h"
#include "platform/win/osinfo.h"
#include "sitedb_fixture.h"
#include "tests/platform/entrust/pki_fixture.h"

using namespace sitedb_test;
using entpki::Bytes;
using entpki::Pki;

namespace {

// Gives the text of a site database to open. With false the whole options section is absent, so
// the option's default is what gets tested, not an explicit false. Both results are string
// literals and stay valid for the whole run.
const char* kOptionsWith(bool key_check) {
    return key_check ? "(database\n\t:gws ()\n\t:managers ()\n\t:policy_servers ()\n"
                       "\t:options (\n\t\t:check_private_key_usage (true)\n\t)\n)\n"
                     : "(database\n\t:gws ()\n\t:managers ()\n\t:policy_servers ()\n)\n";
}

// Each test starts with the layer's lock created and verbose logging into a file of its own. A
// test that destroys or replaces the lock has to leave one created at its end, because TearDown's
// releases need to take it: a release that can't take the lock drops no reference.
class EntGlue : public SiteDb {
protected:
    void SetUp() override {
        SiteDb::SetUp();
        ASSERT_TRUE(pki().ok());
        ASSERT_EQ(kvEntLockCreate(), 0);
        log_ = dir_ + "/qxenc.log";
        qx_log_open(log_.c_str(), 0);
        // The verbosity is a process-wide variable, so its old value is kept for TearDown to put
        // back. The log checks in the tests count on the verbose lines.
        verbose_ = qx_verbose;
        qx_verbose = 1;
    }
    void TearDown() override {
        // Contexts go before the lock, since a release takes it. The loop variable is a reference
        // to the stored pointer, which the release sets to null.
        for (kvEntCntx*& c : contexts_) kvEntReleaseContext(&c);
        kvEntDestroylock();
        qx_verbose = verbose_;
        qx_log_close();
        SiteDb::TearDown();
    }
    static Pki& pki() { return Pki::get(); }
    std::string log_text() const { return read_text(log_); }

    // A login kept for the test; its result in *result.
    kvEntCntx* login(const std::string& profile, int* result = nullptr, const char* password = entpki::kPassword) {
        kvEntCntx* c = nullptr;
        char msg[256];
        const int r = kvEntLogin(pki().path(profile).c_str(), password, pki().ini().c_str(), &c, msg, sizeof msg);
        if (result) *result = r;
        // Kept even when the login failed, since a failed login also hands out a context that must
        // be released. The vector has its own copy of the pointer and releases it once, so a test
        // that releases the same context itself must first add a reference.
        contexts_.push_back(c);
        return c;
    }
    // A context whose certificate validations need A's list.
    kvEntCntx* login_with_crl(const std::string& profile = "valid.p12") {
        kvEntCntx* c = login(profile);
        const Bytes crl = pki().crl_der("a");
        // EXPECT rather than ASSERT: the ASSERT macros return without a value, which does not
        // compile in a function that returns a pointer.
        EXPECT_EQ(kvEntAddCRL(c, crl.data(), static_cast<int>(crl.size())), 0);
        return c;
    }

    std::string log_;
    int verbose_ = 0;
    std::vector<kvEntCntx*> contexts_;
};

TEST_F(EntGlue, LoginTextsOfValidityAndKeyPeriod) {
    // Three kinds of outcome: 0 with a text is a warning on a usable login, -1 is a refusal
    // because of the dates, and codes such as -1011 say that the profile could not be opened at
    // all. The two pkup_past.p12 rows differ in the database option alone, which turns -1 into 0.
    struct Case {
        const char* profile;
        const char* password;
        bool key_check;
        int result;
        const char* text;
    } cases[] = {
        {"valid.p12", entpki::kPassword, false, 0, ""},
        {"soon.p12", entpki::kPassword, false, 0, "Certificate will expire in less than one month"},
        {"expired.p12", entpki::kPassword, false, -1, "Certificate has expired"},
        {"notyet.p12", entpki::kPassword, false, -1, "Certificate is not yet valid"},
        {"noca.p12", entpki::kPassword, false, IKMP_WARN_NO_CA_CERTIFICATE, ""},
        {"valid.p12", "Wrong999", false, -1011, "Invalid password"},
        {"truncated.p12", entpki::kPassword, false, -1012, "Profile is damaged"},
        {"clearkey.p12", entpki::kPassword, false, -1013, "Profile is not protected by its password"},
        {"pkup_soon.p12", entpki::kPassword, true, 0, "Signing key will expire in less than one month"},
        {"pkup_past.p12", entpki::kPassword, true, -1, "Signing key has expired"},
        {"pkup_past.p12", entpki::kPassword, false, 0, ""},  // the option is off
        {"valid.p12", entpki::kPassword, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + (c.key_check ? " with the key check" : ""));
        // The key check is an option of the open database, so each row reopens it with its own
        // setting; the one from the row before has to be closed first.
        if (qxuserc_db_is_open()) qxuserc_db_close();
        open_with(kOptionsWith(c.key_check));
        kvEntCntx* ctx = nullptr;
        // Filled beforehand so that the rows expecting an empty text prove that the call clears
        // the buffer, rather than leaving it as it was.
        char msg[256] = "left over";
        EXPECT_EQ(kvEntLogin(pki().path(c.profile).c_str(), c.password, pki().ini().c_str(), &ctx, msg, sizeof msg),
                  c.result);
        EXPECT_STREQ(msg, c.text);
        ASSERT_NE(ctx, nullptr);  // the caller releases even a failed login
        // A date refusal (-1) still carries a live handle, which the release below has to log out.
        // A code such as -1011 leaves the handle null.
        EXPECT_EQ(ctx->handle != nullptr, c.result >= 0 || c.result == -1);
        EXPECT_EQ(kvEntReleaseContext(&ctx), 0);
        EXPECT_EQ(ctx, nullptr);
    }
    // A text that does not fit the buffer is not copied.
    kvEntCntx* ctx = nullptr;
    // "Certificate has expired" is 23 characters and needs 24 bytes with its NUL, so 20 are too
    // few. The result stays -1 and the buffer becomes an empty string, not a cut-off text.
    char small[20] = "x";
    EXPECT_EQ(kvEntLogin(pki().path("expired.p12").c_str(), entpki::kPassword, pki().ini().c_str(), &ctx, small,
                         sizeof small),
              -1);
    EXPECT_STREQ(small, "");
    kvEntReleaseContext(&ctx);
    // Passwords never reach the log, even when verbose.
    EXPECT_EQ(log_text().find("Wrong999"), std::string::npos);
    EXPECT_EQ(log_text().find(entpki::kPassword), std::string::npos);
    // Shows that the failed login was really logged. Without this line the two searches for
    // passwords would also succeed on an empty log.
    EXPECT_NE(log_text().find("kvEntLogin: IKMPLogin return code -1011"), std::string::npos);
}

TEST_F(EntGlue, ReferencesLogOutOnceAtTheLastRelease) {
    kvEntCntx* c = nullptr;
    // The message buffer is optional: null with size 0 is accepted.
    ASSERT_EQ(kvEntLogin(pki().path("valid.p12").c_str(), entpki::kPassword, pki().ini().c_str(), &c, nullptr, 0), 0);
    // Copied out because the context must not be read after its last release. With the bare handle
    // the toolkit itself can be asked whether the login still exists.
    const IKMPHandle handle = c->handle;
    kvEntCntx* second = c;
    ASSERT_EQ(kvEntAddRefContext(second), 0);
    // The login gave one reference and the call above added one: 1 + 1 = 2. Both pointers name the
    // same object, so either may be released first.
    EXPECT_EQ(c->refs, 2);
    char name[512];
    EXPECT_EQ(kvEntReleaseContext(&c), 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(IKMPGetEPFName(handle, name, sizeof name), IKMP_OK);  // still logged in
    EXPECT_EQ(kvEntReleaseContext(&second), 0);
    // The same question that got IKMP_OK after the first release now gets "not logged in", so the
    // logout came with the second release and not earlier.
    EXPECT_EQ(IKMPGetEPFName(handle, name, sizeof name), IKMP_ERR_NOT_LOGGED_IN);

    // A context whose login failed holds no login: its release ends none,
    // and the profile's live login stays in use.
    kvEntCntx* live = login("valid.p12");
    // Tries the same profile that is logged in as live, so a release that ended a login by profile
    // name would be noticed below.
    kvEntCntx* failed = nullptr;
    EXPECT_EQ(kvEntLogin(pki().path("valid.p12").c_str(), "Wrong999", pki().ini().c_str(), &failed, nullptr, 0),
              -1011);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->handle, nullptr);
    // A failed login counts no reference, yet its context can still be released once with result
    // 0.
    EXPECT_EQ(failed->refs, 0);
    EXPECT_EQ(kvEntReleaseContext(&failed), 0);
    EXPECT_EQ(IKMPGetEPFName(live->handle, name, sizeof name), IKMP_OK);
    // Creating a profile over one that is in use is refused with -1092. Getting that code here
    // shows that the toolkit still counts valid.p12 as active after the failed context has gone.
    EXPECT_EQ(kvEntProfileErrorText("1234", entpki::kAuthCode, "Other1234", pki().ini().c_str(),
                                    pki().path("valid.p12").c_str(), 0, nullptr, 0),
              -1092);
}

// The user interface and the engine count the same context at once.
TEST_F(EntGlue, CountsFromSeveralThreadsBalance) {
    kvEntCntx* c = login("valid.p12");
    std::vector<std::thread> threads;
    // Atomic because all the threads may add to it; a plain int would be a data race.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads with 500 pairs each make 2000 adds and 2000 releases. The fixture's own
            // reference is held throughout, so the count never falls to zero and no thread can end
            // the login under another.
            for (int i = 0; i < 500; ++i) {
                // The release sets the pointer it is given to null, so each round works on its own
                // copy; passing c would clear the variable that the other threads read.
                kvEntCntx* mine = c;
                // If the add fails, the release is skipped, so a failure does not take away a
                // reference that was never added.
                if (kvEntAddRefContext(mine) != 0 || kvEntReleaseContext(&mine) != 0) ++failures;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // Read without the lock, which is fine once all the threads have been joined.
    EXPECT_EQ(c->refs, 1);
    char name[512];
    EXPECT_EQ(IKMPGetEPFName(c->handle, name, sizeof name), IKMP_OK);
}

// A take that times out holds nothing: no count changes and no context is
// freed under the thread that holds the lock.
TEST_F(EntGlue, LockTimeOutChangesNoCount) {
    kvEntCntx* c = login("valid.p12");
    ASSERT_EQ(kvEntDestroylock(), 0);
    // Replaces the fixture's lock with one whose wait is short. The old one has to be destroyed
    // first.
    ASSERT_EQ(kvEntLockCreateWait(50), 0);
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    // Takes the layer's lock on another thread and keeps it until done is set. Waiting on cv gives
    // up the mutex m but not the layer's lock, which is what makes the main thread's takes time
    // out.
    std::thread holder([&] {
        kvEntLock();
        std::unique_lock l(m);
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return done; });
        kvEntUnLock();
    });
    {
        std::unique_lock l(m);
        // Without this wait the main thread could take the lock before the holder does, and the
        // expected time-out would not happen.
        cv.wait(l, [&] { return held; });
    }
    EXPECT_EQ(kvEntLock(), -1);
    EXPECT_EQ(kvEntUnLock(), -1);  // the failed take left nothing to release
    EXPECT_EQ(kvEntAddRefContext(c), -1);
    EXPECT_EQ(c->refs, 1);
    // The release clears the caller's pointer even when it fails, so a copy is passed and c stays
    // usable for the checks that follow.
    kvEntCntx* copy = c;
    EXPECT_EQ(kvEntReleaseContext(&copy), -1);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(c->refs, 1);
    char name[512];
    EXPECT_EQ(IKMPGetEPFName(c->handle, name, sizeof name), IKMP_OK);
    {
        // done is set under m. Otherwise the change could fall between the holder's test of it and
        // its sleep, the notification would be lost and the join would hang.
        std::lock_guard l(m);
        done = true;
    }
    cv.notify_all();
    holder.join();
    // Nested takes on one thread do not wait.
    EXPECT_EQ(kvEntLock(), 0);
    // The add takes the lock again while this thread already holds it. The single unlock below
    // then balances the outer take alone.
    EXPECT_EQ(kvEntAddRefContext(c), 0);
    EXPECT_EQ(kvEntUnLock(), 0);
    EXPECT_EQ(c->refs, 2);
    copy = c;
    // Brings the count from 2 back to 1, leaving the one reference that the fixture releases.
    kvEntReleaseContext(&copy);
    const std::string log = log_text();
    EXPECT_NE(log.find("kvEntLock: time out on lock"), std::string::npos);
    EXPECT_NE(log.find("kvEntUnLock: Cntx unbalanced lock."), std::string::npos);
    ASSERT_EQ(kvEntDestroylock(), 0);
    // With no lock at all the call fails as it does after a time-out, and only the log tells the
    // two apart.
    EXPECT_EQ(kvEntAddRefContext(c), -1);
    EXPECT_NE(log_text().find("kvEntLock: Cntx lock not initialized."), std::string::npos);
    EXPECT_EQ(kvEntDestroylock(), -1);
    EXPECT_NE(log_text().find("kvEntDestroylock: Entrust lock not initialized."), std::string::npos);
    // TearDown releases the contexts and destroys the lock, so it needs one to exist again.
    ASSERT_EQ(kvEntLockCreate(), 0);
}

TEST_F(EntGlue, CertificatesFitTheCallersRoom) {
    kvEntCntx* big = login("big.p12");
    const Bytes big_ca = entpki::read_bytes(pki().path("big/ca.der"));
    // Guards the premise of the test: the CA certificate has to be larger than the 4096 bytes
    // offered next, or the refusal would not be reached.
    ASSERT_GT(big_ca.size(), 4096u);
    std::vector<uint8_t> own(4096, 0xee), ca(4096, 0xee);
    int own_len = 4096, ca_len = 4096;
    // The lengths go in as room and come back as the size written. The user's own certificate
    // would fit here and the CA's does not; the call refuses both together and leaves both the own
    // buffer and its length untouched.
    EXPECT_EQ(kvEntGetCerts(big, own.data(), &own_len, ca.data(), &ca_len), -1);
    EXPECT_NE(log_text().find("kvEntGetCerts: CA Certifcate is too long"), std::string::npos);
    EXPECT_EQ(own_len, 4096);
    EXPECT_EQ(own[0], 0xee);  // nothing written
    EXPECT_EQ(kvEntGetCACert(big, ca.data(), &ca_len), -1);
    EXPECT_NE(log_text().find("kvEntGetCACert: CA certificate is too long"), std::string::npos);
    ca.resize(8192);
    ca_len = 8192;
    // Only the CA's buffer has grown; own_len is still 4096 from the refused call, which is enough
    // for the user's certificate.
    ASSERT_EQ(kvEntGetCerts(big, own.data(), &own_len, ca.data(), &ca_len), 0);
    EXPECT_EQ(Bytes(ca.begin(), ca.begin() + ca_len), big_ca);
    EXPECT_EQ(Bytes(own.begin(), own.begin() + own_len), pki().der("bigleaf"));

    kvEntCntx* c = login("valid.p12");
    own_len = 4096;
    // A null pair for the CA asks for the user's certificate alone.
    ASSERT_EQ(kvEntGetCerts(c, own.data(), &own_len, nullptr, nullptr), 0);
    EXPECT_EQ(Bytes(own.begin(), own.begin() + own_len), pki().der("valid"));
    // One byte less than the certificate just read, the tightest case that must fail. The length
    // stays as passed in and does not report the size needed.
    int short_len = own_len - 1;
    EXPECT_EQ(kvEntGetCert(c, own.data(), &short_len), -1);
    EXPECT_NE(log_text().find("kvEntGetCert: certificate is too long"), std::string::npos);
    EXPECT_EQ(short_len, own_len - 1);

    kvEntCntx* noca = login("noca.p12");
    // Set again because the earlier success replaced the room with the certificate's length; the
    // failures below must come from the context and not from the room.
    ca_len = 8192;
    EXPECT_EQ(kvEntGetCACert(noca, ca.data(), &ca_len), -1022);
    EXPECT_EQ(kvEntGetCACert(nullptr, ca.data(), &ca_len), -1002);
}

// The validation gives the subject of the certificate checked, as openssl
// prints it, and a name that does not fit is a failure with its length.
TEST_F(EntGlue, ValidationGivesTheSubjectName) {
    kvEntCntx* c = login_with_crl();
    for (const char* cert : {"valid", "soon"}) {
        SCOPED_TRACE(cert);
        const Bytes der = pki().der(cert);
        char dn[256];
        // In and out: the size of the buffer on entry. After success it is 0 and not the length of
        // the name; after a name that does not fit it is the size needed, with the NUL.
        int dn_len = sizeof dn;
        ASSERT_EQ(kvEntValidateCertExtendedError(c, der.data(), static_cast<int>(der.size()), dn, &dn_len), 0);
        EXPECT_EQ(dn_len, 0);
        EXPECT_EQ(dn, pki().subject(cert));
        EXPECT_NE(dn, pki().subject("a/ca"));  // not the issuer's
        char* text = nullptr;
        ASSERT_EQ(kvGetDN(c, der.data(), static_cast<int>(der.size()), &text), 0);
        EXPECT_EQ(text, pki().subject(cert));
        // kvGetDN allocates the text, and the caller frees it with free().
        std::free(text);
    }
    const Bytes ca = entpki::read_bytes(pki().path("a/ca.der"));
    char* text = nullptr;
    ASSERT_EQ(kvGetDN(c, ca.data(), static_cast<int>(ca.size()), &text), 0);
    EXPECT_EQ(text, pki().subject("a/ca"));
    std::free(text);

    const Bytes lng = pki().der("longdn");
    const std::string subject = pki().subject("longdn");
    ASSERT_GT(subject.size(), 256u);
    const int needed = static_cast<int>(subject.size()) + 1;
    struct Case {
        // Tests both sides of the limit. A subject of 300 characters would need 301 bytes: rooms
        // of 256 and 300 fail and report 301, while 301 succeeds and reports 0. As the certificate
        // validates in the last row, the failures before it come from the room alone.
        int room, result, length_after;
    } cases[] = {{256, -1, needed}, {needed - 1, -1, needed}, {needed, 0, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.room);
        // Always larger than the room told to the calls, and filled with a marker, so a write by a
        // refused call can be seen without running past the buffer.
        std::vector<char> dn(static_cast<size_t>(needed) + 8, '#');
        int dn_len = k.room;
        EXPECT_EQ(kvEntValidateCertExtendedError(c, lng.data(), static_cast<int>(lng.size()), dn.data(), &dn_len),
                  k.result);
        EXPECT_EQ(dn_len, k.length_after);
        // The first call has changed dn_len, so the room is set again inside the argument. In C++
        // an assignment yields the variable itself, so its address can be taken.
        EXPECT_EQ(kvEntLoadCertificate(c, lng.data(), static_cast<int>(lng.size()), dn.data(),
                                       &(dn_len = k.room)),
                  k.result);
        // Checked after both calls: on failure the marker shows that neither of them wrote, not
        // even part of the name.
        if (k.result == 0) EXPECT_EQ(std::string(dn.data()), subject);
        else EXPECT_EQ(dn[0], '#');
    }
    EXPECT_NE(log_text().find("kvEntValidateCertExtendedError: DN is too long"), std::string::npos);
}

// The DER subject fits the caller's room or is refused.
TEST_F(EntGlue, DerSubjectName) {
    kvEntCntx* c = login("valid.p12");
    for (const char* cert : {"valid", "longdn"}) {
        SCOPED_TRACE(cert);
        const Bytes der = pki().der(cert);
        // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate one.
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(x, nullptr);
        // Null makes i2d_X509_NAME allocate the buffer, which is why it is copied and then freed
        // with OPENSSL_free.
        unsigned char* name = nullptr;
        const int name_len = i2d_X509_NAME(X509_get_subject_name(x), &name);
        const Bytes expected(name, name + name_len);
        OPENSSL_free(name);
        X509_free(x);
        uint8_t dn[256];
        int dn_len = sizeof dn;
        const int r = kvEntGetASN1DN(c, der.data(), static_cast<int>(der.size()), dn, &dn_len);
        if (expected.size() <= sizeof dn) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(Bytes(dn, dn + dn_len), expected);
        } else {
            EXPECT_EQ(r, -1);
            // The length keeps the room passed in. This differs from the text form of the name,
            // where a refusal reports the size needed.
            EXPECT_EQ(dn_len, 256);
            EXPECT_NE(log_text().find("kvEntGetASN1DN: DN is too long"), std::string::npos);
        }
    }
}

// Only a real validation gives 0: the certificate library's toolkit road
// depends on it.
TEST_F(EntGlue, LoadCertificateFailsClosed) {
    // The four contexts differ in what they lack: nothing, a revocation list, a login, or a CA
    // certificate. The same good certificate passes with the first and must fail with each of the
    // others.
    kvEntCntx* checked = login_with_crl();
    kvEntCntx* no_list = login("valid.p12");
    kvEntCntx* failed = login("valid.p12", nullptr, "Wrong999");
    kvEntCntx* noca = login("noca.p12");
    const Bytes valid = pki().der("valid");
    const Bytes revoked = pki().der("revoked"), other = pki().der("other"), expired = pki().der("expired");
    Bytes damaged = valid;
    // Half of the DER: the outer length now promises more bytes than there are.
    damaged.resize(damaged.size() / 2);
    struct Case {
        const char* what;
        kvEntCntx* context;
        const Bytes* cert;
        int result;
    } cases[] = {
        {"valid", checked, &valid, 0},
        {"revoked", checked, &revoked, -1},
        {"expired", checked, &expired, -1},
        {"another CA's", checked, &other, -1},
        {"damaged", checked, &damaged, -1},
        {"without a list", no_list, &valid, -1},
        {"after a failed login", failed, &valid, -1},
        {"without a CA", noca, &valid, -1},
        {"without a context", nullptr, &valid, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The name buffer and its length may both be null when the caller wants only the verdict.
        // Each kind of failure gives the same -1.
        EXPECT_EQ(kvEntLoadCertificate(c.context, c.cert->data(), static_cast<int>(c.cert->size()), nullptr, nullptr),
                  c.result);
    }
    EXPECT_EQ(kvEntLoadCertificate(checked, nullptr, 0, nullptr, nullptr), -1);
    const Bytes crl = pki().crl_der("a");
    EXPECT_EQ(kvEntAddCRL(failed, crl.data(), static_cast<int>(crl.size())), -1);
    // The first 10 bytes of a list that is good as a whole. The caller sees -1, and the toolkit's
    // own code -1030 goes to the log.
    EXPECT_EQ(kvEntAddCRL(checked, crl.data(), 10), -1);
    EXPECT_NE(log_text().find("kvEntAddCRL: Could not add CRL. Error -1030"), std::string::npos);
}

// The engine's start installs the toolkit calls of the certificate
// library's validation; they reach this layer and fail closed, and the
// engine's stop removes them.
TEST_F(EntGlue, CertificateLibraryReachesTheToolkitFromEngineStart) {
    // The start hook creates the layer's lock itself, so the fixture's lock has to go first.
    ASSERT_EQ(kvEntDestroylock(), 0);
    qxuserc_engine_hooks_reset();
    const QxusercEngineHooks hooks = qxuserc_engine_hooks();
    // Getting the hooks installs nothing; the toolkit table appears when ent_createlock is called.
    EXPECT_EQ(qxCert_toolkit(), nullptr);
    ASSERT_EQ(hooks.ent_createlock(), 0);
    const qxCertToolkit* t = qxCert_toolkit();
    ASSERT_NE(t, nullptr);

    kvEntCntx* c = login("valid.p12");
    const Bytes valid = pki().der("valid"), revoked = pki().der("revoked");
    // Refused while the context has no revocation list. The same call passes once the list is
    // added below, so the table leads to a real validation and not to a fixed answer.
    EXPECT_EQ(t->kvEntLoadCertificate(c, valid.data(), static_cast<int>(valid.size()), nullptr, nullptr), -1);
    const Bytes crl = pki().crl_der("a");
    // A list cut to 20 bytes has to be refused through the table as well.
    EXPECT_EQ(t->kvEntAddCRL(c, crl.data(), 20), -1);
    ASSERT_EQ(t->kvEntAddCRL(c, crl.data(), static_cast<int>(crl.size())), 0);
    char dn[256];
    int dn_len = sizeof dn;
    ASSERT_EQ(t->kvEntLoadCertificate(c, valid.data(), static_cast<int>(valid.size()), dn, &dn_len), 0);
    EXPECT_EQ(dn, pki().subject("valid"));
    EXPECT_EQ(t->kvEntLoadCertificate(c, revoked.data(), static_cast<int>(revoked.size()), nullptr, nullptr), -1);
    EXPECT_EQ(t->kvEntLoadCertificate(nullptr, valid.data(), static_cast<int>(valid.size()), nullptr, nullptr), -1);
    uint8_t ca[4096];
    int ca_len = sizeof ca;
    ASSERT_EQ(t->kvEntGetCACert(c, ca, &ca_len), 0);
    EXPECT_EQ(Bytes(ca, ca + ca_len), entpki::read_bytes(pki().path("a/ca.der")));

    ASSERT_EQ(hooks.ent_destroylock(), 0);
    EXPECT_EQ(qxCert_toolkit(), nullptr);
    // The stop hook took the lock away together with the table; TearDown needs one again.
    ASSERT_EQ(kvEntLockCreate(), 0);
}

// With QXENC_ENTRUST_VALIDATION set the certificate library's validation
// is the toolkit's, and only a certificate that truly validates passes.
TEST_F(EntGlue, EntrustValidationRoadFailsClosed) {
    ASSERT_EQ(kvEntDestroylock(), 0);
    ASSERT_EQ(qxuserc_entrust_start(), 0);
    // The setting belongs to the whole process and has to be removed at the end, or later tests
    // would validate by the toolkit too.
    setenv("QXENC_ENTRUST_VALIDATION", "1", 1);
    kvEntCntx* good = login("valid.p12");
    kvEntCntx* failed = login("valid.p12", nullptr, "Wrong999");
    // The rows vary the certificate, the list and the context. The certificate of another CA comes
    // with that CA's own list, so the missing trust is what fails it, not a missing list. The
    // impostor's list must fail the valid certificate even though the same context was given A's
    // list in earlier rows.
    struct Case {
        const char* what;
        kvEntCntx* context;
        const char* cert;
        const char* crl;
        int result;
    } cases[] = {
        {"valid", good, "valid", "a", 0},
        {"revoked", good, "revoked", "a", -1},
        {"expired", good, "expired", "a", -1},
        {"another CA's with its list", good, "other", "b", -1},
        {"A's name, another key", good, "forged", "a", -1},
        {"list from an impostor", good, "valid", "imp", -1},
        {"after a failed login", failed, "valid", "a", -1},
        {"without a context", nullptr, "valid", "a", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes cert = pki().der(c.cert), crl = pki().crl_der(c.crl);
        EXPECT_EQ(qxCert_ValTopologyCert(c.context, cert.data(), static_cast<int>(cert.size()), crl.data(),
                                         static_cast<int>(crl.size())),
                  c.result);
    }
    // No list given and none added before: refused by the toolkit.
    kvEntCntx* fresh = login("valid.p12");
    const Bytes valid = pki().der("valid");
    qxCertList chain;
    chain.add(new qxCert(valid.data(), static_cast<int32_t>(valid.size())));
    int64_t earliest = 0;
    char text[256];
    // A missing list has a code of its own, -988, unlike the -1 of the rows above.
    EXPECT_EQ(qxCert_ValCertsKv(nullptr, fresh, &chain, nullptr, &earliest, qxCertGrace(900, 900), text, sizeof text),
              -988);
    // The engine stopped: no toolkit, nothing passes.
    ASSERT_EQ(qxuserc_entrust_stop(), 0);
    const Bytes crl = pki().crl_der("a");
    EXPECT_EQ(qxCert_ValTopologyCert(good, valid.data(), static_cast<int>(valid.size()), crl.data(),
                                     static_cast<int>(crl.size())),
              -1);
    unsetenv("QXENC_ENTRUST_VALIDATION");
    ASSERT_EQ(kvEntLockCreate(), 0);
}

TEST_F(EntGlue, SignaturesAndUserNameTakeTheCallersSize) {
    kvEntCntx* c = login("valid.p12");
    const Bytes hash = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc,
                        0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0x0f, 0x1e, 0x2d, 0x3c};
    std::vector<uint8_t> sig(300, 0xee);
    // One byte less than the 256-byte signature. The vector holds 300, so the refusal follows from
    // the length given and not from the real buffer.
    int sig_len = 255;
    EXPECT_EQ(kvEntSignData(c, hash.data(), static_cast<int>(hash.size()), sig.data(), &sig_len), -1);
    EXPECT_EQ(sig_len, 255);
    EXPECT_EQ(sig[0], 0xee);
    sig_len = static_cast<int>(sig.size());
    ASSERT_EQ(kvEntSignData(c, hash.data(), static_cast<int>(hash.size()), sig.data(), &sig_len), 0);
    ASSERT_EQ(sig_len, 256);
    entpki::write_bytes(pki().path("glue_data.bin"), hash);
    entpki::write_bytes(pki().path("glue_sig.bin"), Bytes(sig.begin(), sig.begin() + sig_len));
    int status = 0;
    // Checks the signature with a tool outside the layer. No digest is named, so the signature
    // must cover the 20 bytes as they are, without a digest identifier around them.
    entpki::run("openssl pkeyutl -verify -pubin -inkey " + pki().path("user_pub.pem") + " -in " +
                    pki().path("glue_data.bin") + " -sigfile " + pki().path("glue_sig.bin") + " >/dev/null 2>&1",
                &status);
    EXPECT_EQ(status, 0);
    // The room is restored, so that the null context is the reason for the next failure.
    sig_len = static_cast<int>(sig.size());
    EXPECT_EQ(kvEntSignData(nullptr, hash.data(), static_cast<int>(hash.size()), sig.data(), &sig_len), -1);

    const std::string name = "cn=Alice Valid, OU=Engineering, O=Kestrel Test, C=US";
    // One byte more than the name, for its NUL. With the bare length of the name the call fails
    // and writes nothing; with one more it succeeds.
    std::vector<char> buf(name.size() + 1, '#');
    EXPECT_EQ(kvEntGetUserName(c, buf.data(), static_cast<int>(name.size())), -1);
    EXPECT_EQ(buf[0], '#');
    ASSERT_EQ(kvEntGetUserName(c, buf.data(), static_cast<int>(buf.size())), 0);
    EXPECT_EQ(buf.data(), name);

    char* profile = nullptr;
    kvEntGetProfileName(c, &profile);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile, pki().path("valid.p12"));
    std::free(profile);
    // The pointer still holds the freed address, so finding null shows that the call sets it even
    // without a context.
    kvEntGetProfileName(nullptr, &profile);
    EXPECT_EQ(profile, nullptr);
    EXPECT_NE(log_text().find("Error getting profile name. Not logged in."), std::string::npos);
}

TEST_F(EntGlue, ProfileCreationTexts) {
    const std::string target = dir_ + "/created.p12";
    const std::string ini = pki().ini();
    // The order of the rows matters: the good row creates the profile, and the last repeats it
    // exactly to be refused because the profile now exists and is active.
    struct Case {
        const char* reference;
        const char* code;
        const char* password;
        const char* ini;
        const char* profile;
        int status;
        const char* text;
    } cases[] = {
        {nullptr, nullptr, nullptr, ini.c_str(), "defProfile", -8689, "User data needed"},
        {"1234", entpki::kAuthCode, "NewPass99", "/nowhere/entrust.ini", target.c_str(), -1093,
         "Entrust.ini file not found"},
        {"99", entpki::kAuthCode, "NewPass99", ini.c_str(), target.c_str(), -1686, "Invalid reference number"},
        {"1234x", entpki::kAuthCode, "NewPass99", ini.c_str(), target.c_str(), -1686, "Invalid reference number"},
        {"1234", "AUTH-WRONG", "NewPass99", ini.c_str(), target.c_str(), -1690, "Invalid authorization code"},
        {"1234", entpki::kAuthCode, "weak", ini.c_str(), target.c_str(), -1086,
         "Password did not meet minimum security requirements"},
        {"1234", entpki::kAuthCode, "NewPass99", ini.c_str(), target.c_str(), 0, ""},
        {"1234", entpki::kAuthCode, "NewPass99", ini.c_str(), target.c_str(), -1092,
         "Can not overwrite an active profile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference ? c.reference : "none");
        char msg[256] = "left over";
        EXPECT_EQ(kvEntProfileErrorText(c.reference, c.code, c.password, c.ini, c.profile, 1, msg, sizeof msg),
                  c.status);
        EXPECT_STREQ(msg, c.text);
    }
    // "Invalid reference number" needs 25 bytes, so it does not fit in 8. As with the login texts,
    // the status is kept and the buffer is emptied.
    char small[8] = "x";
    EXPECT_EQ(kvEntProfileErrorText("99", entpki::kAuthCode, "NewPass99", ini.c_str(), target.c_str(), 1, small,
                                    sizeof small),
              -1686);
    EXPECT_STREQ(small, "");
    kvEntCntx* created = nullptr;
    // Logging in with the chosen password shows that the created file is a usable profile and not
    // just a success code.
    ASSERT_EQ(kvEntLogin(target.c_str(), "NewPass99", ini.c_str(), &created, nullptr, 0), 0);
    contexts_.push_back(created);
}

TEST_F(EntGlue, IniPathRules) {
    open_with(kOptionsWith(false));
    const std::string root = dir_ + "/sysroot";
    std::filesystem::create_directories(root + "/windows");
    qx_os_set_system_root(root.c_str());
    const std::string in_windows = root + "/windows/entrust.ini";
    const std::string own = dir_ + "/own.ini";
    write_text(own, "[Entrust Settings]\n");
    // The path and the result are separate. A path that fits is copied even when no such file
    // exists, but the result is its length only when the file is there, otherwise 0. A file named
    // by the option wins over the Windows one, and if it is missing there is no falling back to
    // the Windows file.
    struct Case {
        const char* option;
        bool windows_file;
        int size;
        std::string copied;  // empty: the buffer is left alone
        bool exists;
    } cases[] = {
        {"", false, 300, in_windows, false},
        {"", true, 300, in_windows, true},
        {"", true, static_cast<int>(in_windows.size()), "", false},  // no room for the NUL
        {own.c_str(), true, 300, own, true},
        {"/nowhere/entrust.ini", true, 300, "/nowhere/entrust.ini", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + std::to_string(c.size));
        ASSERT_EQ(qxuserc_db_set_entrust_inifile(c.option), 0);
        // The Windows file is made or removed for each row, since the row before may have left it
        // in the other state.
        if (c.windows_file) write_text(in_windows, "[Token Profiles]\n");
        else std::filesystem::remove(in_windows);
        // One byte more than the size told to the call, holding a NUL, so the buffer can be
        // compared as a string whatever the call does.
        std::vector<char> buf(static_cast<size_t>(c.size) + 1, '#');
        buf.back() = '\0';
        const int r = qxuserc_get_entrust_ini_path(buf.data(), c.size);
        EXPECT_EQ(r, c.exists ? static_cast<int>(c.copied.size()) : 0);
        if (c.copied.empty()) EXPECT_EQ(buf[0], '#');
        else EXPECT_EQ(buf.data(), c.copied);
    }
    // A Windows directory longer than 258 characters gives no path.
    const std::string deep = dir_ + "/" + std::string(250, 'd');
    std::filesystem::create_directories(deep + "/windows");
    // The file exists and the buffer below is large, so the 0 can only come from the length of the
    // directory.
    write_text(deep + "/windows/entrust.ini", "");
    qx_os_set_system_root(deep.c_str());
    ASSERT_EQ(qxuserc_db_set_entrust_inifile(""), 0);
    char buf[600];
    EXPECT_EQ(qxuserc_get_entrust_ini_path(buf, sizeof buf), 0);
    // Put back because the root is a process-wide setting.
    qx_os_set_system_root("");
}

TEST_F(EntGlue, TokenProfilesThroughTheLayer) {
    const std::string ini = pki().ini();
    ASSERT_EQ(kvEntGetNumberOfTokenProfiles(ini.c_str()), 2);
    char name[64], info[256];
    long slot = 0;
    ASSERT_EQ(kvEntGetTokenProfileName(ini.c_str(), 0, name, sizeof name), 0);
    EXPECT_STREQ(name, "Reader One");
    // The name found by index is the key for the details; the slot comes back through its own
    // pointer.
    ASSERT_EQ(kvEntGetTokenProfileInfo(ini.c_str(), name, info, sizeof info, &slot), 0);
    EXPECT_EQ(info, pki().path("token1.tkn"));
    EXPECT_EQ(slot, 1);
    // "Reader One" needs 11 bytes, so a room of 4 gives -1004. An index past the two profiles
    // gives the different code -1060.
    EXPECT_EQ(kvEntGetTokenProfileName(ini.c_str(), 0, name, 4), -1004);
    EXPECT_EQ(kvEntGetTokenProfileName(ini.c_str(), 5, name, sizeof name), -1060);
}

}  // namespace

// The key object of the certificate login signs through the profile and
// does nothing else.
TEST_F(EntGlue, SigningKeyActionsAndRelease) {
    kvEntCntx* c = login("valid.p12");
    ASSERT_NE(c, nullptr);
    const Bytes hash(20, 0x5a);
    // A null log means that no message is looked for. Action 1 signs; 2 is known but refused, and
    // 9 is not known at all. The room of 100 is too small for the 256-byte signature.
    struct Case {
        const char* what;
        bool with_context;
        int action;
        int room;
        bool ok;
        const char* log;
    };
    const Case cases[] = {
        {"a signature", true, 1, 300, true, nullptr},
        {"no room for the signature", true, 1, 100, false, "kvRsaKeyAction: IKMPSignISAKMPData failed."},
        {"no key", false, 1, 300, false, "kvRsaKeyAction: No key"},
        {"encryption", true, 2, 300, false, "kvRsaKeyAction: Encryption not supported"},
        {"an unknown action", true, 9, 300, false, "kvRsaKeyAction: No such action 9"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> sig(300, 0);
        int len = k.room;
        // The log grows over all the rows, so the search starts at its present end and a message
        // from an earlier row can't satisfy this one.
        const size_t log_before = log_text().size();
        const int r = kvRsaKeyAction(k.with_context ? c : nullptr, k.action, hash.data(),
                                     static_cast<int>(hash.size()), sig.data(), &len);
        // Only success or failure is compared, so the exact failure code is left open.
        EXPECT_EQ(r == 0, k.ok);
        if (k.log) {
            EXPECT_NE(log_text().find(k.log, log_before), std::string::npos);
        }
        if (k.ok) {
            entpki::write_bytes(pki().path("key_data.bin"), hash);
            // len came in as the room of 300 and is now the true length; writing the whole vector
            // would make the verification fail.
            entpki::write_bytes(pki().path("key_sig.bin"), Bytes(sig.begin(), sig.begin() + len));
            int status = 0;
            entpki::run("openssl pkeyutl -verify -pubin -inkey " + pki().path("user_pub.pem") + " -in " +
                            pki().path("key_data.bin") + " -sigfile " + pki().path("key_sig.bin") +
                            " >/dev/null 2>&1",
                        &status);
            EXPECT_EQ(status, 0);
        }
    }
    // Release drops the key's one reference: the fixture's own reference
    // keeps the login alive; null is a no-op.
    EXPECT_EQ(kvRsaKeyRelease(nullptr), 0);
    // Stands for the reference that a key object owns: the count goes to 2 and the key's release
    // brings it back to 1. That release takes the pointer by value, so c is not cleared and can
    // sign again below.
    ASSERT_EQ(kvEntAddRefContext(c), 0);
    EXPECT_EQ(kvRsaKeyRelease(c), 0);
    std::vector<uint8_t> sig(300, 0);
    int len = 300;
    EXPECT_EQ(kvRsaKeyAction(c, 1, hash.data(), static_cast<int>(hash.size()), sig.data(), &len), 0);
    // The fixture's release is the last one.
}
