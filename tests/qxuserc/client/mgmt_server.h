// A test management server's pieces: keys made by openssl genrsa, and the
// replies a server of the site's topology sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "qxd/qxargs.h"
#include "qxd/qxwire.h"
#include "tests/qxd/qxd_fixture.h"

namespace mgmt_test {

// A private key made by openssl genrsa, as PKCS#1 DER.
inline std::unique_ptr<RsaKey> genrsa(const std::string& dir, const char* name) {
    const std::string pem = dir + "/" + name + ".pem", der = dir + "/" + name + ".der";
    const std::string cmd = "openssl genrsa -traditional -out " + pem + " 1024 2>/dev/null && openssl rsa -in " + pem +
                            " -traditional -outform DER -out " + der + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return nullptr;
    std::ifstream in(der, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto key = std::make_unique<RsaKey>(bytes.data(), bytes.size(), true);
    return key->IsBad() ? nullptr : std::move(key);
}

// The public half as the key object a server sends.
inline QxSet* public_object(RsaKey* key) {
    QxSet* obj = key->ToObject();
    qxobj_remove_member(obj, "private");
    return obj;
}

// A loopback port bound but not listening: connects to it are refused, and
// no other test takes it while it lives.
class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// What the test server answers.
struct Answer {
    RsaKey* signer = nullptr;   // null: unsigned
    RsaKey* carried = nullptr;  // the key in the value part; null: none
    bool other_challenge = false;
    bool no_val = false;
    int rc = 0;
    int status = 0;   // the word before the call's arguments (-10: log in)
    std::string raw;  // sent as it stands when not empty
    std::string topology = "(topology\n\t:gw1 (\n\t\t:ipaddr (192.0.2.1)\n\t)\n)";
};

inline Answer signed_by(RsaKey* signer, RsaKey* carried) {
    Answer a;
    a.signer = signer;
    a.carried = carried;
    return a;
}
inline Answer changed(Answer a, const std::function<void(Answer&)>& change) {
    change(a);
    return a;
}
inline Answer with_rc(int rc) {
    return changed(Answer{}, [&](Answer& a) { a.rc = rc; });
}
inline Answer raw(const char* text) {
    return changed(Answer{}, [&](Answer& a) { a.raw = text; });
}

inline std::string answer_text(const Answer& a, const char* request_text) {
    if (!a.raw.empty()) return a.raw;
    QxSet* val = qxset_new("");
    if (a.carried) qxobj_set_member(val, "key", public_object(a.carried));
    QxSet* request = qxset_read_text(request_text);
    if (request && a.other_challenge) qxobj_set_str(request, "challenge", "000000000000");
    if (request) qxobj_set_member(val, "request", request);
    QxSet* topo = qxset_read_text(a.topology.c_str());
    qxobj_set_member(val, "reply", topo);
    QxSet* dns = qxset_new("");
    qxobj_set_str(dns, "encrypt_dns", "true");
    qxobj_set_member(val, "dnsinfo", dns);
    QxSet* whole = a.signer ? a.signer->SignObject(val) : val;
    if (a.no_val) qxobj_remove_member(whole, "val");
    const char* printed = qxset_sprint(nullptr, 0, whole);
    std::string text = printed ? printed : "";
    qxset_free(whole);
    return text;
}

// Serves one download on 127.0.0.1 with the answer; the request text it
// got goes to seen (when given).
inline std::unique_ptr<qxdtest::Server> serve(const Answer& a, std::string* seen = nullptr) {
    return std::make_unique<qxdtest::Server>("127.0.0.1", [a, seen](int fd) {
        qxdtest::greet_local(fd, AL_GETTOPO);
        WriteInt(fd, a.status);
        if (a.status != 0) return;
        char* request = nullptr;
        ReadString(fd, &request, 0);
        const std::string text = request ? request : "";
        std::free(request);
        if (seen) *seen = text;
        al_put_return_code(fd, a.rc);
        WriteString(fd, answer_text(a, text.c_str()).c_str());
        ReadInt(fd);
    });
}

}  // namespace mgmt_test
