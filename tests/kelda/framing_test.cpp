// Damaged input on a TCP comm, sent by a raw socket: the connection ends,
// the server's sessions go, nothing else changes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/kelda/kelda_fixture.h"

using namespace keldatest;

namespace {

std::string header(int64_t total, int type, int32_t id, int major = 1, int minor = 1) {
    unsigned char h[12];
    uint32_t t = htonl(static_cast<uint32_t>(total));
    std::memcpy(h, &t, 4);
    h[4] = static_cast<unsigned char>(major);
    h[5] = static_cast<unsigned char>(minor);
    h[6] = static_cast<unsigned char>(type >> 8);
    h[7] = static_cast<unsigned char>(type);
    uint32_t i = htonl(static_cast<uint32_t>(id));
    std::memcpy(h + 8, &i, 4);
    return std::string(reinterpret_cast<char*>(h), 12);
}

class Framing : public Pair {
protected:
    int connect_raw() {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(kelda_entity_port(server));
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            ::close(s);
            return -1;
        }
        return s;
    }
    // Reads what came back until the server closes or about rounds * 2 ms
    // pass.
    std::string drain(int s, bool* closed, int rounds) {
        std::string got;
        *closed = false;
        for (int i = 0; i < rounds && !*closed; ++i) {
            loop.run_for(2);
            char buf[4096];
            ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) *closed = true;
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

TEST_F(Framing, DamagedHeadersEndTheConnectionAndItsSessions) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ends;
    } cases[] = {
        {"payload of 70000", header(12 + 70000, 0x2900, 1), true},
        {"total below 12", header(4, 0x2900, 1), true},
        {"negative total", header(-1, 0x2900, 1), true},
        {"largest payload, cut short", header(12 + 65536, 0x2900, 1) + "abc", false},
        {"unknown session", header(12, 0x2900, 77), false},
        {"old version on a live session", header(12, 0x2900, 1, 1, 0), false},
    };
    for (auto& c : cases) {
        server_side = Side{};
        int s = connect_raw();
        ASSERT_GE(s, 0);
        std::string create = header(12, KELDA_DG_CREATE, 1);
        ASSERT_EQ(::send(s, create.data(), create.size(), MSG_NOSIGNAL), 12);
        ASSERT_TRUE(loop.run_until([&] { return server_side.created == 1; })) << c.name;
        ASSERT_EQ(::send(s, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        bool closed = false;
        // A close is waited for long enough to ride out a loaded machine.
        std::string back = drain(s, &closed, c.ends ? 2000 : 100);
        EXPECT_EQ(closed, c.ends) << c.name;
        EXPECT_EQ(server_side.deleted, c.ends ? 1 : 0) << c.name;
        EXPECT_TRUE(server_side.types.empty()) << c.name;
        // The created answer, then a 4 for the unknown session or the old
        // version.
        ASSERT_GE(back.size(), 12u) << c.name;
        EXPECT_EQ(back.substr(0, 12), header(12, KELDA_DG_CREATED, 1)) << c.name;
        if (std::string(c.name) == "unknown session") {
            EXPECT_EQ(back.substr(12), header(12, KELDA_DG_NO_SESSION, 77));
        }
        if (std::string(c.name) == "old version on a live session") {
            EXPECT_EQ(back.substr(12), header(12, KELDA_DG_NO_SESSION, 1));
        }
        ::close(s);
        EXPECT_TRUE(loop.run_until([&] { return kelda_entity_comm_count(server) == 0; })) << c.name;
    }
}

TEST_F(Framing, DatagramsSplitAnywhereArriveWhole) {
    int s = connect_raw();
    ASSERT_GE(s, 0);
    std::string all = header(12, KELDA_DG_CREATE, 5) + header(16, 0x2901, 5) + "abcd" + header(12, 0x2902, 5);
    for (char ch : all) {
        ASSERT_EQ(::send(s, &ch, 1, MSG_NOSIGNAL), 1);
        loop.run_for(1);
    }
    EXPECT_TRUE(loop.run_until([&] { return server_side.types.size() == 2; }));
    EXPECT_EQ(server_side.types, (std::vector<int>{0x2901, 0x2902}));
    ::close(s);
}

}  // namespace
