#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxcrypto/qxenc/qxz1.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxsock.h"
#include "tests/lib/qxu/async_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes channel_key(uint8_t seed) {
    Bytes k(QXCOMM_KEY_LENGTH);
    for (int i = 0; i < QXCOMM_KEY_LENGTH; ++i) k[static_cast<size_t>(i)] = static_cast<uint8_t>(seed * 37 + i * 11);
    return k;
}

// The key stream a context keyed from k makes, built from the cipher's block
// call over zeros: bytes 12-15 of the key go into the sums.
Bytes keystream(const Bytes& k, size_t n) {
    uint32_t reg[3];
    uint8_t sums[16];
    qxz1_setup(k.data(), k.data() + 6, reg, sums);
    for (int i = 12; i < 16; ++i) sums[i] ^= k[static_cast<size_t>(i)];
    Bytes ks((n + 11) / 12 * 12, 0);
    qxz1_crypt_blocks(reg, sums, ks.data(), static_cast<int>(ks.size()));
    ks.resize(n);
    return ks;
}

Bytes xor_of(Bytes a, const Bytes& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
    return a;
}

Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Runs data through a copy of the context in the given call lengths (the
// last call takes the rest).
Bytes crypt_split(qxcomm_stream s, Bytes data, const std::vector<int>& splits) {
    size_t at = 0;
    for (int len : splits) {
        size_t n = std::min(static_cast<size_t>(len), data.size() - at);
        qxcomm_stream_crypt(&s, data.data() + at, static_cast<int>(n));
        at += n;
    }
    qxcomm_stream_crypt(&s, data.data() + at, static_cast<int>(data.size() - at));
    return data;
}

}  // namespace

TEST(CommStream, OneKeyStreamHoweverTheBytesAreSplit) {
    // The daemon side's receiving context is keyed from K' and not used yet.
    Bytes derived = channel_key(1);
    cryptpair pair;
    make_cryptpair(&pair, derived.data(), 1);
    std::mt19937 rng(7);
    const Bytes plain = random_bytes(rng, 301);
    const Bytes want = xor_of(plain, keystream(derived, plain.size()));
    std::vector<std::vector<int>> splits = {
        {},  {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {5, 20}, {11, 1, 12, 13}, {12, 12, 12}, {0, 0, 7, 0, 5},
        {23, 25, 1, 11, 12},
    };
    for (int r = 0; r < 20; ++r) {
        std::vector<int> s;
        for (int i = 0; i < 12; ++i) s.push_back(static_cast<int>(rng() % 30));
        splits.push_back(s);
    }
    for (const auto& s : splits) {
        SCOPED_TRACE(::testing::PrintToString(s));
        EXPECT_EQ(crypt_split(pair.ctx[0], plain, s), want);
    }
}

TEST(CommStream, PairDirectionsAndTheDerivedKey) {
    const Bytes key = channel_key(2);
    Bytes k0 = key, k1 = key;
    cryptpair client, daemon;
    make_cryptpair(&client, k0.data(), 0);
    make_cryptpair(&daemon, k1.data(), 1);
    // K' = K run through the first context keyed from K.
    const Bytes derived = xor_of(key, keystream(key, 16));
    EXPECT_EQ(k0, derived);
    EXPECT_EQ(k1, derived);

    const Bytes msg = {'l', 'o', 'a', 'd', ' ', 'p', 'o', 'l', 'i', 'c', 'y', 0, 1, 2, 3, 4, 5, 6, 7};
    // The client sends with the stream of K'...
    Bytes wire = msg;
    qxcomm_stream_crypt(&client.ctx[1], wire.data(), static_cast<int>(wire.size()));
    EXPECT_EQ(wire, xor_of(msg, keystream(derived, msg.size())));
    qxcomm_stream_crypt(&daemon.ctx[0], wire.data(), static_cast<int>(wire.size()));
    EXPECT_EQ(wire, msg);
    // ...and receives with the stream of K advanced by 16 bytes.
    wire = msg;
    qxcomm_stream_crypt(&daemon.ctx[1], wire.data(), static_cast<int>(wire.size()));
    Bytes ks = keystream(key, 16 + msg.size());
    EXPECT_EQ(wire, xor_of(msg, Bytes(ks.begin() + 16, ks.end())));
    qxcomm_stream_crypt(&client.ctx[0], wire.data(), static_cast<int>(wire.size()));
    EXPECT_EQ(wire, msg);

    // Every key byte counts, the four mixed into the sums too.
    for (size_t i : {0u, 5u, 6u, 11u, 12u, 15u}) {
        Bytes other = key;
        other[i] ^= 1;
        EXPECT_NE(keystream(other, 24), keystream(key, 24)) << i;
    }
}

class CommDescriptors : public ::testing::Test {
protected:
    void TearDown() override { qxcomm_cleanup(); }
};

TEST_F(CommDescriptors, ClearDescriptorAndRecordFields) {
    const int fd = 900;
    char buf[] = "plain";
    int len = 5;
    EXPECT_EQ(qxcomm_encrypt_buf(fd, buf, &len), buf);
    EXPECT_EQ(comm_decrypt_buf(fd, buf, &len), 1);
    qxcomm_encrypt_inplace(fd, buf, len);
    EXPECT_STREQ(buf, "plain");
    EXPECT_EQ(len, 5);

    EXPECT_EQ(qxcomm_getversion(fd), QXCOMM_DEFAULT_VERSION);
    EXPECT_NE(qxcomm_conn_get(nullptr, fd), nullptr);
    qxcomm_setversion_fd(fd, 0x31000000);
    EXPECT_EQ(qxcomm_getversion(fd), 0x31000000u);

    EXPECT_EQ(qxcomm_getpeer(fd), nullptr);
    const uint32_t a = 0x0100007f, b = 0x0200000a;
    qxcomm_setpeer(nullptr, fd, qxpeer_new(&a, 1));
    qxcomm_setpeer(nullptr, fd, qxpeer_new(&b, 1));  // the first one is freed
    ASSERT_NE(qxcomm_getpeer(fd), nullptr);
    EXPECT_EQ(qxcomm_getpeer(fd)->addrs, std::vector<uint32_t>{b});
    // A peer record made for a descriptor belongs to its channel record.
    QxPeer* made = QxPeer_create(fd + 1, &a, 1);
    EXPECT_EQ(made, qxcomm_getpeer(fd + 1));

    qxasync_conn rec;
    rec.wanted = 12;
    rec.in.data.assign(40, 'x');
    qxasync_conn* copy = qxcomm_set_aconn(fd, &rec);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &rec);
    EXPECT_EQ(copy->wanted, 12);
    rec.wanted = 3;
    EXPECT_EQ(qxcomm_set_aconn(fd, &rec), copy);  // made once
    EXPECT_EQ(copy->wanted, 3);
    EXPECT_EQ(qxcomm_get_aconn(fd), copy);
    EXPECT_EQ(qxcomm_set_aconn(fd, nullptr), nullptr);
    EXPECT_EQ(qxcomm_get_aconn(fd), nullptr);
}

TEST_F(CommDescriptors, KeyingTwiceReusesThePairAndRestartsBothStreams) {
    const int fd = 901;
    const Bytes key = channel_key(3);
    Bytes k = key;
    qxcomm_setcrypto(fd, k.data(), 0);
    cryptpair* pair = qxcomm_conn_get(nullptr, fd)->cpair.get();
    ASSERT_NE(pair, nullptr);
    auto roundtrip = [&] {
        char out[] = "0123456789abcdefghij";
        int len = 20;
        std::string sent(qxcomm_encrypt_buf(fd, out, &len), 20);
        EXPECT_STREQ(out, "0123456789abcdefghij");  // the caller's buffer is left alone
        char in[] = "0123456789abcdefghij";
        comm_decrypt_buf(fd, in, &len);
        return sent + std::string(in, 20);
    };
    const std::string first = roundtrip();
    EXPECT_NE(roundtrip(), first);  // the streams went on
    k = key;
    qxcomm_setcrypto(fd, k.data(), 0);
    EXPECT_EQ(qxcomm_conn_get(nullptr, fd)->cpair.get(), pair);
    EXPECT_EQ(roundtrip(), first);

    qxcomm_setcrypto(fd, nullptr, 0);
    EXPECT_EQ(qxcomm_conn_get(nullptr, fd)->cpair, nullptr);
    char buf[] = "abc";
    int len = 3;
    EXPECT_EQ(qxcomm_encrypt_buf(fd, buf, &len), buf);
}

namespace {

// Writes the bytes in pieces of random length, each through the blocking
// writer's encryption.
void send_in_pieces(int fd, const Bytes& data, unsigned seed) {
    std::mt19937 rng(seed);
    size_t at = 0;
    while (at < data.size()) {
        int n = static_cast<int>(std::min<size_t>(1 + rng() % 40, data.size() - at));
        const char* wire = qxcomm_encrypt_buf(fd, reinterpret_cast<const char*>(data.data() + at), &n);
        ASSERT_TRUE(asynctest::write_all(fd, wire, static_cast<size_t>(n)));
        at += static_cast<size_t>(n);
    }
}

// Reads n bytes in pieces of random length, each decrypted as it comes.
Bytes receive_in_pieces(int fd, size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes got;
    char buf[64];
    while (got.size() < n) {
        size_t want = std::min<size_t>(1 + rng() % sizeof buf, n - got.size());
        ssize_t r = ::recv(fd, buf, want, 0);
        if (r <= 0) break;
        int len = static_cast<int>(r);
        comm_decrypt_buf(fd, buf, &len);
        got.insert(got.end(), buf, buf + len);
    }
    return got;
}

}  // namespace

TEST_F(CommDescriptors, BothDirectionsAcrossASocketPair) {
    int fd[2];
    ASSERT_EQ(qx_socketpair(AF_INET, SOCK_STREAM, 0, fd), 0);
    Bytes k0 = channel_key(4), k1 = channel_key(4);
    qxcomm_setcrypto(fd[0], k0.data(), 0);
    qxcomm_setcrypto(fd[1], k1.data(), 1);
    std::mt19937 rng(11);
    // Five bytes then twenty, read as twenty-five, first.
    const Bytes small = random_bytes(rng, 25);
    send_in_pieces(fd[0], Bytes(small.begin(), small.begin() + 5), 0);
    send_in_pieces(fd[0], Bytes(small.begin() + 5, small.end()), 0);
    char got25[25];
    ASSERT_EQ(::recv(fd[1], got25, 25, MSG_WAITALL), 25);
    int len = 25;
    comm_decrypt_buf(fd[1], got25, &len);
    EXPECT_EQ(Bytes(got25, got25 + 25), small);

    const Bytes up = random_bytes(rng, 5000), down = random_bytes(rng, 4000);
    Bytes got_up, got_down;
    std::thread daemon([&] {
        got_up = receive_in_pieces(fd[1], up.size(), 21);
        send_in_pieces(fd[1], down, 22);
    });
    send_in_pieces(fd[0], up, 23);
    got_down = receive_in_pieces(fd[0], down.size(), 24);
    daemon.join();
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
    qxasync_close(fd[0]);
    qxasync_close(fd[1]);
}

namespace {

struct EchoState {
    Bytes got;
    size_t expect = 0;
    T_env* env = nullptr;
};

// Partial input of one block as large as the whole stream: each call sees
// the buffer so far and sends back what is new, in two sends; the last
// drained output ends the connection.
int echo_handler(qxasync_conn* c, void* data, int n) {
    auto* st = reinterpret_cast<EchoState*>(c->spare);
    if (!data) {
        if (st->got.size() >= st->expect) qxasync_end_conn(c);
        return 1;
    }
    const char* d = static_cast<const char*>(data) + st->got.size();
    int fresh = n - static_cast<int>(st->got.size());
    st->got.insert(st->got.end(), d, d + fresh);
    int half = fresh / 2;
    if (qxasync_conn_send(c, d, half) < 0 || qxasync_conn_send(c, d + half, fresh - half) < 0) return -1;
    return 1;
}

void echo_end(qxasync_conn* c) { T_event_do_exit(reinterpret_cast<EchoState*>(c->spare)->env); }

void guard_timer(void* env) { T_event_do_exit(static_cast<T_env*>(env)); }

}  // namespace

// The connection layer runs every byte through the channel once: partial
// input as it arrives, output as it is queued.
TEST_F(CommDescriptors, AsynchronousConnectionOverTheChannel) {
    T_env* env = qxd_env_init();
    int fd[2];
    ASSERT_EQ(qx_socketpair(AF_INET, SOCK_STREAM, 0, fd), 0);
    os_set_nonblocking(fd[0]);
    qxasync_conn* c = qxasync_env_new_conn(env, fd[0]);
    ASSERT_NE(c, nullptr);
    // Keyed after the connection was made: making it clears the descriptor.
    Bytes k0 = channel_key(5), k1 = channel_key(5);
    qxcomm_setcrypto(fd[0], k0.data(), 1);
    qxcomm_setcrypto(fd[1], k1.data(), 0);
    EchoState st;
    std::mt19937 rng(31);
    const Bytes data = random_bytes(rng, 20000);
    st.expect = data.size();
    st.env = env;
    c->spare = reinterpret_cast<uintptr_t>(&st);
    c->handler = echo_handler;
    c->end_handler = echo_end;
    c->mode = QXASYNC_PARTIAL;
    c->wanted = static_cast<int>(data.size());
    qxasync_set_events(c);
    Bytes echoed;
    std::thread peer([&] {
        send_in_pieces(fd[1], data, 41);
        echoed = receive_in_pieces(fd[1], data.size(), 42);
        ::shutdown(fd[1], SHUT_WR);
    });
    T_event_do_timeout(env, 5000, guard_timer, env);
    T_event_do_mainloop(env);
    peer.join();
    EXPECT_EQ(st.got, data);
    EXPECT_EQ(echoed, data);
    qxasync_close(fd[1]);
    qxd_env_destroy(env);
}
