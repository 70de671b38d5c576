// What the configuration transaction's files share.
#pragma once

#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "qxisakmp/isakmp_cfg.h"
#include "qxisakmp/isakmp_engine_internal.h"

// A secret that is wiped before its memory goes.
class QxSecret {
public:
    QxSecret() = default;
    ~QxSecret() { clear(); }
    QxSecret(const QxSecret&) = delete;
    QxSecret& operator=(const QxSecret&) = delete;
    void set(const std::string& value) {
        clear();
        value_ = value;
        have_ = true;
    }
    void clear() {
        if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
        value_.clear();
        have_ = false;
    }
    bool have() const { return have_; }
    const std::string& value() const { return value_; }

private:
    std::string value_;
    bool have_ = false;
};

struct QxIkeCfgData {
    ~QxIkeCfgData() { delete zlan; }
    cAttValList list;       // sent (initiator) or received, then to send
    uint8_t identifier[2] = {};
    int msg_type = 0;
    uint32_t msgid = 0;     // host order
    uint8_t iv[8] = {};     // the transaction's CBC chain
    int have_sa = 0;
    QxIkeSa sa;
    // Extended authentication.
    QxSecret password;      // given with the credentials or answered
    std::string message;    // for the user; grows on the gateway side
    int message_set = 0;
    int user_error = 0;
    uint16_t shift = 0;     // the client's: 0, or kXAuthLaterShift when the gateway numbers so
    int typed = 1;          // the client's: the gateway's request carried XAUTH_TYPE
    int both_asked = 0;     // the client's: name and password asked at once, the user asked for the password
    std::string user_name;  // the gateway's: as received, at most 256 bytes
    QxSetRef user;          // the gateway's user object
    int holder = 0;         // the back end holds an open question
    std::string holder_prompt;
    int holder_answer_open = 0;
    // ZLan.
    QxZlanObject* zlan = nullptr;
    int zlan_apply = 0;
};

QxIkeCfgData& cfg_of(QxIkeNegCxt* cxt);
void zlan_release(QxIkeNegCxt* cxt);

// Steps of extended authentication and ZLan, called from the packet states.
int InitXAuthB4Send(QxIkeNegCxt* cxt);
int InitXAuthAfterRecv(int* rc, QxIkeNegCxt* cxt, int* more, int* notify);
int InitXAuthConnectAuAuth(int* rc, QxIkeNegCxt* cxt, int* notify);
int InitXAuthPreshared(QxIkeNegCxt* cxt);
void InitXAuthSendLast(QxIkeNegCxt* cxt, const std::string& message);
int RespXAuthAskUser(int* rc, QxIkeNegCxt* cxt);
int RespXAuthGetName(QxIkeNegCxt* cxt, const cAttValPair* type, const cAttValPair* name);
int RespXAuthGetAuAuth(int* rc, QxIkeNegCxt* cxt, const cAttValPair* type, const cAttValPair* prompt,
                       const cAttValPair* password);
int RespCfgB4Send(QxIkeNegCxt* cxt);
int InitZlanB4Send(QxIkeNegCxt* cxt);
int ZlanAfterRecv(QxIkeNegCxt* cxt, int* notify);
int ZlanAfterRecvStore(QxIkeNegCxt* cxt, int* notify);
int ZlanSendAnswer(QxIkeNegCxt* cxt);
// The phase-1 SA of the negotiation into the store: 0 or -1.
int cfg_store_phase1(QxIkeNegCxt* cxt);
// Two random bytes for a new Attribute payload.
void cfg_new_identifier(QxIkeCfgData& cfg);
// Appends a basic or variable attribute.
void cfg_add_basic(cAttValList& list, uint16_t type, uint16_t value);
void cfg_add_bytes(cAttValList& list, uint16_t type, const uint8_t* bytes, size_t length);
