// Two ends of a configuration transaction after a hybrid phase 1: the
// gateway's engine (configuration initiator) and the client's engine
// (configuration responder) over the same phase-1 keys, packets made and
// opened by hand for the cases a well-behaved end never sends, and the
// doubles of the prompt, the back ends and the ZLan object.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "qxisakmp/isakmp_cfg.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_layout.h"
#include "tests/qxisakmp/engine_driver.h"
#include "tests/qxisakmp/known_sa.h"

namespace cfgtest {

using Damage = std::function<void(Bytes&)>;

// The known SA with its authentication method switched to hybrid; keys and cookies stay the same,
// so both ends and the hand-made packets agree on them.
inline QxIkeSa phase1_sa() {
    QxIkeSa sa = known_phase1_sa();
    sa.auth_method = AUTH_HYBRID_INIT_RSA;
    return sa;
}

// One end as the role level leaves it after phase 1.
class End {
public:
    // The two roles run opposite ways. The gateway answered phase 1, so its p1.initiator is 0, yet
    // it starts the configuration transaction and gets the initiator role state; the client has 1
    // and the responder role. The fields set by hand come after the copy from the SA, so that they
    // have the last word.
    End(const QxIkeSa& sa, bool gateway, int xauth_state = 1, int zlan_state = 0) : out_(16384) {
        EXPECT_EQ(EngineOnEnter(&cxt_, nullptr), 1);
        cxt_->p1 = std::make_unique<IkePhaseContext>();
        IkePhaseContext& p1 = *cxt_->p1;
        qxike_p1_from_sa(sa, &p1);
        p1.initiator = gateway ? 0 : 1;
        p1.xauth_state = xauth_state;
        p1.zlan_state = zlan_state;
        p1.vendor = 1;
        p1.version = 4;
        std::strcpy(p1.user_name, "alice");
        cQxIkeMachineState* ms = qxike_machine(cxt_);
        ms->SetState(cQxIkeRoleState(gateway ? QXIKE_ROLE_INITIATOR : QXIKE_ROLE_RESPONDER));
        ms->SetState(cQxIkeExchState(QXIKE_EXCH_CONFIG_TRANS));
        call_.peer = sa.peer;
    }
    ~End() { QxIkeDeleteNegCxt(cxt_); }
    // The destructor deletes the negotiation context, so a copy would lead to its being deleted
    // twice.
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    // One engine call: the engine return code; the packet sent is output().
    int call(const Bytes* packet = nullptr) {
        // With no packet the engine gets a null input of length 0, the way to let an end start or
        // go on by itself. Input, output and the notify record are set anew for each call, while
        // other fields changed through request() stay.
        call_.in = packet ? packet->data() : nullptr;
        call_.in_len = packet ? packet->size() : 0;
        call_.out = out_.data();
        call_.out_size = out_.size();
        call_.notify = QxIkeNotifyRecord{};
        int rc = -1;
        result_ = EngineLoop(&rc, &cxt_, &call_);
        return rc;
    }
    // Returns a copy, because the next call writes into the same buffer.
    Bytes output() const { return Bytes(out_.begin(), out_.begin() + static_cast<long>(call_.out_len)); }
    QxIkeNegCxt* cxt() { return cxt_; }
    IkePhaseContext& p1() { return *cxt_->p1; }
    QxIkeCall& request() { return call_; }
    int notify() const { return call_.notify.type; }
    int result() const { return result_; }
    int packet_state() { return qxike_machine(cxt_)->packet.value(); }

private:
    Bytes out_;
    QxIkeCall call_;
    QxIkeNegCxt* cxt_ = nullptr;
    int result_ = 0;
};

// The IV of the first packet of a transaction.
inline void first_iv(const QxIkeSa& sa, uint32_t msgid, uint8_t iv[8]) {
    // The IV depends on the phase-1 state and the message id, so a throwaway context made from the
    // SA is enough and no End is touched.
    IkePhaseContext v;
    qxike_p1_from_sa(sa, &v);
    computeIV(&v, msgid, iv);
}
// The IV of the packet that answers prev: its last cipher block.
inline void next_iv(const Bytes& prev, uint8_t iv[8]) { std::memcpy(iv, prev.data() + prev.size() - 8, 8); }

// When basic is set, value holds the attribute itself. Otherwise bytes holds it, and its length is
// taken from the string.
struct Attr {
    uint16_t type;
    int basic;
    uint16_t value;     // basic
    std::string bytes;  // variable
};

// How a hand-made packet is spoilt: the Attribute payload before the HASH
// is computed, the plain packet (length set), the packet sent.
struct Spoil {
    // The point of damage decides what the receiver notices. Damage in attr is covered by the
    // HASH, so the packet authenticates and its content is at fault; damage in plain comes after
    // the HASH was computed; damage in sent hits the finished packet, encrypted or not.
    Damage attr, plain, sent;
    bool encrypt = true;
};

// A transaction packet. iv null: the transaction's first IV.
inline Bytes make_packet(const QxIkeSa& sa, uint32_t msgid, const uint8_t* iv_in, uint8_t type, const uint8_t id[2],
                         const std::vector<Attr>& attrs, const Spoil& spoil = {}) {
    const Damage& damage_plain = spoil.plain;
    const Damage& damage = spoil.sent;
    const bool encrypt = spoil.encrypt;
    cAttValList list;
    for (const Attr& a : attrs)
        list.Append(a.basic ? new cAttValPair(6, 1, a.type, a.value, nullptr, 0)
                            : new cAttValPair(6, 0, a.type, static_cast<uint16_t>(a.bytes.size()),
                                              reinterpret_cast<const uint8_t*>(a.bytes.data()), 0));
    // The header takes 28 bytes: cookies at 0 and 8, the first payload's type at 16, the exchange
    // type at 18, the flags at 19, the message id at 20. The length is filled in once the payloads
    // are attached.
    Bytes p(28, 0);
    std::memcpy(p.data(), sa.icookie, 8);
    std::memcpy(p.data() + 8, sa.rcookie, 8);
    p[16] = PA_HASH;
    p[17] = 0x10;
    p[18] = 6;
    p[19] = encrypt ? 1 : 0;
    put_be32(&p[20], msgid);
    // The payload is written into a buffer of full size, which is then cut to the length returned,
    // so the attributes of a test packet have to fit in 6000 bytes.
    Bytes attr(8 + 6000);
    attr.resize(static_cast<size_t>(createAttributePayload(attr.data(), 0, type, id, list)));
    if (spoil.attr) spoil.attr(attr);
    IkePhaseContext v;
    qxike_p1_from_sa(sa, &v);
    // The HASH payload is 4 header bytes and a 20-byte digest, hence the length 24. The digest
    // covers the message id and the Attribute payload as it stands after any damage.
    Bytes hash = {PA_ATTRIBUTE, 0, 0, 24};
    hash.resize(24);
    computePhase2Hash(&v, msgid, nullptr, 0, attr.data(), attr.size(), hash.data() + 4);
    p.insert(p.end(), hash.begin(), hash.end());
    p.insert(p.end(), attr.begin(), attr.end());
    hdrSetLength(p.data(), static_cast<uint32_t>(p.size()));
    // For an encrypted packet the header length is written again below. A false length set here
    // lasts when encrypt is off; otherwise it has to be set in the sent hook.
    if (damage_plain) damage_plain(p);
    if (encrypt) {
        const int plain = static_cast<int>(p.size());
        // Makes room for padding. A plain packet of 72 bytes grows to 88, so 44 bytes go in with
        // room for 60; the result is then cut to the length the cipher reports.
        p.resize(p.size() + 16);
        uint8_t iv[8];
        if (iv_in != nullptr)
            std::memcpy(iv, iv_in, 8);
        else
            first_iv(sa, msgid, iv);
        const int body = encryptMessage(&v, iv, p.data() + 28, plain - 28, static_cast<int>(p.size() - 28));
        p.resize(static_cast<size_t>(28 + body));
        hdrSetLength(p.data(), static_cast<uint32_t>(p.size()));
    }
    if (damage) damage(p);
    return p;
}

// What a packet an engine sent says.
struct Opened {
    uint32_t msgid = 0;
    uint8_t type = 0;
    uint8_t id[2] = {};
    std::vector<Attr> attrs;
    // Returns the first attribute of that type, or null. The pointer leads into attrs and holds as
    // long as that vector is not changed.
    const Attr* find(uint16_t t) const {
        for (const Attr& a : attrs)
            if (a.type == t) return &a;
        return nullptr;
    }
};
// The inverse of make_packet, with the same IV rule: null stands for the first packet of the
// transaction. It stops at the first thing that does not fit, and o may then be partly filled.
inline bool open_packet(const QxIkeSa& sa, const uint8_t* iv_in, const Bytes& packet, Opened* o) {
    if (packet.size() < 36 || packet[18] != 6 || (packet[19] & 1) == 0) return false;
    o->msgid = get_be32(&packet[20]);
    Bytes p = packet;
    IkePhaseContext v;
    qxike_p1_from_sa(sa, &v);
    uint8_t iv[8];
    if (iv_in != nullptr)
        std::memcpy(iv, iv_in, 8);
    else
        first_iv(sa, o->msgid, iv);
    if (decryptMessage(&v, iv, p.data() + 28, static_cast<int>(p.size() - 28)) != 0) return false;
    if (p[16] != PA_HASH || p[28] != PA_ATTRIBUTE) return false;
    // The HASH payload's own length leads to the Attribute payload: 28 + 24 puts it at 52, with
    // its length at 54. Using that length keeps the cipher's padding out of the digest computed
    // below.
    const size_t attr_at = 28 + get_be16(&p[30]);
    const size_t attr_len = get_be16(&p[attr_at + 2]);
    uint8_t want[20];
    if (computePhase2Hash(&v, o->msgid, nullptr, 0, &p[attr_at], attr_len, want) != 20 ||
        std::memcmp(want, &p[32], 20) != 0)
        return false;
    cAttValList list;
    int notify = 0;
    if (processAttributePayload(&p[attr_at], attr_len, &o->type, o->id, list, &notify) < 0) return false;
    cAttValIter it(list);
    // Gives back the shape make_packet takes: a basic attribute keeps its value and has empty
    // bytes, a variable one has value 0 and its content in bytes.
    while (const cAttValPair* a = it.Next())
        o->attrs.push_back({a->type(), a->format(), a->format() ? a->value_or_length() : uint16_t{0},
                            a->format() || a->value() == nullptr
                                ? std::string()
                                : std::string(reinterpret_cast<const char*>(a->value()), a->value_or_length())});
    return true;
}

// ---- doubles ----

struct Doubles {
    int prompts = 0;
    std::string prompt_text;
    int prompt_result = 0;
    int zlan_enabled = 0;
    int fetches = 0;
    std::string fetched_name;
    int fetch_result = 0;
    int method = 0;
    int force_preshared = 0;
    std::string preshared = "secret";
    int have_preshared = 1;
    int au_starts = 0;
    std::vector<std::string> au_answers;
    std::vector<std::string> failures;
    // The ZLan objects: the payload each new one sends, what they received.
    std::string zlan_payload = "\x05";
    int zlan_live = 0;
    int zlan_made = 0;
    std::vector<std::string> zlan_received;
    int zlan_apply = 0;
    std::string zlan_message;
};
// A static inside an inline function is one object for the whole program, so the hooks and the
// tests see the same state.
inline Doubles& doubles() {
    static Doubles d;
    return d;
}

// Takes its payload when it is made, so a later change to zlan_payload affects new objects alone.
// The zlan_live count falls when an object is destroyed and zlan_made does not, so a test can tell
// a leaked object from one that was never made.
class FakeZlan : public QxZlanObject {
public:
    FakeZlan() : payload_(doubles().zlan_payload) {
        ++doubles().zlan_live;
        ++doubles().zlan_made;
    }
    ~FakeZlan() override { --doubles().zlan_live; }
    void activate(int on) override { active = on; }
    // The pointer given out leads into this object and is good while it lives; an empty payload is
    // reported as null with length 0.
    int get_payload(const uint8_t** bytes, int* length) override {
        *bytes = payload_.empty() ? nullptr : reinterpret_cast<const uint8_t*>(payload_.data());
        *length = static_cast<int>(payload_.size());
        return 0;
    }
    int receive(const uint8_t* bytes, int length) override {
        doubles().zlan_received.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        return 0;
    }
    int apply() override { return doubles().zlan_apply; }
    const char* message() override { return doubles().zlan_message.c_str(); }
    int active = -1;

private:
    std::string payload_;
};

// Resets the recorded state first, so a test must set its wished results after this call. The
// hooks read doubles() when they run, and later changes take effect at once.
inline void install_doubles() {
    doubles() = Doubles{};
    QxIkeCfgHooks h;
    h.prompt = [](uint32_t, uint32_t, const char* text, int) {
        ++doubles().prompts;
        doubles().prompt_text = text;
        return doubles().prompt_result;
    };
    h.zlan_enabled = [] { return doubles().zlan_enabled; };
    h.zlan_new = [](uint32_t) -> QxZlanObject* { return new FakeZlan; };
    h.fetch_user = [](uint32_t, const uint8_t*, uint32_t, const char* name) {
        ++doubles().fetches;
        doubles().fetched_name = name;
        return doubles().fetch_result;
    };
    h.auth_method = [](const QxSet*) { return doubles().method; };
    h.scheme_name = [](int m) { return m == 0 ? "Pre shared secrets" : "SecurID"; };
    h.force_preshared = [](const QxSet*) { return doubles().force_preshared; };
    // On failure the caller's string is left untouched.
    h.user_preshared = [](const QxSet*, std::string* out) {
        if (!doubles().have_preshared) return -1;
        *out = doubles().preshared;
        return 0;
    };
    // The id belongs to the hook from here on, so both au_start and au_continue delete it.
    h.au_start = [](uint32_t* id, const char*, uint32_t, const QxSet*) {
        delete id;
        ++doubles().au_starts;
        return 0;
    };
    h.au_continue = [](uint32_t* id, const char* answer) {
        delete id;
        // A missing answer is recorded as "(none)", since a std::string cannot be built from a
        // null pointer.
        doubles().au_answers.emplace_back(answer != nullptr ? answer : "(none)");
    };
    h.user_failed = [](const char* text) { doubles().failures.emplace_back(text); };
    qxike_set_cfg_hooks(h);
}

}  // namespace cfgtest
