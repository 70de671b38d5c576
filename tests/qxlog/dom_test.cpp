/*
 * Tests the domain service from the inside out: the parsers run on byte streams built here, and
 * then the worker asks portmappers and name servers and puts what it learns into the in-process
 * driver. In the portmapper tests a held packet stands for the traffic that caused the request;
 * its id goes along with the request, and the tests poll the driver until it passes, then look at
 * the tables. The portmapper is a scripted thread or a real rpcbind in a network namespace, and
 * names come from dnsmasq or a hosts file. Worker, port, time-outs and name cache belong to the
 * whole process, so the fixtures stop the worker and set what the next test relies on.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/qxobj/qxobjfile.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxresolver.h"
#include "platform/driver/qxdriver.h"
#include "qxlog/qxlog_dom.h"
#include "log_fixture.h"
#include "tests/lib/qxu/async_fixture.h"
#include "tests/lib/qxu/dnsmasq_fixture.h"

// Passed to posix_spawn, so that the programs started here inherit the test's environment.
extern char** environ;

namespace {

// Appends a word in network order, as RPC messages have it: 1 becomes 00 00 00 01.
void put(std::vector<uint8_t>& b, uint32_t w) {
    w = htonl(w);
    const auto* p = reinterpret_cast<const uint8_t*>(&w);
    b.insert(b.end(), p, p + 4);
}

// A DUMP reply body: xid, reply, accepted, null verifier, success, entries.
std::vector<uint8_t> reply_body(uint32_t xid, const std::vector<QxPmapEntry>& es, uint32_t stat = 0,
                                uint32_t accept = 0) {
    std::vector<uint8_t> b;
    put(b, xid);
    put(b, 1);
    put(b, stat);
    put(b, 0);
    put(b, 0);
    put(b, accept);
    // A 1 goes before each entry and a 0 ends the list. With the three entries of kMaps the body
    // has 6 + 3 * 5 + 1 = 22 words, or 88 bytes.
    for (const QxPmapEntry& e : es) {
        put(b, 1);
        put(b, e.program);
        put(b, e.version);
        put(b, e.protocol);
        put(b, e.port);
    }
    put(b, 0);
    return b;
}

// The body in record-marked fragments of at most frag bytes.
std::vector<uint8_t> marked(const std::vector<uint8_t>& body, size_t frag) {
    std::vector<uint8_t> out;
    for (size_t off = 0; off < body.size(); off += frag) {
        size_t n = std::min(frag, body.size() - off);
        // The top bit marks the last fragment and the rest is its length. The 88-byte body cut at
        // 12 gives seven fragments of 12 and a last one of 4, whose mark is 0x80000004.
        put(out, static_cast<uint32_t>(n) | (off + n == body.size() ? 0x80000000u : 0));
        out.insert(out.end(), body.begin() + static_cast<long>(off), body.begin() + static_cast<long>(off + n));
    }
    return out;
}

const std::vector<QxPmapEntry> kMaps = {{100000, 2, 6, 111}, {100000, 2, 17, 111}, {100003, 3, 6, 2049}};

// Compares the entries as raw bytes, which holds as long as the struct has no padding between its
// fields.
bool same(const std::vector<QxPmapEntry>& a, const std::vector<QxPmapEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0) return false;
    return true;
}

}  // namespace

TEST(DomainService, DomainLines) {
    struct Case {
        const char* what;
        const char* text;
        bool ok;
        size_t domains;
        uint32_t first;
        size_t patterns;
    };
    // One pattern more than a domain may have. The string has to outlive the table below, which
    // points into it.
    std::string many = "d:1";
    for (int i = 0; i < QXDOM_MAX_PATTERNS + 1; ++i) many += " p" + std::to_string(i) + ".com";
    // The number is hexadecimal, so 1f is 31, and it is read after the colon if there is one. A
    // single bad line makes the whole text fail, while blank lines are passed over.
    const Case cases[] = {
        {"prefix and number", "dom_a:1f example.com .test.org\n", true, 1, 0x1f, 2},
        {"no colon: read from its start", "3 a.com\nb:4 b.com c.com\n", true, 2, 3, 1},
        {"blank lines", "\n  \nx:0 a\n", true, 1, 0, 1},
        {"number not hex", "x:zz a.com\n", false, 0, 0, 0},
        {"no number", "x:\n", false, 0, 0, 0},
        {"too many patterns", many.c_str(), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<QxDomain> out;
        ASSERT_EQ(qxdom_parse(c.text, &out), c.ok);
        if (!c.ok) continue;
        ASSERT_EQ(out.size(), c.domains);
        EXPECT_EQ(out[0].number, c.first);
        EXPECT_EQ(out[0].patterns.size(), c.patterns);
    }
}

TEST(DomainService, PortmapperReplies) {
    const uint32_t xid = 77;
    std::vector<uint8_t> body = reply_body(xid, kMaps);
    // One entry more than the parser accepts, and no closing 0. The five words after the xid make
    // a normal reply head, so the number of entries is what must stop it.
    std::vector<uint8_t> endless;
    put(endless, xid);
    for (uint32_t w : {1u, 0u, 0u, 0u, 0u}) put(endless, w);
    for (int i = 0; i < QXDOM_MAX_MAPS + 1; ++i)
        for (uint32_t w : {1u, 1u, 1u, 6u, 1u}) put(endless, w);
    auto bad_follow = reply_body(xid, kMaps);
    // The last byte is the low one of the closing 0; with 2 there the word means neither another
    // entry nor the end.
    bad_follow[bad_follow.size() - 1] = 2;  // value-follows word 2
    auto with_verifier = [&] {
        std::vector<uint8_t> b;
        put(b, xid);
        put(b, 1);
        put(b, 0);
        put(b, 1);  // a verifier of 5 bytes, padded
        put(b, 5);
        // Five bytes of verifier take eight in the message, as RPC pads to whole words. Skipping
        // just five would put the parser three bytes short, and it would read the accept status
        // from the wrong place.
        for (int i = 0; i < 8; ++i) b.push_back(0xee);
        put(b, 0);
        put(b, 1);
        for (uint32_t w : {100000u, 2u, 6u, 111u}) put(b, w);
        put(b, 0);
        return b;
    }();
    // A bare mark that announces 2147483647 bytes. It has to be refused from the mark alone, since
    // waiting for the rest would go on without end.
    std::vector<uint8_t> huge_mark;
    put(huge_mark, 0x7fffffffu);
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        int result;
        size_t entries;
    };
    // The results are 1 for a complete reply, 0 for one that needs more bytes and -1 for one that
    // can never become valid.
    const Case cases[] = {
        {"one fragment", marked(body, body.size()), 1, 3},
        {"split into fragments", marked(body, 12), 1, 3},
        {"a verifier of its own", marked(with_verifier, with_verifier.size()), 1, 1},
        {"no entries", marked(reply_body(xid, {}), 100), 1, 0},
        {"wrong xid", marked(reply_body(xid + 1, kMaps), 1000), -1, 0},
        {"denied", marked(reply_body(xid, {}, 1), 1000), -1, 0},
        {"not accepted", marked(reply_body(xid, {}, 0, 1), 1000), -1, 0},
        {"bad value-follows word", marked(bad_follow, 1000), -1, 0},
        {"endless entries", marked(endless, 65000), -1, 0},
        {"a fragment past any reply", huge_mark, -1, 0},
        {"last fragment not yet here", [&] {
             auto m = marked(body, 12);
             // One byte of the last four-byte fragment is left, so the parser has its mark but not
             // its data.
             m.resize(m.size() - 3);
             return m;
         }(), 0, 0},
        {"nothing yet", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<QxPmapEntry> out;
        EXPECT_EQ(qx_pmap_parse(c.stream.data(), c.stream.size(), xid, &out), c.result);
        if (c.result == 1) {
            EXPECT_EQ(out.size(), c.entries);
        }
    }
    std::vector<QxPmapEntry> out;
    // Fragments of 7 bytes split most words in two, and here the entries themselves are compared,
    // not just counted.
    auto s = marked(body, 7);
    ASSERT_EQ(qx_pmap_parse(s.data(), s.size(), xid, &out), 1);
    EXPECT_TRUE(same(out, kMaps));
}

namespace {

// A portmapper that answers by a script: reads the call, then writes what
// reply() makes of its xid, or closes.
class FakePortmapper {
public:
    using Reply = std::vector<uint8_t> (*)(uint32_t xid);
    explicit FakePortmapper(Reply reply) : reply_(reply) {
        // The socket listens before the thread starts, so a client may connect as soon as the
        // constructor returns; the connection waits until accept takes it.
        fd_ = asynctest::listen_on_loopback(&port_);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // The call is a 4-byte record mark and ten words: xid, message type, RPC version,
            // program, version, procedure, and two words each for empty credentials and verifier.
            uint8_t call[44];
            size_t got = 0;
            while (got < sizeof call) {
                ssize_t n = recv(c, call + got, sizeof call - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            uint32_t xid;
            std::memcpy(&xid, call + 4, 4);
            // The xid is turned to host order because put turns it back when the reply is built.
            std::vector<uint8_t> r = reply_(ntohl(xid));
            if (!r.empty()) send(c, r.data(), r.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    ~FakePortmapper() {
        // Wakes a thread still waiting in accept when no client ever came; without that the join
        // below would hang.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    Reply reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

class Pmap : public ::testing::Test {
protected:
    void SetUp() override {
        drv_ = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv_);
        drv_->reset();
        ASSERT_EQ(qx_kernel_open(), 0);
        qxdom_set_pmap_timeout(2);
    }
    void TearDown() override {
        // The worker goes first, so that it has no request in hand while the port changes under
        // it.
        stop_server();
        qxdom_set_pmap_port(111);
    }
    // Holds a packet that the kernel lets through once released.
    uint32_t held() {
        QxDrvTuple t{0x0100007f, 1000, 0x0100007f, 2049, 6};
        uint32_t id = drv_->hold_packet(t);
        // The key repeats the packet's own five values; a different tuple here would not match the
        // packet.
        drv_->table_put("accepted", {t.src, t.sport, t.dst, t.dport, t.proto}, {});
        return id;
    }
    // Waits (bounded) until the packet is no longer held.
    bool released(uint32_t id) {
        // At most 500 waits of 10 ms, about five seconds.
        for (int i = 0; i < 500 && drv_->packet_state(id) == QxDrvPacket::held; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A packet that was dropped is no longer held either, so the state has to be passed and
        // not just changed.
        return drv_->packet_state(id) == QxDrvPacket::passed;
    }
    std::shared_ptr<QxDriver> drv_;
};

// In network order, the form in which the tables keep a host.
const uint32_t kLoop = htonl(INADDR_LOOPBACK);

}  // namespace

TEST_F(Pmap, HostsThatDoNotAnswerCompletely) {
    struct Case {
        const char* what;
        FakePortmapper::Reply reply;
    };
    // In each case the host counts as not responding, the packet is let go all the same and no
    // service is entered. The second reply has all three entries and lacks only the closing word;
    // even so, none of them may reach the table.
    const Case cases[] = {
        {"closes at once", [](uint32_t) { return std::vector<uint8_t>{}; }},
        {"closes before the last value-follows word",
         [](uint32_t xid) {
             auto m = marked(reply_body(xid, kMaps), 1000);
             m.resize(m.size() - 4);
             return m;
         }},
        {"wrong xid", [](uint32_t xid) { return marked(reply_body(xid + 1, kMaps), 1000); }},
        {"denied", [](uint32_t xid) { return marked(reply_body(xid, {}, 1), 1000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the tables, so that the entry left by the case before cannot satisfy this one.
        drv_->reset();
        FakePortmapper peer(c.reply);
        qxdom_set_pmap_port(peer.port());
        uint32_t id = held();
        qx_checkpmap(kLoop, id);
        EXPECT_TRUE(released(id));
        EXPECT_TRUE(drv_->faults().empty());
        EXPECT_TRUE(drv_->table_get("pmap_not_responding", std::vector<uint32_t>{kLoop}).has_value());
        EXPECT_TRUE(drv_->table_rows("rpc_serv").empty());
    }
    // A refused connection.
    drv_->reset();
    uint16_t closed = 0;
    // Taking a port from the system and closing it again gives one that refuses connections.
    close(asynctest::listen_on_loopback(&closed));  // nothing listens there now
    qxdom_set_pmap_port(closed);
    uint32_t id = held();
    qx_checkpmap(kLoop, id);
    EXPECT_TRUE(released(id));
    EXPECT_TRUE(drv_->faults().empty());
    EXPECT_TRUE(drv_->table_get("pmap_not_responding", std::vector<uint32_t>{kLoop}).has_value());
}

TEST_F(Pmap, AnswerGoesToTheTables) {
    // Fragments of 20 bytes, so the worker has to put the reply together from several.
    FakePortmapper peer([](uint32_t xid) { return marked(reply_body(xid, kMaps), 20); });
    qxdom_set_pmap_port(peer.port());
    uint32_t id = held();
    qx_checkpmap(kLoop, id);
    EXPECT_TRUE(released(id));
    EXPECT_TRUE(drv_->faults().empty());
    auto rows = drv_->table_rows("rpc_serv");
    ASSERT_EQ(rows.size(), 3u);
    // The key is host, protocol and port, and the value is the program. The third entry of kMaps,
    // program 100003 on TCP port 2049, is found this way; its version is not stored.
    auto e = drv_->table_get("rpc_serv", std::vector<uint32_t>{kLoop, 6, 2049});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->value, (std::vector<uint32_t>{100003}));
    EXPECT_TRUE(drv_->table_get("rpc_serv_hosts", std::vector<uint32_t>{kLoop}).has_value());
}

TEST_F(Pmap, RefusedRequestStillReleasesThePacket) {
    // A portmapper that accepts and never answers keeps the worker busy
    // while the requests pile up; no timer frees it, so a loaded machine
    // cannot drain the queue early. Closing the listener resets the
    // connection and lets the worker go.
    uint16_t port = 0;
    int fd = asynctest::listen_on_loopback(&port);
    qxdom_set_pmap_port(port);
    // Long enough that the reply time-out cannot end the worker's wait during the test.
    qxdom_set_pmap_reply_timeout(60000);
    uint32_t first = held();
    qx_checkpmap(kLoop, first);
    // Fill the queue only once the worker has taken the first request and
    // waits on the portmapper; before that it could still take one more.
    pollfd connected{fd, POLLIN, 0};
    // A listening socket becomes readable when a connection is waiting. The kernel completes the
    // connection without an accept, so this shows that the worker has called and now waits for an
    // answer.
    ASSERT_EQ(poll(&connected, 1, 10000), 1) << "the worker never called the portmapper";
    int refused = 0;
    // The bound ends the loop even if no request is ever refused; the check below then fails
    // instead of the test hanging.
    for (int i = 0; i < 200000 && refused == 0; ++i) refused = qxdom_request(QXDOM_RELOAD, 0, 0) != 0;
    ASSERT_EQ(refused, 1) << "the queue never filled";
    // Another tuple than the one held() uses, so the two packets can be told apart.
    QxDrvTuple t{0x0200007f, 1001, 0x0100007f, 111, 6};
    uint32_t id = drv_->hold_packet(t);
    drv_->table_put("accepted", {t.src, t.sport, t.dst, t.dport, t.proto}, {});
    // No worker will ever see this request, so the refusing call has to release the packet itself;
    // the state is therefore checked without waiting.
    EXPECT_EQ(qxdom_request(QXDOM_PMAP, kLoop, id), -1);
    EXPECT_EQ(drv_->packet_state(id), QxDrvPacket::passed) << "released at once";
    close(fd);
    EXPECT_TRUE(released(first));
    stop_server();
    EXPECT_TRUE(drv_->faults().empty());
    // Without this, later tests would inherit the long wait.
    qxdom_set_pmap_reply_timeout(0);
}

TEST_F(Pmap, LostWorkerIsStartedAgain) {
    FakePortmapper peer([](uint32_t xid) { return marked(reply_body(xid, kMaps), 1000); });
    qxdom_set_pmap_port(peer.port());
    ASSERT_EQ(make_dom_server(), 0);
    // From here on the request finds no worker and has to start one before it can be served.
    stop_server();  // the worker's socket is gone
    uint32_t id = held();
    qx_checkpmap(kLoop, id);
    EXPECT_TRUE(released(id));
    EXPECT_EQ(qxdom_running(), 1);
}

namespace {

// rpcbind in a network namespace of its own (it has no port option): its
// loopback is the namespace's, entered by a thread through setns.
class Rpcbind {
public:
    Rpcbind() {
        // A missing program leaves installed_ false and the test is skipped. The failures after
        // this point leave it true, and they fail the test.
        if (access("/usr/sbin/rpcbind", X_OK) != 0) {
            reason_ = "rpcbind is not installed (apt-get install rpcbind)";
            return;
        }
        installed_ = true;
        // The mount namespace lets rpcbind have an empty /run of its own, apart from the host's.
        // unshare runs the shell in its own process and the shell does the same with rpcbind, so
        // pid_ stays the process to look up in /proc and to stop later.
        const char* argv[] = {"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                              "mount -t tmpfs none /run && ip link set lo up && exec /usr/sbin/rpcbind -f", nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            pid_ = 0;
            reason_ = "cannot start unshare";
            return;
        }
        // The inode number identifies a namespace. Until unshare has done its work the child still
        // shows the test's own number, and entering it then would lead to the host's network.
        struct stat mine {};
        stat("/proc/thread-self/ns/net", &mine);
        // At most 200 rounds of 20 ms, about four seconds.
        for (int i = 0; i < 200 && !ok_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::string ns = "/proc/" + std::to_string(pid_) + "/ns/net";
            struct stat theirs {};
            if (stat(ns.c_str(), &theirs) != 0 || theirs.st_ino == mine.st_ino) continue;
            nsfd_ = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            // Having the namespace is not enough: rpcbind may still be starting, so a connection
            // to its port decides.
            ok_ = nsfd_ >= 0 && in_namespace([] {
                      int s = socket(AF_INET, SOCK_STREAM, 0);
                      sockaddr_in sa{};
                      sa.sin_family = AF_INET;
                      sa.sin_port = htons(111);
                      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                      bool up = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
                      close(s);
                      return up;
                  });
            if (!ok_ && nsfd_ >= 0) {
                // The next round opens the namespace again, so the descriptor is given back first.
                close(nsfd_);
                nsfd_ = -1;
            }
        }
        if (!ok_) reason_ = "rpcbind did not answer in its namespace";
    }
    ~Rpcbind() {
        if (nsfd_ >= 0) close(nsfd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Collects the child, so that no zombie stays behind for the rest of the test run.
            waitpid(pid_, nullptr, 0);
        }
    }
    bool installed() const { return installed_; }
    bool ok() const { return ok_; }
    const std::string& reason() const { return reason_; }
    // Runs fn on a thread inside the namespace.
    template <typename Fn>
    decltype(std::declval<Fn>()()) in_namespace(Fn fn) {
        // This value comes back if the namespace cannot be entered, so a caller has to choose a
        // result that can be told from it.
        decltype(fn()) r{};
        // setns moves just the calling thread. Using a thread that ends afterwards keeps the
        // test's own thread in the host's network.
        std::thread t([&] {
            if (setns(nsfd_, CLONE_NEWNET) == 0) r = fn();
        });
        t.join();
        return r;
    }
    // The rows of "rpcinfo -p" as {program, protocol number, port}.
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> rpcinfo() {
        return in_namespace([] {
            std::set<std::tuple<uint32_t, uint32_t, uint32_t>> rows;
            int out[2];
            if (pipe(out) != 0) return rows;
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
            const char* argv[] = {"/usr/sbin/rpcinfo", "-p", "127.0.0.1", nullptr};
            pid_t p = 0;
            // rpcinfo is installed in one of two places; the second is tried when the first cannot
            // be started.
            if (posix_spawn(&p, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ) != 0)
                posix_spawn(&p, "/usr/bin/rpcinfo", &fa, nullptr, const_cast<char* const*>(argv), environ);
            posix_spawn_file_actions_destroy(&fa);
            // The test's copy of the write end has to go, or the read loop would never see the end
            // of the output.
            close(out[1]);
            std::string text;
            char buf[512];
            ssize_t n;
            while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
            close(out[0]);
            // Waiting comes after reading, since a child with more output than the pipe holds
            // would block and never exit.
            waitpid(p, nullptr, 0);
            std::istringstream in(text);
            std::string line;
            std::getline(in, line);  // the heading
            while (std::getline(in, line)) {
                std::istringstream w(line);
                uint32_t prog, vers, port;
                std::string proto;
                // The version is read but left out, and the set joins equal rows: a program
                // offered in versions 2, 3 and 4 on one port counts once. That matches rpc_serv,
                // which has no version either.
                if (w >> prog >> vers >> proto >> port) rows.insert({prog, proto == "tcp" ? 6u : 17u, port});
            }
            return rows;
        });
    }
    int nsfd() const { return nsfd_; }

private:
    pid_t pid_ = 0;
    int nsfd_ = -1;
    bool installed_ = false;
    bool ok_ = false;
    std::string reason_;
};

}  // namespace

TEST_F(Pmap, RpcbindAnswersInItsNamespace) {
    Rpcbind rpc;
    if (!rpc.installed()) GTEST_SKIP() << rpc.reason();
    ASSERT_TRUE(rpc.ok()) << rpc.reason();
    auto expected = rpc.rpcinfo();
    ASSERT_FALSE(expected.empty());

    std::vector<QxPmapEntry> direct;
    // Asks without the worker first, so a failure here lies in the call itself and not in the
    // service around it.
    EXPECT_EQ(rpc.in_namespace([&] { return qx_pmap_getmaps(kLoop, &direct); }), 0);
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> got;
    for (const QxPmapEntry& e : direct) got.insert({e.program, e.protocol, e.port});
    EXPECT_EQ(got, expected);

    // The worker started inside the namespace serves the trap.
    ASSERT_EQ(rpc.in_namespace([] { return make_dom_server() + 1; }), 1);
    uint32_t id = held();
    qx_checkpmap(kLoop, id);
    EXPECT_TRUE(released(id));
    EXPECT_TRUE(drv_->faults().empty());
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> rows;
    for (const QxDrvEntry& e : drv_->table_rows("rpc_serv")) {
        ASSERT_EQ(e.key.size(), 3u);
        ASSERT_EQ(e.value.size(), 1u);
        EXPECT_EQ(e.key[0], kLoop);
        // Put in the order rpcinfo() uses, which is program, protocol and port.
        rows.insert({e.value[0], e.key[1], e.key[2]});
    }
    EXPECT_EQ(rows, expected);
}

namespace {

class DomainCheck : public ::testing::Test {
protected:
    // One name server and one hosts file serve the whole suite, so a test that changes the hosts
    // file has to empty it again.
    static void SetUpTestSuite() {
        dns_ = new Dnsmasq({
            "--ptr-record=5.0.0.10.in-addr.arpa,www.example.com",
            "--address=/www.example.com/10.0.0.5",
            "--ptr-record=6.0.0.10.in-addr.arpa,host.other.org",
            "--address=/host.other.org/10.0.0.6",
            // A reverse name whose forward look-up does not give the address.
            "--ptr-record=7.0.0.10.in-addr.arpa,spoof.example.com",
            "--address=/spoof.example.com/10.9.9.9",
        });
        hosts_ = new ResolverHostsFile("qxlog_hosts", "# empty\n");
    }
    static void TearDownTestSuite() {
        delete dns_;
        delete hosts_;
        hosts_ = nullptr;
    }
    void SetUp() override {
        if (!dns_->installed()) GTEST_SKIP() << dns_->reason();
        ASSERT_TRUE(dns_->ok()) << dns_->reason();
        drv_ = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv_);
        drv_->reset();
        ASSERT_EQ(qx_kernel_open(), 0);
        // Names looked up by an earlier test would otherwise answer for this one.
        qxdom_cache_reset();
        // The numbers become bit positions in the driver: example.com belongs to both domains and
        // other.org to the second alone.
        qxdom_load("dom_a:1 example.com\ndom_b:4 other.org example.com\n");
    }
    void TearDown() override { stop_server(); }
    static Dnsmasq* dns_;
    static ResolverHostsFile* hosts_;
    std::shared_ptr<QxDriver> drv_;
};
Dnsmasq* DomainCheck::dns_;
ResolverHostsFile* DomainCheck::hosts_ = nullptr;

}  // namespace

TEST_F(DomainCheck, BitsReachTheDriver) {
    struct Case {
        const char* addr;
        uint32_t bits;
    };
    const Case cases[] = {
        {"10.0.0.5", (1u << 1) | (1u << 4)},
        {"10.0.0.6", 1u << 4},
        {"10.0.0.7", 0},  // unconfirmed reverse name
        {"10.0.0.8", 0},  // no name at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        uint32_t a = inet_addr(c.addr);
        qx_do_checkdom(a);
        auto s = drv_->settings();
        // An address without a domain still needs an entry with no bits set; a missing entry would
        // mean that it was never checked.
        ASSERT_EQ(s.domains.count(a), 1u);
        EXPECT_EQ(s.domains[a], c.bits);
    }
    // Through the worker, as the kernel's domain record asks.
    uint32_t a = inet_addr("10.0.0.6");
    // Removes the answer of the direct call above, which gave the same bits for this address.
    drv_->reset();
    ASSERT_EQ(qxdom_request(QXDOM_CHECKDOM, a, 0), 0);
    for (int i = 0; i < 500 && drv_->settings().domains.count(a) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(drv_->settings().domains[a], 1u << 4);
}

TEST_F(DomainCheck, HostNameReplies) {
    struct Seen {
        std::vector<std::string> names;
    } seen;
    auto cb = [](void* user, const char* name, void*) { static_cast<Seen*>(user)->names.emplace_back(name); };
    ASSERT_EQ(qxdom_hostname(inet_addr("10.0.0.5"), cb, &seen, nullptr), 0);
    // An address without a name is answered as well, with an empty string, so that the asker is
    // not left waiting.
    ASSERT_EQ(qxdom_hostname(inet_addr("10.0.0.8"), cb, &seen, nullptr), 0);
    struct Ctx {
        Seen* s;
        int ticks;
    } ctx{&seen, 0};
    // Static, so that the function can name itself to set the next timer and still capture
    // nothing, as a plain function pointer requires.
    static void (*tick)(void*) = [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        // Ends with both replies, or after 500 ticks of 10 ms if one never comes.
        if (c->s->names.size() == 2 || ++c->ticks > 500) T_event_do_exit(nullptr);
        else T_event_do_timeout(nullptr, 10, tick, p);
    };
    T_event_do_timeout(nullptr, 0, tick, &ctx);
    T_event_do_mainloop(nullptr);
    EXPECT_EQ(seen.names, (std::vector<std::string>{"www.example.com", ""}));
}

TEST_F(DomainCheck, OneCacheServesTheCheckAndTheHostName) {
    // The suite's hosts file, which the resolver reads on every look-up.
    const std::string hosts = testing::TempDir() + "qxlog_hosts." + std::to_string(getpid());
    auto write_hosts = [&](const char* text) { std::ofstream(hosts, std::ios::trunc) << text; };
    // Turns the reply by callback into a return value by running the loop until it has come.
    auto hostname = [](uint32_t a) {
        struct Got {
            std::string name;
            bool done = false;
        } got;
        auto cb = [](void* user, const char* name, void*) {
            static_cast<Got*>(user)->name = name;
            static_cast<Got*>(user)->done = true;
        };
        EXPECT_EQ(qxdom_hostname(a, cb, &got, nullptr), 0);
        logtest::run_loop_until([&] { return got.done; }, 5000);
        return got.name;
    };
    // The name server has no record for this address, so a name can come only from the hosts file
    // or the cache.
    const uint32_t a = inet_addr("10.0.0.9");
    write_hosts("10.0.0.9 cached.example.com\n");
    qx_do_checkdom(a);
    EXPECT_EQ(drv_->settings().domains[a], (1u << 1) | (1u << 4));
    // The name changes; the host-name reply still gives the one the domain
    // check looked up, until the cache is dropped.
    write_hosts("10.0.0.9 moved.other.org\n");
    // The old name here shows that the reply came from the cache entry made by qx_do_checkdom, as
    // the file already says otherwise.
    EXPECT_EQ(hostname(a), "cached.example.com");
    qxdom_cache_reset();
    EXPECT_EQ(hostname(a), "moved.other.org");
    write_hosts("# empty\n");
}

namespace {
// Adds nothing to the base; it gives these tests a suite name of their own.
class PropsDir : public logtest::LogDir {};
}  // namespace

TEST_F(PropsDir, ConnectTimeOutFromTheObjectsDatabase) {
    // Unlike the 3 in the database, so the check below shows that starting the worker read the
    // setting.
    qxdom_set_pmap_timeout(10);
    load_objects("(\n\t:props (props\n\t\t:pmap_connect_timeout (3)\n\t)\n)\n");
    ASSERT_EQ(make_dom_server(), 0);
    EXPECT_EQ(qxdom_pmap_timeout(), 3);
    stop_server();
    // The settings are read again only when the databases have changed.
    qxdom_set_pmap_timeout(10);
    ASSERT_EQ(make_dom_server(), 0);
    EXPECT_EQ(qxdom_pmap_timeout(), 10);
    stop_server();
    // Freeing and loading again counts as a change, so the next start takes the new value.
    objfile_free_databases();
    load_objects("(\n\t:props (props\n\t\t:pmap_connect_timeout (5)\n\t)\n)\n");
    ASSERT_EQ(make_dom_server(), 0);
    EXPECT_EQ(qxdom_pmap_timeout(), 5);
    stop_server();
    objfile_free_databases();
    qxdom_set_pmap_timeout(10);
}
