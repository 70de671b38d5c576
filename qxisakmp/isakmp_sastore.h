// The IKE SA store: established phase-1 SAs as 436-byte rows in kernel
// buffers, named by the entries of the kernel table IKE_SA_table.
//
// Entries (words host order, each cookie two words from network order):
//   exact: {peer, second, icookie (2), rcookie (2)} -> {kbuf, user flag, reneg}
//   peer:  {peer, second} -> {kbuf, icookie (2), rcookie (2), user flag, reneg}
// With a non-zero second word each entry is written again with 0. Rows hold
// keys: nothing of them but cookies and times is ever logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "qxisakmp/isakmp_types.h"

inline constexpr const char* IKE_SA_TABLE = "IKE_SA_table";

struct IkeSaRow {
    uint8_t icookie[8];
    uint8_t rcookie[8];
    uint8_t enc_alg;
    uint8_t hash_alg;
    uint8_t pad18[2];
    uint32_t auth_word;
    uint8_t zero24;
    uint8_t pad25[3];
    uint32_t key_len;
    uint8_t skeyid_d[20];
    uint8_t skeyid_a[20];
    uint8_t skeyid_e[20];
    uint8_t enc_key[24];
    uint8_t iv[8];
    uint32_t peer;
    uint32_t user_flag;
    char user[260];
    uint32_t expiry;
    uint32_t peer_cert_expiry;
    uint32_t own_cert_expiry;
    uint32_t reneg;
    uint32_t created;
    uint32_t second_word;
    uint32_t words[4];  // the last one the peer's IKE port
    uint32_t zero432;
};
static_assert(sizeof(IkeSaRow) == 436);
static_assert(offsetof(IkeSaRow, peer) == 124 && offsetof(IkeSaRow, expiry) == 392 &&
              offsetof(IkeSaRow, words) == 416);

// What the phase-1 state does not carry itself.
struct IkeSaExtra {
    uint32_t second_word = 0;
    uint32_t words[4] = {};
    int user_flag = 0;  // a user was authenticated on this SA
    time_t peer_cert_expiry = 0;
    time_t own_cert_expiry = 0;
};

// The row of a phase-1 state (a static buffer).
const IkeSaRow* IkeSAFromState(const IkePhaseContext* state, uint32_t peer, const IkeSaExtra* extra = nullptr);
// Builds and writes the row as the peer's most recent SA. 0 or -1.
int SAstore(const IkePhaseContext* state, uint32_t peer, const IkeSaExtra* extra = nullptr);
// 0 or -1; on -1 nothing it wrote is left behind.
int WriteSA(const IkeSaRow* row, int force);
// The SA (a static copy) or null: with a packet the exact entry of its
// cookies, else the peer entry; valid_check drops one whose renegotiation
// time has passed.
const IkeSaRow* findSAByPeer(uint32_t peer, uint32_t second_word, const uint8_t* packet, int valid_check);
// 1 when the peer entry (peer, 0) names this row's cookies.
int is_most_recent_sa(const IkeSaRow* row);
int SAdeleteNoPL(const IkeSaRow* row);
// Every entry except those the kernel flags kept. 0 or -1.
int SAdeleteAll();
int DeleteAllPeersSAs(uint32_t peer);
// The store's own view of live kernel buffers and their references
// (tests; entries the kernel times out leave their buffer to it).
size_t sastore_kbuf_refs();
// Forgets those references (a driver that was reset holds no buffer).
void sastore_forget_refs();
// Gives the engine's time-out decision its view of this store.
void sastore_install_access();
