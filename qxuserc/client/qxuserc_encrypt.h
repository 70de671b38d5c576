// Encryption requests from the driver: which key scheme a gateway uses, the
// QXZ key exchange with the gateway over RDP (the credential prompt, the
// request, the replies and the user's authentication answers), the IKE
// request's record, and the sessions written into the driver's tables.
//
// Addresses are host order unless said otherwise. Everything runs on the
// engine thread.
//
// A pending QXZ exchange is named in the sets that travel to the user
// interface and back by the number "_key_client": a token of the
// process-wide handle table that is looked up among the live exchanges
// before use, so a stale, forged or foreign number names nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/qxcrypto/qxkey/qxsessionkey.h"
#include "qxuserc/client/qxuserc_session.h"

class QxSet;
class qxkey_client;
struct RdpAddr;

// Key schemes: "none", "qxz", "isakmp", or option default_key_scheme for a
// gateway with both flags.
const char* qxuserc_gw_key_scheme(const QxSet* gw);
int qxuserc_gw_uses_qxz_key(uint32_t gw);
int qxuserc_gw_is_isakmp(uint32_t gw);

// Trap 0x12a: a held first packet to a site's gateway. Always 0; a packet
// that no scheme takes is discarded.
int qxusercgold_encrypt_invoke(uint32_t src, uint32_t sport, uint32_t dst, uint32_t dport, uint32_t gw,
                               uint32_t proto, uint32_t packet_id, uint32_t was_skipped, uint32_t skip_peer,
                               uint32_t skip_me, uint32_t ipsec_methods);

// The QXZ request to the gateway with the user's key client, which it takes
// over (freed on failure too). 0 or -1.
int qxuserc_encrypt_call(uint32_t src, uint32_t dst, uint32_t gw, uint32_t packet_id, qxkey_client* client);

// RDP dispositions of the exchange's reply handler.
enum { QXUSERC_EXCH_KEEP = 0, QXUSERC_EXCH_DONE = 4, QXUSERC_EXCH_PENDING = 5, QXUSERC_EXCH_REJECT = 6 };
// The reply handler; context is the exchange's token (as a pointer-sized
// number).
int encryption_handler(int event, const RdpAddr* addr, QxSet* reply, const uint8_t* opaque, int opqlen,
                       void* context);

// Stores the gateway key a manager vouched for. descriptor: the request's
// destination entry ({obj, ...}); sync: the reply's signed answer. 0 stored,
// 1 refused, -1 bad signature or unknown server.
int qxuserc_updatekey(const QxSet* descriptor, const QxSet* sync);

// Commands 4 (the answer to a credential prompt) and 10 (the answer to a
// gateway's authentication prompt): the dispatcher's results.
int qxuserc_exchange_answer(QxSet* set);
int qxuserc_auth_answer(QxSet* set);

// The payload handler a new exchange's key client gets (none until one is
// installed).
struct qxkey_auth_handler;
using QxusercAuthHandlerFactory = qxkey_auth_handler* (*)(uint32_t gw);
void qxuserc_set_auth_handler_factory(QxusercAuthHandlerFactory factory);

// Ends every pending exchange: status line popped, held packets discarded.
void qxuserc_end_pending_exchanges();
// Live exchanges, and the token of the one of a held packet (0: none).
size_t qxuserc_pending_exchanges();
uint32_t qxuserc_exchange_token(uint32_t packet_id);
// How long a request waits for the gateway's answer (0: 30000 ms).
void qxuserc_set_exchange_timeout(uint32_t ms);
// Registers traps 0x12a and 0x12d and the disconnect's end of the pending
// exchanges.
void qxuserc_encrypt_register();
