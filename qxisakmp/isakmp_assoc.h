// Associations (remembered phase-2 results, found by five keys in
// multi-value hash tables) and negotiations (one per exchange in progress,
// kept in the active and the waiting list).
//
// Single-threaded: the daemon's event-loop thread only.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "qxisakmp/isakmp_sarows.h"
#include "qxisakmp/isakmp_types.h"

// Keys, words in host order.
struct PeerCookieImsgIDKey {
    uint32_t peer;
    uint8_t icookie[8];
    uint32_t msgid;
};
static_assert(sizeof(PeerCookieImsgIDKey) == 16);
struct PeerMethodsIDsKey {
    uint32_t peer;
    uint32_t methods[2];
    uint32_t my_first, my_last, peer_first, peer_last;
};
static_assert(sizeof(PeerMethodsIDsKey) == 28);
struct PeerMsgIDKey {
    uint32_t peer;
    uint32_t msgid;
};
struct PeerSpiKey {
    uint32_t peer;
    uint32_t esp;
    uint32_t ah;
};

uint32_t PeerCookieImsgIDKey_hash(const PeerCookieImsgIDKey& k);
uint32_t PeerMethodsIDsKey_hash(const PeerMethodsIDsKey& k);
uint32_t PeerMsgIDKey_hash(const PeerMsgIDKey& k);
uint32_t PeerSpiKey_hash(const PeerSpiKey& k);

enum : int { SPI_OWNER_NONE = 0, SPI_OWNER_MINE = 1, SPI_OWNER_PEER = 2 };
// Identity words: methods used, my range, the peer's range.
enum : int { ID_USED = 0, ID_MY_FIRST = 1, ID_MY_LAST = 2, ID_PEER_FIRST = 3, ID_PEER_LAST = 4 };
// An SA record flag: kept over a policy reload.
inline constexpr uint32_t SA_FLAG_KEEP = 4;

class Association {
  public:
    Association() = default;
    // Leaves the tables first when it is in them.
    ~Association();
    // A copy of the fields and the counter, outside the tables.
    std::unique_ptr<Association> clone() const;
    Association& operator=(const Association&) = delete;

    uint32_t peer = 0;  // 0 is invalid for a stored association
    uint32_t second_word = 0;
    uint8_t icookie[8] = {};
    uint8_t rcookie[8] = {};
    uint32_t msgid = 0;
    uint32_t methods[2] = {};
    int initiator = 0;  // 1: this side starts (or restarts) the exchange
    uint32_t ids[5] = {};
    int spi_owner = SPI_OWNER_NONE;
    // Inbound records carry the SPIs this side chose, outbound the peer's;
    // an SPI of 0 is an absent record.
    EspSa esp_in{};
    AhSa ah_in{};
    EspSa esp_out{};
    AhSa ah_out{};
    time_t hard_expiry = 0;
    time_t soft_expiry = 0;
    uint64_t counter = 0;
    bool in_tables = false;

    // The keys, rebuilt from the fields.
    PeerCookieImsgIDKey cookie_key() const;
    PeerMethodsIDsKey methods_key(bool zero_methods = false) const;
    PeerMsgIDKey msgid_key() const;
    PeerSpiKey my_spi_key() const;
    PeerSpiKey peer_spi_key() const;

  private:
    Association(const Association&) = default;
};

// The five tables. 0 added, -1 refused (logged; the tables are left as
// they were). An association's counter must be set.
int AssHTabs_AddAssTo(Association* ass);
// 0, or -1 when an entry is missing (logged; the rest are still removed).
int AssHTabs_DelAssFromAll(Association* ass);
// Destroys every older association under ass's methods key.
void AssHTabs_deleteOthers(Association* ass);
// Destroys every association, or only those none of whose records carries
// SA_FLAG_KEEP.
void AssHTabs_CleanAll(int keep_flagged);
void AssHTabs_CleanAllPeer(uint32_t peer);
void AssHTabs_CleanExpired();
void AssHTabs_printall();
// Number of associations in the tables (the message-id table).
size_t AssHTabs_count();
// Takes a new association into the tables (ownership passes to them);
// 0, or -1 (the association is then destroyed).
int AssHTabs_Store(std::unique_ptr<Association> ass);

// The matchers: the stored association or null; the key object stays the
// caller's.
Association* Ass_MatchPeerCookieImsgID(const Association& key);
Association* Ass_MatchPeerMethodsIDs(const Association& key, int skip_soft_expired);
Association* Ass_MatchPeerSpi(const Association& key);

enum AssTable : int { ASS_T_COOKIE = 0, ASS_T_METHODS = 1, ASS_T_MSGID = 2, ASS_T_MYSPI = 3, ASS_T_PEERSPI = 4 };
Association* AssHT_getNewest(int table, const void* key, int skip_soft_expired);

// Request types of a negotiation.
enum : int {
    NEG_BY_PEER = 0,
    NEG_METHODS = 1,
    NEG_SPI = 2,
    NEG_MODIFY = 3,
    NEG_DELETE = 6,
    NEG_HOSTS = 8,
};
// Negotiation status.
enum : int { NEG_FAILED = 0, NEG_P2_DONE = 1, NEG_IN_PROGRESS = 2 };

inline constexpr size_t ISAKMP_BUFFER_SIZE = 10240;
inline constexpr int NEG_RETRANS = 12;

// A byte buffer {length, data}.
struct IsakmpBuffer {
    std::vector<uint8_t> data;  // its size is the room
    size_t length = 0;
    bool empty() const { return data.empty(); }
};
// Replaces the buffer with a copy of size bytes (data null: zeroes). 0, or
// -1 when out of memory.
int InitializeIsakmpBuffer(IsakmpBuffer* buffer, const uint8_t* data, size_t size);

class Negotiation;
struct XAuthObject;
using NegWakeFn = void (*)(Negotiation* neg);

// What the certificate service's callbacks leave for the engine.
struct NegCertResult {
    int status = 0;
    uint8_t data[128] = {};
    size_t length = 0;
    bool have = false;
    std::vector<CertInfo> list;
};

class Negotiation {
  public:
    Negotiation();
    // Only through killMe (or the daemon's shutdown).
    ~Negotiation();
    Negotiation(const Negotiation&) = delete;
    Negotiation& operator=(const Negotiation&) = delete;

    // Cancels every timer, wakes its waiters, leaves both lists, frees its
    // buffers, context and association, and deletes itself. 0 done; -1
    // refused (busy, or started here with a resend or repeat pending): the
    // object then stays as it is.
    int killMe();

    uint32_t local_addr = 0;  // the gateway interface packets go to
    std::unique_ptr<Association> ass;
    time_t created = 0;
    int request_type = NEG_BY_PEER;
    int user_auth = 0;   // user-authentication result word
    QxIkeNegCxt* cxt = nullptr;  // the engine's context
    sockaddr_in peer_sa{};       // where packets go
    uint32_t resolved_peer = 0;
    uint16_t peer_port = 0;      // the peer's IKE port (host order)
    IsakmpBuffer out;
    size_t sent = 0;
    IsakmpBuffer in;
    int retrans = NEG_RETRANS;
    IsakmpBuffer request;  // the request block as received
    Negotiation* waits_for = nullptr;
    NegWakeFn wake = nullptr;
    uint64_t wait_id = 0;  // the awaited one's counter
    uint32_t spis[2] = {};  // ESP, AH of an SPI request
    uint32_t delete_spi = 0;
    uint8_t result_byte = 0;
    uint16_t result_word = 0;
    uint32_t word36 = 0;
    void* data = nullptr;
    int status = NEG_IN_PROGRESS;
    bool in_active = false;
    bool in_waiting = false;
    bool send_delete = false;
    bool sas_stored = false;
    bool repeat_scheduled = false;
    bool finished = false;
    bool completed = false;
    bool p1_delay_only = false;
    bool same_methods_wait = false;  // it waits behind the same methods
    bool spi_request_mark = false;
    bool repeat_mark = false;
    bool retransmitting = false;
    bool user_step = false;  // waits for an XAUTH or ZLan step
    bool reply_sent = false;
    bool deferred_destroy = false;
    bool doomed = false;        // a kill was refused while it had to go
    bool repeat_xauth = false;  // the repeat runs CallAgainXAuthOrZLAN
    int busy = 0;
    bool has_text = false;
    std::string text;
    XAuthObject* auth = nullptr;  // the XAUTH back end's object in flight (owned)
    NegCertResult cert;
};

// A fixed list of 100, kept dense.
inline constexpr int NEGOTIATIONS_MAX = 100;
struct Negotiations {
    Negotiation* negs[NEGOTIATIONS_MAX] = {};
    int count = 0;
    bool active = false;  // which flag of a negotiation it keeps
};
// The daemon's two lists.
Negotiations& activeNegotiations();
Negotiations& waitingNegotiations();
// The daemon-wide insertion counter (next value).
uint64_t negotiation_counter();

int AddNegotiation(Negotiations* list, Negotiation* neg);
int DeleteNegotiation(Negotiations* list, int index, int kill);
int DeleteNegotiation(Negotiations* list, Negotiation* neg, int kill);
// Kills every negotiation; one that refuses stays listed.
void DeleteAllNegotiations(Negotiations* list);
void Negotiations_DeleteExpired(Negotiations* list);
Negotiation* MatchPeerMethodsIDs(Negotiations* list, const Association& key);
Negotiation* MatchPeerCookieIMsgID(Negotiations* list, const Association& key);
Negotiation* MatchPeerMsgID(Negotiations* list, const Association& key);
Negotiation* MatchPeerP1Neg(Negotiations* list, const Association& key);
Negotiation* MatchMySPI(Negotiations* list, uint32_t spi);
Negotiation* MatchByMachineStateId(Negotiations* list, uint32_t state_id);
void DeleteNegsByPeerCookies(Negotiations* list, uint32_t peer, Negotiation* neg);
void WakeAllNegotiations(Negotiations* list, Negotiation* finished);
void Wakeup(Negotiation* waiter, Negotiation* finished);
void setResolvedPeer(Negotiation* neg, uint16_t port);
void Negotiation_SetPeerPort(Negotiation* neg, uint16_t port);
// Computes the association's expiry from its records, stores a copy in the
// tables, then removes and kills the negotiation (remove set) or marks it
// SAs-stored. 0, or -1 when the copy is refused.
int StoreNegotiationResult(Negotiation* neg, int remove);

// The engine's accessors.
Negotiation* Negotiations_FindByStateId(uint32_t state_id);
QxIkeNegCxt* Negotiation_GetLinked(Negotiation* neg);
uint8_t* Negotiation_GetRequest(Negotiation* neg);
void Negotiation_SetText(Negotiation* neg, const char* text);
void Negotiation_ScheduleTalk(Negotiation* neg);

// Creates the tables (again: emptied).
void AssHTabs_Create();
// Every negotiation and association gone (daemon shutdown).
void Negotiations_Reset();
