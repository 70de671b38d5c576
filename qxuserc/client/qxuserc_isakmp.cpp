/*
 * Turns the daemon's progress, failure and success callbacks into status lines and GUI reports,
 * and carries the user's answer back into the waiting negotiation. Progress codes become a line of
 * dots, remembered per address in g_entries; a failure or success drops that line before it
 * reports. A credential request is posted with the negotiation's state id, and
 * qxuserc_isakmp_got_auth uses that id to find the negotiation, give it credentials or a
 * cancellation, and schedule it again. The list has no lock, so its users must stay on one thread.
 */
#include "qxuserc/client/qxuserc_isakmp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"
#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmpd.h"
#include "qxisakmp/qxikenames.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_session.h"
#include "qxuserc/client/qxuserc_sites.h"

// The do/while wrapper makes the macro a single statement, so it can stand under an unbraced if.
// The arguments are evaluated only when qx_verbose is set, so they must have no side effects the
// code relies on.
#define VERBOSE(...) \
    do { \
        if (qx_verbose) qx_debug_log(0, 0, __VA_ARGS__); \
    } while (0)

namespace {

// Head of a singly linked list, newest entry first. The list owns its entries:
// qxuserc_add_isa_entry allocates them and qxuserc_remove_isa_entry deletes them.
QxusercIsaEntry* g_entries = nullptr;

// Offsets of the log record and the request block read here.
constexpr size_t LOG_FIRST = 8, LOG_SECOND = 12, LOG_CODE = 68;
// Both addresses are stored in network order; clean_up converts them before use.
constexpr size_t BLOCK_SRC = 8, BLOCK_DST = 12;
constexpr size_t kMessageMax = 511;
// The negotiation's text once the user's credentials were taken.
constexpr const char* kTakenText = "User successfully authenticated by Halyx";
// One day, 24 * 60 * 60. It is both the default in qxuserc_isakmp_got_auth and the cap on a
// configured limit.
constexpr time_t kAnswerHolds = 86400;  // seconds

uint32_t word(const uint8_t* p, size_t off) { return qxipsec_word(p, off); }

// Dots after "Exchanging keys with firewall" for a progress code; -1 removes
// the line, 0 changes nothing.
int dots_for(uint32_t code) {
    // Codes 2 to 9 are their own dot count, so code 5 gives five dots. Codes 13, 14 and 15 give 1,
    // 4 and 6, codes 10 to 12 remove the line, and a code such as 16 falls through to 0.
    if (code == 1 || code == 13) return 1;
    if (code >= 2 && code <= 9) return static_cast<int>(code);
    if (code == 14) return 4;
    if (code == 15) return 6;
    if (code == 10 || code == 11 || code == 12) return -1;
    return 0;
}

// An address without a manager name gets a placeholder, so the messages built around the site
// still read as sentences.
std::string site_of(uint32_t gw) {
    std::string name = qxuserc_db_managername_by_ip(gw);
    return name.empty() ? "Unknown site" : name;
}

void post_error(int code, const char* arg = nullptr) {
    qxuserc_post_to_gui(5, arg ? qxuserc_error_new(code, arg) : qxuserc_error_new(code), nullptr);
}

// The limit counts bytes; a longer text loses its end, which is where the gateway's own words
// stand in a failure message.
std::string cut(std::string s) {
    if (s.size() > kMessageMax) s.resize(kMessageMax);
    return s;
}

// The parts joined by single blanks, as the user has always read them.
template <class... T>
std::string joined(const char* first, T... rest) {
    // A blank goes before every further part, even after a line break: with site "Paris" the parts
    // "has failed.\n" and "Please" give "Paris has failed.\n Please".
    std::string s = first;
    ((s += ' ', s += rest), ...);
    return s;
}

// Clears the sessions between the gateway and both ends of the connection. The block must not be
// null, because its addresses are read even when with_packet is false; that flag only replaces the
// held packet's id with 0.
void clean_up(uint32_t gw, const uint8_t* block, bool with_packet = true) {
    const uint32_t hold = with_packet ? word(block, qxrqb::packet_id) : 0;
    isakmp_clean_session(gw, ntohl(word(block, BLOCK_DST)), hold);
    // One verdict per packet: the second pass only clears the requests.
    isakmp_clean_session(gw, ntohl(word(block, BLOCK_SRC)), 0);
}

// The failure text for an error code; false when the code is unknown.
bool failure_text(int code, const std::string& site, const char* peer, std::string* out) {
    // Null and empty peer text count as the same: the default advice is used. Otherwise the
    // gateway's words take its place after the heading.
    const bool has_peer = peer && *peer;
    const std::string failed = "Negotiation with firewall at site " + site + " has failed.\n";
    if (code == 14 || code == 9101 || code == 9105) {
        *out = failed + (has_peer ? peer : "Make sure the user is properly defined on the firewall.");
    } else if ((code >= 1 && code <= 13) || (code >= 15 && code <= 19) || (code >= 21 && code <= 23) || code == 25 ||
               code == 26) {
        // Codes 1 to 26 except 14, 20 and 24 arrive here. Without peer text, code 18 for instance
        // yields the heading followed by the notification name looked up for 18.
        if (has_peer) *out = failed + peer;
        else *out = "Negotiation with firewall at site " + site + " has failed.\nReceived notification:" +
                    qxisakmp_notify_name(code);
    } else if (code == 20) {
        *out = "Could not validate the certificate used by a Firewall at site " + site + ".\n" +
               (has_peer ? peer : "Make sure you are using the right certificate");
    } else if (code == 24) {
        *out = "Authentication with firewall at site " + site + " has failed.\n" +
               (has_peer ? peer : "Please make sure you used the right credentials.");
    } else if (code == 9102) {
        *out = "The certificate you are using has been revoked \nby the CA at site " + site + ".\n" +
               (has_peer ? peer : "");
    } else {
        // The output is left untouched, so the caller must not show it after a false result.
        return false;
    }
    *out = cut(*out);
    return true;
}

}  // namespace

// Does not look for an existing entry with the same key. The rule of one line per key holds
// because qxuserc_isa_status removes the old entry before it adds one.
int qxuserc_add_isa_entry(uint32_t key, int handle) {
    QxusercIsaEntry* e = new (std::nothrow) QxusercIsaEntry{key, handle, g_entries};
    if (!e) {
        VERBOSE("qxuserc_add_isa_entry: Can't allocate memory");
        return -1;
    }
    g_entries = e;
    return 0;
}

// The pointer leads into the list itself and is valid only until that entry is removed.
QxusercIsaEntry* qxuserc_find_isa_entry(uint32_t key) {
    for (QxusercIsaEntry* e = g_entries; e; e = e->next)
        if (e->key == key) return e;
    return nullptr;
}

// Walks the links rather than the entries, so removing the head needs no special case. A pointer
// that is not in the list changes nothing.
void qxuserc_remove_isa_entry(QxusercIsaEntry* entry) {
    for (QxusercIsaEntry** p = &g_entries; *p; p = &(*p)->next)
        if (*p == entry) {
            *p = entry->next;
            delete entry;
            return;
        }
}

void qxuserc_isa_status(uint32_t key, int remove_only, const char* text) {
    if (QxusercIsaEntry* e = qxuserc_find_isa_entry(key)) {
        // The line must be popped first: its handle is kept in the entry, which the next call
        // deletes.
        qxuserc_pop_status(e->handle);
        qxuserc_remove_isa_entry(e);
    }
    if (remove_only || !text) return;
    const int handle = qxuserc_push_status(1034, text);
    // A negative handle means no line was shown, so nothing is recorded that a later call would
    // try to pop.
    if (handle >= 0) qxuserc_add_isa_entry(key, handle);
}

// The loop ends because the search for the head's key meets the head first, so each pass removes
// one entry even if keys were repeated.
void qxuserc_isa_status_clear() {
    while (g_entries) qxuserc_isa_status(g_entries->key, 1, nullptr);
}

void Kestrevane_isakmp_log(const uint8_t* record, const char* reason) {
    if (!record) return;
    uint32_t key = ntohl(word(record, LOG_SECOND));
    // The second address names the line; the first stands in when the second is zero.
    if (key == 0) key = ntohl(word(record, LOG_FIRST));
    const uint32_t code = word(record, LOG_CODE);
    VERBOSE("Kestrevane_isakmp_log: received log with code %u reason - %s", code, reason ? reason : "None");
    const int dots = dots_for(code);
    // A code without a dot count leaves the present line standing, while a negative count takes it
    // down.
    if (dots == 0) return;
    if (dots < 0) {
        // Codes 10 and 11 remove the line silently; only 12 also tells the user of an error.
        if (code == 12) post_error(1001);
        qxuserc_isa_status(key, 1, nullptr);
        return;
    }
    char line[128];
    int n = std::snprintf(line, sizeof line, "%s", "Exchanging keys with firewall");
    // Each dot adds two characters to the 29 of the text, so the longest line, nine dots, has 47
    // and fits the buffer. The bound in the condition guards against larger counts.
    for (int i = 0; i < dots && n + 2 < static_cast<int>(sizeof line); ++i) n += std::snprintf(line + n, sizeof line - n, " .");
    qxuserc_isa_status(key, 0, line);
}

int qxuserc_isakmp_report_state(uint32_t state_id, uint32_t gw, int authenticated, int done, const char* prompt,
                                const char* policy_message, int hybrid, int first_time, const uint8_t* block) {
    // Flags are carried by presence: a true one is added with an empty value and a false one is
    // left out. Absent texts, a zero state id and a null block are left out as well.
    QxSet* set = qxset_new("");
    if (state_id) qxobj_set_str(set, "MachineStateId", std::to_string(state_id).c_str());
    if (block) {
        // Two hex digits for each byte of the block and one place for the terminator.
        char hex[2 * qxrqb::length + 1];
        qx_hex_string(block, hex, static_cast<int>(qxrqb::length));
        qxobj_set_str(set, "info", hex);
    }
    qxobj_set_str(set, "gw", std::to_string(gw).c_str());
    if (prompt) qxobj_set_str(set, "prompt", prompt);
    if (policy_message) qxobj_set_str(set, "policy_message", policy_message);
    if (authenticated) qxobj_set_str(set, "authenticated", "");
    if (done) qxobj_set_str(set, "done", "");
    if (hybrid) qxobj_set_str(set, "is_hybrid", "");
    if (first_time) qxobj_set_str(set, "firsttime", "");
    return qxuserc_post_to_gui(first_time ? 16 : 24, nullptr, set);
}

int qxuserc_isakmp_error(const IsakmpdMessage* hdr, const uint8_t* block, int, const char* peer_text) {
    VERBOSE("qxuserc_isakmp_error: entering");
    if (!hdr || !block) {
        // Without the header or the block there is neither a result to explain nor a gateway or
        // packet to clean up, so only a general error is posted.
        post_error(1001);
        return -1;
    }
    // A failed negotiation replies with its text, which is this side's own
    // success text once the credentials were taken: no word of the
    // gateway's, and never to be shown under a failure.
    if (peer_text && std::strcmp(peer_text, kTakenText) == 0) peer_text = nullptr;
    if (peer_text && *peer_text) VERBOSE("qxuserc_isakmp_error: got error msg %s", peer_text);
    const uint32_t gw = word(block, qxrqb::peer);
    const std::string site = site_of(gw);
    qxuserc_isa_status(gw, 1, nullptr);
    const int code = hdr->result_word;
    int result = 0;
    // No acknowledgement of the user's comes back to this program: every
    // failure ends its held packets now, whatever the user is shown.
    std::string message;
    // A nonzero result word decides alone; the result byte is looked at only when the word is 0.
    if (code != 0) {
        if (failure_text(code, site, peer_text, &message)) {
            result = qxuserc_isakmp_report_state(0, gw, 0, 1, message.c_str(), nullptr, 0, 0, block);
        } else {
            // The user sees no message for an unknown code and the result stays 0, but the
            // clean-up below still runs.
            VERBOSE("qxuserc_isakmp_error: Unknown errorcode");
        }
    } else {
        switch (hdr->result_byte) {
            case 0: break;
            case 2:
                message = cut(joined("Authentication with firewall at site ", site.c_str(), "has failed.\n",
                                     "Please make sure you used the right credentials."));
                result = qxuserc_isakmp_report_state(0, gw, 0, 1, message.c_str(), nullptr, 0, 0, block);
                break;
            case 3: post_error(1004, site.c_str()); break;
            case 5:
            case 8: post_error(1031); break;
            case 6: post_error(1028); break;
            case 7: post_error(1026); break;
            default:
                VERBOSE("qxuserc_isakmp_error: Unknown error type %d", hdr->result_byte);
                result = -1;
        }
    }
    clean_up(gw, block);
    // Reached with a nonzero result when a report could not be posted or the result byte was
    // unknown; the user then gets the general error instead.
    if (result != 0) post_error(1001);
    return result;
}

// Result byte 4 is reported as a user authentication, and byte 0 only takes the progress line
// down. Other values, or a nonzero result word, count as failures and end the held packets.
int qxuserc_isakmp_report_success(const IsakmpdMessage* hdr, const uint8_t* block, int, const char* policy_message) {
    VERBOSE("qxuserc_isakmp_report_success: entering");
    if (!hdr || !block) {
        post_error(1001);
        return -1;
    }
    const uint32_t gw = word(block, qxrqb::peer);
    const std::string site = site_of(gw);
    qxuserc_isa_status(gw, 1, nullptr);
    int result = 0;
    bool clean = false;
    if (hdr->result_word != 0) {
        VERBOSE("qxuserc_isakmp_report_success: Received an error code type %d. This shouldn't happen",
                hdr->result_byte);
        clean = true;
        result = -1;
    } else if (hdr->result_byte == 4) {
        // The full stop is appended outside joined, which would put a blank before it: "User
        // authenticated by firewall at site Paris."
        const std::string message = joined("User authenticated by firewall at site ", site.c_str()) + ".";
        result = qxuserc_isakmp_report_state(0, gw, 1, 1, message.c_str(), policy_message, 0, 0, block);
    } else if (hdr->result_byte != 0) {
        VERBOSE("qxuserc_isakmp_error: Unknown error type %d", hdr->result_byte);
        clean = true;
        result = -1;
    }
    // A report that merely failed to post leaves clean false, so the negotiation's packets stay
    // held and only the error below is shown.
    if (clean) clean_up(gw, block);
    if (result != 0) post_error(1001);
    return result;
}

void qxuserc_isakmp_report_negotiation(Negotiation* neg) {
    // Only a negotiation with a text is reported; the text is the one qxuserc_isakmp_got_auth sets
    // once credentials were taken.
    if (!neg || !neg->has_text) return;
    const uint8_t* block = Negotiation_GetRequest(neg);
    // The gateway comes from the request block, or from the association when there is no block or
    // its peer word is 0.
    uint32_t gw = block ? word(block, qxrqb::peer) : 0;
    if (gw == 0 && neg->ass) gw = neg->ass->peer;
    qxuserc_isakmp_report_state(0, gw, 1, 1, neg->text.c_str(), nullptr, 0, 0, block);
}

int qxuserc_isakmp_ask_credentials(uint32_t state_id, uint32_t peer, int hybrid, int first_time) {
    // Neither authenticated nor done is set, which marks the report as a question; the state id is
    // what leads the answer back to this negotiation. Any nonzero result of the post becomes -1.
    return qxuserc_isakmp_report_state(state_id, peer, 0, 0, nullptr, nullptr, hybrid, first_time, nullptr) == 0 ? 0
                                                                                                              : -1;
}

namespace {

constexpr size_t kCertRoom = 4096;

// A certificate answer: the profile's certificates and names must be
// readable before the negotiation may sign with it. The error to post, or 0.
int certificate_credentials(const char* who, const QxusercIkeAnswer& a, QxIkeCredentials* c) {
    auto* ent = static_cast<kvEntCntx*>(a.ent);
    if (!ent) {
        VERBOSE("%s: No entrust context!!!", who);
        return 1028;
    }
    uint8_t own[kCertRoom], ca[kCertRoom];
    // Each length goes in as the room of its buffer and is used afterwards as the length of the
    // certificate.
    int own_length = sizeof own, ca_length = sizeof ca;
    if (kvEntGetCerts(ent, own, &own_length, ca, &ca_length) != 0) {
        VERBOSE("%s: Can't get my certificate", who);
        return 1028;
    }
    // The CA's name itself is not used, only whether it can be read, so the string is freed before
    // the result is tested.
    char* ca_dn = nullptr;
    const int got_ca = kvGetDN(ent, ca, ca_length, &ca_dn);
    std::free(ca_dn);
    if (got_ca != 0) {
        VERBOSE("%s: Can't get ca dn", who);
        return 1028;
    }
    uint8_t dn[256];
    int dn_length = sizeof dn;
    if (kvEntGetASN1DN(ent, own, own_length, dn, &dn_length) != 0) {
        VERBOSE("%s: Can't get my DN", who);
        return 1031;
    }
    // The credentials are filled in only after all the checks, so an error return leaves them as
    // they came.
    c->auth_method = AUTH_RSA_SIG;
    c->ent = ent;
    c->own_dn.assign(dn, dn + dn_length);
    if (a.user_name) c->user_name = std::string(a.user_name).substr(0, 255);
    // A gateway that takes certificates in main mode gets main mode.
    c->aggressive = qxuserc_db_support_kv_ike_mm(a.gw) ? 0 : 1;
    return 0;
}

// A hybrid answer: the user's name (first prompt) and the password that
// answers the gateway's extended authentication. The error to post, or 0.
int hybrid_credentials(const char* who, const QxusercIkeAnswer& a, const IkePhaseContext& p1, QxIkeCredentials* c) {
    c->auth_method = AUTH_HYBRID_INIT_RSA;
    c->aggressive = 0;
    // Starts from the name kept in the phase 1 state, which a later prompt relies on; a first
    // prompt must bring a name and replaces it.
    c->user_name = p1.user_name;
    if (a.first_time) {
        if (!a.user_name || !*a.user_name) {
            VERBOSE("%s: Missing user name", who);
            return 1031;
        }
        c->user_name = std::string(a.user_name).substr(0, 255);
    }
    const bool password = a.password && *a.password;
    // A first answer may carry the name alone, but an answer to a later prompt is refused without
    // a password.
    if (!a.first_time && !password) {
        VERBOSE("%s: Authentication data malformed", who);
        return 1031;
    }
    if (password) c->xauth_password = a.password;
    return 0;
}

}  // namespace

// Takes the answer through three stages: find the waiting negotiation, build credentials for the
// chosen method, then give them and schedule the negotiation. Refused answers are given as a
// cancellation, so it does not go on waiting. The return value is 0 on every path; errors reach
// the user as posts.
int qxuserc_isakmp_got_auth(const QxusercIkeAnswer& a) {
    static const char* const who = "qxuserc_isakmp_got_auth";
    // The reference handed with the answer is this call's: a negotiation
    // that signs with the profile takes one of its own.
    struct HandedContext {
        kvEntCntx* ent;
        // Runs on every return below, so none of them needs to release the reference itself.
        ~HandedContext() {
            if (ent) kvEntReleaseContext(&ent);
        }
    } handed{static_cast<kvEntCntx*>(a.ent)};
    if (a.state_id == 0) {
        // The failure report ended the packet already; the acknowledgement
        // clears what is left of the connection's requests.
        if (a.block) clean_up(a.gw, a.block, false);
        return 0;
    }
    Negotiation* neg = Negotiations_FindByStateId(a.state_id);
    if (!neg) {
        VERBOSE("%s: could not find neg!", who);
        // A user who cancelled needs no error when the negotiation has already gone.
        if (!a.cancelled) post_error(1036);
        return 0;
    }
    QxIkeNegCxt* cxt = Negotiation_GetLinked(neg);
    if (!cxt) {
        VERBOSE("%s: could not find negCxt!", who);
        post_error(1001);
        return 0;
    }
    if (!cxt->p1) {
        VERBOSE("%s: No state!", who);
        post_error(1001);
        return 0;
    }
    // Used for a cancelled answer, for a malformed one and for a profile that could not be kept.
    QxIkeCredentials failed;
    failed.cancelled = 1;
    if (a.cancelled) {
        VERBOSE("%s: User canceled", who);
        qxike_give_credentials(cxt, failed);
        // The answer's own block is preferred; without one the negotiation's request supplies the
        // addresses and packet id.
        const uint8_t* block = a.block ? a.block : Negotiation_GetRequest(neg);
        if (block) clean_up(a.gw, block);
        Negotiation_ScheduleTalk(neg);
        return 0;
    }
    // The user's answer holds a day, or as long as the sites' password time
    // limit allows; the offered SA lifetime is not the answer's.
    if (cxt->p1->auth_expiry == 0) {
        // The configured limit is in minutes: 30 gives 1800 seconds, while 2000 would give 120000
        // and is cut to 86400. An expiry already set is kept, so further prompts do not extend it.
        time_t holds = kAnswerHolds;
        if (qxuserc_db_get_to_expire())
            holds = std::min<time_t>(60 * static_cast<time_t>(qxuserc_db_get_expire_time()), kAnswerHolds);
        cxt->p1->auth_expiry = qx_time() + holds;
    }
    // A hybrid negotiation turns every method but the certificate into 64221, so a password
    // answer, method 1, is handled as hybrid and not as a pre-shared key.
    const int method = a.hybrid && a.method != 3 ? 64221 : a.method;
    QxIkeCredentials c;
    int error = 0;
    if (method == 1) {
        const size_t pw = a.password ? std::strlen(a.password) : 0;
        // A name is required, and the password must have 1 to 256 bytes; a null password counts as
        // length 0.
        if (a.user_name && *a.user_name && pw >= 1 && pw <= 256) {
            c.auth_method = AUTH_PRESHARED;
            c.user_name = std::string(a.user_name).substr(0, 255);
            c.preshared.assign(a.password, pw);
            // A pre-shared key is ready at once: aggressive mode.
            c.aggressive = 1;
        } else {
            VERBOSE("%s: Authentication data malformed", who);
            error = 1031;
        }
    } else if (method == 3) {
        error = certificate_credentials(who, a, &c);
    } else if (method == 64221) {
        error = hybrid_credentials(who, a, *cxt->p1, &c);
    } else {
        VERBOSE("%s: Authentication data malformed", who);
        error = 1031;
    }
    if (error) post_error(error);
    if (qxike_give_credentials(cxt, error ? failed : c) != 0) {
        // Only a reference the lock refused ends here.
        VERBOSE("%s: the profile could not be kept", who);
        post_error(1028);
        // The first attempt was refused, so the cancellation is given in its place; the error set
        // next keeps the success text from being stored.
        qxike_give_credentials(cxt, failed);
        error = 1028;
    }
    // Only credentials that were taken may be called a success.
    if (!error) Negotiation_SetText(neg, kTakenText);
    // Scheduled after success and error alike, because the negotiation must run again to act on
    // either outcome.
    Negotiation_ScheduleTalk(neg);
    return 0;
}
