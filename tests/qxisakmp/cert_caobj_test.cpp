// Request lists a gateway builds from the CA objects of its objects
// database: the CA a peer trusts alone, else every CA with a certificate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxcert/names.h"
#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxcrypto/qxkey/qxcryptutil.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjfile.h"
#include "qxauth/qxadb.h"
#include "qxisakmp/isakmp_cert.h"
#include "tests/platform/entrust/pki_fixture.h"
#include "tests/qxauth/userdb_fixture.h"

namespace {

using entpki::Bytes;
using entpki::Pki;

// CA objects: two with certificates (of CA A and CA B), one without, one
// whose certificate key holds bytes that are no certificate. Gateways: one
// trusting CA A and asking for lists, one trusting the CA without a
// certificate, one trusting none.
constexpr const char* kObjects = R"((objects
  :netobj (netobj
    : (ca_a :type (ca) :ca_type (internal))
    : (ca_b :type (ca) :ca_type (internal))
    : (ca_none :type (ca) :ca_type (internal))
    : (ca_bad :type (ca) :ca_type (internal))
    : (gw_a :type (gateway) :ipaddr (10.0.0.1) :isakmp ( :allowed_ca ( :type (refobj) :refname ("#_ca_a")) :crlreq (true)))
    : (gw_none :type (gateway) :ipaddr (10.0.0.2) :isakmp ( :allowed_ca ( :type (refobj) :refname ("#_ca_none"))))
    : (gw_any :type (gateway) :ipaddr (10.0.0.3) :isakmp ( :crlreq (true)))
    : (gw_plain :type (gateway) :ipaddr (10.0.0.4))
  )
)
)";

// The object text above gives the CAs no keys. Which of them owns a certificate is settled in
// SetUp by the store_ca calls: ca_a and ca_b get a real one, ca_bad gets unusable bytes and
// ca_none gets nothing.
class CaObjects : public UserDbTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(Pki::get().ok());
        UserDbTest::SetUp();
        // An ofstream does not create directories, so conf and lib must exist before the two files
        // are written; otherwise the writes fail silently and the load below finds nothing.
        for (const char* d : {"conf", "lib", "tmp"}) std::filesystem::create_directories(dir_ + "/" + d);
        std::ofstream(dir_ + "/conf/objects.C") << kObjects;
        std::ofstream(dir_ + "/lib/setup.C") << "(setup)\n";
        ASSERT_EQ(objfile_load_databases(nullptr), 0);
        objfile_netobj_props(0);
        ASSERT_EQ(qxa_db_init(0), 0);
        // The order matters here: store_ca looks its CA up by name, so the databases must be
        // loaded first. The CA list is reset before the keys go in and again in TearDown, so that
        // no test starts from CAs gathered in another one.
        ca_list_reset();
        store_ca("ca_a", entpki::read_bytes(Pki::get().path("a/ca.der")));
        store_ca("ca_b", entpki::read_bytes(Pki::get().path("b/ca.der")));
        // A key of CA A's, with no certificate behind it.
        store_ca("ca_bad", entpki::read_bytes(Pki::get().path("a/ca.der")), Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    }
    // Undoes SetUp backwards: the CA list goes before the objects it was built from, and the base
    // fixture, which was set up first, goes last.
    void TearDown() override {
        ca_list_reset();
        objfile_free_databases();
        UserDbTest::TearDown();
    }
    static QxSet* netobj(const char* name) { return qxobj_find_by_name(objfile_class_slot("netobj"), name); }

    // The CA certificate key of the object: the certificate's public key
    // with the given bytes as its "cert".
    static void store_ca(const char* ca, const Bytes& der, const Bytes& stored = {}) {
        // The certificate in der is parsed even when other bytes are to be stored, because the key
        // object takes its public key from it. An empty stored argument means that der itself
        // becomes the "cert" member.
        qxCert* cert = qxCert_from_der(der.data(), static_cast<int>(der.size()));
        ASSERT_NE(cert, nullptr);
        QxSet* key = cert->key()->ToObject();
        // The key set is still filled and stored after this, so it has to stand on its own and not
        // lean on the certificate it came from.
        qxFreeSigned(cert);
        const Bytes& bytes = stored.empty() ? der : stored;
        qxobj_set_hex(key, "cert", bytes.data(), static_cast<int>(bytes.size()));
        qxobj_set_str(key, "date", "1700000000");
        ASSERT_EQ(objkey_store_sign_key(netobj(ca), key, "cacert"), 0);
        // The store call leaves the set with its caller, so it is freed here.
        qxset_free(key);
    }
    // The list against "type:subject" texts ("type:" for an item without
    // data); subjects compared as names.
    static void expect_items(const CertInfoList& list, const std::vector<std::string>& want, const char* label) {
        // This has to be fatal: the loop counts over list but also indexes want, and a longer list
        // would read past its end.
        ASSERT_EQ(list.size(), want.size()) << label;
        for (size_t i = 0; i < list.size(); ++i) {
            // The text is cut at its first colon. "4:" followed by a subject gives type 4 and that
            // subject, while "7:" gives type 7 and an empty subject, which demands an item without
            // data.
            const size_t colon = want[i].find(':');
            EXPECT_EQ(std::to_string(list[i].type), want[i].substr(0, colon)) << label << " #" << i;
            const std::string subject = want[i].substr(colon + 1);
            if (subject.empty()) {
                EXPECT_TRUE(list[i].data.empty()) << label << " #" << i;
                continue;
            }
            qxDN* dn = qxDN_DER_Decode(list[i].data.data(), static_cast<int32_t>(list[i].data.size()));
            ASSERT_NE(dn, nullptr) << label << " #" << i;
            EXPECT_EQ(qxDN_equal_text(dn->text(), subject.c_str()), 1) << label << " #" << i << ": " << dn->text();
            // Freed last, because the failure message above still reads the name's text.
            qxDN_free(dn);
        }
    }
    char error_[256] = "";
};

}  // namespace

TEST_F(CaObjects, RequestListsFromTheDatabase) {
    const std::string a = Pki::get().subject("a/ca"), b = Pki::get().subject("b/ca");
    struct Case {
        const char* label;
        const char* peer;
        int remote;
        int rc;
        std::vector<std::string> want;
        const char* error;
    };
    // Expected items follow the order of the CAs in kObjects. For gw_any that is 4 and 7 for CA A,
    // 4 and 7 for CA B, nothing for ca_none and ca_bad, then a 4 and a 7 without data. With remote
    // set to 1, gw_a loses both its trusted CA and its wish for lists.
    const Case cases[] = {
        {"the trusted CA alone, with lists", "gw_a", 0, 0, {"4:" + a, "7:" + a}, ""},
        {"the trusted CA has no certificate", "gw_none", 0, -2, {}, "Can't find CA certificate ca_none"},
        {"every CA with a certificate, with lists", "gw_any", 0, 0, {"4:" + a, "7:" + a, "4:" + b, "7:" + b, "4:", "7:"},
         ""},
        {"every CA, no lists wished", "gw_plain", 0, 0, {"4:" + a, "4:" + b, "4:"}, ""},
        {"a remote user: every CA, no lists", "gw_a", 1, 0, {"4:" + a, "4:" + b, "4:"}, ""},
    };
    for (const Case& c : cases) {
        // The list starts with a stray item of type 9, so the call must empty it first, also when
        // it fails with -2.
        CertInfoList list{{9, {1, 2}}};
        // The buffer is shared by all cases. Without this reset the message of the gw_none case
        // would still stand there when gw_any expects an empty text.
        error_[0] = '\0';
        EXPECT_EQ(qxCert_FindCertreqList(netobj(c.peer), c.remote, &list, error_, sizeof error_), c.rc) << c.label;
        expect_items(list, c.want, c.label);
        EXPECT_STREQ(error_, c.error) << c.label;
    }
}

TEST_F(CaObjects, ItemsOfOneCa) {
    const std::string b = Pki::get().subject("b/ca");
    struct Case {
        const char* label;
        const char* ca;  // null: none
        int crl;
        int rc;
        std::vector<std::string> want;
        const char* error;
    };
    // A null CA is a valid request and yields items without data, whereas a CA object that is
    // present but has no usable certificate is an error. The same message covers a missing key and
    // a key whose bytes do not decode.
    const Case cases[] = {
        {"no CA object: items without data", nullptr, 1, 0, {"4:", "7:"}, ""},
        {"no CA certificate key", "ca_none", 1, -2, {}, "Can't find CA certificate ca_none"},
        {"a key whose certificate does not decode", "ca_bad", 0, -2, {}, "Can't find CA certificate ca_bad"},
        {"with the CRL wish", "ca_b", 1, 0, {"4:" + b, "7:" + b}, ""},
        {"without the CRL wish", "ca_b", 0, 0, {"4:" + b}, ""},
    };
    for (const Case& c : cases) {
        CertInfoList list;
        error_[0] = '\0';
        EXPECT_EQ(qxCert_CertReqInfoListFromCAObj(c.ca ? netobj(c.ca) : nullptr, c.crl, &list, error_, sizeof error_),
                  c.rc)
            << c.label;
        EXPECT_STREQ(error_, c.error) << c.label;
        expect_items(list, c.want, c.label);
    }
}
