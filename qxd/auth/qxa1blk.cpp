// Blocking "qxa1" on a command connection, both sides, and the start-up
// installation of every method's routines.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>

#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxcrypto/auth/qxauthmsg.h"
#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxskey/qxskeyid.h"
#include "lib/qxu/qxprint.h"
#include "qxd/auth/qxauthssl.h"
#include "qxd/auth/qxcauth.h"
#include "qxd/auth/qxdauth.h"
#include "qxd/qxauthneg.h"
#include "qxd/qxdclient.h"
#include "qxd/qxperms.h"
#include "qxd/qxwire.h"

namespace {

// Key set-up and re-sync may each run once before the first message; a
// peer that keeps asking for more is not followed.
constexpr int kMaxRounds = 4;

using SetPtr = std::unique_ptr<QxSet, void (*)(QxSet*)>;
SetPtr owned(QxSet* s) { return SetPtr(s, qxset_free); }

struct Key {
    uint8_t bytes[kQxauthKeyMax];
    int len = -1;
    Key(const char* peer) { len = qxauth_peer_key(QXAUTH_DB_QXA1, peer, bytes, sizeof bytes); }
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

// The init exchange: own init out, the peer's in and installed.
bool init_protocol(int fd, const char* peer) {
    SetPtr own = owned(make_init_message(QXAUTH_DB_QXA1, peer));
    if (!own || !writeqxset(fd, own.get(), nullptr)) return false;
    SetPtr theirs = owned(readqxset(fd, nullptr));
    return theirs && receive_init_message(QXAUTH_DB_QXA1, theirs.get(), peer) == 0;
}

// Sends the own key-sync request (signed with the current key), then
// installs the peer's: from theirs when given, else from the next set read.
bool keysync(int fd, const char* peer, const QxSet* theirs) {
    Key old(peer);
    if (old.len <= 0) {
        qx_error_log(0, 0, "%s tries to synchronize control security key, %s.", peer, "but deson't have any");
        return false;
    }
    SetPtr own = owned(qxauth_keysync_request(QXAUTH_DB_QXA1, peer));
    if (!own || !writeqxset(fd, own.get(), nullptr)) return false;
    SetPtr read = owned(theirs ? nullptr : readqxset(fd, nullptr));
    const QxSet* msg = theirs ? theirs : read.get();
    return msg && receive_newkey(QXAUTH_DB_QXA1, msg, old.bytes, static_cast<size_t>(old.len), peer, "keysync") == 0;
}

// The daemon's first message once the keys are in step; null on failure.
QxSet* first_message(int fd, const char* peer) {
    for (int round = 0; round < kMaxRounds; round++) {
        if (!qxauth_peer_has_key(QXAUTH_DB_QXA1, peer)) {
            if (!init_protocol(fd, peer)) return nullptr;
        } else if (!qxauth_in_step(QXAUTH_DB_QXA1, peer)) {
            if (!keysync(fd, peer, nullptr)) return nullptr;
        } else {
            Key k(peer);
            return k.len > 0 ? qxa1_first_message(k.bytes, static_cast<size_t>(k.len)) : nullptr;
        }
    }
    return nullptr;
}

}  // namespace

int qxa1_verify(int fd) {
    const char* found = qxauth_peer_name(QXAUTH_DB_QXA1, qxcomm_getpeer(fd));
    if (!found) return -1;
    std::string peer = found;
    for (int round = 0; round < kMaxRounds; round++) {
        SetPtr first = owned(first_message(fd, peer.c_str()));
        if (!first || !writeqxset(fd, first.get(), nullptr)) return -1;
        SetPtr second = owned(readqxset(fd, nullptr));
        if (!second) return -1;
        if (std::strcmp(qxset_name(second.get()), "keysync-req") == 0) {
            // The client made a new key: answer its request, then start over.
            if (!keysync(fd, peer.c_str(), second.get())) return 0;
            continue;
        }
        Key k(peer.c_str());
        uint8_t channel[kQxa1ChannelKeyBytes];
        if (k.len <= 0 ||
            !qxa1_verify_second(first.get(), second.get(), k.bytes, static_cast<size_t>(k.len), channel))
            return 0;
        qxcomm_setcrypto(fd, channel, 1);
        OPENSSL_cleanse(channel, sizeof channel);
        return 1;
    }
    return 0;
}

int qxa1_identify(int fd) {
    const char* found = qxauth_peer_name(QXAUTH_DB_QXA1, qxcomm_getpeer(fd));
    if (!found) return -1;
    std::string peer = found;
    for (int round = 0; round < kMaxRounds; round++) {
        SetPtr msg = owned(readqxset(fd, nullptr));
        if (!msg) {
            writestring(fd, "");
            return -1;
        }
        const char* name = qxset_name(msg.get());
        if (std::strcmp(name, "init") == 0) {
            if (qxauth_peer_has_key(QXAUTH_DB_QXA1, peer.c_str())) {
                qx_error_log(0, 0, "%s tries to exchange a control security key, but has one.", peer.c_str());
                return -1;
            }
            SetPtr own = owned(make_init_message(QXAUTH_DB_QXA1, peer.c_str()));
            if (!own || !writeqxset(fd, own.get(), nullptr) ||
                receive_init_message(QXAUTH_DB_QXA1, msg.get(), peer.c_str()) != 0)
                return -1;
            continue;
        }
        if (std::strcmp(name, "keysync-req") == 0) {
            if (!keysync(fd, peer.c_str(), msg.get())) return -1;
            continue;
        }
        if (!qxauth_in_step(QXAUTH_DB_QXA1, peer.c_str())) {
            // This side made a new key: re-sync, then the daemon's new first
            // message follows.
            if (!keysync(fd, peer.c_str(), nullptr)) return -1;
            continue;
        }
        Key k(peer.c_str());
        uint8_t channel[kQxa1ChannelKeyBytes];
        SetPtr second = owned(k.len > 0 ? qxa1_second_message(msg.get(), k.bytes, static_cast<size_t>(k.len), channel)
                                        : nullptr);
        if (!writeqxset(fd, second.get(), nullptr) && second) return -1;
        if (!second) return 0;
        qxcomm_setcrypto(fd, channel, 0);
        OPENSSL_cleanse(channel, sizeof channel);
        return 1;
    }
    return -1;
}

namespace {
int verify_row(int fd, void*) { return qxa1_verify(fd); }
int identify_row(int fd, void*) { return qxa1_identify(fd); }
int ssl_identify_row(int fd, void*) { return qx_ssl_identify(fd); }
}  // namespace

int qxauth_install_methods() {
    if (qxusr_set_scheme_routines("qxa1", nullptr, verify_row, identify_row) != 0 ||
        qxusr_set_scheme_routines("ssl", nullptr, nullptr, ssl_identify_row) != 0 || skey_install_schemes() != 0)
        return -1;
    qxauth_install_negotiate();
    qxd_client_set_auth_handlers(qxclient_auth_handler);
    return 0;
}
