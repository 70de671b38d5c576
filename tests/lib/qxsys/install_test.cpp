// Installing compiled policies on the in-process driver, unloading them,
// default.bin and the static ARP entries.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxsys/qxdownload.h"
#include "lib/qxsys/qxinstall.h"
#include "lib/qxsys/qxkernel.h"
#include "platform/driver/qxdriver.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/lib/qxu/qxdir_fixture.h"

namespace {

using Words = std::vector<uint32_t>;

uint32_t word_at(const std::vector<uint8_t>& b, size_t off) {
    uint32_t w;
    std::memcpy(&w, b.data() + off, 4);
    return w;
}

const char* const kPolicy =
    "# compiled\n"
    "%%ifname: 1 eth0\n"
    "%%interface: 0 eth0\n"
    "%%direction: 0 in\n"
    "a1\n"
    "a2\n"
    "%%interface: 0 eth1\n"
    "%%direction: 0 out\n"
    "b1\n"
    "%%interface: 0\n"
    "%%direction: 0\n"
    "50000002\n"
    "%%function: 1\n"
    "50000003\n"
    "%%endfunc: 1\n"
    "%%domain: 10.0.0.0/8\n";

class InstallTest : public TempInstallTest {
  protected:
    void SetUp() override {
        TempInstallTest::SetUp();
        std::filesystem::create_directories(path("state"));
        std::filesystem::create_directories(path("database"));
        drv = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv);
        drv->reset();
        drv->set_interfaces({"lo", "eth0", "eth1"});
        ASSERT_EQ(qx_kernel_open(), 0);
        put("pol.lg", "formats\nline one\n");
        put("pol.fc", kPolicy);
        put("pol.tab", "%name t1\n%id 4\n1 2\n");
    }
    void put(const std::string& name, const std::string& text) { write_file(path("state/" + name), text); }
    std::unique_ptr<QxLoadRecord> read() { return qx_policy_read("pol", "state"); }
    std::vector<QxDrvDownload> downloads() const { return drv->settings().filters; }
    // Interface, direction and code of each record, in order.
    struct Rec {
        std::string ifname;
        uint32_t dir;
        Words code;
        bool operator==(const Rec&) const = default;
    };
    static std::vector<Rec> records(const QxDrvDownload& d) {
        std::vector<Rec> out;
        for (const QxDrvFilterRec& f : d.filters) out.push_back({f.ifname, f.direction, f.code});
        return out;
    }
    std::shared_ptr<QxDriver> drv;
};

TEST_F(InstallTest, OneDownloadCarriesThePolicy) {
    auto rec = read();
    ASSERT_TRUE(rec);
    ASSERT_EQ(qx_policy_install(rec.get(), "gw", nullptr), 0);
    auto d = downloads();
    ASSERT_EQ(d.size(), 1u);
    const QxDrvDownload& dl = d[0];
    EXPECT_EQ(records(dl), (std::vector<Rec>{{"lo", 0, {0x50000002}},
                                              {"lo", 1, {0x50000002}},
                                              {"eth0", 0, {0xa1, 0xa2, 0x50000002}},
                                              {"eth0", 1, {0x50000002}},
                                              {"eth1", 0, {0x50000002}},
                                              {"eth1", 1, {0xb1, 0x50000002}}}));
    EXPECT_EQ(dl.filters[2].highest_scope, 2u);
    EXPECT_EQ(0, std::memcmp(dl.filters[0].header.data(), &rec->id, 48));
    EXPECT_EQ(0, std::memcmp(dl.header.data(), &rec->id, 48));
    EXPECT_EQ(dl.code, Words{0x50000003});
    EXPECT_EQ(dl.extra, (Words{QX_FUNCTION_NONE, 0}));
    ASSERT_EQ(dl.tables.size(), 1u);
    EXPECT_EQ(dl.tables[0].name, "t1");
    EXPECT_EQ(dl.tables[0].id, 4u);
    EXPECT_EQ(dl.tables[0].rows, (Words{1, 2}));
    ASSERT_EQ(dl.scopes.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dl.scopes[0].data())), "eth0");
    EXPECT_EQ(dl.first_string_len, rec->lg.size());
    const std::string domain = "%%domain: 10.0.0.0/8";
    EXPECT_EQ(dl.further_string_len, (domain.size() + 1 + 7) & ~size_t{3});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dl.strings.data()) + rec->lg.size()), domain);
    EXPECT_EQ(dl.localhost, htonl(0x7f000001));
    EXPECT_EQ(dl.value, rec->checksum);
    EXPECT_EQ(dl.table_mode, 0u);
    EXPECT_NE(dl.time, 0u);
}

TEST_F(InstallTest, TargetsChooseRecords) {
    struct Case {
        const char* name;
        std::vector<const char*> targets;
        std::vector<std::pair<std::string, uint32_t>> records;  // empty: refused
    } cases[] = {
        {"all out", {"all.out"}, {{"lo", 1}, {"eth0", 1}, {"eth1", 1}}},
        {"one way", {"eth0.in"}, {{"eth0", 0}}},
        {"both ways", {"eth1"}, {{"eth1", 0}, {"eth1", 1}}},
        {"several", {"eth0.out", "eth1.in"}, {{"eth0", 1}, {"eth1", 0}}},
        {"a separator", {"a/b"}, {}},
        {"dot dot", {"...in"}, {}},
        {"a dot", {"..out"}, {}},
        {"too long", {"averyveryverylongname"}, {}},
    };
    auto rec = read();
    ASSERT_TRUE(rec);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        drv->reset();
        drv->set_interfaces({"lo", "eth0", "eth1"});
        c.targets.push_back(nullptr);
        int r = qx_policy_install(rec.get(), "gw", c.targets.data());
        if (c.records.empty()) {
            EXPECT_EQ(r, 1);
            EXPECT_TRUE(downloads().empty());
            continue;
        }
        ASSERT_EQ(r, 0);
        auto d = downloads();
        ASSERT_EQ(d.size(), 1u);
        std::vector<std::pair<std::string, uint32_t>> got;
        for (const QxDrvFilterRec& f : d[0].filters) got.emplace_back(f.ifname, f.direction);
        EXPECT_EQ(got, c.records);
    }
}

TEST_F(InstallTest, RefusedDownloadsLeaveTheDriverAlone) {
    struct Case {
        const char* name;
        std::vector<std::string> interfaces;
        uint32_t mode;
        uint32_t offset;
        const char* message;
    } cases[] = {
        {"only loopback", {"lo", "lo1"}, 0, 0, "Has only loopback (lo) interface, aborting..."},
        {"offset too large", {"eth0"}, 2, 7744, "Table offset out of range (7744)"},
        {"negative offset", {"eth0"}, 2, 0xffffffff, "Table offset out of range (-1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drv->reset();
        drv->set_interfaces(c.interfaces);
        drv->set_filter_offset(c.offset);
        auto rec = read();
        ASSERT_TRUE(rec);
        rec->mode = c.mode;
        LogCapture log;
        EXPECT_EQ(qx_policy_install(rec.get(), "gw", nullptr), 1);
        EXPECT_TRUE(downloads().empty());
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        EXPECT_FALSE(exists(path("state/default.bin")));
    }
}

TEST_F(InstallTest, TableOffsetRelocates) {
    drv->set_filter_offset(7743);
    auto rec = read();
    ASSERT_TRUE(rec);
    rec->mode = 2;
    ASSERT_EQ(qx_policy_install(rec.get(), "gw", nullptr), 0);
    auto d = downloads();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].table_mode, 2u);
    EXPECT_EQ(d[0].code, Words{0x50000003 + 7743 * 256});
    EXPECT_EQ(d[0].filters[2].code, (Words{0xa1, 0xa2, 0x50000002 + 7743 * 256}));
    EXPECT_EQ(d[0].tables[0].id, 4u + 7743);
}

TEST_F(InstallTest, TooMuchCodeForOneFilter) {
    std::string big = "%%interface: 0 eth0\n";
    for (size_t i = 0; i <= QX_WORK_WORDS; ++i) big += "1\n";
    put("pol.fc", big);
    auto rec = read();
    ASSERT_TRUE(rec);
    LogCapture log;
    EXPECT_EQ(qx_policy_install(rec.get(), "gw", nullptr), 1);
    EXPECT_NE(log.text().find("scope_dump: buffer too small (65536)"), std::string::npos);
    EXPECT_TRUE(downloads().empty());
}

TEST_F(InstallTest, NamedObjects) {
    auto rec = read();
    ASSERT_TRUE(rec);
    QxSet* params = qxset_new("conf_params");
    qxobj_set_str(qxobj_new_typed(params, "web", "host"), "ipaddr", "10.1.1.1");
    qxobj_new_typed(params, "lan", "network");
    ASSERT_EQ(qx_atomic_download(*rec, "gw", nullptr, params), 0);
    auto d = downloads();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].objects.size(), 2u);
    EXPECT_EQ(d[0].objects[0].name, "web");
    EXPECT_EQ(d[0].objects[0].second, "10.1.1.1");
    EXPECT_EQ(d[0].objects[0].kind, 0u);
    EXPECT_EQ(d[0].objects[1].kind, 1u);
    qxobj_new_typed(params, "odd", "service");
    EXPECT_EQ(qx_atomic_download(*rec, "gw", nullptr, params), -1);
    EXPECT_EQ(downloads().size(), 1u);
    qxset_free(params);
}

TEST_F(InstallTest, UninstallUnloadsEachTarget) {
    struct Block {
        std::string ifname;
        int32_t dir;
        bool operator==(const Block&) const = default;
    };
    struct Case {
        const char* name;
        std::vector<const char*> targets;  // {} for a null list
        int result;
        std::vector<Block> blocks;
    } cases[] = {
        {"null list", {}, 0, {{"", -1}}},
        {"targets", {"eth0.in", "eth1", "all", "all.out", "x.y"}, 0, {{"eth0", 0}, {"eth1", -1}, {"", -1}, {"", 1}, {"x.y", -1}}},
        {"nineteen characters", {"abcdefghijklmnopqrs.in"}, 0, {{"abcdefghijklmnopqrs", 0}}},
        {"twenty characters stop the rest", {"eth0", "abcdefghijklmnopqrst", "eth1"}, 1, {{"eth0", -1}}},
    };
    auto rec = qx_policy_read(nullptr, "state");
    ASSERT_TRUE(rec);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        drv->reset();
        const char* const* list = nullptr;
        if (!c.targets.empty()) {
            c.targets.push_back(nullptr);
            list = c.targets.data();
        }
        EXPECT_EQ(qx_policy_install(rec.get(), "gw", list), c.result);
        std::vector<Block> got;
        for (const auto& b : drv->settings().unloads) {
            ASSERT_EQ(b.size(), 84u);
            EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 48, [](uint8_t x) { return x == 0; }));
            EXPECT_TRUE(std::all_of(b.begin() + 72, b.end(), [](uint8_t x) { return x == 0; }));
            got.push_back({std::string(reinterpret_cast<const char*>(b.data() + 48)), static_cast<int32_t>(word_at(b, 68))});
        }
        EXPECT_EQ(got, c.blocks);
        EXPECT_TRUE(downloads().empty());
    }
    // A policy of comments only installs as an uninstall.
    put("pol.fc", "# nothing\n");
    auto empty = read();
    ASSERT_TRUE(empty);
    drv->reset();
    EXPECT_EQ(qx_policy_install(empty.get(), "gw", nullptr), 0);
    EXPECT_EQ(drv->settings().unloads.size(), 1u);
    EXPECT_TRUE(downloads().empty());
}

TEST_F(InstallTest, ArpEntriesFromLocalArp) {
    put("local.arp",
        "# static entries\n"
        "10.0.0.1 00-11-22-33-44-55\n"
        "10.0.0.2 aa:bb:cc:dd:ee:ff 10.0.0.254\n"
        "10.0.0.3 00-11-22-33-44-56 0 # spare\n"
        "10.0.0.4 00-11-22-33-44\n"
        "10.0.0.5 0-11-22-33-44-55\n"
        "10.0.0.6 00-11-22-33-44-55 10.0.0.1 extra\n"
        "10.0.0 00-11-22-33-44-55\n"
        "10.0.0.7\n"
        "10.0.0.8 00-11-22-33-44-55 10.0.0.x\n"
        "10.0.0.9 00+11+22+33+44+55\n"
        "10.0.0.1 00-11-22-33-44-66\n");
    EXPECT_EQ(qx_arp_download(), 0);
    std::map<uint32_t, Words> got;
    for (const QxDrvEntry& e : drv->table_rows("arp_table")) got[e.key.at(0)] = e.value;
    std::map<uint32_t, Words> want = {
        {0x0a000001, {0x0a000001, 0x00112233, 0x4466, 0}},
        {0x0a000002, {0x0a000002, 0xaabbccdd, 0xeeff, 0x0a0000fe}},
        {0x0a000003, {0x0a000003, 0x00112233, 0x4456, 0}},
    };
    EXPECT_EQ(got, want);
}

TEST_F(InstallTest, ArpFileMissingIsNoError) { EXPECT_EQ(qx_arp_download(), 0); }

// default.bin in its three sections: filter records with their code, table
// definitions with their rows, then the code and the extra words.
struct DefaultBin {
    std::vector<std::pair<std::vector<uint8_t>, Words>> filters, tables;
    Words code, extra;
};

DefaultBin parse_default_bin(const std::string& bytes) {
    DefaultBin out;
    size_t off = 0;
    auto take = [&](size_t n) {
        if (off + n > bytes.size()) throw std::runtime_error("short");
        std::vector<uint8_t> v(bytes.begin() + static_cast<long>(off), bytes.begin() + static_cast<long>(off + n));
        off += n;
        return v;
    };
    auto u32 = [&] { return word_at(take(4), 0); };
    auto words = [&](size_t n) {
        Words w(n);
        auto b = take(4 * n);
        if (n) std::memcpy(w.data(), b.data(), 4 * n);
        return w;
    };
    for (uint32_t n = u32(), i = 0; i < n; ++i) {
        auto r = take(84);
        out.filters.emplace_back(r, words(word_at(r, 72)));
    }
    for (uint32_t n = u32(), i = 0; i < n; ++i) {
        auto t = take(216);
        out.tables.emplace_back(t, words(size_t{word_at(t, 204)} * word_at(t, 212)));
    }
    out.code = words(u32());
    out.extra = words(u32());
    if (off != bytes.size()) throw std::runtime_error("long");
    return out;
}

TEST_F(InstallTest, DefaultBinKeepsTheLastDownload) {
    auto rec = read();
    ASSERT_TRUE(rec);
    const char* const one[] = {"eth1.out", nullptr};
    ASSERT_EQ(qx_policy_install(rec.get(), "gw", one), 0);
    std::string first = read_file(path("state/default.bin"));
    DefaultBin b = parse_default_bin(first);
    ASSERT_EQ(b.filters.size(), 1u);
    EXPECT_EQ(word_at(b.filters[0].first, 76), 0u);  // the pointer word
    EXPECT_EQ(b.filters[0].second, (Words{0xb1, 0x50000002}));
    ASSERT_EQ(b.tables.size(), 1u);
    EXPECT_EQ(word_at(b.tables[0].first, 208), 0u);
    EXPECT_EQ(b.tables[0].second, (Words{1, 2}));
    EXPECT_EQ(b.code, Words{0x50000003});
    EXPECT_EQ(b.extra, (Words{QX_FUNCTION_NONE, 0}));
    EXPECT_FALSE(exists(path("state/default.bin.bak")));

    // Mode 1 writes the file alone: the two records of "all".
    rec->mode = 1;
    LogCapture log;
    ASSERT_EQ(qx_policy_install(rec.get(), "gw", nullptr), 0);
    EXPECT_EQ(downloads().size(), 1u);
    EXPECT_EQ(read_file(path("state/default.bin.bak")), first);
    EXPECT_NE(log.text().find("Backing up default.bin as default.bin.bak"), std::string::npos);
    DefaultBin all = parse_default_bin(read_file(path("state/default.bin")));
    ASSERT_EQ(all.filters.size(), 2u);
    EXPECT_STREQ(reinterpret_cast<const char*>(all.filters[0].first.data() + 48), "all");
    EXPECT_EQ(word_at(all.filters[1].first, 68), 1u);
}

TEST_F(InstallTest, DefaultBinStaysWholeWhenAWriteFails) {
    auto rec = read();
    ASSERT_TRUE(rec);
    ASSERT_EQ(qx_policy_install(rec.get(), "gw", nullptr), 0);
    const std::string before = read_file(path("state/default.bin"));
    // A new file far over the size the child may write.
    QxFilterBuild big;
    big.code.assign(1 << 16, 7);
    big.rec.ncode = 1 << 16;
    std::vector<QxFilterBuild> filters(4, big);
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed while writing" : "write fails");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Beyond the limit a write fails, or the process is killed.
            signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
            rlimit lim{8192, 8192};
            setrlimit(RLIMIT_FSIZE, &lim);
            _exit(qx_default_bin_save(filters, *rec, {}) == -1 ? 3 : 4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (killed) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 3);
        }
        EXPECT_EQ(read_file(path("state/default.bin")), before);
    }
}

}  // namespace

namespace {

TEST_F(InstallTest, TemporaryNamesOfTheDatabaseFolder) {
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"objects.C", path("database/objects.C.tmp")},
        {"rules.C", path("database/rules.C.tmp")},
        {"", ""},
        {nullptr, ""},
        {"../conf/objects.C", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "null");
        EXPECT_EQ(qx_database_tmp_path(c.name), c.path);
    }
    EXPECT_EQ(qx_rules_tmp_path(), path("database/rules.C.tmp"));
}

// The policy's included rules are written as rules.C, and their
// conf_params name the download's objects; rules that do not parse stop the
// install before anything reaches the driver.
TEST_F(InstallTest, IncludedRules) {
    put("pol.set",
        "(rules\n"
        "\t:conf_params (\n"
        "\t\t: (web :type (host) :ipaddr (10.1.1.1))\n"
        "\t\t: (lan :type (network) :ipaddr (10.0.0.0))\n"
        "\t)\n"
        ")\n");
    auto rec = read();
    ASSERT_TRUE(rec);
    ASSERT_EQ(qx_policy_install(rec.get(), "gw", nullptr), 0);
    std::string rules = read_file(path("database/rules.C"));
    EXPECT_NE(rules.find("conf_params"), std::string::npos) << rules;
    EXPECT_FALSE(exists(path("database/rules.C.tmp")));
    auto d = downloads();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].objects.size(), 2u);
    EXPECT_EQ(d[0].objects[0].name, "web");
    EXPECT_EQ(d[0].objects[0].second, "10.1.1.1");
    EXPECT_EQ(d[0].objects[1].kind, 1u);

    drv->reset();
    drv->set_interfaces({"lo", "eth0"});
    put("pol.set", "(rules\n\t:conf_params (\n");
    auto bad = read();
    ASSERT_TRUE(bad);
    LogCapture log;
    EXPECT_EQ(qx_policy_install(bad.get(), "gw", nullptr), 1);
    EXPECT_TRUE(downloads().empty());
    EXPECT_NE(log.text().find("Failed to parse the included rules"), std::string::npos) << log.text();
    EXPECT_EQ(read_file(path("database/rules.C")), rules);
}

}  // namespace
