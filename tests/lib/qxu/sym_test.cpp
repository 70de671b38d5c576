#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxdns.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxresolver.h"
#include "lib/qxu/qxsym.h"
#include "platform/registry/registry.h"

namespace fs = std::filesystem;

namespace {

uint32_t ip(const char* text) { return inet_addr(text); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A directory of its own with the log, a hosts file for the resolver and no
// DNS server (a closed loopback port).
class Sym : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxsym-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(qx_log_open((dir_ / "test.log").c_str(), 0), 0);
        write(dir_ / "hosts", "10.5.5.5 filehost.test filehost\n10.5.5.6 second.test\n");
        qx_resolver_set_hosts_file((dir_ / "hosts").c_str());
        qxdns_set_server(htonl(INADDR_LOOPBACK), 9);
        qxdns_set_timeout(200);
        sym_set_database_dir("/etc");
        sym_set_netmasks_file((dir_ / "netmasks").c_str());
        sym_set_reverse_lookups(0);
    }
    void TearDown() override {
        sym_set_database_dir(nullptr);
        sym_set_netmasks_file(nullptr);
        qx_resolver_set_hosts_file(nullptr);
        qx_log_close();
        fs::remove_all(dir_);
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    std::string log() { return slurp(dir_ / "test.log"); }

    fs::path dir_;
};

// Every entry of a services file, first line of each name and protocol.
std::map<std::pair<std::string, std::string>, int> services_of(const char* path) {
    std::map<std::pair<std::string, std::string>, int> out;
    EXPECT_TRUE(sym_read_services(
        path,
        [](const qx_servent& s, void* arg) {
            static_cast<std::map<std::pair<std::string, std::string>, int>*>(arg)->emplace(
                std::make_pair(std::string(s.name), std::string(s.proto)), s.port);
        },
        &out));
    return out;
}

TEST_F(Sym, NetbaseServicesAgreeWithGlibc) {
    struct Case {
        const char* name;
        const char* proto;
    } cases[] = {
        {"ftp", "tcp"},    {"ssh", "tcp"},    {"telnet", "tcp"},   {"smtp", "tcp"},  {"domain", "udp"},
        {"domain", "tcp"}, {"http", "tcp"},   {"www", "tcp"},      {"ntp", "udp"},   {"snmp", "udp"},
        {"https", "tcp"},  {"imap2", "tcp"},  {"imap", "tcp"},     {"ldap", "tcp"},  {"syslog", "udp"},
        {"exec", "tcp"},   {"biff", "udp"},   {"comsat", "udp"},   {"echo", "tcp"},  {"dicom", "tcp"},
        {"fsp", "udp"},    {"isakmp", "udp"}, {"kerberos", "udp"}, {"login", "tcp"}, {"who", "udp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.proto);
        const servent* se = getservbyname(c.name, c.proto);
        ASSERT_NE(se, nullptr) << "netbase lacks the entry";
        const uint32_t port = static_cast<uint16_t>(se->s_port);
        const std::string want_name = se->s_name;
        uint32_t v = 0;
        EXPECT_STREQ(getsym(c.name, c.proto, &v), c.proto);
        EXPECT_EQ(v, port);
        // Back from the port to the entry's own name, as the system gives it.
        const servent* back = getservbyport(static_cast<int>(port), c.proto);
        ASSERT_NE(back, nullptr);
        const std::string back_name = back->s_name;
        EXPECT_STREQ(getname(port, c.proto, nullptr), back_name.c_str());
        const servent* any = getservbyname(c.name, nullptr);
        ASSERT_NE(any, nullptr);
        const uint32_t any_port = static_cast<uint16_t>(any->s_port);
        EXPECT_STREQ(getsym(c.name, "services", &v), "services");
        EXPECT_EQ(v, any_port);
        const servent* by_port = getservbyport(static_cast<int>(any_port), nullptr);
        ASSERT_NE(by_port, nullptr);
        EXPECT_STREQ(names_service_name(static_cast<int>(any_port)), by_port->s_name);
    }
    // The edge case the tables are known by: ftp is port 21 in network order.
    uint32_t v = 0;
    EXPECT_STREQ(getsym("ftp", "services,tcp", &v), "services");
    EXPECT_EQ(v, htons(21));
    EXPECT_STREQ(names_service_name_proto(htons(53), IPPROTO_UDP), "domain");
    EXPECT_STREQ(names_service_name_proto(htons(21), IPPROTO_UDP), "fsp");
    EXPECT_STREQ(names_service_name(htons(21)), "ftp");
}

TEST_F(Sym, EveryNetbaseServiceAgreesWithGlibc) {
    auto all = services_of("/etc/services");
    ASSERT_GT(all.size(), 100u);
    for (const auto& [key, port] : all) {
        const auto& [name, proto] = key;
        if (proto != "tcp" && proto != "udp") continue;
        SCOPED_TRACE(name + "/" + proto);
        const servent* se = getservbyname(name.c_str(), proto.c_str());
        ASSERT_NE(se, nullptr);
        EXPECT_EQ(ntohs(static_cast<uint16_t>(se->s_port)), port);
        uint32_t v = 0;
        EXPECT_STREQ(getsym(name.c_str(), proto.c_str(), &v), proto.c_str());
        EXPECT_EQ(v, static_cast<uint16_t>(se->s_port));
    }
}

TEST_F(Sym, NetbaseProtocolsAgreeWithGlibc) {
    struct Entry {
        std::string name;
        int number;
    };
    std::vector<Entry> all;
    ASSERT_TRUE(sym_read_protocols(
        "/etc/protocols",
        [](const qx_protoent& p, void* arg) { static_cast<std::vector<Entry>*>(arg)->push_back({p.name, p.number}); },
        &all));
    ASSERT_GT(all.size(), 50u);
    for (const auto& e : all) {
        SCOPED_TRACE(e.name);
        const protoent* pe = getprotobyname(e.name.c_str());
        ASSERT_NE(pe, nullptr);
        uint32_t v = 1000;
        EXPECT_STREQ(getsym(e.name.c_str(), "proto", &v), "proto");
        EXPECT_EQ(v, static_cast<uint32_t>(pe->p_proto));
    }
    for (int n : {0, 1, 2, 6, 17, 41, 47, 50, 51, 58, 89, 132}) {
        SCOPED_TRACE(n);
        const protoent* pe = getprotobynumber(n);
        ASSERT_NE(pe, nullptr);
        EXPECT_STREQ(names_proto_name(n), pe->p_name);
    }
    // Only the low 8 bits name the protocol.
    EXPECT_STREQ(names_proto_name(0x106), "tcp");
    EXPECT_STREQ(names_service_name_proto(htons(22), IPPROTO_TCP), "ssh");
}

TEST_F(Sym, OwnServicesAndProtocolsFiles) {
    write(dir_ / "services",
          "# own services\n"
          "ftp\t21/tcp\n"
          "fsp 21/udp fspd\n"
          "noslash 99\n"
          "myproto 7777/tcp alias1 alias2   # comment\n"
          "myproto 8888/tcp\n"
          "badport x/tcp\n" +
              std::string(2000, 'x') + " 1/tcp\n" + "after 6000/udp\n");
    write(dir_ / "protocols", "ip 0 IP\nhopopt 0 HOPOPT\ntcp 6 TCP\nbroken\nwide 300\n");
    sym_set_database_dir(dir_.c_str());
    uint32_t v = 0;
    EXPECT_STREQ(getsym("ftp", "services,tcp", &v), "services");
    EXPECT_EQ(v, htons(21));
    EXPECT_STREQ(getsym("alias2", "tcp", &v), "tcp");
    EXPECT_EQ(v, htons(7777));
    EXPECT_STREQ(getsym("myproto", "tcp", &v), "tcp");
    EXPECT_EQ(v, htons(7777)) << "the first line of a name wins";
    EXPECT_EQ(getsym("fspd", "tcp", &v), nullptr);
    EXPECT_STREQ(getsym("fspd", "udp", &v), "udp");
    EXPECT_STREQ(getsym("after", "udp", &v), "udp") << "an overlong line ends only itself";
    EXPECT_EQ(getsym("badport", "tcp", &v), nullptr);
    EXPECT_STREQ(getname(htons(21), "services", nullptr), "ftp");
    EXPECT_STREQ(getname(htons(21), "udp", nullptr), "fsp");
    EXPECT_STREQ(getname(0, "proto", nullptr), "ip");
    EXPECT_STREQ(getsym("HOPOPT", "proto", &v), "proto");
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(getsym("wide", "proto", &v), nullptr);
    const std::string l = log();
    EXPECT_NE(l.find("getservent: bad format line 'noslash' in service file"), std::string::npos) << l;
    EXPECT_NE(l.find("getprotoent: bad format line 'broken' in protocol file"), std::string::npos) << l;

    sym_set_database_dir((dir_ / "none").c_str());
    EXPECT_EQ(getsym("myproto", "tcp", &v), nullptr);
    EXPECT_NE(log().find("Can't open " + (dir_ / "none" / "services").string()), std::string::npos);
}

TEST_F(Sym, DatabaseDirectoryFromTheRegistry) {
    // The registry keeps its hives under a state directory of this test.
    const fs::path state = dir_ / "state";
    fs::create_directories(state);
    write(dir_ / "services", "regsvc 4242/tcp\n");
    const char* old = std::getenv("QX_STATEDIR");
    const std::string saved = old ? old : "";
    setenv("QX_STATEDIR", state.c_str(), 1);
    setenv("QX_SYMTEST_DIR", dir_.c_str(), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", &key), 0);
    const char value[] = "%QX_SYMTEST_DIR%";
    ASSERT_EQ(RegSetValueEx(key, "DataBasePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value), sizeof value),
              0);
    RegCloseKey(key);
    sym_set_database_dir(nullptr);
    uint32_t v = 0;
    EXPECT_STREQ(getsym("regsvc", "tcp", &v), "tcp");
    EXPECT_EQ(v, htons(4242));
    if (old)
        setenv("QX_STATEDIR", saved.c_str(), 1);
    else
        unsetenv("QX_STATEDIR");
    unsetenv("QX_SYMTEST_DIR");
}

TEST_F(Sym, AddKeepsTheNewestFirstUnlessTold) {
    const sym_record* a = sym_add("hosts", "a.test", ip("10.0.0.1"), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "a.test");
    EXPECT_STREQ(a->table, "hosts");
    EXPECT_EQ(sym_add("hosts", "a.test", ip("10.0.0.1"), 0), a) << "same table and value";
    EXPECT_EQ(sym_add("HOSTS", "a.test", ip("10.0.0.1"), 0), a) << "tables match ignoring case here";
    sym_add("hosts", "b.test", ip("10.0.0.1"), 0);
    EXPECT_STREQ(getname(ip("10.0.0.1"), "hosts", nullptr), "b.test");
    // No overwrite: the value keeps naming the older, the name still finds it.
    const sym_record* kept = sym_add("hosts", "c.test", ip("10.0.0.1"), 1);
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->name, "b.test");
    EXPECT_STREQ(getname(ip("10.0.0.1"), "hosts", nullptr), "b.test");
    uint32_t v = 0;
    EXPECT_STREQ(getsym("c.test", "hosts", &v), "hosts");
    EXPECT_EQ(v, ip("10.0.0.1"));
    // A name in two tables: the newest of the listed tables answers.
    sym_add("networks", "a.test", ip("10.0.0.0"), 0);
    EXPECT_STREQ(getsym("a.test", "hosts", &v), "hosts");
    EXPECT_EQ(v, ip("10.0.0.1"));
    EXPECT_STREQ(getsym("a.test", "hosts,networks", &v), "networks");
    EXPECT_STREQ(getsym("a.test", nullptr, &v), "networks");
    const char* table = nullptr;
    EXPECT_STREQ(getname(ip("10.0.0.0"), "networks", &table), "a.test");
    EXPECT_STREQ(table, "networks");
    // Table lists match whole elements, case and all.
    EXPECT_EQ(getsym("a.test", "Hosts", &v), nullptr);
    EXPECT_EQ(getsym("a.test", "host,network", &v), nullptr);
    EXPECT_EQ(sym_add(nullptr, "x", 1, 0), nullptr);
    EXPECT_EQ(sym_add("hosts", nullptr, 1, 0), nullptr);
    EXPECT_EQ(getsym(nullptr, "hosts", &v), nullptr);
}

TEST_F(Sym, NetmasksFile) {
    write(dir_ / "netmasks",
          "# network mask\n10.0.0.0 255.255.0.0\n172.16 255.255.255.0\n192.168.1.0 bogus\n"
          "192.168.2.0\t255.255.255.128\n");
    sym_set_netmasks_file((dir_ / "netmasks").c_str());
    uint32_t v = 0;
    EXPECT_STREQ(getsym("10.0.0.0", "netmasks", &v), "netmasks");
    EXPECT_EQ(v, ip("255.255.0.0"));
    EXPECT_STREQ(getsym("172.16.0.0", "netmasks", &v), "netmasks") << "a short network is shifted up";
    EXPECT_EQ(v, ip("255.255.255.0"));
    EXPECT_EQ(getsym("192.168.1.0", "netmasks", &v), nullptr);
    EXPECT_STREQ(getsym("192.168.2.0", "netmasks", &v), "netmasks");
    EXPECT_EQ(v, ip("255.255.255.128"));
    EXPECT_EQ(qx_masked_addr("10.0.0.0"), 0x0a000000u);
    EXPECT_EQ(qx_masked_addr("192.168.2.0"), 0xc0a80200u);
}

TEST_F(Sym, HostsAskTheResolverOnceThenAnswerFromTheCache) {
    uint32_t v = 0;
    EXPECT_STREQ(getsym("filehost", "hosts", &v), "hosts");
    EXPECT_EQ(v, ip("10.5.5.5"));
    write(dir_ / "hosts", "10.6.6.6 filehost\n");
    EXPECT_STREQ(getsym("filehost", "hosts", &v), "hosts");
    EXPECT_EQ(v, ip("10.5.5.5")) << "answered from the cache";
    EXPECT_EQ(getsym("nosuch.test", "hosts", &v), nullptr);

    // The name helpers over the same table.
    EXPECT_EQ(qx_host_addr("filehost"), ip("10.5.5.5"));
    EXPECT_EQ(qx_host_addr("nosuch.test"), 0u);
    EXPECT_EQ(qx_host_addr_any("filehost"), ip("10.5.5.5"));
    EXPECT_EQ(qx_same_host("filehost", "10.5.5.5"), 0);
    EXPECT_EQ(qx_same_host("10.5.5.5", "filehost"), 0);
    EXPECT_EQ(qx_same_host("filehost", "10.5.5.6"), 1);
    EXPECT_EQ(qx_same_host("nosuch.test", "other.test"), 1) << "two unknown names are not one host";
    const char* const list[] = {"elsewhere", "filehost", nullptr};
    EXPECT_EQ(qx_name_in_list("10.5.5.5", list), 1);
    EXPECT_EQ(qx_name_in_list("10.5.5.6", list), 0);
    EXPECT_EQ(qx_str_in_list("10.5.5.5", list), 0);

    // Address to name: the cached name, else the dotted text while reverse
    // look-ups are off, else the reverse look-up.
    EXPECT_STREQ(names_host_name(ip("10.5.5.5")), "filehost");
    EXPECT_STREQ(names_host_name(ip("10.5.5.6")), "10.5.5.6");
    uint32_t addrs[] = {ip("10.5.5.5")};
    auto peer = qxpeer_new(addrs, 1);
    EXPECT_STREQ(names_peer_label(peer.get()), "filehost");
    write(dir_ / "hosts", "10.7.7.7 reverse.test\n");
    sym_set_reverse_lookups(1);
    EXPECT_STREQ(names_host_name(ip("10.7.7.7")), "reverse.test");
    EXPECT_STREQ(names_host_name_dns(ip("10.7.7.7")), "reverse.test");
    EXPECT_EQ(names_host_name(ip("10.7.7.8")), nullptr);
}

TEST_F(Sym, LookUpsFromSeveralThreads) {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &bad] {
            const std::string own = "thread" + std::to_string(t) + ".test";
            for (int i = 0; i < 200; ++i) {
                uint32_t v = 0;
                if (!getsym("ssh", "services,tcp", &v) || v != htons(22)) ++bad;
                if (!getsym("udp", "proto", &v) || v != 17) ++bad;
                const char* n = names_service_name(htons(80));
                if (!n || std::strcmp(n, "http") != 0) ++bad;
                if (!getsym("filehost", "hosts", &v) || v != ip("10.5.5.5")) ++bad;
                const uint32_t a = htonl(0x0a640000u | static_cast<uint32_t>(t << 8) | static_cast<uint32_t>(i));
                sym_add("hosts", own.c_str(), a, 0);
                if (!getsym(own.c_str(), "hosts", &v) || v != a) ++bad;
                n = getname(a, "hosts", nullptr);
                if (!n || own != n) ++bad;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

// The cached answer of qxobj_get_myself lives for the process; the cases of
// this host's identity without any objects database run in a child.
TEST_F(Sym, HostIdentityHelpers) {
    uint8_t bytes[] = {0x01, 0xab, 0xff, 0x00};
    char hex[9];
    qx_hex_string(bytes, hex, 4);
    EXPECT_STREQ(hex, "00ffab01");
    uint8_t back[4] = {};
    EXPECT_EQ(qx_hex_string_read(hex, back, 4), 4);
    EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
    EXPECT_EQ(qx_hex_string_read("0g", back, 4), -1);

    struct Mask {
        const char* addr;
        const char* mask;
    } masks[] = {{"10.1.2.3", "255.0.0.0"},      {"0.0.0.0", "255.0.0.0"},         {"127.0.0.1", "255.0.0.0"},
                 {"128.0.0.1", "255.255.0.0"},   {"172.16.1.1", "255.255.0.0"},    {"191.255.0.1", "255.255.0.0"},
                 {"192.168.1.1", "255.255.255.0"}, {"223.1.1.1", "255.255.255.0"}, {"224.0.0.1", "255.255.255.255"},
                 {"240.0.0.1", "255.255.255.255"}};
    for (const auto& m : masks) EXPECT_EQ(classful_mask(ip(m.addr)), ip(m.mask)) << m.addr;

    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string full = host;
    EXPECT_EQ(qx_my_hostname(), full.substr(0, full.find('.')));

    // Peer and local address of a loopback connection.
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len);
    listen(lst, 1);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(qx_peer_address(c), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(qx_local_address(c), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(qx_peer_address(lst), 0xffffffffu) << "a listening socket has no peer";
    close(c);
    close(lst);
    EXPECT_NE(log().find("Failed to get socket peer name on " + std::to_string(lst)), std::string::npos);
    EXPECT_EQ(qx_local_address(-1), 0xffffffffu);
    EXPECT_NE(log().find("Failed to get my socket name on -1"), std::string::npos);
}

}  // namespace
