/*
 * Takes ISAKMP datagrams from peers, finds or creates the negotiation each belongs to, and turns
 * the engine's verdict on it into sends, timers, replies and removals. Control runs from the
 * receive handler through the header checks to TalkToEngine, which leaves a message in the
 * negotiation's out buffer for ResendOutbuf and SendData. Certificate and user authentication
 * callbacks store their result in the negotiation and schedule another engine pass. The engine
 * callbacks, the pool of seen datagrams and the receive buffer are shared by all negotiations,
 * which live in the active list. Several routines may free the negotiation they are given, so
 * callers must not touch it afterwards unless the busy count is raised.
 */
#include "qxisakmp/isakmp_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "qxisakmp/isakmp_cfg.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_request.h"
#include "qxisakmp/isakmp_sastore.h"
#include "qxisakmp/isakmp_timeout.h"
#include "qxisakmp/isakmp_types.h"
#include "qxisakmp/isakmpd.h"
#include "qxisakmp/isakmpd_internal.h"
#include "qxisakmp/qxikenames.h"
#include "qxuserc/client/qxuserc_topo.h"

namespace {

constexpr const char* kRecv = "qxisakmpd_recv_from_peer";
constexpr uint32_t kTickMs = 2000;
constexpr uint32_t kLateTickMs = 4000;

IkeEngine g_engine;

// Whole datagrams are kept, as duplicates are found by comparing bytes. No two entries are equal,
// and there are at most RECORD_POOL of them.
std::deque<std::vector<uint8_t>> g_pool;  // newest at the back

// One buffer serves all receives, so its bytes hold only until the next recvfrom.
uint8_t g_recv_buf[ISAKMP_BUFFER_SIZE];

// Reads network byte order whatever the host's order or the pointer's alignment: 00 00 01 1C gives
// 284.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Decides who gets told at the end: a request started here is owed a reply, one of the peer's is
// not. A notification that takes over a phase 1's request also takes over its type, and so counts
// by that type.
bool started_here(const Negotiation* n) { return n->request_type != NEG_BY_PEER; }

// A reply from inside a routine that goes on using the negotiation: the
// raised busy count keeps ReplyBy's kill from freeing it.
void reply_keeping(Negotiation* n) {
    ++n->busy;
    ReplyBy(n);
    --n->busy;
}

// Callers treat the negotiation as gone after this: they return or go on with a different one.
void remove_and_kill(Negotiation* n) { DeleteNegotiation(&activeNegotiations(), n, 1); }

void stop_retransmitting(Negotiation* n) { StopRetransmitTick(n); }

// Empties the input between messages. A failure is only logged, and the engine pass goes on.
void renew_input(Negotiation* n) {
    if (InitializeIsakmpBuffer(&n->in, nullptr, 0) != 0) IKE_DEBUG("sndrcv: failed to init buffer (%d)", 0);
}

// A new negotiation for a datagram of the peer.
Negotiation* new_peer_negotiation(const Association& key) {
    // The unique_ptr owns the negotiation until the list has accepted it, so the early return
    // below frees it.
    auto n = std::make_unique<Negotiation>();
    n->ass = key.clone();
    n->request_type = NEG_BY_PEER;
    // The out buffer is made before the negotiation joins the list, so a failure here leaves
    // nothing to take out again.
    if (InitializeIsakmpBuffer(&n->out, nullptr, ISAKMP_BUFFER_SIZE) != 0) {
        IKE_DEBUG("%s: failed to init out buffer (%d)", kRecv, static_cast<int>(ISAKMP_BUFFER_SIZE));
        return nullptr;
    }
    if (AddNegotiation(&activeNegotiations(), n.get()) != 0) {
        IKE_DEBUG("%s: failed to add Negotiation", kRecv);
        // The unique_ptr lets go first, so that its destructor does not delete the object as well
        // as killMe.
        n.release()->killMe();
        return nullptr;
    }
    return n.release();
}

// The phase-1 negotiation of the key's peer and cookie.
Negotiation* phase1_of(const Association& key) {
    // The message ID is part of the match and phase 1 runs under ID 0, so the lookup uses a copy
    // of the key with the ID cleared. The caller's key keeps its own ID for later matches.
    auto k = key.clone();
    k->msgid = 0;
    return MatchPeerCookieIMsgID(&activeNegotiations(), *k);
}

// The peer's negotiation that waits in an XAUTH or ZLan step, whichever
// transaction of it is under way: a gateway's later transaction (the status
// after the answers) has a message ID of its own.
Negotiation* user_step_of(const Association& key) {
    Negotiations* list = &activeNegotiations();
    // Runs from the end of the list, so among several matches the one with the highest index wins.
    for (int i = list->count - 1; i >= 0; --i) {
        Negotiation* n = list->negs[i];
        if (!n->finished && !n->completed && n->user_step && n->ass && n->ass->peer == key.peer &&
            std::memcmp(n->ass->icookie, key.icookie, 8) == 0)
            return n;
    }
    return nullptr;
}

// Reports one SPI that the peer deleted. The SPI is looked up among the peer's outbound ESP
// associations, and one without an association is skipped, so a repeated delete does no harm. The
// notification travels on a temporary negotiation holding a clone of the association.
void tell_delete(Negotiation* neg, uint32_t spi) {
    Association key;
    key.peer = neg->ass->peer;
    key.spi_owner = SPI_OWNER_PEER;
    key.esp_out.spi = spi;
    Association* a = Ass_MatchPeerSpi(key);
    if (!a) return;
    auto n = std::make_unique<Negotiation>();
    n->ass = a->clone();
    n->delete_spi = spi;
    // The raw pointer goes to Notify, and this function no longer owns or uses it.
    Notify(n.release(), NEG_DELETE);
}

// The error type of an unencrypted notification datagram, or 0 when it is
// encrypted, carries none or only a status type (16384 and above).
int clear_error_notify(const uint8_t* data, size_t length) {
    // Offsets 16 and 19 are read unchecked: the caller must already have made sure that the
    // datagram is longer than the ISAKMP header. The lowest flag bit marks encryption, under which
    // the payloads can't be read here.
    if (data[19] & 1) return 0;
    uint8_t next = data[16];
    size_t at = kIsakmpHeaderLen;
    // Walks the payload chain. Each payload starts with the type of the next one, a reserved byte
    // and a two-byte length, so four bytes must be left before a header is read.
    while (next != 0 && at + 4 <= length) {
        const size_t len = static_cast<size_t>(data[at + 2]) << 8 | data[at + 3];
        // A length under 4 would not even cover the payload's own header, and 0 would keep the
        // loop on the same spot. Comparing with length - at avoids an overflowing sum.
        if (len < 4 || len > length - at) return 0;
        if (next == PA_NOTIFY) {
            // The notify type sits in bytes 10 and 11 of the payload, after the header, DOI,
            // protocol and SPI size, hence the minimum of 12. Bytes 00 18 give 24, which is
            // returned; 40 00 give 16384, a status, and return 0. The first notification decides,
            // and later ones are not looked at.
            if (len < 12) return 0;
            const int type = data[at + 10] << 8 | data[at + 11];
            return type < 16384 ? type : 0;
        }
        next = data[at];
        at += len;
    }
    return 0;
}

}  // namespace

static void note_failure(Negotiation* neg, int code);
static void end_failed(Negotiation* neg);

// Any callback in the engine may be null. Each use checks for that and falls back to a default,
// skips the step or, for run, reports an error.
void qxisakmpd_set_engine(const IkeEngine& engine) { g_engine = engine; }
IkeEngine qxisakmpd_engine() { return g_engine; }

// Returns 1 if the same bytes are already in the pool, 0 if they were new and are now recorded. A
// hit moves to the back, so a datagram that keeps arriving outlives those seen once.
int RecordBuffer(const uint8_t* data, size_t length) {
    for (auto it = g_pool.begin(); it != g_pool.end(); ++it) {
        if (it->size() == length && std::memcmp(it->data(), data, length) == 0) {
            // The bytes are moved out before the erase, which destroys the entry and invalidates
            // the iterator.
            std::vector<uint8_t> seen = std::move(*it);
            g_pool.erase(it);
            g_pool.push_back(std::move(seen));
            return 1;
        }
    }
    // Makes room by dropping the entry unseen for longest. If that datagram arrives again, it
    // counts as new.
    if (g_pool.size() == RECORD_POOL) {
        IKE_DEBUG("RecordBuffer: Wrapping buffer pool\n");
        g_pool.pop_front();
    }
    g_pool.emplace_back(data, data + length);
    return 0;
}

// Forgets a datagram that was recorded but not processed, so the peer's identical retransmission
// gets through RecordBuffer next time. One erase is enough because the pool holds no duplicates.
void AllowRetrans(const uint8_t* data, size_t length) {
    for (auto it = g_pool.begin(); it != g_pool.end(); ++it)
        if (it->size() == length && std::memcmp(it->data(), data, length) == 0) {
            g_pool.erase(it);
            return;
        }
}

void RecordBuffer_Reset() { g_pool.clear(); }
int RecordBuffer_Count() { return static_cast<int>(g_pool.size()); }

void qxisakmpd_recv_from_peer(int sock, void*) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // A datagram larger than the buffer is cut by recvfrom. Its received length then disagrees
    // with the length in its header, and the handler drops it.
    ssize_t n = recvfrom(sock, g_recv_buf, sizeof g_recv_buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
        IKE_DEBUG("%s: recvfrom failed", kRecv);
        return;
    }
    // Address and port are passed on in network byte order, as the handler expects.
    qxisakmpd_handle_datagram(g_recv_buf, static_cast<size_t>(n), from.sin_addr.s_addr, from.sin_port);
}

void qxisakmpd_handle_datagram(const uint8_t* data, size_t length, uint32_t src_addr, uint16_t src_port) {
    // A bare header without any payload is dropped too, which is why the comparison includes
    // equality.
    if (length <= kIsakmpHeaderLen) {
        IKE_DEBUG("%s: server failed to read buffer (%d)", kRecv, static_cast<int>(length));
        return;
    }
    // A datagram whose bytes disagree with its header is nobody's packet:
    // dropped before it can reach (and end) the negotiation it names.
    const uint32_t hdr_len = be32(data + 24);
    // Nothing is reassembled: if the header says 300 and 200 bytes came, the log reads "pending",
    // but the datagram is dropped just like one that is too long.
    if (hdr_len != length) {
        IKE_DEBUG(hdr_len > length ? "%s: AppendData pending" : "%s: AppendData failed", kRecv);
        return;
    }
    // Recorded after the length check, so malformed datagrams take no place in the pool.
    if (RecordBuffer(data, length)) {
        IKE_DEBUG("%s: Retransmission detected", kRecv);
        return;
    }
    Association key;
    // The key holds the translated address in host order, whereas peer_sa further down keeps the
    // source address as it came, so answers go back to where the datagram was sent from.
    key.peer = ntohl(qxuserc_db_translate_address(src_addr));
    std::memcpy(key.icookie, data, 8);
    std::memcpy(key.rcookie, data + 8, 8);
    key.msgid = be32(data + 20);
    key.spi_owner = SPI_OWNER_PEER;
    key.initiator = 0;
    const uint8_t exch = data[18];
    static const uint8_t kZero[8] = {};

    Negotiation* neg = nullptr;
    // A case either leaves a usable negotiation in neg and breaks, or returns. The code after the
    // switch relies on that and does not check for null.
    switch (exch) {
        case 2:
        case 4:
            if (key.msgid != 0) {
                IKE_DEBUG("%s: Received P1 packet with msgid != 0", kRecv);
                return;
            }
            // The order of the phase 1 checks matters. A running negotiation comes first, then an
            // SA already made, which means a late retransmission. Of the rest, a new exchange must
            // still have a zero responder cookie.
            if ((neg = MatchPeerCookieIMsgID(&activeNegotiations(), key))) break;
            if (findSAByPeer(key.peer, 0, data, 0)) {
                IKE_DEBUG("%s: Received a P1 retransmission.", kRecv);
                return;
            }
            if (std::memcmp(key.rcookie, kZero, 8) != 0) {
                IKE_DEBUG("%s: Received phase1 packet with non-zero cookie-R, but don't have state for it", kRecv);
                return;
            }
            if (MatchPeerP1Neg(&activeNegotiations(), key))
                IKE_DEBUG("%s: Received phase 1 packet while negotiating another phase 1, continuing", kRecv);
            if (!(neg = new_peer_negotiation(key))) return;
            break;
        case 5: {
            // Looked up before the new negotiation joins the active list, since a notification
            // with message ID 0 could otherwise be taken for its own phase 1.
            Negotiation* p1 = phase1_of(key);
            // An error told in the clear while our phase 1 runs is the
            // peer's answer to it (a wrong key in main mode): that
            // negotiation failed, with the peer's reason. Run as a new one it
            // would lose the reason and start over as initiator.
            const int refused = clear_error_notify(data, length);
            if (refused && p1 && started_here(p1) && !p1->completed) {
                IKE_DEBUG("%s: phase 1 refused by the peer: notify %d", kRecv, refused);
                // Numbers up to 30 are passed on as the reason; higher ones become 0, a failure
                // without a number. So 24 stays 24, while 40 turns into 0.
                note_failure(p1, refused <= 30 ? refused : 0);
                end_failed(p1);
                return;
            }
            if (!(neg = new_peer_negotiation(key))) return;
            if (p1 && p1 != neg) {
                IKE_DEBUG("%s: Received notification while in P1.", kRecv);
                // The request, its type and the SPI owner are taken over before the phase 1 is
                // removed. The request can then still be answered through the notification's
                // negotiation.
                neg->request = p1->request;
                neg->request_type = p1->request_type;
                neg->ass->spi_owner = p1->ass->spi_owner;
                remove_and_kill(p1);
            }
            break;
        }
        case 6: {
            if ((neg = MatchPeerCookieIMsgID(&activeNegotiations(), key))) break;
            Negotiation* p1 = phase1_of(key);
            if (!p1) p1 = user_step_of(key);
            if (!p1) {
                IKE_DEBUG("%s: received config transaction with no phase 1 negotiation, dropped", kRecv);
                return;
            }
            if (p1->completed) {
                IKE_DEBUG("%s: Received new config transaction remove phase1 negotiation", kRecv);
                remove_and_kill(p1);
                return;
            }
            if (p1->user_step) {
                // The waiting negotiation takes on the new transaction's message ID, so further
                // packets of that transaction match it directly at the top of this case.
                p1->ass->msgid = key.msgid;
                neg = p1;
                break;
            }
            IKE_DEBUG("%s: recieved new config transaction but P1 not finished, ignore & count on retrans", kRecv);
            // Takes back the record made above. Otherwise the retransmission this branch counts on
            // would be dropped as a duplicate.
            AllowRetrans(data, length);
            return;
        }
        case 32: {
            if ((neg = MatchPeerCookieIMsgID(&activeNegotiations(), key))) break;
            // A finished phase 2 has no negotiation any more but has left an association with this
            // message ID, so a late copy of its packet must not start a new one.
            if (Ass_MatchPeerCookieImsgID(key)) {
                IKE_DEBUG("%s: Retransmission has been detected (Ass)", kRecv);
                return;
            }
            if (Negotiation* p1 = phase1_of(key)) {
                if (!p1->completed) {
                    IKE_DEBUG("%s: recieved P2 packet but P1 not finished, ignore & count on retrans", kRecv);
                    AllowRetrans(data, length);
                    return;
                }
                IKE_DEBUG("%s: Received phase2 packet1 remove phase1 negotiation", kRecv);
                remove_and_kill(p1);
            }
            if (!(neg = new_peer_negotiation(key))) return;
            break;
        }
        default:
            IKE_DEBUG("%s: Unsupported xchange type %u", kRecv, exch);
            return;
    }

    // Set anew from each accepted datagram, so answers follow a peer whose address or port has
    // changed. The port is kept twice: in network order here and in host order in peer_port.
    neg->peer_sa = sockaddr_in{};
    neg->peer_sa.sin_family = AF_INET;
    neg->peer_sa.sin_addr.s_addr = src_addr;
    neg->peer_sa.sin_port = src_port;
    neg->peer_port = ntohs(src_port);
    if (!neg->in.empty() && neg->in.length) IKE_DEBUG("%s: inBuffer is not empty", kRecv);
    if (InitializeIsakmpBuffer(&neg->in, data, length) != 0) {
        IKE_DEBUG("%s: failed to init buffer (%d)", kRecv, static_cast<int>(length));
        return;
    }
    // The negotiation may be gone once this returns.
    TalkToEngine(neg);
}

// Keeps the flag and the timer in step. The first tick comes after delay, later ones at each
// period: with 100 and 2000, after 100 ms and then every 2000 ms.
void StartRetransmitTick(Negotiation* neg, uint32_t delay, uint32_t period) {
    neg->retransmitting = true;
    neg_timer_start(neg, NEG_T_GIVEUP, delay, period);
}

void StopRetransmitTick(Negotiation* neg) {
    neg->retransmitting = false;
    neg_timer_stop(neg, NEG_T_GIVEUP);
}

// A failed negotiation's reply must say so: without a result type or code
// the client engine takes it for a success and the user is never told.
// Authentication failures are result type 2, every other failure type 3;
// the notify number, when there is one, is the code. A result already set
// is kept.
static void note_failure(Negotiation* neg, int code) {
    // The first cause wins. Since the type becomes 2 or 3, a result counts as set even when its
    // code is 0, and a later, vaguer failure can't replace it.
    if (neg->result_byte != 0 || neg->result_word != 0) return;
    const bool auth = code == 24 || code == QXIKE_NOTIFY_USER_FAILED || code == QXIKE_NOTIFY_PSK_MISMATCH ||
                      code == QXIKE_NOTIFY_XAUTH_FAILED;
    neg->result_byte = auth ? 2 : 3;
    neg->result_word = static_cast<uint16_t>(code);
}

// Ends a failed negotiation: the request started here is answered (its
// result says why), one of the peer's is dropped.
static void end_failed(Negotiation* neg) {
    neg->ass->initiator = 0;
    neg->status = NEG_FAILED;
    // The outcome fields are set before ReplyBy, because the reply is made from them and the
    // negotiation may not outlive it.
    neg->user_auth = 1;
    stop_retransmitting(neg);
    neg->repeat_scheduled = false;
    neg->out.length = 0;
    if (started_here(neg)) ReplyBy(neg);
    else remove_and_kill(neg);
}

// Runs one engine pass over the negotiation and acts on the return code. Returns 0 when the code
// was handled, and -1 on an engine error or an unknown code. In both cases the negotiation may
// have been removed.
int TalkToEngine(Negotiation* neg) {
    // This pass replaces one that was scheduled, and it ends the wait for the user that the
    // destroy timer limits. If neg_reap reports the negotiation as taken away, nothing of it may
    // be touched.
    neg_timer_stop(neg, NEG_T_DESTROY);
    neg_timer_stop(neg, NEG_T_TALK);
    if (neg_reap(neg)) return 0;
    Association& a = *neg->ass;
    const bool init = a.initiator == 1;
    IkeEngineRun run;
    run.neg = neg;
    // The input is null when no datagram is waiting, as in a pass scheduled by a callback after
    // the input was used up.
    run.in = neg->in.length ? neg->in.data.data() : nullptr;
    run.in_len = neg->in.length;
    // The storage must exist before its pointer and size are handed to the engine.
    if (neg->out.empty()) InitializeIsakmpBuffer(&neg->out, nullptr, ISAKMP_BUFFER_SIZE);
    run.out = neg->out.data.data();
    run.out_room = neg->out.data.size();
    run.peer = a.peer;
    run.methods[0] = a.methods[0];
    run.methods[1] = a.methods[1];
    run.own_esp = init ? &a.esp_in : &a.esp_out;
    run.own_ah = init ? &a.ah_in : &a.ah_out;
    run.peer_esp = init ? &a.esp_out : &a.esp_in;
    run.peer_ah = init ? &a.ah_out : &a.ah_in;
    run.send_delete = neg->send_delete;
    run.ids = a.ids;
    run.data = neg->data;
    run.result_word = neg->result_word;
    run.peer_port = neg->peer_port;
    run.hosts_request = neg->request_type == NEG_HOSTS && !neg->repeat_mark;

    // Without a run callback each pass counts as an error. Any negative code is folded into
    // QXIKE_ERROR, so the switch needs a single case for them.
    int rc = g_engine.run ? g_engine.run(&run) : QXIKE_ERROR;
    if (rc < 0) rc = QXIKE_ERROR;
    IKE_DEBUG("   TalkToEngine: Engine RC is << %s >>", qxike_engine_rc_name(rc));
    // Capped at the real buffer size, so later sends can't read past the end whatever length the
    // engine reports.
    neg->out.length = std::min(run.out_len, neg->out.data.size());
    neg->sent = 0;
    // A pending engine has not finished with the datagram, so the input stays for the pass that a
    // callback schedules. For other codes it is used up.
    if (rc != QXIKE_PENDING) {
        neg->in.data.clear();
        neg->in.length = 0;
    }
    if (run.new_peer_port) {
        IKE_DEBUG("%s: set peer IKE port to: %d", "TalkToEngine", run.new_peer_port);
        Negotiation_SetPeerPort(neg, run.new_peer_port);
    }

    // A cancelled run records no failure. Codes other than QXIKE_ERROR can also carry one, by way
    // of run.failed.
    if ((rc == QXIKE_ERROR || run.failed) && !run.cancelled) note_failure(neg, run.failure_code);

    // The cases choose by setting these flags, and the steps below act on them in a fixed order:
    // send at once, remove, arm the resend timer, store the SAs. Cases that may have freed the
    // negotiation return directly.
    bool send_now = false, finish = false, sas_made = false, nothing_to_send = false;
    int no_answer = run.no_answer_expected;
    switch (rc) {
        case QXIKE_P2_SA_ESTABLISHED: {
            if (neg->has_text && g_engine.report_state) g_engine.report_state(neg);
            neg->status = NEG_P2_DONE;
            auto sa = g_engine.sa_from_cxt ? g_engine.sa_from_cxt : qxIsakmp_SAFromNegCxt;
            // The records come as the initiator's SPI's SAs, then the
            // responder's: inbound and outbound for the initiator, the other
            // way round for the responder.
            EspSa* esp_init = init ? &a.esp_in : &a.esp_out;
            EspSa* esp_resp = init ? &a.esp_out : &a.esp_in;
            AhSa* ah_init = init ? &a.ah_in : &a.ah_out;
            AhSa* ah_resp = init ? &a.ah_out : &a.ah_in;
            if (neg->cxt && sa(neg->cxt, esp_init, ah_init, esp_resp, ah_resp, init, neg->word36) != 0)
                neg->user_auth = 1;
            // A request that left the methods to the policy gets them from
            // its SAs too: a reply naming none would key nothing.
            const bool no_methods = a.methods[0] == 0 && a.methods[1] == 0;
            if ((!init || no_methods) && g_engine.responder_methods) g_engine.responder_methods(neg);
            if (!init) stop_retransmitting(neg);
            sas_made = true;
            break;
        }
        case QXIKE_P1_SA_ESTABLISHED:
            // Set before the waiting negotiations are woken. The receive handler also tests it
            // before it lets a phase 2 packet through.
            neg->completed = true;
            IKE_DEBUG("sndrcv: phase 1 end - IKE port was %d", neg->peer_port);
            WakeAllNegotiations(&waitingNegotiations(), neg);
            [[fallthrough]];
        case QXIKE_CONTINUE:
            neg->status = NEG_IN_PROGRESS;
            if (run.xauth_after_p1) send_now = true;
            else StartRetransmitTick(neg, kTickMs, kTickMs);
            renew_input(neg);
            break;
        case QXIKE_WAITFORMORE:
            neg->status = NEG_IN_PROGRESS;
            neg->completed = true;
            renew_input(neg);
            stop_retransmitting(neg);
            // Waiting negotiations are woken while this one still exists; the finish step then
            // removes it.
            WakeAllNegotiations(&waitingNegotiations(), neg);
            finish = true;
            break;
        case QXIKE_WAITFORMORE_XAUTH:
            // Lets user_step_of find the negotiation when the gateway opens a transaction under a
            // new message ID.
            neg->user_step = true;
            stop_retransmitting(neg);
            // The user has 20 seconds to answer. The next engine pass stops this timer, and if
            // none comes the negotiation is destroyed. No retransmit tick runs meanwhile.
            neg_timer_start(neg, NEG_T_DESTROY, 20000);
            a.initiator = 0;
            nothing_to_send = true;
            break;
        case QXIKE_WAITFORMORE_ZLAN:
            neg->user_step = true;
            StartRetransmitTick(neg, kTickMs, kTickMs);
            break;
        case QXIKE_CALLAGAIN:
            neg->status = NEG_IN_PROGRESS;
            neg->completed = true;
            neg->finished = true;
            // ResendOutbuf reads this mark: when the resends run out, it then removes the
            // negotiation without asking for a timeout verdict. That is why codes which store no
            // SAs set it as well.
            neg->sas_stored = true;
            neg->repeat_scheduled = true;
            if (run.xauth_state == 4) {
                // The wait for the user's answer cleared the initiator mark. Success restores it,
                // so the next pass assigns its SAs by the initiator's role again.
                a.initiator = 1;
                // A status without a message leaves the success text the
                // answer set.
                if (!run.xauth_text.empty()) Negotiation_SetText(neg, run.xauth_text.c_str());
            }
            neg_set_repeat_kind(neg, false);
            neg_timer_start(neg, NEG_T_REPEAT, 500);
            WakeAllNegotiations(&waitingNegotiations(), neg);
            break;
        case QXIKE_CALLAGAIN_XAUTH:
        case QXIKE_CALLAGAIN_ZLAN:
            neg->repeat_scheduled = true;
            neg_set_repeat_kind(neg, true);
            neg_timer_start(neg, NEG_T_REPEAT, 500);
            if (run.step_answered) stop_retransmitting(neg);
            break;
        case QXIKE_RCV_DELETE_SA:
            IKE_DEBUG("sndrcv: got DELETE SA from peer %02x", a.peer);
            // One notification for each SPI the peer listed; an empty list sends none.
            for (uint32_t spi : run.delete_spis) tell_delete(neg, spi);
            finish = true;
            break;
        case QXIKE_RCV_P1_DELETE:
            IKE_DEBUG("sndrcv: got Phase1 DELETE SA from peer");
            finish = true;
            break;
        case QXIKE_RCV_NOTIFY:
            IKE_DEBUG("sndrcv: got Notification from peer");
            if (run.notify_spi) {
                // The notification names one of our own SPIs, and the negotiation owning it is the
                // one affected. It is answered if it was started here as initiator, and otherwise
                // removed.
                Negotiation* other = MatchMySPI(&activeNegotiations(), run.notify_spi);
                if (other && other != neg) {
                    IKE_DEBUG("notified_neg %x, neg %x", static_cast<unsigned>(other->ass->counter),
                              static_cast<unsigned>(a.counter));
                    other->user_auth = 1;
                    other->result_word = neg->result_word;
                    Negotiation_SetText(other, run.xauth_text.c_str());
                    if (other->ass->initiator == 1 && started_here(other)) {
                        // Tick and repeat are stopped before ReplyBy, which may free the
                        // negotiation.
                        StopRetransmitTick(other);
                        other->repeat_scheduled = false;
                        ReplyBy(other);
                    } else {
                        remove_and_kill(other);
                    }
                } else {
                    IKE_DEBUG("sndrcv: No negotiation for SPI %08x", ntohl(run.notify_spi));
                }
            }
            finish = true;
            break;
        case QXIKE_RCV_CONFIG:
            if (init) {
                IKE_DEBUG("TalkToEngine: received config trans");
                if (!run.xauth_pending) finish = true;
            }
            stop_retransmitting(neg);
            break;
        case QXIKE_DELETE_IKE_SA:
            neg->user_auth = 1;
            DeleteNegsByPeerCookies(&activeNegotiations(), a.peer, neg);
            stop_retransmitting(neg);
            Notify(neg, NEG_METHODS);
            // Returns at once, as the negotiation is not touched again after Notify.
            return 0;
        case QXIKE_SND_DELETE_SA_P1_END:
            WakeAllNegotiations(&waitingNegotiations(), neg);
            [[fallthrough]];
        case QXIKE_SND_DELETE_SA:
        case QXIKE_SND_NOTIFY:
            IKE_DEBUG(rc == QXIKE_SND_NOTIFY ? "sndrcv: got IKE_SND_NOTIFY" : "sndrcv: sent ISAKMP_DELETE_SA");
            neg->user_auth = 1;
            send_now = true;
            neg->sas_stored = true;
            break;
        case QXIKE_SND_CONFIG_ANSWER:
            // States 4 and 5 are the success and failure set by XAuth_AUAuthReturnFunc. In these
            // and in state 0 no answer is awaited; in others the tick keeps running until the
            // gateway replies.
            if (run.xauth_state == 0 || run.xauth_state == 4 || run.xauth_state == 5) {
                neg->sas_stored = true;
                no_answer = 1;
                if (run.xauth_state == 5) {
                    neg->user_auth = 1;
                    a.initiator = 1;
                    // The gateway refused the user: the reply says so, with
                    // the gateway's words when it gave any.
                    note_failure(neg, QXIKE_NOTIFY_XAUTH_FAILED);
                    Negotiation_SetText(neg, run.xauth_text.empty() ? kXAuthFailureText : run.xauth_text.c_str());
                }
            } else {
                StartRetransmitTick(neg, kTickMs, kTickMs);
            }
            break;
        case QXIKE_END_TEST:
        case QXIKE_END_TEST_MM:
            if (rc == QXIKE_END_TEST) no_answer = 1;
            neg->sas_stored = true;
            a.initiator = 1;
            neg->status = NEG_P2_DONE;
            if (neg->has_text && g_engine.report_state) g_engine.report_state(neg);
            WakeAllNegotiations(&waitingNegotiations(), neg);
            break;
        case QXIKE_PENDING:
            // No ticks while the engine waits. The callback that brings the result schedules the
            // next pass.
            stop_retransmitting(neg);
            break;
        case QXIKE_ERROR:
            IKE_DEBUG("TalkToEngine: Got Error reply from Engine");
            end_failed(neg);
            // end_failed may have freed the negotiation, so the steps after the switch must not
            // run.
            return -1;
        default:
            IKE_DEBUG("TalkToEngine: Unexpected reply from Engine");
            stop_retransmitting(neg);
            neg->repeat_scheduled = false;
            remove_and_kill(neg);
            return -1;
    }

    if (send_now) {
        stop_retransmitting(neg);
        // SendData may answer the request on the way. The raised count keeps the negotiation for
        // the lines that follow.
        ++neg->busy;
        SendData(1, neg);
        --neg->busy;
        if (rc == QXIKE_SND_DELETE_SA || rc == QXIKE_SND_NOTIFY || rc == QXIKE_SND_DELETE_SA_P1_END) {
            // Sent once; the tick only ends the negotiation.
            neg->retrans = 0;
            // With the counter at 0, ResendOutbuf sends nothing more and goes straight to the
            // removal.
            StartRetransmitTick(neg, 100, kTickMs);
        }
    }
    if (finish) {
        stop_retransmitting(neg);
        neg->repeat_scheduled = false;
        remove_and_kill(neg);
        return 0;
    }
    if (!send_now && !nothing_to_send && neg->out.length >= kIsakmpHeaderLen && rc != QXIKE_PENDING) {
        // The association takes the cookie and message ID from the message about to go out, so the
        // peer's answer finds this negotiation. The length check above guarantees the 24 bytes
        // read here.
        std::memcpy(a.icookie, neg->out.data.data(), 8);
        a.msgid = be32(neg->out.data.data() + 20);
        if (no_answer) {
            neg->retrans = 3;
            // With no answer to wait for, the message goes out three times: the counter falls 3,
            // 2, 1 with a send each, and at 0 the negotiation is removed.
            StartRetransmitTick(neg, 100, kTickMs);
        } else {
            neg->retrans = run.one_shot ? 1 : NEG_RETRANS;
        }
        // Nothing is sent here. The timer does the first send as well, and that send counts
        // against retrans, so a one-shot message with a counter of 1 leaves exactly once.
        neg_timer_start(neg, NEG_T_RESEND, 0);
    }
    if (sas_made) {
        if (!started_here(neg)) {
            // No request is waiting for a reply when the peer started the negotiation, so the new
            // SAs are announced with Notify.
            StoreNegotiationResult(neg, 0);
            Notify(neg, NEG_BY_PEER);
        } else if (neg->out.length == 0) {
            // Nothing left to send: answer now and end.
            if (!neg->reply_sent) reply_keeping(neg);
            StopRetransmitTick(neg);
            StoreNegotiationResult(neg, 1);
        } else {
            // The reply is left to SendData, which gives it once the last message is out, as the
            // status is already NEG_P2_DONE.
            StoreNegotiationResult(neg, 0);
        }
    }
    return 0;
}

// Sends what is left of the out buffer, then answers the request if its outcome is known. Returns
// -1 when sendto fails, in which case no reply is made, and 0 otherwise.
int SendData(int send_now, Negotiation* neg) {
    if (!send_now) return 0;
    // Both values are unsigned, so the comparison keeps the difference from wrapping: length 100
    // with sent 120 gives 0, not a huge count.
    const size_t left = neg->out.length > neg->sent ? neg->out.length - neg->sent : 0;
    // Having nothing to send is no error. Control falls through to the reply below, so a settled
    // negotiation with an empty buffer is still answered.
    if (left == 0) {
        IKE_DEBUG("SendSomeData: trying to send 0 bytes (%d - %d), neg %x", static_cast<int>(neg->out.length),
                  static_cast<int>(neg->sent), static_cast<unsigned>(neg->ass->counter));
        IKE_DEBUG("SendSomeData: probably got a notification from peer");
    } else {
        ssize_t n = sendto(qxisakmpd_socket(), neg->out.data.data() + neg->sent, left, 0,
                           reinterpret_cast<const sockaddr*>(&neg->peer_sa), sizeof neg->peer_sa);
        if (n < 0) {
            qx_error_log(0, 0, "SendSomeData: sendto failed %d", errno);
            return -1;
        }
        if (static_cast<size_t>(n) < left) {
            IKE_DEBUG("\nSendSomeData: not all data was sent(%d %d - %d)\n", static_cast<int>(n),
                      static_cast<int>(neg->out.length), static_cast<int>(neg->sent));
            neg->sent += static_cast<size_t>(n);
            return 0;
        }
    }
    // The next resend must start at the first byte again.
    neg->sent = 0;
    // reply_sent prevents a second answer when the same message is sent again.
    if (started_here(neg) && !neg->reply_sent && (neg->status == NEG_P2_DONE || neg->user_auth == 1))
        reply_keeping(neg);
    return 0;
}

// Sends the message once more while the counter lasts. At 0 it settles what becomes of the request
// and removes the negotiation.
void ResendOutbuf(Negotiation* neg) {
    IKE_DEBUG("ResendOutbuf (%d) (%x)", neg->retrans, static_cast<unsigned>(neg->ass->counter));
    if (neg->retrans > 0) {
        const int was = neg->retrans--;
        ++neg->busy;
        SendData(1, neg);
        --neg->busy;
        // The tick slows from 2000 to 4000 ms once the counter drops from 6 to 5. A message
        // starting with 3 or 1 doesn't get that far.
        if (was == 6) StartRetransmitTick(neg, kLateTickMs, kLateTickMs);
        return;
    }
    IKE_DEBUG("ResendOutbuf: retrans counter is down to %d", neg->retrans);
    StopRetransmitTick(neg);
    if (!neg->sas_stored && neg->status != NEG_P2_DONE && !neg->finished) {
        // The verdict decides: 2 starts the request over, 3 ends it without a reply, 4 answers
        // with result type 9 and any other value with type 3. A null timeout callback falls back
        // to qxIsakmp_Timeout.
        int d = (g_engine.timeout ? g_engine.timeout : qxIsakmp_Timeout)(neg->cxt);
        if (d == 2) {
            IKE_DEBUG("ResendOutbuf: restarting negotiation");
            neg->finished = true;
            // The request bytes are copied for the restart, as the old negotiation is removed
            // below. request.length must not exceed the stored data.
            std::vector<uint8_t> block(neg->request.data.begin(), neg->request.data.begin() + neg->request.length);
            const Association& a = *neg->ass;
            RequestByMethods(a.peer, a.methods[0], a.methods[1], block.data(), block.size(), 0, nullptr, NEG_METHODS,
                             0, 0, neg->has_text ? neg->text.c_str() : nullptr);
        } else if (d != 3 && started_here(neg)) {
            neg->result_byte = d == 4 ? 9 : 3;
            neg->result_word = 0;
            neg->user_auth = 1;
            reply_keeping(neg);
        }
    }
    neg->repeat_scheduled = false;
    // Reached after a restart too: the new request has taken over, and the old negotiation goes.
    remove_and_kill(neg);
}

void RetransmitBuffer(Negotiation* neg) {
    // A negotiation already marked to go is reaped here instead of being sent again.
    if (neg_doomed(neg)) {
        StopRetransmitTick(neg);
        neg_reap(neg);
        return;
    }
    neg->retransmitting = true;
    neg_timer_start(neg, NEG_T_RESEND, 0);
}

void DestroyPendingNeg(Negotiation* neg) {
    // The reply comes before the removal, as the request could not be answered afterwards. It
    // reports result type 3 with code 0 and overwrites an earlier result.
    if (started_here(neg)) {
        neg->result_byte = 3;
        neg->result_word = 0;
        neg->user_auth = 1;
        reply_keeping(neg);
    }
    IKE_DEBUG("DestroyPendingNeg: killing neg %02x", static_cast<unsigned>(neg->ass->counter));
    StopRetransmitTick(neg);
    neg->repeat_scheduled = false;
    remove_and_kill(neg);
}

void qxisakmpd_cancel_neg_timers(Negotiation* neg) { neg_timers_stop_all(neg); }

namespace {

// Callbacks carry a state ID, not a pointer, so a negotiation that ended in the meantime is simply
// not found.
Negotiation* find_neg_and_cxt(uint32_t id) {
    Negotiation* n = Negotiations_FindByStateId(id);
    if (!n) {
        IKE_DEBUG("QxIkeFindNegAndCxt: No negotiation found");
        return nullptr;
    }
    if (!n->cxt) {
        IKE_DEBUG("QxIkeFindNegAndCxt: No negotiation context found");
        return nullptr;
    }
    return n;
}

// The negotiation of an authentication object, which is freed when none
// takes it.
Negotiation* xauth_neg(XAuthObject* auth, const char* who) {
    if (!auth) return nullptr;
    if (!auth->neg_id) {
        IKE_DEBUG("%s: no negID", who);
        return nullptr;
    }
    // The context and its phase 1 state are checked here because XAuth_AUAuthReturnFunc writes
    // through both. On any failed check null comes back, and the caller has to free the object.
    const uint32_t id = *auth->neg_id;
    Negotiation* n = Negotiations_FindByStateId(id);
    if (!n) IKE_DEBUG("%s: failed to find negotiation", who);
    else if (!n->cxt) IKE_DEBUG("%s: failed to find neg context", who);
    else if (!n->cxt->p1) IKE_DEBUG("%s: no phase1 state on negCxt. Abort.", who);
    else return n;
    return nullptr;
}

}  // namespace

// Accepts null. What au_free releases goes first, while the object holding it still exists.
void free_auth(XAuthObject* auth) {
    if (!auth) return;
    au_free(auth);
    delete auth->neg_id;
    delete auth;
}

namespace {

void cert_callback(const char* who, int status, uint32_t neg_id, const std::vector<CertInfo>* list,
                   const uint8_t* data, size_t length) {
    Negotiation* n = find_neg_and_cxt(neg_id);
    if (!n) {
        IKE_DEBUG("%s: Failed to find neg or negCxt. Abort", who);
        return;
    }
    IKE_DEBUG("%s: In Callback, Neg = %02x", who, static_cast<unsigned>(n->ass->counter));
    n->cert.status = status;
    // At most the size of the fixed array is kept, and the stored length tells how much that was.
    n->cert.length = std::min<size_t>(length, sizeof n->cert.data);
    if (data && n->cert.length) std::memcpy(n->cert.data, data, n->cert.length);
    n->cert.have = true;
    // A null list leaves the negotiation's earlier list as it is.
    if (list) n->cert.list = *list;
    // The engine is not run from inside the callback. The scheduled pass picks up the stored
    // result.
    Negotiation_ScheduleTalk(n);
}

}  // namespace

void QxIkeFindCertListCB(int status, uint32_t neg_id, const std::vector<CertInfo>* list, const uint8_t* data,
                         size_t length) {
    static const std::vector<CertInfo> kNone;
    // A missing list is replaced by an empty one, so a search without result clears the old list.
    // The validation callback below passes null and keeps it.
    cert_callback("QxIkeFindCertListCB", status, neg_id, list ? list : &kNone, data, length);
}

void QxIkeValPeerCertCB(int status, uint32_t neg_id, const uint8_t* data, size_t length) {
    cert_callback("QxIkeValPeerCertCB", status, neg_id, nullptr, data, length);
}

void XAuth_AUAuthIOFunc(XAuthObject* auth) {
    Negotiation* n = xauth_neg(auth, "XAuth_AUAuthIOFunc");
    if (!n) {
        free_auth(auth);
        return;
    }
    // The negotiation owns its authentication object, so the previous one is freed, unless the
    // same object is delivered again.
    if (n->auth && n->auth != auth) free_auth(n->auth);
    n->auth = auth;
    Negotiation_ScheduleTalk(n);
}

void XAuth_AUAuthReturnFunc(XAuthObject* auth) {
    IKE_DEBUG("XAuth_AUAuthReturnFunc: entering");
    Negotiation* n = xauth_neg(auth, "XAuth_AUAuthReturnFunc");
    if (!n) {
        if (auth) {
            // A negotiation that still holds it must not free it again.
            for (Negotiations* l : {&activeNegotiations(), &waitingNegotiations()})
                for (int i = 0; i < l->count; ++i)
                    if (l->negs[i]->auth == auth) l->negs[i]->auth = nullptr;
        }
        free_auth(auth);
        return;
    }
    IKE_DEBUG("XAuth_AUAuthReturnFunc: In Callback, Neg = %02x, %s", static_cast<unsigned>(n->ass->counter),
              auth->success ? "SUCCESS" : "FAILURE");
    // The result is copied into the phase 1 state before the object is freed; the next engine pass
    // finds it there.
    n->cxt->p1->xauth_state = auth->success ? 4 : 5;
    // Cleared before the free, so the negotiation keeps no pointer to a deleted object.
    if (n->auth == auth) n->auth = nullptr;
    free_auth(auth);
    Negotiation_ScheduleTalk(n);
}
