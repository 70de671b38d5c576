// Code names: known codes, codes past the tables and the two payload look-ups.
#include <gtest/gtest.h>

#include <string>

#include "qxisakmp/qxikenames.h"

TEST(IkeNames, KnownAndUnknownCodes) {
    struct Case {
        // Every look-up in the table shares this signature, so one loop can drive them all through
        // a plain function pointer.
        const char* (*lookup)(int);
        int code;
        // A std::string makes EXPECT_EQ compare characters; two const char* would be compared by
        // address.
        std::string text;
    };
    // Neighbouring codes pin the end of a table: role 4 still has its own name, while 5 and -1
    // must both give the unknown text.
    const Case cases[] = {
        {qxike_role_name, 4, "QXIKE_ROLE_ERROR"},
        {qxike_role_name, 5, "QXIKE_ROLE_UNKNOWN"},
        {qxike_role_name, -1, "QXIKE_ROLE_UNKNOWN"},
        {qxike_exch_name, 8, "QXIKE_EXCH_ERROR"},
        {qxike_exch_name, 9, "QXIKE_EXCH_UNKNOWN"},
        {qxike_packet_name, 35, "QXIKE_PACKET_ERROR"},
        {qxike_packet_name, 36, "QXIKE_PACKET_UNKNOWN"},
        {qxike_engine_rc_name, 21, "QXIKE_ERROR"},
        {qxike_engine_rc_name, 22, "QXIKE_ENGINE_RC_UNKNOWN"},
        {qxisakmp_pa_table_name, 14, "PA_ATTRIBUTE"},
        {qxisakmp_pa_table_name, 15, "PA_UNKNOWN"},
        {qxisakmp_pa_name, 15, "Unknown"},
        {qxisakmp_pa_name, 0x10d, "PA_VENDORID"},
        {qxisakmp_notify_name, 16, "payload malformed"},
        {qxisakmp_notify_name, 9106, "unsupported number of payload occurances in IKE packet"},
        {qxisakmp_notify_name, 31, "unknown notify type"},
    };
    // Only the code is printed on failure, and 15 occurs twice, so the expected text tells those
    // rows apart.
    for (const Case& c : cases) EXPECT_EQ(c.lookup(c.code), c.text) << c.code;
}

TEST(IkeNames, AttributeNamesByExchangeKind) {
    struct Case {
        // The kind matters as much as the type: 16521 is expected to be Unknown under kind 2,
        // though its neighbour 16522 has a name under kind 6.
        int type, kind;
        std::string text;
    };
    // 0xC088 is 0x8000 + 16520, so 16519 and 16528 test just outside the later range.
    const Case cases[] = {
        {0x800E, 6, "ATT_XAUTH_USER_NAME"},   {13, 2, "Unknown"},
        {0x4000, 6, "ATT_CONF_QXIKE_ZLAN"},   {0x4001, 6, "ATT_CONF_QXIKE_ZLAN_HASH"},
        {12, 3, "ATT_LIFEDURATION"},          {0x8001, 1, "ATT_ENCALG"},
        {6, 2, "ATT_DOI_KEYLEN"},             {1, 5, "Unknown"},
        // The later numbering of the XAUTH attributes names the same ones.
        {0xC088, 6, "ATT_XAUTH_TYPE"},        {16522, 6, "ATT_XAUTH_USER_PASSWORD"},
        {16527, 6, "ATT_XAUTH_STATUS"},       {16528, 6, "Unknown"},
        {16519, 6, "Unknown"},                {16521, 2, "Unknown"},
    };
    // The type prints in decimal, so 0x800E shows as 32782.
    for (const Case& c : cases) EXPECT_EQ(qxisakmp_attr_name(c.type, c.kind), c.text) << c.type;
}
