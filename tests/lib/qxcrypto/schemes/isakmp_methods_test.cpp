// What an ISAKMP rule or user asks the daemon for: the descriptor's bytes
// carry the ESP and AH transform numbers of RFC 2407 (ESP_DES 2, ESP_3DES 3,
// AH_MD5 2, AH_SHA 3) and the rows of the algorithm tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/qxcrypto/schemes/qxisakmp_methods.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies QXISAKMP_METHODS bytes out of a raw array so that gtest can compare and print descriptors
// as values; m must point to at least that many.
Bytes descriptor(const uint8_t* m) { return Bytes(m, m + QXISAKMP_METHODS); }

// The local buffer is lent to the call, and the returned pointer becomes a std::string before that
// buffer goes out of scope. m has to hold a full descriptor, as its length is not passed on.
std::string text_of(const Bytes& m) {
    char text[QXISAKMP_METHOD_TEXT];
    return qxisakmp_getmethod(m.data(), text);
}

TEST(IsakmpMethods, FromActionAndTheirText) {
    struct Case {
        const char* what;
        const char* action;
        int result;
        Bytes bytes;
        const char* text;
    };
    // Reading a row: {2, 3, 0, 1, ...} is ESP number 2, cipher row 3 (DES), integrity row 0 (MD5)
    // and PFS on. Bytes 4 to 6 hold the AH number, integrity row and PFS in the same way, and 0xff
    // in an integrity byte stands for NONE.
    const Case cases[] = {
        {"3DES with SHA1 and PFS",
         "(a :isakmp.transform (ESP) :isakmp.encryption (3DES) :isakmp.data.integrity (SHA1) :isakmp.use_pfs (true))", 0,
         {3, 0, 1, 1, 0, 0, 0, 0}, "Combined ESP: 3DES + SHA1 + PFS"},
        {"DES with MD5, PFS in any case",
         "(a :isakmp.transform (esp) :isakmp.encryption (DES) :isakmp.data.integrity (MD5) :isakmp.use_pfs (TRUE))", 0,
         {2, 3, 0, 1, 0, 0, 0, 0}, "Combined ESP: DES + MD5 + PFS"},
        {"DES without integrity, PFS missing",
         "(a :isakmp.transform (ESP) :isakmp.encryption (DES) :isakmp.data.integrity (NONE))", 0,
         {2, 3, 0xff, 0, 0, 0, 0, 0}, "Combined ESP: DES + NONE"},
        {"AH SHA1", "(a :isakmp.transform (AH) :isakmp.data.integrity (SHA1) :isakmp.use_pfs (false))", 0,
         {0, 0, 0, 0, 3, 1, 0, 0}, "AH: SHA1"},
        {"AH MD5 with PFS", "(a :isakmp.transform (AH) :isakmp.data.integrity (MD5) :isakmp.use_pfs (true))", 0,
         {0, 0, 0, 0, 2, 0, 1, 0}, "AH: MD5 + PFS"},
        {"AH without integrity is numbered as MD5", "(a :isakmp.transform (AH) :isakmp.data.integrity (NONE))", 0,
         {0, 0, 0, 0, 2, 0xff, 0, 0}, "AH: NONE"},
        {"integrity in lower case", "(a :isakmp.transform (ESP) :isakmp.encryption (DES) :isakmp.data.integrity (sha1))",
         -1, Bytes(8, 0), ""},
        {"no transform", "(a :isakmp.encryption (DES) :isakmp.data.integrity (MD5))", -1, Bytes(8, 0), ""},
        {"ESP without encryption", "(a :isakmp.transform (ESP) :isakmp.data.integrity (MD5))", -1, Bytes(8, 0), ""},
        {"a cipher without an ESP number",
         "(a :isakmp.transform (ESP) :isakmp.encryption (RC4-128) :isakmp.data.integrity (MD5))", -1, Bytes(8, 0), ""},
        {"cipher names are exact", "(a :isakmp.transform (ESP) :isakmp.encryption (3des) :isakmp.data.integrity (MD5))",
         -1, Bytes(8, 0), ""},
        {"another transform asks for nothing", "(a :isakmp.transform (IPCOMP) :isakmp.data.integrity (MD5))", 0,
         Bytes(8, 0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QxSet* action = qxset_read_text(c.action);
        ASSERT_NE(action, nullptr);
        uint8_t m[QXISAKMP_METHODS] = {};
        EXPECT_EQ(qxisakmp_methods_from_action(action, m), c.result);
        // On -1 neither the bytes nor the text are compared, so a failing row makes no statement
        // about what m holds afterwards.
        if (c.result == 0) {
            EXPECT_EQ(descriptor(m), c.bytes);
            EXPECT_EQ(text_of(descriptor(m)), c.text);
        }
        qxset_free(action);
    }
}

TEST(IsakmpMethods, PlainEspAndUnknownDescriptors) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    // With 1 in byte 0 the text is the plain form and byte 1 picks the cipher row: 3 gives DES,
    // the row the combined form uses too. A row that yields no name leaves the prefix "ESP: "
    // alone, while a 1 in the AH byte gives no text at all.
    const Case cases[] = {
        {{1, 3, 0, 0, 0, 0, 0, 0}, "ESP: DES"},
        {{1, 9, 0, 0, 0, 0, 0, 0}, "ESP: CLEAR"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "ESP: "},   // 3DES has no plain form
        {{1, 40, 0, 0, 0, 0, 0, 0}, "ESP: "},  // no such row
        {{0, 0, 0, 0, 1, 0, 0, 0}, ""},
        {Bytes(8, 0), ""},
    };
    // The casts make the failure message print numbers; a uint8_t would be streamed as a
    // character.
    for (const Case& c : cases) EXPECT_EQ(text_of(c.bytes), c.text) << int(c.bytes[0]) << " " << int(c.bytes[1]);
}

TEST(IsakmpMethods, FromUser) {
    uint8_t m[QXISAKMP_METHODS];
    EXPECT_EQ(qxisakmp_methods_from_user(nullptr, m), -1);
    QxSet* none = qxset_read_text("(alice :type (user))");
    EXPECT_EQ(qxisakmp_methods_from_user(none, m), -1);
    qxset_free(none);
    // Without an encryption of its own the user gets DES; stale bytes go.
    QxSet* user = qxset_read_text("(bob :userc (userc :isakmp.transform (ESP) :isakmp.data.integrity (SHA1)))");
    // The fill is nonzero so that a byte the call does not write shows up as 0x55 in the
    // comparison below.
    std::memset(m, 0x55, sizeof m);
    ASSERT_EQ(qxisakmp_methods_from_user(user, m), 0);
    EXPECT_EQ(descriptor(m), (Bytes{2, 3, 1, 0, 0, 0, 0, 0}));
    qxset_free(user);
    // The spelling differs from the accepted SHA1 by a hyphen alone; an integrity name that
    // matches no row is refused, with no default to fall back on as the absent cipher had above.
    QxSet* bad = qxset_read_text("(eve :userc (userc :isakmp.transform (ESP) :isakmp.data.integrity (SHA-1)))");
    EXPECT_EQ(qxisakmp_methods_from_user(bad, m), -1);
    qxset_free(bad);
}

}  // namespace
