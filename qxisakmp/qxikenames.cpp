#include "qxisakmp/qxikenames.h"

#include <span>

#include "qxisakmp/isakmp_attr.h"

namespace {

struct CodeName {
    int32_t code;
    const char* text;
};

// Rows usually stand at the position of their code: that is tried first.
const char* lookup(std::span<const CodeName> rows, int code, const char* unknown) {
    if (code >= 0 && static_cast<size_t>(code) < rows.size() && rows[code].code == code)
        return rows[code].text;
    for (const CodeName& r : rows)
        if (r.code == code) return r.text;
    return unknown;
}

const CodeName kRoles[] = {
    {0, "QXIKE_ROLE_START"}, {1, "QXIKE_ROLE_INITIATOR"}, {2, "QXIKE_ROLE_RESPONDER"},
    {3, "QXIKE_ROLE_END"},   {4, "QXIKE_ROLE_ERROR"},
};

const CodeName kExchanges[] = {
    {0, "QXIKE_EXCH_START"},        {1, "QXIKE_EXCH_GOT_CREDENTIALS_FOR_KV"},
    {2, "QXIKE_EXCH_MAIN_MODE"},    {3, "QXIKE_EXCH_AGGRESSIVE"},
    {4, "QXIKE_EXCH_QUICK_MODE"},   {5, "QXIKE_EXCH_INFORMATION"},
    {6, "QXIKE_EXCH_CONFIG_TRANS"}, {7, "QXIKE_EXCH_END"},
    {8, "QXIKE_EXCH_ERROR"},
};

const CodeName kPackets[] = {
    {0, "QXIKE_PACKET_START"},
    {1, "QXIKE_MM_PACKET_1"},
    {2, "QXIKE_MM_PACKET_2"},
    {3, "QXIKE_MM_PACKET_3"},
    {4, "QXIKE_MM_PACKET_4"},
    {5, "QXIKE_MM_PACKET_5_PROLOGUE"},
    {6, "QXIKE_MM_PACKET_5"},
    {7, "QXIKE_MM_PACKET_5_FETCH_USER"},
    {8, "QXIKE_MM_PACKET_5_EPILOGUE1"},
    {9, "QXIKE_MM_PACKET_5_EPILOGUE2"},
    {10, "QXIKE_MM_PACKET_6_PROLOGUE"},
    {11, "QXIKE_MM_PACKET_6"},
    {12, "QXIKE_MM_PACKET_6_EPILOGUE"},
    {13, "QXIKE_AGG_PACKET_1"},
    {14, "QXIKE_AGG_PACKET_2_FETCH_USER"},
    {15, "QXIKE_AGG_PACKET_2"},
    {16, "QXIKE_AGG_PACKET_2_PEERCERT"},
    {17, "QXIKE_AGG_PACKET_2_EPILOGUE"},
    {18, "QXIKE_AGG_PACKET_3"},
    {19, "QXIKE_AGG_PACKET_3_EPILOGUE"},
    {20, "QXIKE_QM_PACKET_1"},
    {21, "QXIKE_QM_PACKET_2_FETCH_USER"},
    {22, "QXIKE_QM_PACKET_2"},
    {23, "QXIKE_QM_PACKET_2_EPILOGUE"},
    {24, "QXIKE_QM_PACKET_3"},
    {25, "QXIKE_INFO_NOTIFY_CLEAR"},
    {26, "QXIKE_INFO_NOTIFY_ENCRYPTED"},
    {27, "QXIKE_INFO_DELETE_ENCRYPTED"},
    {28, "QXIKE_INFO_RESPONDER"},
    {29, "QXIKE_CFG_SEND"},
    {30, "QXIKE_CFG_RECV"},
    {31, "QXIKE_CFG_B4_SEND"},
    {32, "QXIKE_CFG_AFTER_RECV"},
    {33, "QXIKE_XAUTH_CONNECT_AU_AUTH"},
    {34, "QXIKE_PACKET_END"},
    {35, "QXIKE_PACKET_ERROR"},
};

const CodeName kEngineRcs[] = {
    {0, "QXIKE_P2_SA_ESTABLISHED"},  {1, "QXIKE_P1_SA_ESTABLISHED"},
    {2, "QXIKE_CONTINUE"},           {3, "QXIKE_WAITFORMORE"},
    {4, "QXIKE_WAITFORMORE_XAUTH"},  {5, "QXIKE_WAITFORMORE_ZLAN"},
    {6, "QXIKE_CALLAGAIN"},          {7, "QXIKE_CALLAGAIN_XAUTH"},
    {8, "QXIKE_CALLAGAIN_ZLAN"},     {9, "QXIKE_RCV_DELETE_SA"},
    {10, "QXIKE_RCV_P1_DELETE"},     {11, "QXIKE_RCV_NOTIFY"},
    {12, "QXIKE_RCV_CONFIG"},        {13, "QXIKE_DELETE_IKE_SA"},
    {14, "QXIKE_SND_DELETE_SA_P1_END"}, {15, "QXIKE_SND_DELETE_SA"},
    {16, "QXIKE_SND_NOTIFY"},        {17, "QXIKE_SND_CONFIG_ANSWER"},
    {18, "QXIKE_END_TEST"},          {19, "QXIKE_END_TEST_MM"},
    {20, "QXIKE_PENDING"},           {21, "QXIKE_ERROR"},
};

const CodeName kPayloads[] = {
    {0, "PA_NONE"},     {1, "PA_SA"},        {2, "PA_PROPOSAL"}, {3, "PA_TRANSFORM"},
    {4, "PA_KEY"},      {5, "PA_ID"},        {6, "PA_CERT"},     {7, "PA_CERTREQ"},
    {8, "PA_HASH"},     {9, "PA_SIG"},       {10, "PA_NONCE"},   {11, "PA_NOTIFY"},
    {12, "PA_DELETE"},  {13, "PA_VENDORID"}, {14, "PA_ATTRIBUTE"},
};

const CodeName kPhase1Attrs[] = {
    {1, "ATT_ENCALG"},   {2, "ATT_HASHALG"},   {3, "ATT_AUTHMETHOD"}, {4, "ATT_GRDESC"},
    {5, "ATT_GRTYPE"},   {6, "ATT_GRPRIME"},   {7, "ATT_GRGEN1"},     {8, "ATT_GRGEN2"},
    {9, "ATT_GRCURVEA"}, {10, "ATT_GRCURVEB"}, {11, "ATT_LIFETYPE"},  {12, "ATT_LIFEDURATION"},
};

const CodeName kPhase2Attrs[] = {
    {1, "ATT_DOI_SALIFETYPE"}, {2, "ATT_DOI_SALIFEDURATION"}, {3, "ATT_DOI_GRDESC"},
    {4, "ATT_DOI_ENCMODE"},    {5, "ATT_DOI_HMACALG"},        {6, "ATT_DOI_KEYLEN"},
};

const CodeName kConfigAttrs[] = {
    {1, "ATT_CONF_INTERNAL_IP4_ADDRESS"},
    {2, "ATT_CONF_INTERNAL_IP4_NETMASK"},
    {3, "ATT_CONF_INTERNAL_IP4_DNS"},
    {4, "ATT_CONF_INTERNAL_IP4_NBNS"},
    {5, "ATT_CONF_INTERNAL_ADDRESS_EXPIRY"},
    {6, "ATT_CONF_INTERNAL_IP4_DHCP"},
    {7, "ATT_CONF_APPLICATION_VERSION"},
    {8, "ATT_CONF_INTERNAL_IP6_ADDRESS"},
    {9, "ATT_CONF_INTERNAL_IP6_NETMASK"},
    {10, "ATT_CONF_INTERNAL_IP6_DNS"},
    {11, "ATT_CONF_INTERNAL_IP6_NBNS"},
    {12, "ATT_CONF_INTERNAL_IP6_DHCP"},
    {13, "ATT_XAUTH_TYPE"},
    {14, "ATT_XAUTH_USER_NAME"},
    {15, "ATT_XAUTH_USER_PASSWORD"},
    {16, "ATT_XAUTH_PASSCODE"},
    {17, "ATT_XAUTH_MESSAGE"},
    {18, "ATT_XAUTH_CHALLENGE"},
    {19, "ATT_XAUTH_DOMAIN"},
    {20, "ATT_XAUTH_STATUS"},
    {16384, "ATT_CONF_QXIKE_ZLAN"},
    {16385, "ATT_CONF_QXIKE_ZLAN_HASH"},
};

const CodeName kNotifies[] = {
    {0, "N/A"},
    {1, "invalid payload type"},
    {2, "DOI not supported"},
    {3, "situation not supported"},
    {4, "invalid cookie"},
    {5, "invalid major version"},
    {6, "invalid minor version"},
    {7, "invalid exchange type"},
    {8, "invalid flags"},
    {9, "invalid message id"},
    {10, "invalid protocol id"},
    {11, "invalid spi"},
    {12, "invalid transform id"},
    {13, "attributes not supported"},
    {14, "no proposal chosen"},
    {15, "bad proposal syntax"},
    {16, "payload malformed"},
    {17, "invalid key information"},
    {18, "invalid id information"},
    {19, "invalid cert encoding"},
    {20, "invalid certificate"},
    {21, "bad cert request syntax"},
    {22, "invalid cert authority"},
    {23, "invalid hash information"},
    {24, "authentication failed"},
    {25, "invalid signature"},
    {26, "address notification"},
    {27, "notify sa lifetime"},
    {28, "certificate unavailable"},
    {29, "unsupported exchange type"},
    {30, "unequal payload lengths"},
    {9100, "decryption error"},
    {9101, "Client Encrypt Notification:"},
    {9102, "Could not validate my certificate"},
    {9103, "no subnet support in ike negotiations"},
    {9104, "payload malformed - possibly a mismatch in pre-shared keys"},
    {9105, "extended authentication failure"},
    {9106, "unsupported number of payload occurances in IKE packet"},
    {9107, "None"},
};

}  // namespace

const char* qxike_role_name(int code) { return lookup(kRoles, code, "QXIKE_ROLE_UNKNOWN"); }
const char* qxike_exch_name(int code) { return lookup(kExchanges, code, "QXIKE_EXCH_UNKNOWN"); }
const char* qxike_packet_name(int code) { return lookup(kPackets, code, "QXIKE_PACKET_UNKNOWN"); }
const char* qxike_engine_rc_name(int code) {
    return lookup(kEngineRcs, code, "QXIKE_ENGINE_RC_UNKNOWN");
}

const char* qxisakmp_pa_table_name(int type) { return lookup(kPayloads, type, "PA_UNKNOWN"); }
const char* qxisakmp_pa_name(int type) { return lookup(kPayloads, type & 0xff, "Unknown"); }

const char* qxisakmp_attr_name(int type, int kind) {
    type &= 0x7fff;
    switch (kind) {
    case 1:
    case 3: return lookup(kPhase1Attrs, type, "Unknown");
    case 2: return lookup(kPhase2Attrs, type, "Unknown");
    case 6: return lookup(kConfigAttrs, xauth_attr(type), "Unknown");
    default: return "Unknown";
    }
}

const char* qxisakmp_notify_name(int code) {
    return lookup(kNotifies, code, "unknown notify type");
}
