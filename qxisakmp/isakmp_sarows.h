// The IPsec SA rows of a finished quick mode (inbound and outbound ESP and
// AH) with their keys (RFC 2409 section 5.5), lifetimes and cluster
// information, and the fresh-SPI counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "qxisakmp/isakmp_types.h"

// The gateways of the peer's cluster; naddrs 0: no cluster.
struct ClusterInfo {
    uint8_t naddrs;
    uint8_t next;  // the member to use next
    uint8_t reserved[2];
    uint32_t burst;
    uint32_t addrs[6];  // network order
};
static_assert(sizeof(ClusterInfo) == 32);

// Flag-word bits of the rows.
inline constexpr uint32_t SA_FLAG_PFS = 0x2;
inline constexpr uint32_t SA_FLAG_REMOTE_IN = 0x4;  // inbound SA of a remote-access peer
inline constexpr uint32_t SA_FLAG_ALWAYS = 0x10;
inline constexpr uint32_t SA_FLAG_ESP_ALWAYS = 0x20;
inline constexpr uint32_t SA_FLAG_ESP_RANGES = 0x40;
inline constexpr uint32_t SA_FLAG_AH_RANGES = 0x20;

struct EspSa {
    uint8_t kind;  // 2
    uint8_t three;
    uint8_t transform_id;
    uint8_t mac_row;
    uint32_t flags;
    uint8_t crypt_row;
    uint8_t iv_len;
    uint8_t mac_key_len;
    uint8_t reserved11;
    uint32_t spi;  // network order; 0: no such SA
    uint32_t peer_addr;
    uint32_t zero20;
    uint32_t own_first, own_last;
    uint32_t peer_first, peer_last;
    uint32_t addr_word;
    uint8_t mac_key[20];
    uint8_t enc_key[24];
    uint8_t key_schedule[400];
    uint32_t one;
    uint32_t expiry;
    uint32_t reneg_time;
    uint32_t byte_limit;
    uint32_t reneg_bytes;
    uint32_t reserved508;
    char user_name[256];
    uint8_t reserved768[24];
    uint32_t p1_ref;
    uint32_t esp_word;
    ClusterInfo cluster;
    uint32_t state_word;
    uint32_t request;
    uint32_t udp_encap;
    uint16_t encap_port[2];  // network order
};
static_assert(sizeof(EspSa) == 848);

struct AhSa {
    uint8_t kind;  // 1
    uint8_t three;
    uint8_t transform_id;
    uint8_t mac_row;
    uint32_t flags;
    uint16_t twelve;
    uint8_t mac_key_len;
    uint8_t reserved11;
    uint32_t spi;
    uint32_t peer_addr;
    uint32_t zero20;
    uint32_t addr_word;
    uint32_t own_first, own_last;
    uint32_t peer_first, peer_last;
    uint8_t mac_key[20];
    uint8_t reserved64[8];
    uint32_t one;
    uint32_t expiry;
    uint32_t reneg_time;
    uint32_t byte_limit;
    uint32_t reserved88;
    uint32_t reneg_bytes;
    char user_name[256];
    uint8_t reserved352[12];
    uint32_t p1_ref;
    ClusterInfo cluster;
    uint32_t ah_word;
    uint32_t state_word;
    uint32_t request;
    uint8_t reserved412[4];
};
static_assert(sizeof(AhSa) == 416);

// The clock of the lifetimes and the time-out decision (null: qx_time).
void qxisakmp_set_clock(time_t (*clock)());
time_t qxisakmp_now();

// One KEYMAT block: prf(SKEYID_d, [previous |] [g(qm)^xy |] protocol | SPI |
// Ni_b | Nr_b) into out; the block's length, or -1 (no keys, or the
// quick mode's shared secret cannot be made).
int computeKeyMat(IkePhase2State* p2, uint8_t protocol, uint32_t spi_net, const uint8_t* previous, uint8_t* out);

// The configured IPsec SA lifetime in seconds, and the user's configured
// kilobytes ("props" "isakmpphase2renegkbytes"; 0 when absent).
int IPSEC_SA_expiry();
int IPSEC_SA_KB_expiry(const QxSet* user);

// The transform's offered seconds chosen against the configuration, as an
// expiry time (0 when nothing applies); the offered kilobytes times 1024.
time_t get_expiretime(const IsakmpTransform* t, int initiator, int remote, time_t now);
uint32_t transKBytes(const IsakmpTransform* t);

// low + (high - low) x r / 1023 with r 10 random bits.
int randomInRange(int low, int high);
// A fresh SPI in network order, never 0 to 255 (reserved).
uint32_t newSpi();
// Sets the counter behind newSpi (tests).
void qxisakmp_set_spi_counter(uint32_t value);

// Fills the cluster information from the peer's cluster object (members
// named by address texts).
void get_cluster_info(ClusterInfo* info, const QxSet* cluster, uint32_t peer_addr);

// The SA store's marking of a phase-1 SA (by its reference value) as
// UDP-encapsulated, rewritten unless marked already: 0 or -1. The store
// installs it; null: none.
using IkeUdpEncapMarker = int (*)(uint32_t p1_ref);
void qxisakmp_set_udp_encap_marker(IkeUdpEncapMarker mark);

// One row from the chosen slot. ESP: 0 or -1 (the row is then absent: SPI
// 0).
int ESP_SA_FromTransformList(IkePhase2State* p2, const IsakmpProtoProposal* slot, EspSa* sa, uint32_t peer_addr,
                             int inbound, int init_spi, const char* user, int remote, uint32_t request,
                             int initiator);
void AH_SA_FromTransformList(IkePhase2State* p2, const IsakmpProtoProposal* slot, AhSa* sa, uint32_t peer_addr,
                             int inbound, int init_spi, const char* user, int remote, uint32_t request,
                             int initiator);

// The four rows of a finished quick mode. 0, or -1 when there is no
// finished negotiation or an ESP row could not be built.
int qxIsakmp_SAFromNegCxt(QxIkeNegCxt* cxt, EspSa* esp1, AhSa* ah1, EspSa* esp2, AhSa* ah2, int initiator,
                          uint32_t request);
