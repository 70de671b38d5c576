// What the user sees of the in-process IKE daemon: progress as one status
// line per address, failures and successes as IKE report sets (report type
// 24, or 16 for a first prompt). Engine thread only.
#pragma once

#include <cstdint>

struct IsakmpdMessage;

// The IKE status-line list: at most one "Exchanging keys with firewall" line
// per key (an address, host order).
struct QxusercIsaEntry {
    uint32_t key;
    int handle;
    QxusercIsaEntry* next;
};
int qxuserc_add_isa_entry(uint32_t key, int handle);
QxusercIsaEntry* qxuserc_find_isa_entry(uint32_t key);
void qxuserc_remove_isa_entry(QxusercIsaEntry* entry);
// Removes the key's line; then, unless remove_only or text is null, shows
// text as the key's new line.
void qxuserc_isa_status(uint32_t key, int remove_only, const char* text);
// Drops every entry and its line (engine shutdown, tests).
void qxuserc_isa_status_clear();

// A progress record of the daemon (the 100-byte log record) and its text.
void Kestrevane_isakmp_log(const uint8_t* record, const char* reason);

// Builds the IKE report set and posts it: type 16 when first_time, else 24.
// The post's result.
int qxuserc_isakmp_report_state(uint32_t state_id, uint32_t gw, int authenticated, int done, const char* prompt,
                                const char* policy_message, int hybrid, int first_time, const uint8_t* block);

// A failure answer of the daemon: the user is told; the held packets are
// discarded at once where no message asks for the user's acknowledgement.
// peer_text may be null or empty.
int qxuserc_isakmp_error(const IsakmpdMessage* hdr, const uint8_t* block, int type, const char* peer_text);
// A user authentication reported with an SA answer.
int qxuserc_isakmp_report_success(const IsakmpdMessage* hdr, const uint8_t* block, int type,
                                  const char* policy_message);

class Negotiation;
// A negotiation that brought up its SAs with a text for the user (the
// success text of credentials taken): shown as a done, authenticated IKE
// report of its gateway.
void qxuserc_isakmp_report_negotiation(Negotiation* neg);

// The user's answer to an IKE report (commands 16 and 24).
struct QxusercIkeAnswer {
    const char* user_name = nullptr;
    uint32_t gw = 0;
    int method = 1;  // 1 password (pre-shared key), 3 certificate, 64221 hybrid
    void* ent = nullptr;  // a kvEntCntx reference handed with the answer; the call releases it
    const char* password = nullptr;
    int cancelled = 0;
    uint32_t state_id = 0;  // 0: the acknowledgement of a failure report
    int hybrid = 0;
    int first_time = 0;
    const uint8_t* block = nullptr;  // 372 bytes, or null
};
// Puts the answer into the waiting negotiation and lets it go on. 0.
int qxuserc_isakmp_got_auth(const QxusercIkeAnswer& answer);

// The daemon's request for credentials: the IKE report of the waiting
// machine state. 0 sent, -1 not.
int qxuserc_isakmp_ask_credentials(uint32_t state_id, uint32_t peer, int hybrid, int first_time);
