// Distinguished names in text and DER, their equality, and general names.
#include "lib/qxcrypto/qxcert/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/qxcrypto/qxcert/qxcerttime.h"
#include "tests/lib/qxcrypto/qxcert/certtest.h"

using certtest::Bytes;
using certtest::fixture;
using certtest::hex;

namespace {

// The id is the index, so the letters must stay in the order of choiceId: 1 gives "p", 5 gives
// "i". Ids outside 0 to 7 give "?" and do not touch the array.
const char* choice_letter(int id) {
    static const char* const letters[] = {"t", "p", "u", "8", "b", "i", "o", "s"};
    return id >= 0 && id < 8 ? letters[id] : "?";
}

// "KEY:choice:value" per assertion, "+" within and "," between RDNs; the
// dotted identifier stands for a type outside the keywords.
std::string structure(const qxDN& dn) {
    // A name that failed to parse has no rdns(), while an empty name has one without items and
    // comes out as "". The two must stay distinct for the rows below.
    if (!dn.rdns()) return "<invalid>";
    std::string s;
    for (size_t r = 0; r < dn.rdns()->items.size(); ++r) {
        if (r) s += ',';
        const auto& rdn = *dn.rdns()->items[r];
        for (size_t a = 0; a < rdn.items.size(); ++a) {
            if (a) s += '+';
            const auto& atv = *rdn.items[a];
            qxDN one;
            std::string type = qxASN_OidText(atv.type);
            static const std::pair<const char*, const char*> names[] = {
                {"2.5.4.3", "CN"}, {"2.5.4.6", "C"}, {"2.5.4.10", "O"}, {"2.5.4.11", "OU"},
                {"2.5.4.12", "T"}, {"2.5.4.9", "STREET"}, {"2.5.4.5", "serialNumber"},
                {"0.9.2342.19200300.100.1.25", "DC"}, {"1.2.840.113549.1.9.1", "Email"},
                {"0.9.2342.19200300.100.1.1", "UID"}};
            // No break is needed: once type is a keyword such as "CN" it equals none of the dotted
            // strings.
            for (const auto& n : names)
                if (type == n.first) type = n.second;
            // A value that is not an AsnOcts makes the cast null and leaves the last part empty,
            // so its type and choice still show.
            const auto* octs = dynamic_cast<const AsnOcts*>(atv.value.value.get());
            s += type + ":" + choice_letter(atv.value.choiceId) + ":" +
                 (octs ? std::string(octs->bytes.begin(), octs->bytes.end()) : "");
        }
    }
    return s;
}

// Building a std::string from a null pointer is undefined, so the null text of an unparsed name
// becomes a marker that rows can spell out.
std::string text_of(qxDN& dn) {
    const char* t = dn.text();
    return t ? t : "<null>";
}

struct TextRow {
    const char* text;
    const char* structure;
    const char* back;
    const char* other;  // a text naming the same entity, or null
    const char* differs;  // a text naming another entity, or null
};

// Comparing ignores case, runs of blanks and the order of assertions within an RDN, but not the
// RDN boundaries: "CN=a+OU=b,O=c" differs from "CN=a,OU=b,O=c". A semicolon joins like a plus. The
// identifier rows sit at the limits: eleven arcs parse, twelve do not; 2.4294967215 is encoded as
// 2 * 40 + 4294967215 = 4294967295, the largest 32-bit value, and one more would wrap to 0.
const TextRow kTextRows[] = {
    {"CN=John Smith,O=Acme,C=US", "CN:p:John Smith,O:p:Acme,C:p:US", "CN=John Smith,O=Acme,C=US",
     "cn=john  smith ,  O = acme,c=us", "CN=JohnSmith,O=Acme,C=US"},
    {"cn=a", "CN:p:a", "CN=a", "CN=A", "CN=a,O=b"},
    {"CN=a+OU=b,O=c", "CN:p:a+OU:p:b,O:p:c", "CN=a+OU=b,O=c", "OU=b+CN=a,O=c", "CN=a,OU=b,O=c"},
    {"CN=a;OU=b", "CN:p:a+OU:p:b", "CN=a+OU=b", "CN=a+OU=b", "CN=a"},
    // Each assertion needs its own partner.
    {"CN=a+CN=a", "CN:p:a+CN:p:a", "CN=a+CN=a", "CN=a+CN=A", "CN=a+OU=b"},
    {"OID.2.5.4.3=x", "CN:p:x", "CN=x", "CN=x", nullptr},
    {"OID.1.2.3.4=x", "1.2.3.4:p:x", "OID.1.2.3.4=x", "oid.1.2.3.4=X", "OID.1.2.3.5=x"},
    {"OID.1.2.3.4.5.6.7.8.9.10.11=x", "1.2.3.4.5.6.7.8.9.10.11:p:x", "OID.1.2.3.4.5.6.7.8.9.10.11=x", nullptr,
     nullptr},
    {"T=Boss,STREET=Main 1,serialNumber=12,DC=example,UID=u1,Email=u@example.com",
     "T:p:Boss,STREET:p:Main 1,serialNumber:p:12,DC:i:example,UID:p:u1,Email:i:u@example.com",
     "T=Boss,STREET=Main 1,serialNumber=12,DC=example,UID=u1,Email=u@example.com", nullptr, nullptr},
    {"CN=a\\,b", "CN:p:a,b", "CN=a\\,b", "CN=\"a,b\"", "CN=a"},
    {"CN=a&b,O=x@y", "CN:t:a&b,O:t:x@y", "CN=a&b,O=x@y", nullptr, nullptr},
    {"CN=\\#1\\;\\<\\>", "CN:t:#1;<>", "CN=\\#1\\;\\<\\>", nullptr, nullptr},
    // Text back parses into the same value.
    {"CN=a\\\\b", "CN:t:a\\b", "CN=a\\\\b", nullptr, "CN=ab"},
    {"CN=\\\"q", "CN:p:\"q", "CN=\\\"q", nullptr, nullptr},
    {"CN=\\ a\\ \\ ", "CN:p: a  ", "CN=\\ a\\ \\ ", "CN=a", nullptr},
    {"", "", "", "  ", "CN=a"},
    {"FOO=x", "<invalid>", "<null>", nullptr, nullptr},
    {"OID.1.2.3.4.5.6.7.8.9.10.11.12=x", "<invalid>", "<null>", nullptr, nullptr},
    {"OID.1.2.x=y", "<invalid>", "<null>", nullptr, nullptr},
    // The first two arcs share one sub-identifier: pairs it cannot hold
    // would read back as another identifier.
    {"OID.2011111111.2=x", "<invalid>", "<null>", nullptr, nullptr},
    {"OID.3.1=x", "<invalid>", "<null>", nullptr, nullptr},
    {"OID.1.40=x", "<invalid>", "<null>", nullptr, nullptr},
    {"OID.2.4294967216=x", "<invalid>", "<null>", nullptr, nullptr},
    {"OID.2.4294967215=x", "2.4294967215:p:x", "OID.2.4294967215=x", nullptr, nullptr},
    {"OID.1.39=x", "1.39:p:x", "OID.1.39=x", nullptr, nullptr},
    {"CN=a+OU=b+O=c+L=d+C=e+ST=f", "<invalid>", "<null>", nullptr, nullptr},
    {"CN=\"open", "<invalid>", "<null>", nullptr, nullptr},
    {"CN", "<invalid>", "<null>", nullptr, nullptr},
};

TEST(DnText, ParsesFormatsAndCompares) {
    for (const TextRow& row : kTextRows) {
        SCOPED_TRACE(row.text);
        qxDN dn;
        dn.from_text(row.text);
        EXPECT_EQ(structure(dn), row.structure);
        EXPECT_EQ(text_of(dn), row.back);
        if (dn.rdns()) {
            qxDN again;
            // The formatted text goes through the parser again, so an escape lost in formatting
            // shows up as a different entity.
            again.from_text(dn.text());
            EXPECT_EQ(dn.equals(again), 1) << "text back names another entity";
            EXPECT_EQ(qxDN_equal_text(row.text, row.text), 1);
        } else {
            // Text that does not parse equals nothing, not even itself, so two bad names cannot
            // pass as a match.
            EXPECT_EQ(qxDN_equal_text(row.text, row.text), 0);
        }
        if (row.other) {
            // Both orders are tried, since pairing one side's assertions with the other's could
            // succeed in one direction alone.
            EXPECT_EQ(qxDN_equal_text(row.text, row.other), 1);
            EXPECT_EQ(qxDN_equal_text(row.other, row.text), 1);
        }
        if (row.differs) {
            EXPECT_EQ(qxDN_equal_text(row.text, row.differs), 0);
            EXPECT_EQ(qxDN_equal_text(row.differs, row.text), 0);
        }
    }
    EXPECT_EQ(qxDN_equal_text(nullptr, "CN=a"), 0);
    EXPECT_EQ(qxDN_equal_text("CN=a", nullptr), 0);
}

struct DerRow {
    const char* what;
    Bytes der;
    const char* text;
    const char* equal_text;  // a text DN equal to it, or null
};

// Decoding and having a text form are separate: the bit string and octet string rows decode and
// encode again, yet their text is null. One byte outside ASCII puts the whole value in
// hexadecimal, so c3a961 shows as #c3a961 with the plain letter 61 included.
TEST(DnDer, ValuesOfEveryStringType) {
    const DerRow rows[] = {
        {"bmp, universal, teletex and an identifier type", fixture("name_strings.der"),
         "CN=ab,O=#0000007800000079,OU=tele,OID.1.2.3.4=odd", "CN=ab,O=#0000007800000079,OU=tele,OID.1.2.3.4=odd"},
        {"bit string value", fixture("name_bits.der"), "<null>", nullptr},
        {"bmp e-acute", hex("300f310d300b06035504031e0400e90062"), "CN=#00e90062", nullptr},
        {"bmp odd length", hex("300e310c300a06035504031e03006100"), "CN=#006100", nullptr},
        {"utf8 high bytes", hex("300e310c300a06035504030c03c3a961"), "CN=#c3a961", nullptr},
        {"utf8 plain", hex("300d310b3009060355040a0c024162"), "O=Ab", "O=ab"},
        {"octet string value", hex("300d310b30090603550403040261ff"), "<null>", nullptr},
        {"empty", hex("3000"), "", ""},
    };
    for (const DerRow& row : rows) {
        SCOPED_TRACE(row.what);
        qxDN* dn = qxDN_DER_Decode(row.der.data(), static_cast<int32_t>(row.der.size()));
        ASSERT_NE(dn, nullptr);
        const char* t = qxDN_text(dn);
        EXPECT_EQ(std::string(t ? t : "<null>"), row.text);
        // The DER form is the input again.
        const uint8_t* der = nullptr;
        int32_t len = 0;
        ASSERT_EQ(dn->der(&der, &len), 0);
        EXPECT_EQ(Bytes(der, der + len), row.der);
        qxDN text_dn;
        // Rows without an equal text are compared with an unrelated name, for which 0 is expected.
        text_dn.from_text(row.equal_text ? row.equal_text : "CN=zz");
        // A value shown in hexadecimal never equals a typed-in text.
        const bool hex_form = t && std::strchr(t, '#');
        // The && binds tighter than the ?:, so both conditions together choose 1. The first row
        // depends on hex_form: its equal_text repeats the printed text, but the '#' in it makes 0
        // the expected result.
        EXPECT_EQ(dn->equals(text_dn), row.equal_text && !hex_form ? 1 : 0);
        qxDN copy(*dn);
        EXPECT_EQ(copy.equals(*dn), t ? 1 : 0) << "a value without text form equals nothing";
        qxDN_free(dn);
    }
}

// The two UTF8 inputs are the same 16 bytes, as their digits differ only in letter case in the
// source. The BMP value differs from them in both choice and bytes.
TEST(DnDer, HexFormsCompareByChoiceAndBytes) {
    const Bytes utf8 = hex("300e310c300a06035504030c03c3a961");
    const Bytes utf8_upper = hex("300e310c300a06035504030c03C3A961");
    const Bytes bmp = hex("3010310e300c06035504031e0500e9006100");
    qxDN a, b, c;
    a.from_der(utf8.data(), static_cast<int32_t>(utf8.size()));
    b.from_der(utf8_upper.data(), static_cast<int32_t>(utf8_upper.size()));
    c.from_der(bmp.data(), static_cast<int32_t>(bmp.size()));
    EXPECT_EQ(a.equals(b), 1);
    EXPECT_EQ(a.equals(c), 0);
}

TEST(DnDer, DamagedInputsGiveNull) {
    // An intact encoding, passed below with lengths 0 and -1 so that the refusal can come only
    // from the length.
    const Bytes good = hex("300d310b3009060355040a0c024162");
    const Bytes cases[] = {
        hex("30"),
        hex("300d310b3009060355040a0c0241"),        // truncated
        hex("310d310b3009060355040a0c024162"),      // SET for SEQUENCE
        hex("30ff310b3009060355040a0c024162"),      // length past the data
        hex("300d310b3009020355040a0c024162"),      // INTEGER for the type
        hex("300d310b3009060355040a02024162"),      // INTEGER value
        hex("3084ffffffff"),                        // huge length
    };
    for (const Bytes& b : cases) {
        SCOPED_TRACE(certtest::to_hex(b));
        EXPECT_EQ(qxDN_DER_Decode(b.data(), static_cast<int32_t>(b.size())), nullptr);
    }
    EXPECT_EQ(qxDN_DER_Decode(nullptr, 5), nullptr);
    EXPECT_EQ(qxDN_DER_Decode(good.data(), 0), nullptr);
    EXPECT_EQ(qxDN_DER_Decode(good.data(), -1), nullptr);
    // The free functions accept null, so a caller may pass on the result of a failed decode
    // without a check.
    EXPECT_EQ(qxDN_text(nullptr), nullptr);
    qxDN_free(nullptr);
    // A default-constructed name acts like one that failed to parse: it has no DER and is unequal
    // to itself. A shortcut in equals() for identical addresses would break this.
    qxDN invalid;
    EXPECT_EQ(invalid.der(nullptr, nullptr), -1);
    EXPECT_EQ(invalid.equals(invalid), 0);
}

// Text and DER have separate limits: 20003 characters come back whole from a name that cannot be
// encoded. A good text() is thus no sign that der() will succeed.
TEST(DnText, LongTextsAreHandled) {
    const std::string long_value = "CN=" + std::string(20000, 'a');
    qxDN dn;
    dn.from_text(long_value.c_str());
    EXPECT_EQ(text_of(dn), long_value);
    // Too long for the 4096-byte DER scratch.
    EXPECT_EQ(dn.der(nullptr, nullptr), -1);
    std::string many;
    // Many short RDNs, "CN=0,CN=1" up to "CN=1999", strain the number of items where the first
    // case strained the length of one value.
    for (int i = 0; i < 2000; ++i) many += (i ? ",CN=" : "CN=") + std::to_string(i);
    qxDN m;
    m.from_text(many.c_str());
    EXPECT_EQ(text_of(m), many);
}

// The length is written as a single byte, so content must stay within 127 bytes; 128 would be read
// as the start of a long-form length. Tag "82" with "gw.site" gives 82 07 and the seven
// characters.
Bytes general_name(const std::string& tag_hex, const std::string& content) {
    Bytes b = hex(tag_hex);
    b.push_back(static_cast<uint8_t>(content.size()));
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

qxGeneralName decoded(const Bytes& der) {
    qxASN_GeneralName g;
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and compiles
    // only in void functions.
    EXPECT_EQ(certtest::decode(g, der), 0);
    return qxGeneralName(g);
}

TEST(GeneralName, KindsTextsAndEquality) {
    // The explicit 13 keeps the NUL and the text after it: 7 + 1 + 5 characters. Without it the
    // string would end at "gw.site" and the NUL cases would test the plain name.
    const std::string nul("gw.site\0.evil", 13);
    // A supported kind equals the number in its context tag: 81 gives 1, a4 gives 4. Other kinds,
    // a name with a NUL and a 16-byte address get kind -1 and an empty text.
    struct Row {
        const char* what;
        Bytes der;
        int kind;
        const char* text;
    } rows[] = {
        {"email", general_name("81", "u@example.com"), 1, "u@example.com"},
        {"dns", general_name("82", "gw.site"), 2, "gw.site"},
        {"dns with a NUL", general_name("82", nul), -1, ""},
        {"uri", general_name("86", "http://x/"), 6, "http://x/"},
        {"ipv4", hex("87040a010203"), 7, "10.1.2.3"},
        {"ipv6", hex("871020010db8000000000000000000000001"), -1, ""},
        {"registered id", hex("88032a0304"), -1, ""},
        {"other name", hex("a00a06032a0304a003020101"), -1, ""},
        {"directory", hex("a40f300d310b3009060355040a0c024162"), 4, "O=Ab"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        qxGeneralName g = decoded(row.der);
        EXPECT_EQ(g.kind(), row.kind);
        EXPECT_EQ(g.text_form(), row.text);
        // Kind -1 is unequal even to itself, so two names that could not be read are not taken for
        // the same one. The copy below must keep that.
        EXPECT_EQ(g.equals(g), row.kind != -1);
        qxGeneralName copy(g);
        EXPECT_EQ(copy.text_form(), row.text);
        EXPECT_EQ(copy.equals(g), row.kind != -1);
    }
    const qxGeneralName site(2, reinterpret_cast<const uint8_t*>("gw.site"), 7);
    // A comparison that stopped at the NUL would take this name for "gw.site". The next check
    // expects the constructor from raw bytes to refuse it as the decoder does.
    EXPECT_FALSE(decoded(general_name("82", nul)).equals(site));
    EXPECT_EQ(qxGeneralName(2, reinterpret_cast<const uint8_t*>(nul.data()), 13).kind(), -1);
    // DNS names compare case-sensitively: the match fails closed.
    EXPECT_FALSE(qxGeneralName(2, reinterpret_cast<const uint8_t*>("GW.site"), 7).equals(site));
    EXPECT_EQ(qxGeneralName(3, reinterpret_cast<const uint8_t*>("x"), 1).kind(), -1);
    const uint8_t ip[4] = {10, 1, 2, 3};
    std::unique_ptr<qxGeneralName> from_ip(qxGeneralName::from_ip(ip));
    EXPECT_TRUE(from_ip->equals(decoded(hex("87040a010203"))));
    EXPECT_FALSE(from_ip->equals(decoded(hex("87040a010204"))));
    // One value is a UTF8String "Ab" (tag 0c), the other a PrintableString "ab" (tag 13):
    // directory names compare as distinguished names, across string types and letter case.
    EXPECT_TRUE(decoded(hex("a40f300d310b3009060355040a0c024162")).equals(decoded(hex("a40f300d310b3009060355040a13026162"))));
}

TEST(GeneralNames, ListOperations) {
    qxGeneralNames list;
    EXPECT_EQ(list.at(0), nullptr);
    const char* dns[] = {"a", "b", "c", "d", "e", "f"};
    // The local name ends with each pass, while the intersects() checks below still look for "c",
    // so the list must not depend on its argument staying alive.
    for (int i = 0; i < 5; ++i) {
        qxGeneralName g(2, reinterpret_cast<const uint8_t*>(dns[i]), 1);
        list.add(&g);
    }
    // Five entries fill the capacity exactly; the sixth raises it to 10. The null added after that
    // is ignored and leaves the count at 6.
    EXPECT_EQ(list.capacity(), 5);
    qxGeneralName sixth(2, reinterpret_cast<const uint8_t*>(dns[5]), 1);
    list.add(&sixth);
    list.add(nullptr);
    EXPECT_EQ(list.count(), 6);
    EXPECT_EQ(list.capacity(), 10);
    EXPECT_EQ(list.at(5)->text_form(), "f");
    EXPECT_EQ(list.at(6), nullptr);
    EXPECT_EQ(list.at(-1), nullptr);

    qxGeneralNames other, empty;
    qxGeneralName c(2, reinterpret_cast<const uint8_t*>("c"), 1);
    qxGeneralName z(1, reinterpret_cast<const uint8_t*>("c"), 1);
    other.add(&z);
    EXPECT_EQ(list.intersects(other), 0) << "same text, other kind";
    other.add(&c);
    EXPECT_EQ(list.intersects(other), 1);
    EXPECT_EQ(other.intersects(list), 1);
    EXPECT_EQ(list.intersects(empty), 0);
    EXPECT_EQ(empty.intersects(list), 0);
    list.clear();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.at(0), nullptr);
}

TEST(GeneralNames, IdentityLine) {
    qxGeneralNames names;
    qxGeneralName e(1, reinterpret_cast<const uint8_t*>("u@x"), 3);
    qxGeneralName d(2, reinterpret_cast<const uint8_t*>("gw"), 2);
    qxGeneralName u(6, reinterpret_cast<const uint8_t*>("http://c"), 8);
    const uint8_t ip[4] = {1, 2, 3, 4};
    std::unique_ptr<qxGeneralName> i(qxGeneralName::from_ip(ip));
    names.add(&e);
    names.add(&d);
    names.add(&u);
    names.add(i.get());
    qxDN dn;
    dn.from_text("CN=x,O=y");
    char buf[128];
    qxNames_text(&dn, &names, buf, sizeof buf);
    EXPECT_STREQ(buf, "DN: CN=x,O=y Email: u@x DNS: gw http://c IP: 1.2.3.4 ");
    // Eight bytes hold just the seven characters of "Email: " and the terminator, so the line is
    // cut there and still ends in a NUL. The null name leaves out its "DN: " label as well.
    qxNames_text(nullptr, &names, buf, 8);
    EXPECT_STREQ(buf, "Email: ");
    qxNames_text(&dn, nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "DN: CN=x,O=y ");
}

TEST(GeneralNames, PrintLines) {
    const Bytes der = hex("3018820267778704010203048801aa"
                          "a40f300d310b3009060355040a0c024162");
    Bytes fixed = der;
    // The outer length is worked out from the real size: 32 bytes less the two of the header is
    // 30. One byte is enough up to 127.
    fixed[1] = static_cast<uint8_t>(der.size() - 2);
    qxASN_GeneralNames decoded_names;
    ASSERT_EQ(certtest::decode(decoded_names, fixed), 0);
    qxGeneralNames names(decoded_names);
    // A list built from decoded names is sized to its four entries, unlike the steps of five seen
    // with add().
    EXPECT_EQ(names.capacity(), 4);
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    names.print(f, "Names", 1);
    std::fclose(f);
    // The entry with tag 88 is not dropped: it stays in its place with kind -1 and prints an error
    // line, and the names after it still print.
    EXPECT_EQ(std::string(text, size), "\tNames:\n\tDNS: gw\n\tIP: 1.2.3.4\n\tError in general name. type = -1\n\tDN: O=Ab\n");
    std::free(text);
}

}  // namespace
