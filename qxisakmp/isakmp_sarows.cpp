/*
 * Turns the transforms agreed in a finished phase 2 negotiation into filled AH and ESP rows, one
 * per direction. qxIsakmp_SAFromNegCxt drives the work: for each row the builder zeroes it, picks
 * the SPI, derives keys through computeKeyMat, copies them in, then lets finish_row add lifetimes,
 * address ranges and cluster data. A row whose SPI is 0 stands for no SA, and its other fields
 * stay zero apart from kind and request word. The clock, the UDP encapsulation marker and the SPI
 * counter are state shared by the whole process; the keys live in the phase 2 state and serve all
 * four rows.
 */
#include "qxisakmp/isakmp_sarows.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_sa.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"

namespace {

// Null means qx_time is used, so passing null to qxisakmp_set_clock brings back the default clock.
time_t (*g_clock)() = nullptr;
std::atomic<IkeUdpEncapMarker> g_encap_marker{nullptr};
// Next SPI in host byte order. Any value below 256 makes newSpi draw a random start first, so the
// initial 0 means not seeded yet.
uint32_t g_spi = 0;

time_t now_time() { return g_clock != nullptr ? g_clock() : qx_time(); }

constexpr uint16_t kEncapsulated = 61440;
// Attribute numbers of the IPsec DOI in host order; attr_type swaps the type from network order
// before the comparison.
constexpr uint16_t ATTR_LIFE_TYPE = 1, ATTR_LIFE_DURATION = 2, ATTR_ENCAP = 4, ATTR_HMAC = 5, ATTR_KEY_LENGTH = 6;

uint16_t attr_type(const IsakmpValue& v) { return ntohs(v.type); }


// The duration that follows a life type of the given kind; false when none.
bool duration_of(const IsakmpTransform* t, uint32_t kind, uint32_t* value) {
    // A duration carries no unit of its own, it belongs to the life type last seen before it. With
    // type 1, duration 3600, type 2, duration 5000, asking for kind 2 passes over 3600 and yields
    // 5000. A duration with no type before it matches neither kind, because life_type starts at 0.
    uint32_t life_type = 0;
    // At most ten attributes are read, whatever attr_count claims.
    const uint32_t n = t->attr_count < 10 ? t->attr_count : 10;
    for (uint32_t i = 0; i < n; ++i) {
        const IsakmpValue& v = t->attrs[i];
        if (attr_type(v) == ATTR_LIFE_TYPE) {
            life_type = isakmp_attr_number(v);
        } else if (attr_type(v) == ATTR_LIFE_DURATION && life_type == kind) {
            *value = isakmp_attr_number(v);
            return true;
        }
    }
    return false;
}

const IsakmpValue* find_attr(const IsakmpTransform* t, uint16_t type) {
    const uint32_t n = t->attr_count < 10 ? t->attr_count : 10;
    for (uint32_t i = 0; i < n; ++i)
        if (attr_type(t->attrs[i]) == type) return &t->attrs[i];
    return nullptr;
}

// Key bytes in debug output: their length and a short fingerprint only.
void log_key(const char* label, const uint8_t* key, size_t len) {
    if (!qx_verbose) return;
    uint8_t fp[20] = {};
    void* d = qxskipmac_digest_init(1);
    qxskipmac_digest_update(1, d, key, len);
    qxskipmac_digest_final(1, d, fp);
    qx_debug_log(0, 0, "%s %zu bytes, fingerprint %02x%02x%02x%02x", label, len, fp[0], fp[1], fp[2], fp[3]);
}

// The first two are absolute times in seconds, the last two are byte counts. Zero in both byte
// fields means the SA has no byte limit.
struct Lifetimes {
    uint32_t expiry, reneg_time, byte_limit, reneg_bytes;
};

Lifetimes lifetimes(const IkePhase2State* p2, const IsakmpTransform* t, int initiator, int remote, const char* fam) {
    const time_t now = now_time();
    Lifetimes l{};
    time_t expiry = get_expiretime(t, initiator, remote, now);
    if (expiry == 0) {
        expiry = now + 3600;
        if (qx_verbose)
            qx_debug_log(0, 0, "%s: set default expiretime for %s", fam, initiator ? "Initiator" : "Responder");
    }
    // An SA must not outlive either certificate, so the earliest of the three times wins; a
    // certificate expiry of 0 sets no bound. This comes before reneg_time is worked out, so that
    // renegotiation also moves forward.
    if (p2->peer_cert_expiry != 0 && p2->peer_cert_expiry < expiry) expiry = p2->peer_cert_expiry;
    if (p2->own_cert_expiry != 0 && p2->own_cert_expiry < expiry) expiry = p2->own_cert_expiry;
    l.expiry = static_cast<uint32_t>(expiry);
    // Renegotiation starts 50 to 70 seconds before expiry; the random part keeps SAs made together
    // from all renewing at the same moment.
    l.reneg_time = static_cast<uint32_t>(expiry - 60 + randomInRange(-10, 10));
    if (remote) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: peer is mobile - no KBytes", fam);
        return l;
    }
    // Widened to 64 bits before multiplying, since a configured value of 4194304 KB or more would
    // not fit in 32 bits. On both sides 0 means no limit, which is why the smaller value is taken
    // only when both are non-zero.
    const uint64_t configured = static_cast<uint64_t>(IPSEC_SA_KB_expiry(p2->user)) * 1024;
    const uint64_t offered = transKBytes(t);
    uint64_t limit = 0;
    if (offered == 0)
        limit = configured;
    else if (configured == 0)
        limit = offered;
    else
        limit = configured < offered ? configured : offered;
    if (limit == 0) return l;
    if (limit > 0xffffffffu) limit = 0xffffffffu;
    l.byte_limit = static_cast<uint32_t>(limit);
    // Renegotiate some 64 KB before the limit; a limit too small for that
    // margin renegotiates halfway instead of wrapping round.
    const uint64_t margin = static_cast<uint64_t>(randomInRange(-10, 10) + 64) * 1024;
    // The margin is 54 to 74 KB. A limit of 1048576 bytes with a margin of 65536 renegotiates at
    // 983040, while a limit of 32768 is below any margin and renegotiates at 16384.
    l.reneg_bytes = static_cast<uint32_t>(limit > margin ? limit - margin : limit / 2);
    if (qx_verbose) qx_debug_log(0, 0, "%s: maxbytes set to %u, renegbytes set to %u", fam, l.byte_limit, l.reneg_bytes);
    return l;
}

// Lifetimes, user name, ranges, the copied words and the cluster.
template <typename Row>
void finish_row(Row* sa, const IkePhase2State* p2, const IsakmpTransform* t, int inbound, const char* user,
                int remote, int initiator, const char* family) {
    // Callers must have set flags and peer_addr already: the remote flag is OR-ed into flags
    // below, and the cluster lookup reads peer_addr.
    const Lifetimes l = lifetimes(p2, t, initiator, remote, family);
    sa->expiry = l.expiry;
    sa->reneg_time = l.reneg_time;
    sa->byte_limit = l.byte_limit;
    sa->reneg_bytes = l.reneg_bytes;
    if (inbound && remote && user != nullptr && *user) {
        sa->flags |= SA_FLAG_REMOTE_IN;
        // Always terminated inside the 256-byte field.
        std::strncpy(sa->user_name, user, sizeof sa->user_name - 1);
    }
    sa->own_first = p2->range_a.first;
    sa->own_last = p2->range_a.last;
    sa->peer_first = p2->range_b.first;
    sa->peer_last = p2->range_b.last;
    sa->p1_ref = p2->p1_ref;
    sa->state_word = p2->state_word;
    // The lock is held until the function returns, so the cluster set is looked up and read under
    // it. If it is not obtained, the cluster part of the row stays zero and the row is still
    // usable without it.
    QxusercDbLock lock;
    if (lock.held()) get_cluster_info(&sa->cluster, qxuserc_db_get_cluster_addrs(sa->peer_addr), sa->peer_addr);
}

// Starts a row zero-filled with its kind and request word (an absent row
// stays so); the row's SPI, 0 for none.
template <typename Row>
uint32_t begin_row(Row* sa, uint8_t kind, uint32_t request, const IsakmpProtoProposal* slot, int init_spi) {
    // Later steps count on this wipe: the terminator of user_name, the missing byte limits and an
    // unset cluster are all zeros left from here.
    std::memset(sa, 0, sizeof *sa);
    sa->kind = kind;
    sa->request = request;
    // Returning 0 for an empty slot also protects the callers, which read transforms[0] only after
    // seeing a non-zero SPI.
    if (slot == nullptr || slot->trans_count == 0) return 0;
    return init_spi ? slot->init_spi : slot->resp_spi;
}

}  // namespace

void qxisakmp_set_clock(time_t (*clock)()) { g_clock = clock; }
void qxisakmp_set_udp_encap_marker(IkeUdpEncapMarker mark) { g_encap_marker.store(mark); }
time_t qxisakmp_now() { return now_time(); }

// Produces one block of IKE phase 2 key material, prf_len bytes long. Longer keys come from
// calling it again with the preceding block as previous; null starts the chain. Returns a negative
// value when the PRF length does not match the stored keys or the shared secret cannot be had.
int computeKeyMat(IkePhase2State* p2, uint8_t protocol, uint32_t spi_net, const uint8_t* previous, uint8_t* out) {
    IkeKeyMaterial& k = p2->keys;
    const int n = qxskipmac_digest_len(p2->prf_row);
    if (k.prf_len == 0 || n != k.prf_len) return -1;
    // The Diffie-Hellman secret is computed only while gxy_len is 0, so once it is stored in the
    // keys, later blocks and rows reuse it.
    if (p2->pfs && k.gxy_len == 0 && ike_shared_secret(p2->pfs_own, p2->pfs_peer, p2->pfs_group, &k) < 0) {
        qx_error_log(0, 0, "Cannot get shared key");
        return -1;
    }
    const uint8_t spi[4] = {static_cast<uint8_t>(spi_net), static_cast<uint8_t>(spi_net >> 8),
                            static_cast<uint8_t>(spi_net >> 16), static_cast<uint8_t>(spi_net >> 24)};
    const size_t h = static_cast<size_t>(n);
    // Both peers must hash the same bytes in the same order, so the initiator's nonce goes first
    // whichever side this is. Parts that do not apply, the previous block or the shared secret
    // without PFS, are passed with length 0 and add nothing.
    return ike_prf(p2->prf_row, k.skeyid_d, h,
                   {{previous, previous ? h : 0},
                    {k.gxy, p2->pfs ? static_cast<size_t>(k.gxy_len) : 0},
                    {&protocol, 1},
                    {spi, 4},
                    {p2->init_nonce.data, p2->init_nonce.length},
                    {p2->resp_nonce.data, p2->resp_nonce.length}},
                   out);
}

int IPSEC_SA_expiry() { return 600; }

int IPSEC_SA_KB_expiry(const QxSet* user) {
    const QxSet* props = user != nullptr ? qxobj_find_or_add(const_cast<QxSet*>(user), "props", 0) : nullptr;
    const int kb = props != nullptr ? qxobj_get_int_default(props, "isakmpphase2renegkbytes", 0) : 0;
    // Negative settings become 0, meaning no limit; otherwise the unsigned cast in lifetimes would
    // turn them into a huge one.
    return kb > 0 ? kb : 0;
}

// Gives an absolute expiry time. Without a seconds duration in the transform the configured value
// applies: 3600 for a remote peer, 600 otherwise. An initiator takes the duration in the transform
// as it stands, whereas a responder lowers it to its own setting. For a non-remote peer offering
// 28800, a responder returns now + 600 and an initiator now + 28800; an offer of 300 gives now +
// 300 on both.
time_t get_expiretime(const IsakmpTransform* t, int initiator, int remote, time_t now) {
    uint32_t offered = 0;
    const int configured = remote ? 3600 : IPSEC_SA_expiry();
    if (!duration_of(t, 1, &offered)) {
        if (configured != 0) {
            if (qx_verbose)
                qx_debug_log(0, 0, "get_expiretime: fail to find exp time, set to my configured value: %d", configured);
            return now + configured;
        }
        if (qx_verbose)
            qx_debug_log(0, 0, "get_expiretime: fail to find exp time property, set to the default value: %d", 3600);
        return now + 3600;
    }
    if (initiator) return now + static_cast<time_t>(offered);
    if (static_cast<uint32_t>(configured) < offered) {
        if (qx_verbose)
            qx_debug_log(0, 0,
                         "get_expiretime: Configured time (%d) smaller than peer's proposition(%u), set to configured "
                         "value",
                         configured, offered);
        return now + configured;
    }
    return now + static_cast<time_t>(offered);
}

uint32_t transKBytes(const IsakmpTransform* t) {
    uint32_t kb = 0;
    if (!duration_of(t, 2, &kb)) return 0;
    // The result saturates instead of wrapping: 4608000 KB is 4718592000 bytes, more than 32 bits
    // hold, and becomes 0xffffffff. A wrapped value would give a far shorter limit than the one
    // agreed.
    const uint64_t bytes = static_cast<uint64_t>(kb) * 1024;
    return bytes > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(bytes);
}

// Both ends are included. Ten random bits give r from 0 to 1023, so for -10 and 10, r = 0 yields
// -10, r = 511 yields -1 and only r = 1023 yields 10.
int randomInRange(int low, int high) {
    uint8_t b[4] = {};
    qxrand_bytes(b, sizeof b);
    const int r = ((b[2] << 8) | b[3]) & 0x3ff;
    return low + (high - low) * r / 1023;
}

uint32_t newSpi() {
    // 1 to 255 are reserved; 0 means no SA.
    while (g_spi < 256) {
        uint8_t b[4];
        qxrand_bytes(b, sizeof b);
        std::memcpy(&g_spi, b, 4);
    }
    const uint32_t spi = htonl(g_spi);
    // The counter runs on in host order and jumps from 0xffffffff to 256, skipping the reserved
    // values, while the caller gets network order.
    g_spi = g_spi == 0xffffffffu ? 256 : g_spi + 1;
    return spi;
}

void qxisakmp_set_spi_counter(uint32_t value) { g_spi = value; }

// Fills in the member addresses and the index of the one to use next. With members A, B, C and a
// peer address equal to B, naddrs is 3 and next is 1. Expects info zeroed beforehand, because a
// null cluster leaves it untouched.
void get_cluster_info(ClusterInfo* info, const QxSet* cluster, uint32_t peer_addr) {
    if (cluster == nullptr) return;
    QxSet** members = qxobj_get_members(cluster, nullptr);
    int count = 0;
    bool found = false, abandoned = false;
    for (QxSet** m = members; m != nullptr && *m != nullptr; ++m) {
        const char* name = qxset_name(*m);
        if (name == nullptr || *name == '\0') {
            qx_error_log(0, 0, "get_cluster_info: empty IP address");
            abandoned = true;
            break;
        }
        const uint32_t addr = qx_host_addr(name);
        if (addr == 0) {
            qx_error_log(0, 0, "get_cluster_info: bad IP address %x", addr);
            abandoned = true;
            break;
        }
        // A seventh member only ends the loop and the first six stay in use, unlike an empty or
        // bad address, which drops the whole cluster.
        if (count == 6) {
            qx_error_log(0, 0, "get_cluster_info: too many cluster addresses");
            break;
        }
        info->addrs[count] = addr;
        if (addr == peer_addr) {
            info->next = static_cast<uint8_t>(count);
            found = true;
        }
        ++count;
    }
    std::free(members);
    if (abandoned) count = 0;
    // A single address offers nothing to switch to, so it counts as no cluster.
    if (count == 1) {
        qx_error_log(0, 0, "get_cluster_info: only one cluster IP defined");
        count = 0;
    }
    info->naddrs = static_cast<uint8_t>(count);
    if (count == 0) {
        info->next = 0;
    } else if (!found) {
        // The peer address is not among the members, so a random starting member spreads the load
        // over the cluster.
        uint8_t r = 0;
        qxrand_bytes(&r, 1);
        info->next = static_cast<uint8_t>(r % count);
    }
    info->burst = 50;
}

void AH_SA_FromTransformList(IkePhase2State* p2, const IsakmpProtoProposal* slot, AhSa* sa, uint32_t peer_addr,
                             int inbound, int init_spi, const char* user, int remote, uint32_t request,
                             int initiator) {
    const uint32_t spi = begin_row(sa, 1, request, slot, init_spi);
    if (spi == 0) return;
    const IsakmpTransform* t = &slot->transforms[0];
    const int mac_row = qxskipmac_by_name(t->id == 2 ? "MD5" : "SHA1");
    const int mac_len = qxskipmac_keylen(mac_row);
    // Each buffer holds one PRF block. A SHA1 MAC needs 20 key bytes, so with a 16-byte PRF the
    // first block supplies 16 and the second, chained from it, the remaining 4.
    uint8_t k1[20], k2[20];
    if (computeKeyMat(p2, PROTO_AH, spi, nullptr, k1) < 0) {
        sa->request = request;
        return;
    }
    const int n = p2->keys.prf_len;
    std::memcpy(sa->mac_key, k1, static_cast<size_t>(n < mac_len ? n : mac_len));
    if (n < mac_len && computeKeyMat(p2, PROTO_AH, spi, k1, k2) >= 0)
        std::memcpy(sa->mac_key + n, k2, static_cast<size_t>(mac_len - n));
    OPENSSL_cleanse(k1, sizeof k1);
    OPENSSL_cleanse(k2, sizeof k2);
    sa->three = 3;
    sa->transform_id = static_cast<uint8_t>(t->id);
    sa->mac_row = static_cast<uint8_t>(mac_row);
    sa->mac_key_len = static_cast<uint8_t>(mac_len);
    sa->spi = spi;
    sa->peer_addr = peer_addr;
    // An inbound row ends at this host, so it carries the loopback address in network order; an
    // outbound row carries the peer's.
    sa->addr_word = inbound ? htonl(0x7f000001) : peer_addr;
    sa->flags = SA_FLAG_ALWAYS | (p2->pfs ? SA_FLAG_PFS : 0u) | (p2->ranges_used ? SA_FLAG_AH_RANGES : 0u);
    sa->one = 1;
    sa->twelve = 12;
    if (qx_verbose) qx_debug_log(0, 0, "SPI: %02x", ntohl(spi));
    log_key(t->id == 2 ? "MD5 KEY IS:" : "SHA1 KEY IS:", sa->mac_key, static_cast<size_t>(mac_len));
    finish_row(sa, p2, t, inbound, user, remote, initiator, "AH_SA_FromTransformList");
}

// Returns 0 both for a filled row and for a slot with no ESP proposal, which leaves an absent row;
// -1 means ESP was agreed but could not be set up. The failing paths return before any key is
// copied into the row.
int ESP_SA_FromTransformList(IkePhase2State* p2, const IsakmpProtoProposal* slot, EspSa* sa, uint32_t peer_addr,
                             int inbound, int init_spi, const char* user, int remote, uint32_t request,
                             int initiator) {
    const uint32_t spi = begin_row(sa, 2, request, slot, init_spi);
    if (spi == 0) return 0;
    const IsakmpTransform* t = &slot->transforms[0];
    const IsakmpValue* key_length = find_attr(t, ATTR_KEY_LENGTH);
    const int crypt_row = key_length != nullptr ? qxskipcrypt_find(static_cast<int>(t->id), static_cast<int>(isakmp_attr_number(*key_length)))
                                                : qxskipcrypt_by_ike_id(static_cast<int>(t->id), 3);
    if (crypt_row < 0 || !qxskipcrypt_allowed(crypt_row)) {
        qx_error_log(0, 0, "Unsupported transform ID %d", static_cast<int>(t->id));
        return -1;
    }
    const IsakmpValue* hmac = find_attr(t, ATTR_HMAC);
    // ESP may be agreed without authentication. Then mac_row is -1, no MAC key bytes are taken
    // from the key material, and the row stores 0xff.
    const int mac_row = hmac != nullptr ? qxskipmac_by_ike_id(static_cast<int>(isakmp_attr_number(*hmac)), 3) : -1;
    const int mac_len = mac_row >= 0 ? qxskipmac_keylen(mac_row) : 0;
    if (qx_verbose) qx_debug_log(0, 0, "ESP_SA_FromTransformList: HMAC alg: %d, HMAC keylen: %d", mac_row, mac_len);
    const int key_len = qxskipcrypt_keylen(crypt_row);
    const int n = p2->keys.prf_len;
    // Only three PRF blocks are derived. A 32-byte cipher key with a 20-byte MAC key needs 52
    // bytes, which fits the 60 of a 20-byte PRF but not the 48 of a 16-byte one.
    if (n <= 0 || key_len + mac_len > 3 * n) {
        qx_error_log(0, 0, "ESP_SA_FromTransformList: required keymat bytes %d not supported", key_len + mac_len);
        return -1;
    }
    uint8_t keymat[60];
    const size_t h = static_cast<size_t>(n);
    if (computeKeyMat(p2, PROTO_ESP, spi, nullptr, keymat) < 0 ||
        computeKeyMat(p2, PROTO_ESP, spi, keymat, keymat + h) < 0 ||
        computeKeyMat(p2, PROTO_ESP, spi, keymat + h, keymat + 2 * h) < 0) {
        OPENSSL_cleanse(keymat, sizeof keymat);
        return -1;
    }
    // The first offset whose cipher key passes the weak-key test; our own
    // peers shift the same way.
    int offset = 0;
    // Highest offset at which both keys still fit. With 60 bytes derived and 52 needed it is 8,
    // giving nine places to try.
    const int last = 3 * n - mac_len - key_len;
    while (offset <= last && qxskipcrypt_weak_key(keymat + offset, crypt_row)) ++offset;
    if (offset > last) {
        OPENSSL_cleanse(keymat, sizeof keymat);
        qx_error_log(0, 0, "ESP_SA_FromTransformList: cant produce a not weak key\n");
        return -1;
    }
    std::memcpy(sa->enc_key, keymat + offset, static_cast<size_t>(key_len));
    // The MAC key starts right behind the cipher key, so a shift past a weak key moves it too; a
    // peer that shifted only one of them would end up with different keys.
    std::memcpy(sa->mac_key, keymat + offset + key_len, static_cast<size_t>(mac_len));
    OPENSSL_cleanse(keymat, sizeof keymat);
    qxskipcrypt_setkey(sa->enc_key, crypt_row, sa->key_schedule);
    if (qx_verbose) qx_debug_log(0, 0, "SPI: %02x", ntohl(spi));
    char label[40];
    std::snprintf(label, sizeof label, "%s KEY IS:", qxskipcrypt_name(crypt_row));
    log_key(label, sa->enc_key, static_cast<size_t>(key_len));
    log_key("HMAC KEY IS:", sa->mac_key, static_cast<size_t>(mac_len));

    sa->three = 3;
    sa->transform_id = static_cast<uint8_t>(t->id);
    sa->mac_row = static_cast<uint8_t>(mac_row < 0 ? 0xff : mac_row);
    sa->crypt_row = static_cast<uint8_t>(crypt_row);
    sa->iv_len = static_cast<uint8_t>(qxskipcrypt_ivlen(crypt_row));
    sa->mac_key_len = static_cast<uint8_t>(mac_len);
    sa->spi = spi;
    sa->peer_addr = peer_addr;
    sa->addr_word = inbound ? htonl(0x7f000001) : peer_addr;
    sa->flags = SA_FLAG_ALWAYS | SA_FLAG_ESP_ALWAYS | (p2->pfs ? SA_FLAG_PFS : 0u) |
                (p2->ranges_used ? SA_FLAG_ESP_RANGES : 0u);
    sa->one = 1;
    finish_row(sa, p2, t, inbound, user, remote, initiator, "ESP_SA_FromTransformList");
    const uint32_t count = t->attr_count < 10 ? t->attr_count : 10;
    for (uint32_t i = 0; i < count; ++i) {
        const IsakmpValue& v = t->attrs[i];
        // Only the basic form is considered, as the value field is compared directly in network
        // order.
        if (attr_type(v) == ATTR_ENCAP && v.basic && ntohs(v.value) == kEncapsulated) {
            const IkeUdpEncapMarker mark = g_encap_marker.load();
            // Failing to mark the IKE SA is logged but not fatal; this row still gets its
            // encapsulation flag and port.
            if (mark == nullptr || mark(p2->p1_ref) != 0)
                qx_error_log(0, 0, "ESP_SA_FromTransformList: failed to update udp encap flag on IKE SA - keep going");
            sa->udp_encap = 1;
            const uint16_t port = htons(qxuserc_db_get_uencapport(peer_addr));
            sa->encap_port[0] = port;
            sa->encap_port[1] = port;
        }
    }
    return 0;
}

int qxIsakmp_SAFromNegCxt(QxIkeNegCxt* cxt, EspSa* esp1, AhSa* ah1, EspSa* esp2, AhSa* ah2, int initiator,
                          uint32_t request) {
    if (cxt == nullptr || cxt->p2 == nullptr) {
        qx_error_log(0, 0, "qxIsakmp_SAFromNegCxt: No negotiation context");
        return -1;
    }
    IkePhase2State* p2 = cxt->p2.get();
    // Keys, nonces and the chosen proposal are read from the phase 2 state, so nothing is built
    // before the negotiation has reached stage 3. On this early return the four rows are left
    // unwritten.
    if (p2->stage != 3) {
        qx_error_log(0, 0, "qxIsakmp_SAFromNegCxt: Negotiation is not finished (%d)", p2->stage);
        return -1;
    }
    if (qx_verbose) qx_debug_log(0, 0, "qxIsakmp_SAFromNegCxt: %s initiator", initiator ? "" : "not");
    const IsakmpProtoProposal* ah = &p2->chosen.slot[SLOT_AH];
    const IsakmpProtoProposal* esp = &p2->chosen.slot[SLOT_ESP];
    const char* user = p2->user_name;
    const int remote = p2->user_peer;
    // An SPI is chosen by the side that receives on it. The first row of each protocol uses the
    // initiator's SPI and is therefore inbound on the initiator; the second uses the responder's
    // and is inbound on the responder.
    AH_SA_FromTransformList(p2, ah, ah1, p2->peer_addr, initiator, 1, user, remote, request, initiator);
    AH_SA_FromTransformList(p2, ah, ah2, p2->peer_addr, !initiator, 0, user, remote, request, initiator);
    // A failed ESP row is absent, and the caller hears of it rather than of
    // an SA that does not exist.
    const int e1 = ESP_SA_FromTransformList(p2, esp, esp1, p2->peer_addr, initiator, 1, user, remote, request, initiator);
    if (e1 < 0) begin_row(esp1, 2, request, nullptr, 0);
    // Built even when the first ESP row failed, so that the caller finds both rows initialised
    // whatever the result.
    const int e2 = ESP_SA_FromTransformList(p2, esp, esp2, p2->peer_addr, !initiator, 0, user, remote, request, initiator);
    if (e2 < 0) begin_row(esp2, 2, request, nullptr, 0);
    return e1 < 0 || e2 < 0 ? -1 : 0;
}
