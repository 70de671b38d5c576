// The toolkit over profiles, certificates and revocation lists that the
// openssl tool made: logins, validation beside openssl verify, signatures
// that openssl pkeyutl checks, profile creation and token profiles.
#include "platform/entrust/kmpapi.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/platform/entrust/pki_fixture.h"

namespace {

using entpki::Bytes;
using entpki::Pki;

class Toolkit : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pki().ok()); }
    void TearDown() override {
        for (IKMPHandle& h : handles_)
            if (h) IKMPLogout(&h);
    }
    static Pki& pki() { return Pki::get(); }
    IKMPHandle login(const std::string& profile, const char* password = entpki::kPassword) {
        IKMPHandle h = nullptr;
        const IKMPStatus st = IKMPLogin(&h, pki().path(profile).c_str(), password, pki().ini().c_str(), 0, 1000, 0);
        EXPECT_TRUE(st == IKMP_OK || IKMPQueryLogWarning(st)) << IKMPGetErrString(st);
        handles_.push_back(h);
        return h;
    }
    std::vector<IKMPHandle> handles_;
};

IKMPBinaryData view(const Bytes& b) {
    IKMPBinaryData d;
    d.length = static_cast<uint32_t>(b.size());
    d.data = const_cast<uint8_t*>(b.data());
    return d;
}

Bytes take(IKMPBinaryData* b) {
    Bytes out(b->data, b->data + b->length);
    IKMPReleaseBuffer(b);
    return out;
}

TEST_F(Toolkit, LoginsGoodAndDamagedProfiles) {
    struct Case {
        const char* profile;  // under the fixture folder; null: none
        const char* password;
        bool ini;
        IKMPStatus status;
    } cases[] = {
        {"valid.p12", entpki::kPassword, true, IKMP_OK},
        {"noca.p12", entpki::kPassword, true, IKMP_WARN_NO_CA_CERTIFICATE},
        {"valid.p12", "Secret13", true, IKMP_ERR_BAD_PASSWORD},
        {"valid.p12", nullptr, true, IKMP_ERR_BAD_PASSWORD},
        {"valid.p12", entpki::kPassword, false, IKMP_ERR_INI_NOT_FOUND},
        {"truncated.p12", entpki::kPassword, true, IKMP_ERR_PROFILE_DAMAGED},
        {"text.p12", entpki::kPassword, true, IKMP_ERR_PROFILE_DAMAGED},
        {"empty.p12", entpki::kPassword, true, IKMP_ERR_PROFILE_DAMAGED},
        {"nokey.p12", entpki::kPassword, true, IKMP_ERR_PROFILE_DAMAGED},
        {"nomac.p12", entpki::kPassword, true, IKMP_ERR_PROFILE_UNPROTECTED},
        {"clearkey.p12", entpki::kPassword, true, IKMP_ERR_PROFILE_UNPROTECTED},
        {"missing.p12", entpki::kPassword, true, IKMP_ERR_PROFILE_NOT_FOUND},
        {"enroll", entpki::kPassword, true, IKMP_ERR_PROFILE_NOT_FOUND},  // a folder
        {nullptr, entpki::kPassword, true, IKMP_ERR_PROFILE_NOT_FOUND},
        {nullptr, nullptr, true, IKMP_ERR_USER_DATA_NEEDED},
    };
    for (const Case& c : cases) {
        const std::string profile = c.profile ? pki().path(c.profile) : "";
        SCOPED_TRACE(profile);
        IKMPHandle h = reinterpret_cast<IKMPHandle>(const_cast<Case*>(&c));  // must be overwritten
        const std::string ini = c.ini ? pki().ini() : pki().path("none.ini");
        EXPECT_EQ(IKMPLogin(&h, c.profile ? profile.c_str() : nullptr, c.password, ini.c_str(), 0, 1000, 0), c.status);
        const bool in = c.status == IKMP_OK || IKMPQueryLogWarning(c.status);
        EXPECT_EQ(h != nullptr, in);
        if (h) {
            EXPECT_EQ(IKMPLogout(&h), IKMP_OK);
            EXPECT_EQ(h, nullptr);
        }
    }
}

TEST_F(Toolkit, StatusesTextsAndWarnings) {
    const std::pair<IKMPStatus, const char*> texts[] = {
        {IKMP_ERR_BAD_AUTHORIZATION_CODE, "Invalid authorization code"},
        {IKMP_ERR_BAD_REFERENCE_NUMBER, "Invalid reference number"},
        {IKMP_ERR_INI_NOT_FOUND, "Entrust.ini file not found"},
        {IKMP_ERR_PROFILE_ACTIVE, "Can not overwrite an active profile"},
        {IKMP_ERR_PASSWORD_RULES, "Password did not meet minimum security requirements"},
        {IKMP_ERR_BAD_PASSWORD, "Invalid password"},
        {ikmp_status(-4242), "Unknown toolkit error"},
    };
    for (const auto& [status, text] : texts) EXPECT_STREQ(IKMPGetErrString(status), text);
    // Failures sign-extend to the negative numbers callers compare.
    EXPECT_EQ(static_cast<int16_t>(IKMP_ERR_USER_DATA_NEEDED), -8689);
    EXPECT_EQ(static_cast<int16_t>(IKMP_ERR_LOGIN_CANCELLED), -8598);
    EXPECT_TRUE(IKMPQueryLogWarning(IKMP_WARN_NO_CA_CERTIFICATE));
    for (IKMPStatus s : {IKMP_OK, IKMP_ERR_BAD_PASSWORD, IKMP_ERR_NO_CA_CERTIFICATE}) EXPECT_FALSE(IKMPQueryLogWarning(s));
}

TEST_F(Toolkit, ProfileCertificatesNamesAndTheEndedLogin) {
    IKMPHandle h = login("valid.p12");
    IKMPBinaryData own, ca;
    IKMPAllocateBuffer(&own);
    IKMPAllocateBuffer(&ca);
    ASSERT_EQ(IKMPGetMyVerifyCertificate(h, 0, &own, &ca, 0), IKMP_OK);
    EXPECT_EQ(take(&own), pki().der("valid"));
    EXPECT_EQ(take(&ca), entpki::read_bytes(pki().path("a/ca.der")));
    ASSERT_EQ(IKMPGetCACertificate(h, &ca), IKMP_OK);
    EXPECT_EQ(take(&ca), entpki::read_bytes(pki().path("a/ca.der")));

    char name[IKMP_TEXT_MAX], rest[IKMP_TEXT_MAX];
    ASSERT_EQ(IKMPGetUserBasicInfo(h, name, rest), IKMP_OK);
    EXPECT_STREQ(name, "Alice Valid");
    EXPECT_STREQ(rest, "OU=Engineering, O=Kestrel Test, C=US");
    char epf[8];
    EXPECT_EQ(IKMPGetEPFName(h, epf, sizeof epf), IKMP_ERR_BUFFER_TOO_SMALL);

    IKMPHandle noca = login("noca.p12");
    EXPECT_EQ(IKMPGetCACertificate(noca, &ca), IKMP_ERR_NO_CA_CERTIFICATE);
    EXPECT_EQ(IKMPGetMyVerifyCertificate(noca, 0, &own, &ca, 0), IKMP_ERR_NO_CA_CERTIFICATE);
    IKMPReleaseBuffer(&own);

    IKMPHandle copy = h;
    ASSERT_EQ(IKMPLogout(&handles_[0]), IKMP_OK);
    EXPECT_EQ(IKMPLogout(&copy), IKMP_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(IKMPGetUserBasicInfo(copy, name, rest), IKMP_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(IKMPGetCACertificate(copy, &ca), IKMP_ERR_NOT_LOGGED_IN);
}

TEST_F(Toolkit, ValidityAndKeyUsagePeriod) {
    IKMPHandle h = login("valid.p12");
    const time_t now = time(nullptr);
    struct Case {
        const char* cert;
        int not_after_days, key_end_days;
    } cases[] = {{"valid", 365, 365}, {"soon", 10, 10}, {"pkup_soon", 365, 10}, {"pkup_past", 365, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        const Bytes der = pki().der(c.cert);
        const IKMPBinaryData d = view(der);
        IKMPCertRef ref = 0;
        ASSERT_EQ(IKMPLoadCertificate(h, &d, 0, &ref), IKMP_OK);
        int64_t before = 0, after = 0, end = 0;
        ASSERT_EQ(IKMPGetCertValidity(h, ref, &before, &after), IKMP_OK);
        ASSERT_EQ(IKMPGetCertPrivateKeyEndValidity(h, ref, &end), IKMP_OK);
        EXPECT_NEAR(static_cast<double>(before), static_cast<double>(now - 86400), 120);
        EXPECT_NEAR(static_cast<double>(after), static_cast<double>(now + c.not_after_days * 86400LL), 120);
        EXPECT_NEAR(static_cast<double>(end), static_cast<double>(now + c.key_end_days * 86400LL), 120);
        EXPECT_EQ(IKMPRemoveCertificate(h, ref), IKMP_OK);
        EXPECT_EQ(IKMPGetCertValidity(h, ref, &before, &after), IKMP_ERR_UNKNOWN_REFERENCE);
    }
}

// openssl verify's verdict on a certificate with A's CA and a list.
bool openssl_accepts(const std::string& cert, const std::string& crl) {
    int status = 0;
    entpki::run("openssl verify -crl_check -CAfile " + Pki::get().path("a/ca.pem") +
                    (crl.empty() ? "" : " -CRLfile " + Pki::get().path(crl + ".crl.pem")) + " " +
                    Pki::get().path(cert + ".pem") + " >/dev/null 2>&1",
                &status);
    return status == 0;
}

TEST_F(Toolkit, ValidationAgreesWithOpensslVerify) {
    struct Case {
        const char* cert;
        const char* crl;  // "" none
        IKMPStatus add, status;
    } cases[] = {
        {"valid", "a", IKMP_OK, IKMP_OK},
        {"soon", "a", IKMP_OK, IKMP_OK},
        {"a/ca", "a", IKMP_OK, IKMP_OK},
        {"expired", "a", IKMP_OK, IKMP_ERR_CERT_EXPIRED},
        {"notyet", "a", IKMP_OK, IKMP_ERR_CERT_NOT_YET_VALID},
        {"revoked", "a", IKMP_OK, IKMP_ERR_CERT_REVOKED},
        {"valid", "", IKMP_OK, IKMP_ERR_NO_CRL},
        {"valid", "a_stale", IKMP_OK, IKMP_ERR_CRL_EXPIRED},
        // A's name, the impostor's key and list.
        {"valid", "imp", IKMP_ERR_CRL_BAD_SIGNATURE, IKMP_ERR_NO_CRL},
        {"forged", "a", IKMP_OK, IKMP_ERR_UNTRUSTED},
        {"other", "b", IKMP_ERR_CRL_ISSUER_UNKNOWN, IKMP_ERR_UNTRUSTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " with " + c.crl);
        IKMPHandle h = login("valid.p12");
        if (*c.crl) {
            const Bytes crl = pki().crl_der(c.crl);
            const IKMPBinaryData d = view(crl);
            EXPECT_EQ(IKMPAddRLs(h, &d, 1), c.add);
        }
        const Bytes der = pki().der(c.cert);
        const IKMPBinaryData d = view(der);
        IKMPCertRef ref = 0;
        ASSERT_EQ(IKMPLoadCertificate(h, &d, 0, &ref), IKMP_OK);
        const IKMPStatus st = IKMPValidateCertificate(h, ref);
        EXPECT_EQ(st, c.status) << IKMPGetErrString(st);
        EXPECT_EQ(st == IKMP_OK, openssl_accepts(c.cert, c.crl));
    }
    // Without a CA certificate nothing validates.
    IKMPHandle noca = login("noca.p12");
    const Bytes der = pki().der("valid");
    const IKMPBinaryData d = view(der);
    IKMPCertRef ref = 0;
    ASSERT_EQ(IKMPLoadCertificate(noca, &d, 0, &ref), IKMP_OK);
    EXPECT_EQ(IKMPValidateCertificate(noca, ref), IKMP_ERR_NO_CA_CERTIFICATE);
}

// A newer list replaces an older one of the same CA, never the other way
// round, and a bad list changes nothing.
TEST_F(Toolkit, RevocationListsKeepTheNewestAndRefuseDamage) {
    const Bytes fresh = pki().crl_der("a"), stale = pki().crl_der("a_stale");
    const Bytes valid = pki().der("valid"), revoked = pki().der("revoked");
    auto verdict = [](IKMPHandle h, const Bytes& cert) {
        const IKMPBinaryData d = view(cert);
        IKMPCertRef ref = 0;
        if (IKMPLoadCertificate(h, &d, 0, &ref) != IKMP_OK) return IKMP_ERR_BAD_CERTIFICATE;
        const IKMPStatus st = IKMPValidateCertificate(h, ref);
        IKMPRemoveCertificate(h, ref);
        return st;
    };
    const std::vector<Bytes> orders[] = {{fresh, stale}, {stale, fresh}};
    for (const auto& order : orders) {
        IKMPHandle h = login("valid.p12");
        for (const Bytes& crl : order) {
            const IKMPBinaryData d = view(crl);
            ASSERT_EQ(IKMPAddRLs(h, &d, 1), IKMP_OK);
        }
        EXPECT_EQ(verdict(h, valid), IKMP_OK);
        EXPECT_EQ(verdict(h, revoked), IKMP_ERR_CERT_REVOKED);
    }

    IKMPHandle h = login("valid.p12");
    const IKMPBinaryData good = view(fresh);
    ASSERT_EQ(IKMPAddRLs(h, &good, 1), IKMP_OK);
    const Bytes truncated(fresh.begin(), fresh.begin() + static_cast<long>(fresh.size() / 2));
    Bytes trailing = fresh;
    trailing.push_back(0);
    Bytes flipped = fresh;
    flipped[flipped.size() - 5] ^= 0x40;  // inside the signature
    const Bytes cert = pki().der("valid");
    const std::pair<Bytes, IKMPStatus> bad[] = {{truncated, IKMP_ERR_BAD_CRL},
                                                {trailing, IKMP_ERR_BAD_CRL},
                                                {cert, IKMP_ERR_BAD_CRL},
                                                {flipped, IKMP_ERR_CRL_BAD_SIGNATURE},
                                                {Bytes{}, IKMP_ERR_BAD_CRL}};
    for (const auto& [bytes, status] : bad) {
        const IKMPBinaryData d = view(bytes);
        // Two lists, the good one first: neither is added.
        const IKMPBinaryData two[] = {view(stale), d};
        EXPECT_EQ(IKMPAddRLs(h, two, 2), status);
        EXPECT_EQ(verdict(h, revoked), IKMP_ERR_CERT_REVOKED);
        EXPECT_EQ(verdict(h, valid), IKMP_OK);
    }
}

TEST_F(Toolkit, UndecodableCertificatesAreRefused) {
    IKMPHandle h = login("valid.p12");
    const Bytes der = pki().der("valid");
    Bytes trailing = der;
    trailing.push_back(0);
    const Bytes cases[] = {Bytes(der.begin(), der.begin() + 100), trailing, Bytes{0x30, 0x82, 0xff, 0xff}, Bytes{}};
    for (const Bytes& b : cases) {
        const IKMPBinaryData d = view(b);
        IKMPCertRef ref = 77;
        EXPECT_EQ(IKMPLoadCertificate(h, &d, 0, &ref), IKMP_ERR_BAD_CERTIFICATE);
        EXPECT_EQ(ref, 0u);
    }
}

TEST_F(Toolkit, SignaturesPassOpensslPkeyutl) {
    IKMPHandle h = login("valid.p12");
    Bytes hash(20);
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes md5sha1(36, 0x5a);
    for (const Bytes& data : {hash, md5sha1}) {
        const IKMPBinaryData d = view(data);
        IKMPBinaryData sig;
        IKMPAllocateBuffer(&sig);
        ASSERT_EQ(IKMPSignISAKMPData(h, &d, &sig), IKMP_OK);
        const Bytes s = take(&sig);
        EXPECT_EQ(s.size(), 256u);
        entpki::write_bytes(pki().path("data.bin"), data);
        entpki::write_bytes(pki().path("sig.bin"), s);
        int status = 0;
        entpki::run("openssl pkeyutl -verify -pubin -inkey " + pki().path("user_pub.pem") + " -in " +
                        pki().path("data.bin") + " -sigfile " + pki().path("sig.bin") + " >/dev/null 2>&1",
                    &status);
        EXPECT_EQ(status, 0);
    }
    const std::pair<Bytes, IKMPStatus> refused[] = {{Bytes(246, 1), IKMP_ERR_DATA_TOO_LONG},
                                                    {Bytes{}, IKMP_ERR_INVALID_ARGUMENT}};
    for (const auto& [data, status] : refused) {
        const IKMPBinaryData d = view(data);
        IKMPBinaryData sig;
        IKMPAllocateBuffer(&sig);
        EXPECT_EQ(IKMPSignISAKMPData(h, &d, &sig), status);
        EXPECT_EQ(sig.data, nullptr);
    }
}

// Calls on a login that another thread ends meanwhile finish on what they
// hold and then find no login.
TEST_F(Toolkit, LogoutWhileAnotherThreadUsesTheLogin) {
    IKMPHandle h = login("valid.p12");
    const Bytes crl = pki().crl_der("a"), cert = pki().der("valid");
    const IKMPBinaryData list = view(crl), d = view(cert);
    ASSERT_EQ(IKMPAddRLs(h, &list, 1), IKMP_OK);
    std::atomic<int> ok{0}, gone{0}, other{0};
    std::atomic<bool> started{false};
    std::thread user([&] {
        for (int i = 0; i < 100000 && gone == 0; ++i) {
            IKMPCertRef ref = 0;
            IKMPStatus st = IKMPLoadCertificate(h, &d, 0, &ref);
            if (st == IKMP_OK) st = IKMPValidateCertificate(h, ref);
            if (st == IKMP_OK) IKMPRemoveCertificate(h, ref);
            started = true;
            (st == IKMP_OK ? ok : st == IKMP_ERR_NOT_LOGGED_IN || st == IKMP_ERR_UNKNOWN_REFERENCE ? gone : other)++;
        }
    });
    while (!started) std::this_thread::yield();
    ASSERT_EQ(IKMPLogout(&handles_[0]), IKMP_OK);
    user.join();
    EXPECT_GT(ok, 0);
    EXPECT_GT(gone, 0);
    EXPECT_EQ(other, 0);
}

TEST_F(Toolkit, ProfileCreationAndRecovery) {
    const std::string target = pki().path("created.p12");
    std::filesystem::remove(target);
    const std::string ini = pki().ini();
    struct Case {
        long reference;
        const char* code;
        const char* password;
        const char* ini;
        int create;
        IKMPStatus status;
    } cases[] = {
        {0, nullptr, nullptr, ini.c_str(), 1, IKMP_ERR_USER_DATA_NEEDED},
        {entpki::kReference, entpki::kAuthCode, "NewPass99", "/nowhere/entrust.ini", 1, IKMP_ERR_INI_NOT_FOUND},
        {99, entpki::kAuthCode, "NewPass99", ini.c_str(), 1, IKMP_ERR_BAD_REFERENCE_NUMBER},
        {-5, entpki::kAuthCode, "NewPass99", ini.c_str(), 1, IKMP_ERR_BAD_REFERENCE_NUMBER},
        {entpki::kReference, "AUTH-CODE-2", "NewPass99", ini.c_str(), 1, IKMP_ERR_BAD_AUTHORIZATION_CODE},
        {entpki::kReference, entpki::kAuthCode, "short1A", ini.c_str(), 1, IKMP_ERR_PASSWORD_RULES},
        {entpki::kReference, entpki::kAuthCode, "nouppercase1", ini.c_str(), 1, IKMP_ERR_PASSWORD_RULES},
        {entpki::kReference, entpki::kAuthCode, "NoDigitsHere", ini.c_str(), 1, IKMP_ERR_PASSWORD_RULES},
        {entpki::kReference, entpki::kAuthCode, "NewPass99", ini.c_str(), 1, IKMP_OK},
        // A second creation leaves the first profile alone.
        {entpki::kReference, entpki::kAuthCode, "Other1234", ini.c_str(), 1, IKMP_ERR_PROFILE_ACTIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(IKMPCreateUser(c.reference, c.code, c.password, c.ini, target.c_str(), c.create), c.status);
    }
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    IKMPHandle h = nullptr;
    ASSERT_EQ(IKMPLogin(&h, target.c_str(), "NewPass99", ini.c_str(), 0, 1000, 0), IKMP_OK);
    handles_.push_back(h);
    // Logged in: not even a recovery replaces it.
    EXPECT_EQ(IKMPCreateUser(entpki::kReference, entpki::kAuthCode, "Other1234", ini.c_str(), target.c_str(), 0),
              IKMP_ERR_PROFILE_ACTIVE);
    ASSERT_EQ(IKMPLogout(&handles_.back()), IKMP_OK);
    EXPECT_EQ(IKMPCreateUser(entpki::kReference, entpki::kAuthCode, "Other1234", ini.c_str(), target.c_str(), 0),
              IKMP_OK);
    EXPECT_EQ(IKMPLogin(&h, target.c_str(), "NewPass99", ini.c_str(), 0, 1000, 0), IKMP_ERR_BAD_PASSWORD);
    ASSERT_EQ(IKMPLogin(&h, target.c_str(), "Other1234", ini.c_str(), 0, 1000, 0), IKMP_OK);
    handles_.push_back(h);
    std::filesystem::remove(target);
}

TEST_F(Toolkit, TokenProfilesOfTheIniFile) {
    const std::string ini = pki().ini();
    ASSERT_EQ(ENTGetNumberOfTokenProfiles(ini.c_str()), 2);  // the malformed lines are none
    EXPECT_EQ(ENTGetNumberOfTokenProfiles(pki().path("none.ini").c_str()), 0);
    char name[64];
    const std::pair<int, const char*> names[] = {{0, "Reader One"}, {1, "Reader Two"}};
    for (const auto& [index, text] : names) {
        ASSERT_EQ(ENTGetTokenProfileName(ini.c_str(), index, name, sizeof name), IKMP_OK);
        EXPECT_STREQ(name, text);
    }
    EXPECT_EQ(ENTGetTokenProfileName(ini.c_str(), 2, name, sizeof name), IKMP_ERR_NO_TOKEN_PROFILE);
    EXPECT_EQ(ENTGetTokenProfileName(ini.c_str(), -1, name, sizeof name), IKMP_ERR_NO_TOKEN_PROFILE);
    EXPECT_EQ(ENTGetTokenProfileName(ini.c_str(), 0, name, 10), IKMP_ERR_BUFFER_TOO_SMALL);
    char info[256];
    long slot = -1;
    ASSERT_EQ(ENTGetTokenProfileInfo(ini.c_str(), "reader two", info, sizeof info, &slot), IKMP_OK);
    EXPECT_EQ(info, pki().path("token2.tkn"));
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(ENTGetTokenProfileInfo(ini.c_str(), "Broken", info, sizeof info, &slot), IKMP_ERR_NO_TOKEN_PROFILE);
    EXPECT_EQ(ENTGetTokenProfileInfo(pki().path("none.ini").c_str(), "Reader One", info, sizeof info, &slot),
              IKMP_ERR_INI_NOT_FOUND);
}

}  // namespace
