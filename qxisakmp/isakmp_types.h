// Records of the ISAKMP codec: payload numbers, proposal lists, the payload
// map and the parts of a negotiation's phase states that the codec reads and
// fills. Plain data; the engine owns and drives them.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxcrypto/schemes/qxcrypt_subnet.h"

class QxSet;
class RsaKey;
struct kvEntCntx;

enum : uint8_t {
    PA_NONE = 0,
    PA_SA = 1,
    PA_PROPOSAL = 2,
    PA_TRANSFORM = 3,
    PA_KEY = 4,
    PA_ID = 5,
    PA_CERT = 6,
    PA_CERTREQ = 7,
    PA_HASH = 8,
    PA_SIG = 9,
    PA_NONCE = 10,
    PA_NOTIFY = 11,
    PA_DELETE = 12,
    PA_VENDORID = 13,
    PA_ATTRIBUTE = 14,
};

enum : uint8_t {
    ID_IPV4_ADDR = 1,
    ID_USER_FQDN = 3,
    ID_IPV4_ADDR_SUBNET = 4,
    ID_DER_ASN1_DN = 9,
};

enum : uint8_t { PROTO_ISAKMP = 1, PROTO_AH = 2, PROTO_ESP = 3, PROTO_IPCOMP = 4 };

// Authentication methods of phase 1.
enum : int { AUTH_PRESHARED = 1, AUTH_RSA_SIG = 3, AUTH_RSA_ENC_REV = 5, AUTH_HYBRID_INIT_RSA = 64221 };

// Notify message types the codec reports.
enum : int {
    NOTIFY_INVALID_PAYLOAD_TYPE = 1,
    NOTIFY_DOI_NOT_SUPPORTED = 2,
    NOTIFY_SITUATION_NOT_SUPPORTED = 3,
    NOTIFY_INVALID_PROTOCOL_ID = 10,
    NOTIFY_INVALID_SPI = 11,
    NOTIFY_ATTRIBUTES_NOT_SUPPORTED = 13,
    NOTIFY_NO_PROPOSAL_CHOSEN = 14,
    NOTIFY_BAD_PROPOSAL_SYNTAX = 15,
    NOTIFY_PAYLOAD_MALFORMED = 16,
    NOTIFY_INVALID_KEY_INFORMATION = 17,
    NOTIFY_INVALID_ID_INFORMATION = 18,
    NOTIFY_TOO_MANY_OCCURRENCES = 9106,
};

inline constexpr size_t kIsakmpHeaderLen = 28;
inline constexpr size_t kGenericHeaderLen = 4;

// A nonce, a signature or an Identification payload body.
struct IsakmpBlob {
    uint8_t data[256];
    uint32_t length;
};

// One SA data attribute. type and value are kept in network order.
struct IsakmpValue {
    uint16_t basic;
    uint16_t type;
    uint16_t value;  // basic: the value; variable: the length (0: the type's default)
    uint8_t bytes[20];
};

struct IsakmpTransform {
    uint32_t id;
    IsakmpValue attrs[10];
    uint32_t attr_count;
    uint32_t rejected;
};

struct IsakmpProtoProposal {
    uint32_t init_spi;  // network order
    uint32_t resp_spi;  // network order
    IsakmpTransform transforms[16];
    uint32_t trans_count;
};

enum { SLOT_ESP = 0, SLOT_AH = 1, SLOT_ISAKMP = 2 };

struct IsakmpProposal {
    IsakmpProtoProposal slot[3];  // ESP, AH, ISAKMP
};

struct IsakmpProposalList {
    IsakmpProposal proposals[8];
    uint32_t count;
};

// Checklist row: count rule 0 must not appear, 1 once, 2 twice, 3 any number.
struct PayloadCheck {
    uint8_t type;
    uint32_t required;
    uint32_t count_rule;
};

struct PayloadMapRow {
    uint8_t type = 0;
    uint32_t occurrences = 0;
    uint32_t capacity = 0;
    uint32_t cursor = 0;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> lengths;
};

struct PayloadMap {
    PayloadMapRow rows[20];
    uint32_t row_count = 0;
    uint32_t end_offset = 0;
};

struct RawId {
    uint16_t length;
    uint8_t type;
    uint8_t data[254];  // up to 253 bytes and a terminator
};

struct CertReqItem {
    uint8_t type;
    std::vector<uint8_t> data;
};

// A certificate-info item: type (1 PKCS #7 bundle, 4 X.509 signature
// certificate, 7 CRL) and a private copy of the bytes.
struct CertInfo {
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// A counted reference to a user object: taken when set or copied, released
// when replaced or destroyed.
class IkeUserRef {
public:
    IkeUserRef() = default;
    ~IkeUserRef();
    IkeUserRef(const IkeUserRef& other);
    IkeUserRef& operator=(const IkeUserRef& other);
    QxSet* get() const { return user_; }
    void reset(QxSet* user = nullptr);

private:
    QxSet* user_ = nullptr;
};

// Phase-1 keys. Never logged or written to the debug file; wiped when the
// state goes.
struct IkeKeyMaterial {
    IkeKeyMaterial() = default;
    ~IkeKeyMaterial();
    IkeKeyMaterial(const IkeKeyMaterial&) = default;
    IkeKeyMaterial& operator=(const IkeKeyMaterial&) = default;
    uint8_t gxy[128] = {};
    int gxy_len = 0;
    uint8_t skeyid[20] = {};
    uint8_t skeyid_d[20] = {};
    uint8_t skeyid_a[20] = {};
    uint8_t skeyid_e[20] = {};
    int prf_len = 0;  // 0 until compute_keys succeeds
    uint8_t enc_key[64] = {};
    int enc_key_len = 0;
};

// Phase-1 context: the items the codec reads and fills.
struct IkePhaseContext {
    int stage = 0;  // 1, 2, ... in the exchange; 10 informational
    uint8_t icookie[8] = {};
    uint8_t rcookie[8] = {};
    int aggressive = 0;
    int user_peer = 0;   // the peer is a remote user
    int known_gw = 0;    // the peer is a known gateway
    int initiator = 0;
    int vendor = 0;      // 1: the system's own product
    int product = 0;
    int version = 0;
    uint8_t features[4] = {};  // as received: byte 0 count, bit 15 ZLan
    int enc_row = -1;
    int hash_row = -1;
    int mac_len = 0;     // 0 until a hash is negotiated
    int auth_method = 0;
    int dh_group = 0;
    time_t expiry = 0;
    IsakmpProposalList proposals{};
    IsakmpBlob id_i{};
    IsakmpBlob id_r{};
    uint8_t peer_id_type = 0;
    uint8_t peer_id[254] = {};
    int peer_id_len = 0;
    char user_name[256] = {};
    uint8_t peer_dn[256] = {};
    int peer_dn_len = 0;
    uint8_t own_dn[256] = {};  // DER, sent as the ID with RSA signatures
    int own_dn_len = 0;
    int notify_text_flag = 0;
    std::string notify_text;
    std::vector<CertReqItem> peer_certreqs;
    int encrypted = 0;
    uint32_t packet_len = 0;  // of the packet received, no more than its bytes
    PayloadMap map;
    // Kept for the exchanges and the key derivation.
    std::vector<uint8_t> first_packet;  // the first SA-carrying packet
    IsakmpProposal chosen{};
    uint32_t chosen_count = 0;
    uint8_t init_pub[128] = {};
    uint8_t resp_pub[128] = {};
    IsakmpBlob init_nonce{};
    IsakmpBlob resp_nonce{};
    uint32_t peer_addr = 0;  // network order
    uint32_t own_addr = 0;
    IsakmpBlob peer_auth{};  // the received HASH or signature
    int error_text_flag = 0;
    std::string error_text;
    char error_buf[128] = {};
    int zlan_state = 0;  // 0 not looked at, 1 not used, 2 ready, 3 sent, 4 done
    int xauth_state = 0;
    int cancelled = 0;
    // Until when the user's answer holds (0: no answer yet); the SA's own
    // lifetime is expiry above.
    time_t auth_expiry = 0;
    int peer_port = 0;
    // Key derivation. The key objects belong to the engine.
    std::string preshared;
    const QxSet* dh_own = nullptr;   // own key pair
    const QxSet* dh_peer = nullptr;  // the peer's public value
    RsaKey* peer_rsa = nullptr;      // the key of the peer's validated chain
    IkeKeyMaterial keys;
    uint8_t iv[8] = {};  // the phase-1 IV, then the last CBC block of phase 1
    // Certificates: the profile that signs, the own list sent and the
    // peer's list as received.
    kvEntCntx* ent = nullptr;
    std::vector<CertInfo> own_certs;
    std::vector<CertInfo> peer_certs;
    // The user object of a remote-user peer.
    IkeUserRef user;
};

// Phase-2 state (quick mode and configuration mode).
struct IkePhase2State {
    int stage = 0;  // 1, 2, 3; 10 informational
    uint32_t msgid = 0;  // host order
    int user_peer = 0;
    int hash_len = 0;    // of the phase-1 hash; 0 when not known
    int pfs_group = 0;
    IsakmpProposalList offered{};
    IsakmpProposalList received{};
    AddrRange range_a{};  // own, host order
    AddrRange range_b{};  // peer's
    int subnet_flag = 0;
    RawId raw_a{};
    RawId raw_b{};
    int notify_text_flag = 0;
    std::string notify_text;
    int encrypted = 0;
    uint32_t packet_len = 0;  // of the packet received, no more than its bytes
    PayloadMap map;
    // Kept for the exchanges and the key derivation.
    int pfs = 0;
    IsakmpProposal chosen{};
    IsakmpBlob init_nonce{};
    IsakmpBlob resp_nonce{};
    uint32_t peer_addr = 0;  // network order
    char user_name[256] = {};
    int ranges_used = 0;   // range A and B came with the request
    int ids_exchanged = 0;
    // An informational exchange: what it deletes or notifies.
    int info_type = 0;
    int info_protocol = 0;
    std::vector<uint32_t> info_spis;
    // KEYMAT: the phase-1 prf and SKEYID_d, and with perfect forward secrecy
    // the quick mode's key objects (the engine's) and their shared secret.
    int prf_row = -1;
    IkeKeyMaterial keys;  // skeyid_d and prf_len used; gxy once computed
    const QxSet* pfs_own = nullptr;
    const QxSet* pfs_peer = nullptr;
    // What the SA rows copy: the user object (its "props"), the certificates'
    // expiry times (0: none), the phase-1 SA's reference value and the
    // engine's state word.
    const QxSet* user = nullptr;
    time_t peer_cert_expiry = 0;
    time_t own_cert_expiry = 0;
    uint32_t p1_ref = 0;
    uint32_t state_word = 0;
    // The text of a user's failure, kept once.
    int error_text_flag = 0;
    std::string error_text;
};

struct QxIkeEngineData;

// The negotiation context; the engine adds the machine state.
struct QxIkeNegCxt {
    int notified = 0;
    std::string message;
    std::unique_ptr<IkePhaseContext> p1;
    std::unique_ptr<IkePhase2State> p2;
    std::shared_ptr<QxIkeEngineData> engine;  // machine state and what the engine owns
};

// Phases as the codec's callers number them.
enum : int { PHASE_MAIN = 1, PHASE_QUICK = 2, PHASE_AGGRESSIVE = 3, PHASE_CONFIG = 6 };

// The phase-1 lifetime offered and accepted, in seconds: 43200 (12 hours).
inline constexpr int kIsakmpSaLifetime = 43200;
int ISAKMP_SA_expiry();
// seconds when the IKE SA lifetime range allows it, else the range's minimum.
int qxisakmp_sa_lifetime_allowed(int seconds);
