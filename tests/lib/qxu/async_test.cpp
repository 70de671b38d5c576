#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxu/async_fixture.h"

using namespace asynctest;

namespace {

class Async : public ::testing::Test {
protected:
    void SetUp() override { env = qxd_env_init(); }
    void TearDown() override {
        qxasync_set_cipher_hooks(nullptr);
        qxd_env_destroy(env);
    }
    qxasync_conn* wrap(int sock, Probe* p, int wanted, uint32_t mode = 0) {
        qxasync_conn* c = qxasync_env_new_conn(env, sock);
        attach(c, p, wanted, mode);
        qxasync_set_events(c);
        return c;
    }
    T_env* env = nullptr;
};

// Ends the connection after the pass that scheduled it, unless the layer
// already did; tells which.
struct Finish {
    Probe* probe;
    bool layer_ended = false;
    static void fire(void* arg) {
        auto* f = static_cast<Finish*>(arg);
        if (f->probe->ended || (f->probe->conn && f->probe->conn->closing)) f->layer_ended = true;
        else qxasync_end_conn(f->probe->conn);
    }
};

TEST_F(Async, HandlerResultsAndTheCallGuard) {
    struct Case {
        const char* name;
        uint32_t mode;
        int wanted_after;  // what the handler asks for next; -1 leaves it
        int result;
        bool suspend;
        int calls;
        bool layer_ends;
    };
    const Case cases[] = {
        {"asks nothing, queues nothing", 0, -1, 1, false, QXASYNC_MAX_CALLS, true},
        {"one call per event", QXASYNC_ONE_CALL, -1, 1, false, 1, false},
        {"asks for the next block", 0, 4, 1, false, 1, false},
        {"pauses its input", 0, 4, 1, true, 1, false},
        {"returns 0", 0, 4, 0, false, 1, true},
        {"returns -1", 0, 4, -1, false, 1, true},
        {"asks for the ceiling", 0, QXASYNC_BUF_LIMIT, 1, false, 1, false},
        {"asks past the ceiling", 0, QXASYNC_BUF_LIMIT + 1, 1, false, 1, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Pair pair;
        Probe p;
        Finish fin{&p};
        std::string got;
        p.on_data = [&](qxasync_conn* c, char* d, int n) {
            if (p.calls == 1) {
                got.assign(d, static_cast<size_t>(n));
                T_event_do_timeout(env, 0, Finish::fire, &fin);
            }
            if (k.wanted_after >= 0) c->wanted = k.wanted_after;
            if (k.suspend) qxasync_conn_suspend_read(c);
            return k.result;
        };
        wrap(pair.take(), &p, 4, k.mode);
        ASSERT_TRUE(write_all(pair.fd[1], "abcd", 4));
        run(env);
        EXPECT_EQ(got, "abcd");
        EXPECT_EQ(p.calls, k.calls);
        EXPECT_EQ(fin.layer_ended, k.layer_ends);
        EXPECT_EQ(p.ended, 1);
    }
}

TEST_F(Async, EndingTwiceAndSendingWhileClosing) {
    Pair pair;
    Probe p;
    int send_result = 0;
    p.on_data = [&](qxasync_conn* c, char*, int) {
        qxasync_end_conn(c);
        qxasync_end_conn(c);
        send_result = qxasync_conn_send(c, "x", 1);
        EXPECT_EQ(c->out.count, 0);
        return 1;
    };
    wrap(pair.take(), &p, 1);
    ASSERT_TRUE(write_all(pair.fd[1], "z", 1));
    run(env);
    EXPECT_EQ(send_result, -1);
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.ended, 1);
    // The socket was closed: the peer sees the end of data.
    EXPECT_EQ(read_all(pair.fd[1]), "");
}

TEST_F(Async, EndOfDataAndResetGiveTheirReasons) {
    for (bool reset : {false, true}) {
        Pair pair;
        Probe p;
        wrap(pair.take(), &p, 4);
        if (reset) {
            linger l{1, 0};
            setsockopt(pair.fd[1], SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(pair.fd[1]);
        pair.fd[1] = -1;
        run(env);
        EXPECT_EQ(p.ended, 1);
        EXPECT_EQ(p.end_reason, reset ? QXASYNC_END_READ : QXASYNC_END_EOF) << reset;
        EXPECT_EQ(p.calls, 0);
    }
}

// The peer resets while output waits and input is not wanted: only the
// write watch (and the urgent one, when made) is armed, and a write watch
// does not see the error. The connection still ends, by its idle time-out
// when nothing else sees it.
TEST_F(Async, ResetUnderPendingOutputStillEndsTheConnection) {
    struct Case {
        const char* name;
        int creation_mode;  // 2: no urgent watch
    };
    for (const Case& k : {Case{"write watch only", 2}, Case{"with the urgent watch", 0}}) {
        SCOPED_TRACE(k.name);
        Pair pair;
        Probe p;
        qxasync_conn* c = qxasync_do_new_conn(pair.take(), k.creation_mode, env);
        ASSERT_NE(c, nullptr);
        attach(c, &p, 0);
        c->idle_timeout = 60;
        linger l{1, 0};
        setsockopt(pair.fd[1], SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(pair.fd[1]);
        pair.fd[1] = -1;
        pollfd heard{c->sock, POLLIN, 0};
        poll(&heard, 1, 2000);
        ASSERT_EQ(qxasync_conn_send(c, "x", 1), 0);
        qxasync_set_events(c);
        // Ended from another thread should the loop spin past the time-out.
        std::atomic<bool> returned{false};
        std::thread guard([e = env, &returned] {
            for (int i = 0; i < 300 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!returned.load()) T_event_do_exit(e);
        });
        run(env);
        returned.store(true);
        guard.join();
        EXPECT_EQ(p.ended, 1);
        if (!p.ended) qxasync_end_conn(c);
    }
}

TEST_F(Async, LineMode) {
    struct Case {
        const char* name;
        uint32_t mode;
        int room;
        std::string input;
        std::vector<std::string> lines;
    };
    const uint32_t line = QXASYNC_LINE_MODE | QXASYNC_PARTIAL;
    std::string many;
    std::vector<std::string> many_lines;
    for (int i = 0; i < 300; ++i) {
        many += std::to_string(i) + "\r\n";
        many_lines.push_back(std::to_string(i));
    }
    const Case cases[] = {
        {"CR LF as one terminator", line | QXASYNC_CRLF, 64, "a\r\nb\n", {"a", "b"}},
        {"CR LF as two", line, 64, "a\r\nb\n", {"a", "", "b"}},
        {"a lone CR belongs to the line", line | QXASYNC_CRLF, 64, "a\rb\n", {"a\rb"}},
        {"NUL ends a line", line, 64, std::string("x\0y\n", 4), {"x", "y"}},
        {"a full buffer is a partial line", line, 4, "abcdef\n", {"abcd", "ef"}},
        {"more lines in one read than the call guard", line | QXASYNC_CRLF, 4096, many, many_lines},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Pair pair;
        Probe p;
        std::vector<std::string> got;
        p.on_data = [&](qxasync_conn* c, char* d, int n) {
            EXPECT_EQ(d[n], '\0');
            got.emplace_back(d, static_cast<size_t>(n));
            if (got.size() == k.lines.size()) qxasync_end_conn(c);
            return 1;
        };
        wrap(pair.take(), &p, k.room, k.mode);
        ASSERT_TRUE(write_all(pair.fd[1], k.input.data(), k.input.size()));
        run(env);
        EXPECT_EQ(got, k.lines);
        EXPECT_EQ(p.ended, 1);
    }
}

// A keystream cipher whose output depends on every byte's position in the
// stream: decrypting a byte twice, or skipping one, shows.
struct PositionCipher {
    static inline size_t in_pos = 0, out_pos = 0;
    static char key(size_t i) { return static_cast<char>((i * 131 + 7) & 0xff); }
    static void clear(int) {}
    static void encrypt(int, char* b, int n) {
        for (int i = 0; i < n; ++i) b[i] ^= key(out_pos++);
    }
    static int decrypt(int, char* b, int* n) {
        for (int i = 0; i < *n; ++i) b[i] ^= key(in_pos++);
        return 1;
    }
    static std::string apply(std::string s, size_t& pos) {
        for (auto& ch : s) ch ^= key(pos++);
        return s;
    }
};
const qxasync_cipher_hooks position_hooks{PositionCipher::clear, PositionCipher::encrypt, PositionCipher::decrypt};

TEST_F(Async, PartialInputDecryptsEachByteOnce) {
    PositionCipher::in_pos = PositionCipher::out_pos = 0;
    qxasync_set_cipher_hooks(&position_hooks);
    Pair pair;
    Probe p;
    const std::string plain = "the first part|and the second part of one block";
    std::string last;
    p.on_data = [&](qxasync_conn* c, char* d, int n) {
        // The buffer is kept between partial deliveries.
        last.assign(d, static_cast<size_t>(n));
        if (n < 14) return 1;
        if (n == 14) {
            size_t pos = 14;
            std::string rest = PositionCipher::apply(plain.substr(14), pos);
            EXPECT_TRUE(write_all(pair.fd[1], rest.data(), rest.size()));
            return 1;
        }
        if (n == static_cast<int>(plain.size())) qxasync_end_conn(c);
        return 1;
    };
    wrap(pair.take(), &p, static_cast<int>(plain.size()) + 10, QXASYNC_PARTIAL);
    size_t pos = 0;
    std::string first = PositionCipher::apply(plain.substr(0, 14), pos);
    ASSERT_TRUE(write_all(pair.fd[1], first.data(), first.size()));
    run(env);
    EXPECT_EQ(last, plain);
}

TEST_F(Async, SendsAreEncryptedAsQueuedAndFramedInNetworkOrder) {
    PositionCipher::in_pos = PositionCipher::out_pos = 0;
    qxasync_set_cipher_hooks(&position_hooks);
    Pair pair;
    Probe p;
    qxasync_conn* c = wrap(pair.take(), &p, 0);
    p.on_data = [&](qxasync_conn* conn, char*, int) {
        qxasync_end_conn(conn);
        return 1;
    };
    ASSERT_EQ(qxasync_conn_send_int(c, 0x41000000), 0);
    ASSERT_EQ(qxasync_conn_send_counted(c, "ab", 2), 0);
    ASSERT_EQ(qxasync_conn_send_string(c, "hi"), 0);
    qxasync_set_events(c);
    run(env);
    std::string wire = read_all(pair.fd[1]);
    size_t pos = 0;
    std::string plain = PositionCipher::apply(wire, pos);
    EXPECT_EQ(plain, std::string("\x41\0\0\0\0\0\0\x02" "ab\0\0\0\x03hi\0", 17));
}

TEST_F(Async, FullKeptBlockIsNotTakenForEndOfData) {
    Pair pair;
    Probe p;
    Finish fin{&p};
    p.on_data = [&](qxasync_conn*, char*, int n) {
        EXPECT_EQ(n, 4);
        // Leaves the block in the buffer; more data is already waiting.
        T_event_do_timeout(env, 30, Finish::fire, &fin);
        return 1;
    };
    wrap(pair.take(), &p, 4, QXASYNC_KEEP_LENGTH | QXASYNC_ONE_CALL);
    ASSERT_TRUE(write_all(pair.fd[1], "abcdefgh", 8));
    run(env);
    EXPECT_FALSE(fin.layer_ended);
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.end_reason, 0);
}

TEST_F(Async, ResumeDeliversWhatIsBuffered) {
    struct Case {
        const char* name;
        uint32_t mode;
        std::vector<int> sizes;  // the lengths the handler sees
    };
    // Block mode: the resumed pass has no complete block and reads on;
    // partial mode: it delivers the buffer as it is, even empty.
    const Case cases[] = {{"block", 0, {4}}, {"partial", QXASYNC_PARTIAL, {0, 4}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Pair pair;
        Probe p;
        std::vector<int> sizes;
        p.on_data = [&](qxasync_conn* c, char*, int n) {
            sizes.push_back(n);
            if (n == 4) qxasync_end_conn(c);
            return 1;
        };
        qxasync_conn* c = wrap(pair.take(), &p, 4, k.mode);
        qxasync_conn_suspend_read(c);
        qxasync_set_events(c);
        EXPECT_EQ(qxasync_conn_pending(c), 0);
        ASSERT_TRUE(write_all(pair.fd[1], "wxyz", 4));
        qxasync_conn_resume_read(c);
        run(env);
        EXPECT_EQ(sizes, k.sizes);
    }
}

void free_counted(void* p) { ++*static_cast<int*>(p); }

TEST_F(Async, HandlerStack) {
    Pair pair;
    Probe p;
    qxasync_conn* c = wrap(pair.take(), &p, 0);
    int freed_outer = 0, freed_inner = 0;
    qxasync_set_opaque(c, &freed_outer, free_counted);
    c->state = 7;
    ASSERT_EQ(qxasync_push_handler(c, probe_handler, 100), 1);
    EXPECT_EQ(c->state, 0);
    EXPECT_EQ(c->opaque, nullptr);
    qxasync_set_opaque(c, &freed_inner, free_counted);
    ASSERT_EQ(qxasync_pop_handler(c), 1);
    EXPECT_EQ(freed_inner, 1);  // the pushed handler's own opaque
    EXPECT_EQ(freed_outer, 0);
    EXPECT_EQ(c->state, 100);
    EXPECT_EQ(c->opaque, &freed_outer);
    EXPECT_EQ(qxasync_pop_handler(c), -1);

    // A handler that keeps the caller's opaque sets it without a free
    // function; the saved entry frees it once, at the end.
    ASSERT_EQ(qxasync_push_handler(c, probe_handler, 5), 1);
    qxasync_set_opaque(c, &freed_outer, nullptr);
    qxasync_end_conn(c);
    run(env);
    EXPECT_EQ(freed_outer, 1);
    EXPECT_EQ(freed_inner, 1);
}

TEST_F(Async, PushedHandlerRunsAndPopReturnsToTheSavedState) {
    // The caller pushes a helper that returns to its state 100; the helper
    // asks for nothing, so the loop calls it at once, and again the caller
    // after the pop.
    Pair pair;
    Probe p;
    static std::vector<std::string>* trace;
    std::vector<std::string> steps;
    trace = &steps;
    qxasync_handler helper = [](qxasync_conn* c, void*, int) {
        trace->push_back("helper " + std::to_string(c->state));
        return qxasync_pop_handler(c);
    };
    p.on_data = [&](qxasync_conn* c, char*, int) {
        steps.push_back("caller " + std::to_string(c->state));
        if (c->state == 0) return qxasync_push_handler(c, helper, 100);
        qxasync_end_conn(c);
        return 1;
    };
    wrap(pair.take(), &p, 1);
    ASSERT_TRUE(write_all(pair.fd[1], "g", 1));
    run(env);
    EXPECT_EQ(steps, (std::vector<std::string>{"caller 0", "helper 0", "caller 100"}));
}

TEST_F(Async, OutputBackPressure) {
    Pair pair;
    Probe p;
    // Larger than the socket buffers: most of it waits for the reader.
    std::string data(900000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    int drained = 0;
    p.on_data = [&](qxasync_conn* c, char* d, int n) {
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(n, 0);
        ++drained;
        qxasync_end_conn(c);
        return 1;
    };
    qxasync_conn* c = wrap(pair.take(), &p, 0);
    ASSERT_EQ(qxasync_conn_send(c, data.data(), static_cast<int>(data.size())), 0);
    EXPECT_EQ(qxasync_conn_pending(c), 2);
    qxasync_set_events(c);
    std::string got;
    std::thread reader([&] { got = read_all(pair.fd[1]); });
    run(env);
    reader.join();
    EXPECT_EQ(drained, 1);
    EXPECT_TRUE(got == data);
}

TEST_F(Async, BufferCeiling) {
    qxasync_buf b;
    EXPECT_EQ(qxasync_connbuf_realloc(&b, -1), -1);
    EXPECT_EQ(qxasync_connbuf_realloc(&b, 10), 0);
    EXPECT_EQ(b.capacity(), 10 + QXASYNC_BUF_SPARE);
    EXPECT_EQ(qxasync_connbuf_realloc(&b, 5), 0);
    EXPECT_EQ(b.capacity(), 10 + QXASYNC_BUF_SPARE);
    qxasync_buf fresh;
    EXPECT_EQ(qxasync_connbuf_realloc(&fresh, QXASYNC_BUF_LIMIT + 1), -1);
    EXPECT_EQ(qxasync_connbuf_realloc(&fresh, QXASYNC_BUF_LIMIT), 0);
    // Within the capacity, which has its spare bytes, is a success.
    EXPECT_EQ(qxasync_connbuf_realloc(&fresh, QXASYNC_BUF_LIMIT + 1), 0);

    Pair pair;
    Probe p;
    qxasync_conn* c = wrap(pair.take(), &p, 0);
    std::vector<char> big(QXASYNC_BUF_LIMIT);
    EXPECT_EQ(qxasync_conn_send(c, big.data(), static_cast<int>(big.size())), 0);
    EXPECT_EQ(qxasync_conn_send(c, "x", 1), -1);
    EXPECT_EQ(c->out.count, QXASYNC_BUF_LIMIT);
    EXPECT_EQ(qxasync_conn_send_counted(c, "", 0), -1);
    qxasync_end_conn(c);
    run(env);
}

// ---- connecting ----

struct ConnectProbe {
    int null_results = 0;
    int conn_results = 0;
    int error = 0;
    bool returned = false;
    bool called_inside = false;
    T_env* env = nullptr;
};

int connect_handler(qxasync_conn* c, void* opaque, int) {
    auto* cp = static_cast<ConnectProbe*>(opaque);
    if (!cp->returned) cp->called_inside = true;
    if (!c) {
        ++cp->null_results;
        cp->error = WSAGetLastError();
        T_event_do_exit(cp->env);
        return 0;
    }
    ++cp->conn_results;
    qxasync_end_conn(c);
    T_event_do_exit(cp->env);
    return 1;
}

TEST_F(Async, ConnectReportsThroughTheLoop) {
    uint16_t port = 0;
    int ls = listen_on_loopback(&port);
    ASSERT_GE(ls, 0);
    ConnectProbe cp{};
    cp.env = env;
    qxasync_conn* c = qxasync_do_connect(env, htonl(INADDR_LOOPBACK), htons(port), 0, connect_handler, &cp, 2000);
    cp.returned = true;
    ASSERT_NE(c, nullptr);
    run(env);
    EXPECT_FALSE(cp.called_inside);
    EXPECT_EQ(cp.conn_results, 1);
    EXPECT_EQ(cp.null_results, 0);
    ::close(ls);
}

TEST_F(Async, RefusedConnect) {
    uint16_t port = 0;
    int ls = listen_on_loopback(&port);
    ::close(ls);  // nothing listens there now
    ConnectProbe cp{};
    cp.env = env;
    qxasync_conn* c = qxasync_do_connect(env, htonl(INADDR_LOOPBACK), htons(port), 0, connect_handler, &cp, 2000);
    cp.returned = true;
    if (c) run(env);
    EXPECT_EQ(cp.null_results, 1);
    EXPECT_EQ(cp.conn_results, 0);
    EXPECT_EQ(cp.error, WSAECONNREFUSED);
}

TEST_F(Async, ConnectTimeOutOnAFullBacklog) {
    uint16_t port = 0;
    int ls = listen_on_loopback(&port, 0);
    ASSERT_GE(ls, 0);
    // Fill the accept queue: further handshakes get no answer.
    std::vector<int> fillers;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int i = 0; i < 3; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(s);
    }
    ConnectProbe cp{};
    cp.env = env;
    qxasync_conn* c = qxasync_do_connect(env, htonl(INADDR_LOOPBACK), htons(port), 0, connect_handler, &cp, 150);
    cp.returned = true;
    ASSERT_NE(c, nullptr);
    run(env);
    EXPECT_EQ(cp.null_results, 1);
    EXPECT_EQ(cp.conn_results, 0);
    EXPECT_EQ(cp.error, WSAETIMEDOUT);
    for (int s : fillers) ::close(s);
    ::close(ls);
}

TEST_F(Async, AbortConnect) {
    uint16_t port = 0;
    int ls = listen_on_loopback(&port, 0);
    ConnectProbe cp{};
    cp.env = env;
    qxasync_conn* c = qxasync_do_connect(env, htonl(INADDR_LOOPBACK), htons(port), 0, connect_handler, &cp, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(qxasync_abort_connect(c), 0);
    EXPECT_EQ(qxasync_abort_connect(c), -1);
    run(env, 20);
    EXPECT_EQ(cp.conn_results, 0);
    EXPECT_EQ(cp.null_results, 0);
    ::close(ls);
}

int keep_once(qxasync_conn* c, void*, int) {
    auto* p = reinterpret_cast<Probe*>(c->spare);
    return ++p->connect_results == 1 ? 1 : 0;
}

TEST_F(Async, IdleTimeOut) {
    struct Case {
        const char* name;
        qxasync_handler timeout_handler;
        int timeouts;
    };
    const Case cases[] = {{"no handler ends it", nullptr, 0}, {"a handler keeps it once", keep_once, 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Pair pair;
        Probe p;
        qxasync_conn* c = qxasync_env_new_conn(env, pair.take());
        attach(c, &p, 4);
        c->idle_timeout = 40;
        c->timeout_handler = k.timeout_handler;
        qxasync_set_events(c);
        run(env);
        EXPECT_EQ(p.ended, 1);
        EXPECT_EQ(p.connect_results, k.timeouts);
        EXPECT_EQ(p.calls, 0);
    }
}

TEST_F(Async, PeerIsLocal) {
    qxasync_conn c;
    EXPECT_EQ(qxasync_peer_is_local(&c), 0);  // nothing known is not local
    c.peer_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(qxasync_peer_is_local(&c), 1);
    c.peer_addr = htonl(0x0a000001);
    EXPECT_EQ(qxasync_peer_is_local(&c), 0);
}

// A server that speaks CRLF lines: greets, answers one command, closes.
TEST_F(Async, LineServerOverCrLf) {
    uint16_t port = 0;
    int ls = listen_on_loopback(&port);
    ASSERT_GE(ls, 0);
    std::string command;
    std::thread server([&] {
        int s = ::accept(ls, nullptr, nullptr);
        if (s < 0) return;
        const char* parts[] = {"220 ready", "\r\n250-one\r", "\n250 two\r\n"};
        for (const char* part : parts) {
            write_all(s, part, std::strlen(part));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        char buf[64];
        for (;;) {
            ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            command.append(buf, static_cast<size_t>(n));
            if (command.find("\r\n") != std::string::npos) break;
        }
        write_all(s, "221 bye\r\n", 9);
        ::close(s);
    });
    static Probe probe;
    static std::vector<std::string> lines;
    lines.clear();
    probe = Probe{};
    static T_env* the_env;
    the_env = env;
    qxasync_handler on_connect = [](qxasync_conn* c, void*, int) {
        if (!c) {
            T_event_do_exit(the_env);
            return 0;
        }
        attach(c, &probe, 128, QXASYNC_LINE_MODE | QXASYNC_PARTIAL | QXASYNC_CRLF);
        probe.on_data = [](qxasync_conn* conn, char* d, int n) {
            if (!d) return 1;  // output drained
            lines.emplace_back(d, static_cast<size_t>(n));
            if (lines.back() == "250 two") return qxasync_conn_send(conn, "QUIT\r\n", 6) == 0 ? 1 : -1;
            return 1;
        };
        return 1;
    };
    ASSERT_NE(qxasync_do_connect(env, htonl(INADDR_LOOPBACK), htons(port), 0, on_connect, nullptr, 2000), nullptr);
    run(env);
    server.join();
    ::close(ls);
    EXPECT_EQ(lines, (std::vector<std::string>{"220 ready", "250-one", "250 two", "221 bye"}));
    EXPECT_EQ(command, "QUIT\r\n");
    EXPECT_EQ(probe.end_reason, QXASYNC_END_EOF);
}

TEST_F(Async, DrainedOutputCallsUnderTheSameGuard) {
    struct Case {
        const char* name;
        uint32_t mode;
        int calls;
        bool layer_ends;
    };
    const Case cases[] = {
        {"asks nothing after the drain", 0, QXASYNC_MAX_CALLS, true},
        {"one call per event", QXASYNC_ONE_CALL, 1, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Pair pair;
        Probe p;
        Finish fin{&p};
        p.on_data = [&](qxasync_conn*, char* d, int n) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(n, 0);
            if (p.calls == 1) T_event_do_timeout(env, 0, Finish::fire, &fin);
            return 1;
        };
        qxasync_conn* c = wrap(pair.take(), &p, 0, k.mode);
        ASSERT_EQ(qxasync_conn_send(c, "out", 3), 0);
        qxasync_set_events(c);
        run(env);
        EXPECT_EQ(p.calls, k.calls);
        EXPECT_EQ(fin.layer_ended, k.layer_ends);
        EXPECT_EQ(read_all(pair.fd[1]), "out");
    }
}

// Takes what the peer has got so far, then resumes the writes.
struct Resume {
    qxasync_conn* conn = nullptr;
    int fd = -1;
    std::string seen;
    static void fire(void* arg) {
        auto* r = static_cast<Resume*>(arg);
        char b[64];
        ssize_t n;
        while ((n = ::recv(r->fd, b, sizeof b, MSG_DONTWAIT)) > 0) r->seen.append(b, static_cast<size_t>(n));
        qxasync_conn_resume_write(r->conn);
    }
};

// Also when queued as an earlier write drains, which leaves the write watch
// armed: a suspended write must not leave on that watch.
TEST_F(Async, SuspendedWriteWaitsForItsResume) {
    for (bool after_drain : {false, true}) {
        SCOPED_TRACE(after_drain ? "queued as an earlier write drained" : "queued before the loop");
        Pair pair;
        Probe p;
        Resume resume;
        int drains = 0;
        auto hold_hello = [&](qxasync_conn* c) {
            ASSERT_EQ(qxasync_conn_send(c, "hello", 5), 0);
            qxasync_conn_suspend_write(c);
            EXPECT_EQ(qxasync_conn_pending(c), 0);
            resume.conn = c;
            T_event_do_timeout(env, 30, Resume::fire, &resume);
        };
        p.on_data = [&](qxasync_conn* c, char* d, int) {
            if (d) return 1;
            if (++drains == 1 && after_drain) hold_hello(c);
            else qxasync_end_conn(c);
            return 1;
        };
        qxasync_conn* c = wrap(pair.take(), &p, 0, QXASYNC_ONE_CALL);
        resume.fd = pair.fd[1];
        if (after_drain) ASSERT_EQ(qxasync_conn_send(c, "warm|", 5), 0);
        else hold_hello(c);
        qxasync_set_events(c);
        run(env);
        EXPECT_EQ(resume.seen, after_drain ? "warm|" : "") << "nothing held left before the resume";
        EXPECT_EQ(resume.seen + read_all(pair.fd[1]), after_drain ? "warm|hello" : "hello");
        EXPECT_EQ(p.ended, 1);
    }
}

TEST_F(Async, ConnectHandlerErrorEndsTheConnection) {
    uint16_t port = 0;
    int ls = listen_on_loopback(&port);
    ASSERT_GE(ls, 0);
    static int ended;
    ended = 0;
    qxasync_handler on_connect = [](qxasync_conn* c, void*, int) {
        if (!c) return 0;
        c->end_handler = [](qxasync_conn* conn) {
            ++ended;
            T_event_do_exit(conn->env);
        };
        return -1;
    };
    ASSERT_NE(qxasync_do_connect(env, htonl(INADDR_LOOPBACK), htons(port), 0, on_connect, nullptr, 2000), nullptr);
    run(env);
    EXPECT_EQ(ended, 1);
    int s = ::accept(ls, nullptr, nullptr);
    EXPECT_EQ(read_all(s), "");  // closed by its end
    ::close(s);
    ::close(ls);
}

// A time-out of 10 s or more is re-armed at most once a second; a shorter
// one at every change. Driven by a test clock and the timers alone.
TEST_F(Async, IdleTimerReArming) {
    struct Case {
        const char* name;
        int timeout;
        double activity_at;
        double quiet_until;  // no time-out yet at this time
        double fires_at;
    };
    const Case cases[] = {
        {"long time-out, activity within the second", 20000, 500, 19999, 20000},
        {"long time-out, activity after the second", 20000, 1500, 20000, 21500},
        {"short time-out, activity within the second", 5000, 500, 5000, 5500},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        static double now;
        const double t0 = 1e6;
        now = t0;
        T_event_set_clock(env, [](void*) { return now; }, nullptr);
        Pair pair;
        Probe p;
        p.exit_on_end = false;
        qxasync_conn* c = qxasync_env_new_conn(env, pair.take());
        attach(c, &p, 4);
        c->idle_timeout = k.timeout;
        qxasync_set_events(c);
        now = t0 + k.activity_at;
        qxasync_set_events(c);
        auto advance = [&](double t) {
            now = t0 + t;
            T_event_run_timers(env);
            T_event_run_timers(env);  // the end it scheduled
        };
        advance(k.quiet_until);
        EXPECT_EQ(p.ended, 0);
        advance(k.fires_at);
        EXPECT_EQ(p.ended, 1);
        T_event_set_clock(env, nullptr, nullptr);
    }
}

// ---- how output leaves ----

// An I/O layer over the plain socket that notes each write it is asked for.
std::vector<int> g_write_asks;
int noting_read(int sock, char* buf, int len) {
    ssize_t n = ::recv(sock, buf, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return QXASYNC_IO_AGAIN;
    return static_cast<int>(n);
}
int noting_write(int sock, const char* buf, int len) {
    g_write_asks.push_back(len);
    ssize_t n = ::send(sock, buf, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return QXASYNC_IO_AGAIN;
    return static_cast<int>(n);
}
int noting_close(int sock) { return ::close(sock); }
int noting_pending(int) { return 0; }
const qxasync_io_ops kNotingOps = {noting_read, noting_write, noting_close, noting_pending};

// One write readiness takes all the socket holds, and what a read handler
// queues is written before the loop goes on: a chunk per pass and a watch
// change per answer made large transfers and request-answer traffic slow.
TEST_F(Async, OutputLeavesInOneWriteAsSoonAsItIsQueued) {
    constexpr int kSize = 64 * 1024;
    struct Case {
        const char* name;
        bool from_read_handler;
    };
    const Case cases[] = {{"queued before the loop runs", false}, {"queued by a read handler", true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        g_write_asks.clear();
        Pair pair;
        int big = 1 << 20;
        setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(pair.fd[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        const std::string data(kSize, 'x');
        Probe p;
        // Asks made by the time the loop's next timers run.
        size_t asks_by_next_timers = 0;
        struct Look {
            size_t* into;
            static void fire(void* arg) { *static_cast<Look*>(arg)->into = g_write_asks.size(); }
        } look{&asks_by_next_timers};
        int drained = 0;
        p.on_data = [&](qxasync_conn* c, char* d, int) {
            if (!d) {
                ++drained;
                qxasync_end_conn(c);
                return 1;
            }
            EXPECT_EQ(qxasync_conn_send(c, data.data(), kSize), 0);
            T_event_do_timeout(env, 0, Look::fire, &look);
            return 1;
        };
        qxasync_conn* c = wrap(pair.take(), &p, k.from_read_handler ? 4 : 0);
        c->io = &kNotingOps;
        if (k.from_read_handler) {
            ASSERT_TRUE(write_all(pair.fd[1], "ping", 4));
        } else {
            ASSERT_EQ(qxasync_conn_send(c, data.data(), kSize), 0);
            qxasync_set_events(c);
        }
        run(env);
        EXPECT_EQ(drained, 1);
        ASSERT_FALSE(g_write_asks.empty());
        EXPECT_EQ(g_write_asks[0], kSize);
        if (k.from_read_handler) {
            EXPECT_EQ(asks_by_next_timers, 1u);
        }
        EXPECT_EQ(read_all(pair.fd[1]), data);
    }
}

}  // namespace
