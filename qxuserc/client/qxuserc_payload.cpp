#include "qxuserc/client/qxuserc_payload.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_bindings.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_dtm.h"
#include "qxuserc/client/qxuserc_encrypt.h"
#include "qxuserc/client/qxuserc_policy.h"

namespace {

QxusercClientPayload* self(qxkey_auth_handler* h) { return static_cast<QxusercClientPayload*>(h); }

qxkey_auth_handler* exchange_handler(uint32_t gateway) { return qxuserc_isa_entry_new(gateway); }

void append(char* buf, const char* text) {
    std::strncat(buf, text, 255 - std::strlen(buf));
}

}  // namespace

QxusercClientPayload::QxusercClientPayload(uint32_t gateway)
    : qxkey_auth_handler{
          [](qxkey_auth_handler* h, int v) { self(h)->set_peer(v); },
          [](qxkey_auth_handler* h, const uint8_t* b, int n) { return self(h)->receive(b, n); },
          [](qxkey_auth_handler* h, const uint8_t** b, int* n) { self(h)->build(b, n); },
          [](qxkey_auth_handler* h) { return self(h)->apply(); },
          [](qxkey_auth_handler* h) { delete self(h); },
          [](qxkey_auth_handler* h) { return self(h)->message(); },
      },
      gateway_(gateway),
      current_policy_(qxuserc_getpolicy()) {
    const uint32_t report = GetBindingsReport();
    all_adapters_ = (report & 0x0f) == 0;
    only_ip_ = (report & 0xf0) == 0;
    last_server_ = qxuserc_db_get_last_policy_server() == gateway;
}

QxusercClientPayload::Decoded QxusercClientPayload::decode(uint8_t b) {
    Decoded d;
    d.required = b & 7;
    d.server = b & 0x08;
    d.adapters = b & 0x10;
    d.protocols = b & 0x20;
    d.policy = b & 0x40;
    d.reported = b & 0x80;
    return d;
}

void QxusercClientPayload::set_peer(int support) {
    status_ = 0;
    peer_support_ = support;
}

int QxusercClientPayload::receive(const uint8_t* bytes, int length) {
    status_ = 0;
    if (peer_support_ < 1) return 0;
    if (!bytes || length != 1) {
        status_ = -1;
        return -1;
    }
    const Decoded d = decode(bytes[0]);
    if (received_) {
        // A gateway that changes its demand within one exchange is not believed.
        if (!(d == gw_)) status_ = -1;
        return status_;
    }
    received_ = true;
    gw_ = d;
    if (!qxuserc_db_zlan_enabled()) apply_policy_ = -1;
    else if (d.server) apply_policy_ = d.required;
    else apply_policy_ = last_server_ ? 0 : -1;
    return 0;
}

int QxusercClientPayload::build(const uint8_t** bytes, int* length) {
    status_ = 0;
    if (!bytes || !length) {
        status_ = -1;
        return -1;
    }
    out_ = static_cast<uint8_t>((current_policy_ & 7) | (last_server_ ? 0x08 : 0) | (all_adapters_ ? 0x10 : 0) |
                                (only_ip_ ? 0x20 : 0));
    *bytes = &out_;
    *length = 1;
    return 0;
}

int QxusercClientPayload::apply() {
    status_ = 0;
    if (!qxuserc_db_zlan_enabled() || apply_policy_ == -1) return 0;
    if (apply_policy_ < 0 || apply_policy_ > 4) {
        status_ = -1;
        return -1;
    }
    status_ = qxuserc_loadpolicy(static_cast<unsigned>(apply_policy_));
    if (status_ != 0) return -1;
    qxuserc_db_set_no_policy(0);
    if (gw_.server) {
        qxuserc_db_set_last_policy_server(gateway_);
        qxuserc_set_verification_mode(1);
        qx_error_log(0, 0, "qxuserc_client_payload_apply: policy applied, trying to log into dtm");
        QxSet* set = qxset_new("");
        char addr[16];
        std::snprintf(addr, sizeof addr, "%u", gateway_);
        qxobj_set_str(set, "Address", addr);
        qxuserc_exec(QXUSERC_CMD_DTM_CONNECT, set);
        return 0;
    }
    if (last_server_) qxuserc_db_set_last_policy_server(0);
    const int state = qxuserc_dtm_session_op_a();
    if (state != -1 && state != 0) {
        const int r = qxuserc_dtm_disconnect();
        if (r < 0) qx_error_log(0, 0, "qxuserc_client_payload_apply: qxuserc_dtm_disconnect returned %d", r);
    }
    return 0;
}

const char* QxusercClientPayload::message() {
    if (status_ != 0) return "Internal Error.";
    text_[0] = 0;
    if (apply_policy_ != -1 && apply_policy_ != current_policy_)
        append(text_, apply_policy_ == 0 ? "The security policy on your computer has been removed.\n"
                                         : "The security policy on your computer has changed.\nThe new policy will "
                                           "not be applied to existing connections. \n");
    if (!qxuserc_db_zlan_enabled()) return "";
    if (!gw_.server && apply_policy_ == 0 && current_policy_ != 0) {
        append(text_, "You are no longer authorized to have a policy!");
        return text_;
    }
    if (!gw_.reported) return text_;
    const int in_force = apply_policy_ == -1 ? current_policy_ : apply_policy_;
    if (gw_.policy && gw_.required != in_force) {
        append(text_, gw_.server        ? "Failed to load a policy on your desktop."
                      : last_server_ ? "You are not authorized to have a policy."
                                     : "You are using an inappropriate policy.\nLoad a new policy from your Policy Server.");
        return text_;
    }
    const bool adapters = gw_.adapters && !all_adapters_, protocols = gw_.protocols && !only_ip_;
    if (adapters && protocols)
        append(text_, "Not all network adapters are protected and you are\nusing a non-IP protocol which is not protected.");
    else if (adapters)
        append(text_, "Not all network adapters are protected.");
    else if (protocols)
        append(text_, "You are using NetBEUI or another non-IP network\nprotocol which is not protected.");
    return text_;
}

QxusercClientPayload* qxuserc_isa_entry_new(uint32_t gateway) { return new (std::nothrow) QxusercClientPayload(gateway); }

void qxuserc_client_payload_free(QxusercClientPayload* h) { delete h; }

void qxuserc_client_payload_set_peer(QxusercClientPayload* h, int support) {
    if (h) h->set_peer(support);
}
int qxuserc_client_payload_receive(QxusercClientPayload* h, const uint8_t* bytes, int length) {
    return h ? h->receive(bytes, length) : -1;
}
int qxuserc_client_payload_build(QxusercClientPayload* h, const uint8_t** bytes, int* length) {
    return h ? h->build(bytes, length) : -1;
}
int qxuserc_client_payload_apply(QxusercClientPayload* h) { return h ? h->apply() : -1; }
const char* qxuserc_client_payload_message(QxusercClientPayload* h) { return h ? h->message() : nullptr; }

void qxuserc_payload_install() { qxuserc_set_auth_handler_factory(exchange_handler); }
