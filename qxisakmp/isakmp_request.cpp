/*
 * Answers a request for security associations in one of three ways: at once from a stored
 * association, by queueing it behind a negotiation already under way, or by starting a new
 * negotiation in the engine. RequestByMethods and RequestBySPI make that choice and, unless
 * something fails, end in ReplyBy, wait_behind or run_new. A queued request comes back through
 * WakeNegotiation, which copies its values out, deletes it and asks again from the start;
 * CallAgain repeats an active one in a similar way. The request travels in a Negotiation whose
 * ownership moves from a unique_ptr to a list or to ReplyBy, which ends it.
 */
#include "qxisakmp/isakmp_request.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "qxisakmp/isakmp_io.h"
#include "qxisakmp/isakmpd.h"
#include "qxisakmp/isakmpd_internal.h"
#include "qxuserc/client/qxuserc_sites.h"

namespace {

// A missing block, or one too short for the word, reads as 0 instead of failing, so a caller
// cannot tell an absent word from a zero one. The word keeps the byte order it has in the block,
// and memcpy makes any offset usable whatever its alignment.
uint32_t block_word(const uint8_t* block, size_t size, size_t off) {
    if (!block || off + 4 > size) return 0;
    uint32_t w;
    std::memcpy(&w, block + off, 4);
    return w;
}

// With no block all five words become 0, which later reads as ranges whose first and last address
// are equal.
void ids_from_block(const uint8_t* block, size_t size, uint32_t* ids) {
    for (int i = 0; i < 5; ++i) ids[i] = block_word(block, size, RQB_IDS + 4 * i);
}

// The reply buffer: one message is built at a time.
uint8_t g_reply[ISAKMPD_REPLY_MAX + 1];

// A given address of 0 means that none was chosen. The lookup works in network order, so the peer
// is converted on the way in and the result on the way out.
uint32_t local_address(uint32_t given, uint32_t peer) {
    if (given) return given;
    return ntohl(qxuserc_db_get_random_interface(htonl(peer)));
}

// A negotiation that will not run: a reply or a wait.
std::unique_ptr<Negotiation> new_negotiation(int type, const char* text) {
    auto n = std::make_unique<Negotiation>();
    n->request_type = type;
    if (text) Negotiation_SetText(n.get(), text);
    return n;
}

// Puts the negotiation in the waiting list behind other. 0, or -1 (logged
// with fail_text; the negotiation is gone).
int wait_behind(std::unique_ptr<Negotiation> n, Negotiation* other, const char* fail_text) {
    // This pointer does not own the other negotiation. The counter of its association is noted
    // beside it as the id of what is being waited for.
    n->waits_for = other;
    n->wait_id = other->ass->counter;
    n->wake = WakeNegotiation;
    if (AddNegotiation(&waitingNegotiations(), n.get()) != 0) {
        IKE_DEBUG("%s", fail_text);
        // The unique_ptr has to let go before killMe ends the object, or it would delete it a
        // second time on return.
        n.release()->killMe();
        return -1;
    }
    // The list holds the negotiation from here on; without the release it would be destroyed on
    // return while still listed.
    n.release();
    return 0;
}

// Puts a new negotiation in the active list and runs the engine on it: the
// engine's result, or -1 (logged with fail_text).
int run_new(std::unique_ptr<Negotiation> n, const char* fail_text) {
    // Listed before the engine runs, so that a request arriving during the negotiation can find it
    // and wait behind it.
    if (AddNegotiation(&activeNegotiations(), n.get()) != 0) {
        IKE_DEBUG("%s", fail_text);
        n.release()->killMe();
        return -1;
    }
    return TalkToEngine(n.release());
}

// The mark sits in the top byte of the first word or in bits 16 to 23 of the second: 0x01000003 in
// the first word counts as marked, and so does 0x00010000 in the second.
bool host_marked(const uint32_t* m) { return m[0] > 0xFFFFFF || (m[1] & 0x00FF0000u) != 0; }

// The word that is in use gets the mark: {3, 0} becomes {0x01000003, 0}, and {0, 5} becomes {0,
// 0x00010005}. Either result satisfies host_marked.
void set_host_mark(uint32_t* m) {
    if (m[0] != 0) m[0] |= 1u << 24;
    else m[1] = (m[1] | 1u << 16) & ~(1u << 17);
}

}  // namespace

// Three steps are tried in order: a stored association, a negotiation to wait behind, a new
// negotiation. The first is taken only for NEG_METHODS or with skip_soft_expired set, and the
// second is left out for NEG_HOSTS. text may be null, in which case the negotiation carries none.
int RequestByMethods(uint32_t peer, uint32_t methods0, uint32_t methods1, const uint8_t* block, size_t block_size,
                     uint32_t local_addr, void* data, int request_type, int repeat_mark, int skip_soft_expired,
                     const char* text) {
    Association key;
    key.peer = peer;
    key.methods[0] = methods0;
    key.methods[1] = methods1;
    ids_from_block(block, block_size, key.ids);
    IKE_DEBUG("RequestByMethods: used %d my [%x-%x] peer [%x-%x]", key.ids[ID_USED], key.ids[ID_MY_FIRST],
              key.ids[ID_MY_LAST], key.ids[ID_PEER_FIRST], key.ids[ID_PEER_LAST]);
    Association* found = nullptr;
    if (request_type == NEG_METHODS) {
        // A request for one host on each side is first looked up with the host mark set, so that
        // an association made for just these hosts wins over a general one. Methods that already
        // carry a mark are left as they are.
        if (key.ids[ID_MY_FIRST] == key.ids[ID_MY_LAST] && key.ids[ID_PEER_FIRST] == key.ids[ID_PEER_LAST] &&
            !host_marked(key.methods)) {
            set_host_mark(key.methods);
            found = Ass_MatchPeerMethodsIDs(key, 0);
            if (!found) {
                // The mark has to come off again, because the same key serves the plain lookup
                // below, the search of the active negotiations and the queued request.
                key.methods[0] = methods0;
                key.methods[1] = methods1;
            }
        }
        if (!found) found = Ass_MatchPeerMethodsIDs(key, 0);
        if (!found && block_word(block, block_size, RQB_RETRY) != 0) {
            // The retry accepts an association whose own side covers the whole address space. It
            // works on a clone, since the key must keep the range asked for in case the request
            // has to wait or be negotiated.
            auto wide = key.clone();
            wide->ids[ID_MY_FIRST] = 0;
            wide->ids[ID_MY_LAST] = 0xFFFFFFFFu;
            found = Ass_MatchPeerMethodsIDs(*wide, 0);
        }
    } else if (skip_soft_expired) {
        // A request woken after waiting for a negotiation with the same methods and ranges comes
        // this way, because WakeNegotiation passes same_methods_wait as skip_soft_expired. It can
        // then be answered from what that negotiation stored.
        found = Ass_MatchPeerMethodsIDs(key, 1);
    }

    if (found) {
        auto n = new_negotiation(request_type, text);
        // The reply works on its own copy, since ReplyBy ends the negotiation while the stored
        // association has to live on.
        n->ass = found->clone();
        if (InitializeIsakmpBuffer(&n->request, block, block_size) != 0) {
            IKE_DEBUG("RequestByMethods: Init info failed<1>");
            return -1;
        }
        int rc = ReplyBy(n.release());
        IKE_DEBUG("RequestByMethods: Reply returns %d", rc);
        return rc;
    }

    if (request_type != NEG_HOSTS) {
        // A negotiation for the same methods and ranges is preferred. Failing that, a phase 1 with
        // this peer is enough reason to wait, and the two flags set below record which case it
        // was.
        Negotiation* other = MatchPeerMethodsIDs(&activeNegotiations(), key);
        bool same = other != nullptr;
        if (other) IKE_DEBUG("RequestByMethods: negotiating - delay request ");
        else if ((other = MatchPeerP1Neg(&activeNegotiations(), key)))
            IKE_DEBUG("RequestByMethods: negotiating phase1 - delay request");
        if (other) {
            auto n = new_negotiation(request_type, text);
            n->ass = key.clone();
            n->ass->second_word = block_word(block, block_size, RQB_WORD340);
            n->same_methods_wait = same;
            n->p1_delay_only = !same;
            n->local_addr = local_addr;
            n->data = data;
            n->repeat_mark = repeat_mark != 0;
            if (InitializeIsakmpBuffer(&n->request, block, block_size) != 0) {
                IKE_DEBUG("RequestByMethods: Init info failed<2>");
                return -1;
            }
            return wait_behind(std::move(n), other, "RequestByMethods: failed to add negotiation<2>");
        }
    }

    auto n = new_negotiation(request_type, text);
    // A new Negotiation already has an association, which is filled in place. The reference stays
    // good when n is moved, as only the pointer changes hands.
    Association& a = *n->ass;
    a.peer = peer;
    a.methods[0] = methods0;
    a.methods[1] = methods1;
    std::memcpy(a.ids, key.ids, sizeof a.ids);
    a.second_word = block_word(block, block_size, RQB_WORD340);
    a.spi_owner = SPI_OWNER_MINE;
    a.initiator = 1;
    n->word36 = block_word(block, block_size, RQB_WORD36);
    n->data = data;
    n->repeat_mark = repeat_mark != 0;
    n->local_addr = local_address(local_addr, peer);
    setResolvedPeer(n.get(), qxisakmpd_peer_port());
    n->peer_port = qxisakmpd_peer_port();
    // The out buffer starts empty at full size for the messages to be built, while request holds
    // the caller's block, which ReplyBy appends to the answer.
    if (InitializeIsakmpBuffer(&n->out, nullptr, ISAKMP_BUFFER_SIZE) != 0) {
        IKE_DEBUG("RequestByMethods: failed to init buffer");
        return -1;
    }
    if (InitializeIsakmpBuffer(&n->request, block, block_size) != 0) {
        IKE_DEBUG("RequestByMethods: fail to init info <2>");
        return -1;
    }
    return run_new(std::move(n), "RequestByMethods: fail to add negotiation");
}

// Follows the order of RequestByMethods, but with nothing stored and nothing to wait for, the
// negotiation it starts sends a Delete instead of asking for keys. The SPIs are in network order
// and are converted only for the log.
int RequestBySPI(uint32_t peer, uint32_t esp_spi, uint32_t ah_spi, uint32_t owner_addr, const uint8_t* block,
                 size_t block_size, uint32_t local_addr, int spi_request_mark, const char* text) {
    Association key;
    key.peer = peer;
    // An owner equal to the peer puts the SPIs in the outbound records. Anything else, such as the
    // 0 passed on a repeat or wake-up, puts them in the inbound ones, and the lookup depends on
    // that choice.
    key.spi_owner = owner_addr == peer ? SPI_OWNER_PEER : SPI_OWNER_MINE;
    if (key.spi_owner == SPI_OWNER_PEER) {
        key.esp_out.spi = esp_spi;
        key.ah_out.spi = ah_spi;
    } else {
        key.esp_in.spi = esp_spi;
        key.ah_in.spi = ah_spi;
    }
    if (Association* found = Ass_MatchPeerSpi(key)) {
        auto n = new_negotiation(NEG_SPI, text);
        n->ass = found->clone();
        n->spis[0] = esp_spi;
        n->spis[1] = ah_spi;
        if (InitializeIsakmpBuffer(&n->request, block, block_size) != 0) {
            IKE_DEBUG("RequestBySPI: failed to init buffer<3>");
            return -1;
        }
        return ReplyBy(n.release());
    }

    auto n = new_negotiation(NEG_SPI, text);
    n->ass = key.clone();
    n->ass->initiator = 1;
    n->ass->msgid = 0;
    n->spis[0] = esp_spi;
    n->spis[1] = ah_spi;
    n->spi_request_mark = spi_request_mark != 0;
    // Both buffers are set up before the choice between waiting and running, so a failure here
    // leaves no half-built negotiation in a list.
    if (InitializeIsakmpBuffer(&n->out, nullptr, ISAKMP_BUFFER_SIZE) != 0) {
        IKE_DEBUG("RequestBySPI: failed to init buffer<1>");
        return -1;
    }
    if (InitializeIsakmpBuffer(&n->request, block, block_size) != 0) {
        IKE_DEBUG("RequestBySPI: failed to init buffer<2> (%d)", static_cast<int>(block_size));
        return -1;
    }
    n->local_addr = local_address(local_addr, peer);
    setResolvedPeer(n.get(), qxisakmpd_peer_port());
    n->peer_port = qxisakmpd_peer_port();

    // The ESP SPI is the one searched for; the AH SPI counts only when the ESP SPI is 0.
    Negotiation* other = MatchMySPI(&activeNegotiations(), esp_spi ? esp_spi : ah_spi);
    int phase = 2;
    if (!other) {
        other = MatchPeerP1Neg(&activeNegotiations(), key);
        phase = 1;
    }
    if (other) {
        IKE_DEBUG("RequestBySPI: negotiating phase %d - delay request (%02x %02x)", phase, ntohl(esp_spi),
                  ntohl(ah_spi));
        n->p1_delay_only = phase == 1;
        return wait_behind(std::move(n), other, "RequestBySPI: failed to add negotiation to waiting");
    }
    IKE_DEBUG("RequestBySPI: no match for %02x %02x %02x %02x - will send Delete PL", peer, ntohl(esp_spi),
              ntohl(ah_spi), key.spi_owner);
    // CallAgain also reads this flag, to repeat the request by SPI and not by methods.
    n->send_delete = true;
    return run_new(std::move(n), "RequestBySPI: fail to add negotiation");
}

// Null methods count as two zero words. These are logged as an error, yet the request still goes
// on. As it is neither NEG_METHODS nor marked skip_soft_expired, no stored association answers it:
// it waits or is negotiated.
int ModifySPI(uint32_t peer, const uint32_t* methods, const uint8_t* block, size_t block_size) {
    IKE_DEBUG("ModifySPI: entering");
    uint32_t m[2] = {methods ? methods[0] : 0, methods ? methods[1] : 0};
    if (m[0] == 0 && m[1] == 0) {
        uint32_t ids[5];
        ids_from_block(block, block_size, ids);
        qx_error_log(0, 0, "ERROR: ModifySPI: empty methods for (%02x %02x %02x %02x)", ids[ID_MY_FIRST],
                     ids[ID_MY_LAST], ids[ID_PEER_FIRST], ids[ID_PEER_LAST]);
    }
    return RequestByMethods(peer, m[0], m[1], block, block_size, 0, nullptr, NEG_MODIFY, 0, 0, nullptr);
}

// Takes over neg and ends it with killMe on every path, failures included, so a caller must not
// touch it afterwards. The association must be present.
int ReplyBy(Negotiation* neg) {
    IKE_DEBUG("ReplyBy: entering");
    IsakmpdMessage hdr{};
    const Association& a = *neg->ass;
    switch (neg->request_type) {
        case NEG_BY_PEER:
        case NEG_MODIFY:
            hdr.type = ISAKMPD_REP_PEER;
            std::memcpy(hdr.id2, a.methods, 8);
            break;
        case NEG_METHODS:
            hdr.type = ISAKMPD_REP_METHODS;
            std::memcpy(hdr.id2, a.methods, 8);
            break;
        case NEG_HOSTS:
            hdr.type = ISAKMPD_REP_HOSTS;
            std::memcpy(hdr.id2, a.methods, 8);
            break;
        case NEG_SPI:
            hdr.type = ISAKMPD_REP_SPI;
            std::memcpy(hdr.id2, neg->spis, 8);
            break;
        case NEG_DELETE:
            hdr.type = ISAKMPD_REP_DELETE;
            // Only four bytes are written in this case; the rest of id2 keeps the zeros of the
            // initialiser.
            std::memcpy(hdr.id2, &neg->delete_spi, 4);
            break;
        default:
            IKE_DEBUG("ReplyBy: unknown request type\n");
            neg->killMe();
            return -1;
    }
    hdr.peer = a.peer;
    hdr.result_byte = neg->result_byte;
    hdr.result_word = neg->result_word;

    // The short form leaves out the SA records and carries a text only if there is one. The long
    // form has all four records and a terminated text even when empty, which then takes one byte.
    const bool short_form = neg->user_auth != 0;
    hdr.form = short_form ? 1 : 0;
    const size_t block_len = neg->request.length;
    std::string text;
    size_t text_len = 0;
    if (short_form) {
        if (neg->has_text) {
            text = neg->text;
            text_len = text.size() + 1;
        }
    } else {
        text = neg->has_text ? neg->text.substr(0, ISAKMPD_TEXT_MAX) : std::string();
        text_len = text.size() + 1;
    }
    const size_t records = short_form ? 0 : 2 * sizeof(EspSa) + 2 * sizeof(AhSa);
    const size_t length = ISAKMPD_HDR_LEN + records + block_len + text_len;
    // Checked before anything is written to the shared buffer. With a 372-byte block and the text
    // "ok", the length is the header, the records, 372 and 3.
    if (length > ISAKMPD_REPLY_MAX) {
        qx_error_log(0, 0, "ReplyBy: message too long %d", static_cast<int>(length));
        neg->killMe();
        return -1;
    }
    hdr.length = static_cast<uint16_t>(length);
    uint8_t* p = g_reply;
    std::memcpy(p, &hdr, sizeof hdr);
    // The position advances by the size of the struct while the length counted ISAKMPD_HDR_LEN, so
    // the two must stay equal.
    p += sizeof hdr;
    if (!short_form) {
        // The records go out as raw structs, inbound before outbound and ESP before AH, so a
        // change to EspSa or AhSa changes the message itself.
        for (const void* rec : {static_cast<const void*>(&a.esp_in), static_cast<const void*>(&a.esp_out)}) {
            std::memcpy(p, rec, sizeof(EspSa));
            p += sizeof(EspSa);
        }
        for (const void* rec : {static_cast<const void*>(&a.ah_in), static_cast<const void*>(&a.ah_out)}) {
            std::memcpy(p, rec, sizeof(AhSa));
            p += sizeof(AhSa);
        }
    }
    if (block_len) std::memcpy(p, neg->request.data.data(), block_len);
    p += block_len;
    if (text_len) std::memcpy(p, text.c_str(), text_len);
    qxike_sendto_qxd(g_reply, length);
    neg->reply_sent = true;
    neg->killMe();
    return 0;
}

// A finished negotiation is ended without a reply. When -1 comes from the type check or the
// buffer, neg is still alive and remains the caller's; once ReplyBy is reached it is gone.
int Notify(Negotiation* neg, int type) {
    IKE_DEBUG("Notify:");
    if (neg->finished) {
        neg->killMe();
        return 0;
    }
    if (type != NEG_BY_PEER && type != NEG_METHODS && type != NEG_DELETE) {
        IKE_DEBUG("Notify: Unexpected notify type");
        return -1;
    }
    if (neg->request.length == 0) {
        // A negotiation that no request started has no block to send back, so one is made of zeros
        // and the few fields known from its association.
        uint8_t block[ISAKMPD_BLOCK_LEN] = {};
        const Association& a = *neg->ass;
        std::memcpy(block + RQB_PEER, &a.peer, 4);
        if (type == NEG_BY_PEER) {
            std::memcpy(block + RQB_IDS, a.ids, sizeof a.ids);
            uint32_t one = a.initiator == 1 ? 1 : 0;
            std::memcpy(block + RQB_INITIATOR, &one, 4);
        }
        if (InitializeIsakmpBuffer(&neg->request, block, sizeof block) != 0) {
            IKE_DEBUG("Notify: InitializeIsakmpBuffer failed");
            return -1;
        }
    }
    // ReplyBy picks the message by this field, so the type asked for replaces the one the
    // negotiation began with.
    neg->request_type = type;
    return ReplyBy(neg);
}

void CallAgain(Negotiation* neg) {
    neg->repeat_scheduled = false;
    if (neg_reap(neg)) return;
    // The block and the text are copied, so the new request does not read them from the
    // negotiation it replaces.
    std::vector<uint8_t> block(neg->request.data.begin(), neg->request.data.begin() + neg->request.length);
    const Association& a = *neg->ass;
    std::string text = neg->text;
    const char* tp = neg->has_text ? text.c_str() : nullptr;
    if (neg->spi_request_mark || neg->send_delete) {
        // RequestBySPI works out the owner by comparing addresses, so the stored owner is turned
        // back into one: the peer's address, or 0 for our side.
        uint32_t owner = a.spi_owner == SPI_OWNER_PEER ? a.peer : 0;
        RequestBySPI(a.peer, neg->spis[0], neg->spis[1], owner, block.data(), block.size(), neg->local_addr,
                     neg->spi_request_mark, tp);
    } else {
        RequestByMethods(a.peer, a.methods[0], a.methods[1], block.data(), block.size(), neg->local_addr, neg->data,
                         neg->request_type, 1, 0, tp);
    }
    // Comes last because the calls above still read the association and other fields of neg.
    DeleteNegotiation(&activeNegotiations(), neg, 1);
}

// Unlike CallAgain this keeps the negotiation and lets the engine carry on with it, now in the
// initiator's role.
void CallAgainXAuthOrZLAN(Negotiation* neg) {
    IKE_DEBUG("CallAgainXAuthOrZLAN: entering");
    neg->repeat_scheduled = false;
    if (neg_reap(neg)) return;
    neg->ass->initiator = 1;
    TalkToEngine(neg);
}

// Everything needed is copied out first, since the waiting negotiation is deleted before the
// request is made again. The new request may itself be answered, queued once more or negotiated.
void WakeNegotiation(Negotiation* neg) {
    IKE_DEBUG("WakeNegotiation: waking negotiation (%02x)", static_cast<unsigned>(neg->ass->counter));
    std::vector<uint8_t> block(neg->request.data.begin(), neg->request.data.begin() + neg->request.length);
    const std::unique_ptr<Association> held = neg->ass->clone();
    const Association& a = *held;
    const int type = neg->request_type;
    const uint32_t spis[2] = {neg->spis[0], neg->spis[1]};
    const uint32_t local = neg->local_addr;
    const bool same = neg->same_methods_wait, mark = neg->spi_request_mark, repeat = neg->repeat_mark;
    void* data = neg->data;
    std::string text = neg->text;
    const bool has_text = neg->has_text;
    DeleteNegotiation(&waitingNegotiations(), neg, 1);
    const char* tp = has_text ? text.c_str() : nullptr;
    if (type == NEG_SPI)
        RequestBySPI(a.peer, spis[0], spis[1], a.spi_owner == SPI_OWNER_PEER ? a.peer : 0, block.data(), block.size(),
                     local, mark, tp);
    else
        RequestByMethods(a.peer, a.methods[0], a.methods[1], block.data(), block.size(), local, data, type, repeat,
                         same, tp);
}
