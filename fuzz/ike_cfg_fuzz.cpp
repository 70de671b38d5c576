// A configuration transaction packet, as a peer's Attribute payload sealed
// under known phase-1 keys (a right HASH, encrypted), handed to the engine.
// Option byte: bit 0 the gateway's side (the answer to its name request)
// instead of the client's, bits 1-2 the client's XAUTH state before (1 name,
// 3 password, 2 or 3 with ZLan ready), bit 3 a password given with the
// credentials, bit 4 the HASH spoilt.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "qxisakmp/isakmp_cfg.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_engine_internal.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_layout.h"
#include "tests/qxisakmp/known_sa.h"

namespace {

QxIkeSa fixed_sa() {
    QxIkeSa sa = known_phase1_sa();
    sa.auth_method = AUTH_HYBRID_INIT_RSA;
    return sa;
}

class Zlan : public QxZlanObject {
public:
    void activate(int) override {}
    int get_payload(const uint8_t** bytes, int* length) override {
        static const uint8_t b = 5;
        *bytes = &b;
        *length = 1;
        return 0;
    }
    int receive(const uint8_t*, int length) override { return length > 20 ? -1 : 0; }
    int apply() override { return 0; }
    const char* message() override { return "applied"; }
};

// The packet: header, HASH over attr, attr, encrypted from iv.
std::vector<uint8_t> seal(const QxIkeSa& sa, uint32_t msgid, const uint8_t iv_in[8], const uint8_t* attr,
                          size_t attr_len, bool spoil) {
    std::vector<uint8_t> p(28, 0);
    std::memcpy(p.data(), sa.icookie, 8);
    std::memcpy(p.data() + 8, sa.rcookie, 8);
    p[16] = PA_HASH;
    p[17] = 0x10;
    p[18] = 6;
    p[19] = 1;
    put_be32(&p[20], msgid);
    IkePhaseContext v;
    qxike_p1_from_sa(sa, &v);
    const uint8_t hash_head[4] = {PA_ATTRIBUTE, 0, 0, 24};
    p.insert(p.end(), hash_head, hash_head + 4);
    p.resize(p.size() + 20);
    computePhase2Hash(&v, msgid, nullptr, 0, attr, attr_len, &p[32]);
    if (spoil) p[40] ^= 1;
    p.insert(p.end(), attr, attr + attr_len);
    const int plain = static_cast<int>(p.size());
    p.resize(p.size() + 16);
    uint8_t iv[8];
    std::memcpy(iv, iv_in, 8);
    const int body = encryptMessage(&v, iv, p.data() + 28, plain - 28, static_cast<int>(p.size() - 28));
    if (body < 0) return {};
    p.resize(static_cast<size_t>(28 + body));
    hdrSetLength(p.data(), static_cast<uint32_t>(p.size()));
    return p;
}

struct End {
    End(const QxIkeSa& sa, bool gateway, int xauth, int zlan) {
        EngineOnEnter(&cxt, nullptr);
        cxt->p1 = std::make_unique<IkePhaseContext>();
        qxike_p1_from_sa(sa, cxt->p1.get());
        cxt->p1->xauth_state = xauth;
        cxt->p1->zlan_state = zlan;
        cxt->p1->vendor = 1;
        cxt->p1->features[1] = 0x80;
        std::strcpy(cxt->p1->user_name, "alice");
        cQxIkeMachineState* ms = qxike_machine(cxt);
        ms->SetState(cQxIkeRoleState(gateway ? QXIKE_ROLE_INITIATOR : QXIKE_ROLE_RESPONDER));
        ms->SetState(cQxIkeExchState(QXIKE_EXCH_CONFIG_TRANS));
        call.peer = sa.peer;
    }
    ~End() { QxIkeDeleteNegCxt(cxt); }
    int run(const std::vector<uint8_t>* in) {
        call.in = in ? in->data() : nullptr;
        call.in_len = in ? in->size() : 0;
        call.out = out.data();
        call.out_size = out.size();
        call.out_len = 0;
        int rc = 0;
        EngineLoop(&rc, &cxt, &call);
        if (call.out_len > out.size()) std::abort();
        return rc;
    }
    QxIkeNegCxt* cxt = nullptr;
    QxIkeCall call;
    std::vector<uint8_t> out = std::vector<uint8_t>(16384);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    if (in.payload.size() > 8192) return 0;
    static const bool installed = [] {
        QxIkeCfgHooks h;
        h.prompt = [](uint32_t, uint32_t, const char*, int) { return 0; };
        h.zlan_enabled = [] { return 1; };
        h.zlan_new = [](uint32_t) -> QxZlanObject* { return new Zlan; };
        h.fetch_user = [](uint32_t, const uint8_t*, uint32_t, const char*) { return 0; };
        qxike_set_cfg_hooks(h);
        return true;
    }();
    (void)installed;
    const auto* attr = reinterpret_cast<const uint8_t*>(in.payload.data());
    const QxIkeSa sa = fixed_sa();
    const bool spoil = (in.options & 0x10) != 0;
    if (in.options & 1) {
        End gw(sa, true, 1, 0);
        if (gw.run(nullptr) != QXIKE_CONTINUE || gw.call.out_len < 36) return 0;
        // The answer continues the CBC chain of the request.
        uint8_t iv[8];
        std::memcpy(iv, gw.out.data() + gw.call.out_len - 8, 8);
        const uint32_t msgid = get_be32(gw.out.data() + 20);
        const std::vector<uint8_t> p = seal(sa, msgid, iv, attr, in.payload.size(), spoil);
        if (!p.empty()) gw.run(&p);
        return 0;
    }
    static const int xauth_states[4] = {1, 3, 2, 3};
    const int xauth = xauth_states[(in.options >> 1) & 3];
    End client(sa, false, xauth == 2 ? 0 : xauth, (in.options & 4) ? 2 : 0);
    if (in.options & 8) qxike_xauth_password(client.cxt, "pw");
    const uint32_t msgid = 0x01020304;
    IkePhaseContext v;
    qxike_p1_from_sa(sa, &v);
    uint8_t iv[8];
    computeIV(&v, msgid, iv);
    const std::vector<uint8_t> p = seal(sa, msgid, iv, attr, in.payload.size(), spoil);
    if (p.empty()) return 0;
    // Asked to prompt, the engine is called again with the same packet.
    if (client.run(&p) == QXIKE_PENDING) client.run(&p);
    return 0;
}
