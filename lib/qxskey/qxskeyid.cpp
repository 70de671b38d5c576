#include "lib/qxskey/qxskeyid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "lib/qxcrypto/auth/qxauthaddr.h"
#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxskey/qxskey.h"
#include "lib/qxskey/qxskeyfile.h"
#include "lib/qxskey/qxskeysecret.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxprint.h"
#include "qxd/qxauthneg.h"
#include "qxd/qxperms.h"
#include "qxd/qxwire.h"

namespace {

// Per peer address: the last challenge answered and a new chain's secret
// waiting for the checker's word.
struct Answered {
    int last = -1;
    std::string pending;
    bool has_pending = false;
};
std::map<std::string, Answered> g_answered;

std::string g_seed;

const char* local_seed() {
    if (g_seed.empty()) {
        std::vector<uint32_t> addrs = qxauth_my_addrs();
        char text[16] = "0.0.0.0";
        if (!addrs.empty()) qx_ipaddr_sprint(text, addrs.front());
        g_seed = text;
    }
    return g_seed.c_str();
}

std::string peer_secret_address(const QxPeer* peer) {
    char address[21] = "";
    if (!skey_peer_secret(peer, address)) return "";
    return address;
}

}  // namespace

int skey_lookup_peer(const QxPeer* peer, skey_state* st) {
    if (!peer || !st) return -1;
    for (uint32_t a : peer->addrs) {
        char text[16];
        qx_ipaddr_sprint(text, a);
        int rc = skeylookup(nullptr, st, text);
        if (rc == 0) return 0;
        skeyclose(st);
        if (rc < 0) return -1;
    }
    return -1;
}

int skey_identify(int c, const QxPeer* peer, char* response, int* new_length, char* new_key) {
    if (!peer || !response || !new_length || !new_key) return -1;
    *new_length = 0;
    new_key[0] = '\0';
    char address[21] = "";
    const char* found = skey_peer_secret(peer, address);
    if (!found) {
        if (qx_verbose) qx_debug_log(0, 0, "skey_identify: no key for peer %s", names_peer_label(const_cast<QxPeer*>(peer)));
        return -1;
    }
    std::string secret = found;
    Answered& a = g_answered[address];
    a.has_pending = false;
    if (c < 0 || c > kSkeyMaxCount - 1 || (a.last >= 0 && c > a.last)) {
        qx_error_log(0, 0, "skey_identify: challenge %d from %s refused (last answered %d)", c, address, a.last);
        return -1;
    }
    const char* seed = local_seed();
    if (qx_verbose) qx_debug_log(0, 0, "skey_identify: peer %s seed %s challenge %d", address, seed, c);
    skey_otp(response, secret.c_str(), seed, c);
    if (qx_verbose) qx_debug_log(0, 0, "skey_do_identify: reply of %zu characters", strlen(response));
    a.last = c;
    if (c > 4) return 1;
    const char* fresh = skey_new_secret();
    if (!fresh) return -1;
    a.pending = fresh;
    a.has_pending = true;
    *new_length = kSkeyNewChain;
    if (qx_verbose) qx_debug_log(0, 0, "skey_identify: new chain of %d with seed %s", kSkeyNewChain, seed);
    skey_otp(new_key, a.pending.c_str(), seed, kSkeyNewChain);
    if (qx_verbose) qx_debug_log(0, 0, "skey_identify: new key made (%d)", kSkeyNewChain);
    return 1;
}

int skey_identify_result(const QxPeer* peer, int accepted) {
    std::string address = peer_secret_address(peer);
    auto it = g_answered.find(address);
    if (address.empty() || it == g_answered.end() || !it->second.has_pending) return 0;
    Answered& a = it->second;
    a.has_pending = false;
    if (!accepted) return 0;
    if (skey_store_secret(a.pending.c_str(), address.c_str(), 0) != 0) return -1;
    a.last = kSkeyNewChain;
    return 0;
}

void skey_identify_reset() {
    g_answered.clear();
    g_seed.clear();
}

int skey_verify(int fd) {
    QxPeer* peer = qxcomm_getpeer(fd);
    if (!peer) return -1;
    skey_state st;
    if (skey_lookup_peer(peer, &st) != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "skey_verify: skeylookup() failed");
        return -1;
    }
    int rc = -1;
    char* response = nullptr;
    char* key = nullptr;
    int32_t length = 0;
    if (qx_verbose) qx_debug_log(0, 0, "skey_verify: challenge = %d", st.count - 1);
    if (st.count >= 1 && writeint(fd, st.count - 1) && readstring(fd, &response, 512) && response) {
        if (qx_verbose) qx_debug_log(0, 0, "skey_verify: response of %zu characters", strlen(response));
        if (skeyverify(&st, response, nullptr) != 0) {
            if (qx_verbose) qx_debug_log(0, 0, "skey_verify: skeyverify() failed");
        } else if (readint(fd, &length)) {
            if (length == 0) {
                rc = 1;
            } else {
                if (qx_verbose) qx_debug_log(0, 0, "skey_verify: new chain. n = %d", length);
                if (readstring(fd, &key, 512) && key) {
                    if (qx_verbose) qx_debug_log(0, 0, "skey_verify: new key of %zu characters", strlen(key));
                    if (skeynewchain(&st, st.name, key, length, 1) == 1) rc = 1;
                }
            }
        }
    }
    std::free(response);
    std::free(key);
    skeyclose(&st);
    return rc;
}

int skey_identify_fd(int fd) {
    int32_t c = -1;
    if (!readint(fd, &c) || c < 0) return -1;
    char response[17], key[17];
    int length = 0;
    if (skey_identify(c, qxcomm_getpeer(fd), response, &length, key) != 1) return -1;
    if (!writestring(fd, response) || !writeint(fd, length)) return -1;
    if (length != 0 && !writestring(fd, key)) return -1;
    return 1;
}

int skey2_identify(int fd) {
    if (qx_verbose) qx_debug_log(0, 0, "skey2_identify: fd = %d", fd);
    if (skey_identify_fd(fd) != 1) return -1;
    int32_t result = 0;
    int got = readint(fd, &result);
    QxPeer* peer = qxcomm_getpeer(fd);
    if (skey_identify_result(peer, got && result != 0) != 0 || !got || result == 0) return -1;
    if (skey_verify(fd) == -1) return -1;
    if (!writeint(fd, 1)) return -1;
    return 1;
}

namespace {
int verify_row(int fd, void*) { return skey_verify(fd); }
int identify_row(int fd, void*) { return skey_identify_fd(fd); }
int identify2_row(int fd, void*) { return skey2_identify(fd); }
void verdict(int fd, int accepted) { skey_identify_result(qxcomm_getpeer(fd), accepted); }
}  // namespace

int skey_install_schemes() {
    if (qxusr_set_scheme_routines("skey", nullptr, verify_row, identify_row) != 0 ||
        qxusr_set_scheme_routines("skey2", nullptr, verify_row, identify2_row) != 0)
        return -1;
    qxauth_set_result_hook("skey", verdict);
    qxauth_set_result_hook("skey2", verdict);
    return 0;
}
