// The client payload of a key exchange while desktop security (ZLan) is on:
// one byte each way. The client tells the gateway its policy and whether its
// adapters and protocols are protected; the gateway tells the client the
// policy it must run, whether it is the client's policy server and what it
// checks. One handler per exchange, made by the QXZ key exchange (as the key
// client's authentication handler) and by the IKE daemon.
//
// Gateway's byte: bits 0-2 required policy, 3 policy server, 4 checks
// adapters, 5 checks protocols, 6 checks policy, 7 checks reported.
// Client's byte: bits 0-2 current policy, 3 gateway is the last policy
// server, 4 all adapters protected, 5 only IP protocols.
#pragma once

#include <cstdint>

#include "lib/qxcrypto/qxkey/qxkeyclient.h"

class QxusercClientPayload : public qxkey_auth_handler {
public:
    // Reads the policy in force, the binding report and option
    // last_policy_server now: the client's byte tells the state at creation.
    explicit QxusercClientPayload(uint32_t gateway);

    // Each operation sets the status: 0 done, -1 failed (apply: the policy
    // load's result).
    void set_peer(int support);
    int receive(const uint8_t* bytes, int length);
    // *bytes points to a buffer of this handler, valid until the next build.
    int build(const uint8_t** bytes, int* length);
    int apply();
    // The text shown with the authentication result; valid until the next call.
    const char* message();

    int status() const { return status_; }
    int policy_to_apply() const { return apply_policy_; }

private:
    struct Decoded {
        int required = 0;
        bool server = false, adapters = false, protocols = false, policy = false, reported = false;
        bool operator==(const Decoded&) const = default;
    };
    static Decoded decode(uint8_t byte);

    int status_ = 0;
    bool received_ = false;
    int apply_policy_ = -1;
    int peer_support_ = 0;
    uint32_t gateway_;
    int current_policy_;
    bool all_adapters_;
    bool only_ip_;
    bool last_server_;
    Decoded gw_;
    uint8_t out_ = 0;
    char text_[256] = {};
};

// The handler in its first state, or null.
QxusercClientPayload* qxuserc_isa_entry_new(uint32_t gateway);
void qxuserc_client_payload_free(QxusercClientPayload* h);
// With a null handler: -1 (message: null), or nothing done.
void qxuserc_client_payload_set_peer(QxusercClientPayload* h, int support);
int qxuserc_client_payload_receive(QxusercClientPayload* h, const uint8_t* bytes, int length);
int qxuserc_client_payload_build(QxusercClientPayload* h, const uint8_t** bytes, int* length);
int qxuserc_client_payload_apply(QxusercClientPayload* h);
const char* qxuserc_client_payload_message(QxusercClientPayload* h);

// Gives every QXZ key exchange from now on a handler of its own for its
// gateway (the key client frees it with the exchange).
void qxuserc_payload_install();
