// Compiled policies written by hand, read into load records.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/qxsys/qxpolicy.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/lib/qxu/qxdir_fixture.h"

namespace {

std::string repeat(const std::string& line, size_t n) {
    std::string s;
    s.reserve(line.size() * n);
    for (size_t i = 0; i < n; ++i) s += line;
    return s;
}

std::vector<std::string> names(const QxScopeList& list, size_t k) {
    if (!list || list->size() <= k) return {};
    return (*list)[k].names;
}

TEST(FilterCode, LinesToRecordOrMessage) {
    struct Case {
        const char* name;
        std::string text;
        int count;            // -1: refused
        const char* message;  // in the log when refused
    } cases[] = {
        {"only comments", "# a policy\n# nothing else\n", 0, nullptr},
        {"opcodes", "5000a\n1\nFFFFFFFF\n", 3, nullptr},
        {"indented lines are skipped", "1\n  not code\n\t2\n2\n", 2, nullptr},
        {"limit reached", repeat("1\n", QX_CODE_MAX), static_cast<int>(QX_CODE_MAX), nullptr},
        {"one over the limit", repeat("1\n", QX_CODE_MAX + 1), -1, "Too many opcodes 262144"},
        {"not hexadecimal", "1\nzz\n", -1, "line 2: Illegal opcode"},
        {"too many digits", "123456789\n", -1, "line 1: Illegal opcode"},
        {"over-long line", "1\n" + std::string(QX_FC_LINE_MAX + 1, '2') + "\n", -1, "line 2: Line too long"},
        {"unknown option", "%%colour: red\n", -1, "Badly formed option line '%%colour: red'"},
        {"function out of range", "%%function: fff\n1\n%%endfunc: fff\n", -1, "Badly formed"},
        {"function twice", "%%function: 1\n1\n%%endfunc: 1\n%%function: 1\n2\n%%endfunc: 1\n", -1, "line 4: Badly formed"},
        {"nested function", "%%function: 1\n%%function: 2\n", -1, "line 2: Badly formed"},
        {"empty function", "%%function: 1\n%%endfunc: 1\n", -1, "line 2: Badly formed"},
        {"endfunc outside", "1\n%%endfunc: 1\n", -1, "line 2: Badly formed"},
        {"endfunc of another", "%%function: 1\n1\n%%endfunc: 2\n", -1, "line 3: Badly formed"},
        {"list index too large", "%%host: 5000 gw\n", -1, "Badly formed"},
        {"list without index", "%%host: gw\n", -1, "Badly formed"},
        {"unresolved accepted", "%%unresolved: x\n1\n", 1, nullptr},
        {"groups that name each other", "%%hostname a: b\n%%hostname b: a\n%%host: 1 a\n1\n", -1, "'%%host: 1 a' Failed"},
        {"single without index", "%%ifname: eth0\n", -1, "Badly formed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        QxLoadRecord rec;
        errno = 0;
        EXPECT_EQ(qx_code_read_text(c.text, "p.fc", &rec), c.count);
        if (c.count < 0) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
            EXPECT_TRUE(rec.code.empty());
            EXPECT_TRUE(rec.scopes.empty());
        } else {
            EXPECT_EQ(rec.code.size(), static_cast<size_t>(c.count));
        }
        if (std::string(c.name) == "one over the limit") {
            EXPECT_EQ(errno, E2BIG);
        }
    }
}

TEST(FilterCode, NameTableFull) {
    for (const char* table : {"ifname", "hostname"}) {
        SCOPED_TRACE(table);
        std::string text;
        for (int i = 0; i < QX_NAME_TABLE_MAX; ++i) text += std::string("%%") + table + ": " + std::to_string(i) + " n" + std::to_string(i) + "\n";
        QxLoadRecord ok;
        EXPECT_EQ(qx_code_read_text(text, "p.fc", &ok), 0);
        LogCapture log;
        QxLoadRecord full;
        EXPECT_EQ(qx_code_read_text(text + "%%" + table + ": 7ff last\n", "p.fc", &full), -1);
        EXPECT_NE(log.text().find(std::string("cannot insert ifrec in ") + table + " table"), std::string::npos);
    }
}

TEST(FilterCode, HostGroupsExpandToTheirSingleNames) {
    QxLoadRecord rec;
    const std::string text =
        "%%hostname: 1 alpha\n"
        "%%hostname: 2 beta\n"
        "%%hostname all: left right\n"
        "%%hostname left: alpha gamma\n"
        "%%hostname right: beta\n"
        "%%host: 0 all stranger\n"
        "1\n"
        "2\n";
    ASSERT_EQ(qx_code_read_text(text, "p.fc", &rec), 2);
    ASSERT_EQ(rec.scopes.size(), 1u);
    EXPECT_EQ(names(rec.scopes[0].hosts, 0), (std::vector<std::string>{"alpha", "gamma", "beta", "stranger"}));
}

TEST(FilterCode, ScopesAndFunctions) {
    LogCapture log;
    QxLoadRecord rec;
    const std::string text =
        "%%ifname: 3 eth0\n"
        "%%ifname lan: eth0 eth1\n"
        "%%domain: 10.0.0.0/8\n"
        "%%interface: 0 lan\n"
        "%%maxdisp: 10\n"
        "a0\n"
        "a1\n"
        "%%direction: 2 out\n"
        "b0\n"
        "%%function: 5\n"
        "f0\n"
        "f1\n"
        "%%endfunc: 5\n"
        "%%function: 2\n"
        "e0\n"
        "%%endfunc: 2\n"
        "c0\n";
    ASSERT_EQ(qx_code_read_text(text, "p.fc", &rec), 7) << log.text();
    ASSERT_EQ(rec.scopes.size(), 5u);
    struct Want {
        uint32_t first, end;
        bool in_function;
        int32_t maxdisp;
    } want[] = {{0, 2, false, 0x10}, {2, 3, false, -1}, {3, 5, true, -1}, {5, 6, true, -1}, {6, 7, false, -1}};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rec.scopes[i].first, want[i].first);
        EXPECT_EQ(rec.scopes[i].end, want[i].end);
        EXPECT_EQ(rec.scopes[i].in_function, want[i].in_function);
        EXPECT_EQ(rec.scopes[i].maxdisp, want[i].maxdisp);
    }
    // The interface list carries on; the direction list grew to entry 2
    // with the numbers before it.
    EXPECT_EQ(names(rec.scopes[4].interfaces, 0), (std::vector<std::string>{"eth0", "eth1"}));
    ASSERT_EQ(rec.scopes[1].directions->size(), 3u);
    EXPECT_TRUE((*rec.scopes[1].directions)[1].names.empty());
    EXPECT_EQ((*rec.scopes[1].directions)[1].number, 1u);
    EXPECT_EQ(names(rec.scopes[1].directions, 2), std::vector<std::string>{"out"});
    // The first scope's list was not changed by the later line.
    EXPECT_TRUE(rec.scopes[0].directions->empty());
    // Functions 0..5: 2 and 5 started, the others never.
    ASSERT_EQ(rec.functions.size(), 6u);
    EXPECT_EQ(rec.functions[5], 0u);
    EXPECT_EQ(rec.functions[2], 2u);
    EXPECT_EQ(rec.functions[0], QX_FUNCTION_NONE);
    ASSERT_EQ(rec.ifrecs.size(), 1u);
    EXPECT_STREQ(rec.ifrecs[0].name, "eth0");
    EXPECT_EQ(rec.ifrecs[0].index, 3u);
    EXPECT_EQ(rec.domains, std::vector<std::string>{"%%domain: 10.0.0.0/8"});
}

class PolicyFilesTest : public TempInstallTest {
  protected:
    void SetUp() override {
        TempInstallTest::SetUp();
        std::filesystem::create_directories(path("state"));
    }
    void put(const std::string& name, const std::string& text) { write_file(path("state/" + name), text); }
    void small_policy() {
        put("pol.lg", "formats v1\nlog one\nlog two\n");
        put("pol.fc", "# compiled\n1\n2\n");
        put("pol.tab", "%name t1\n%id 4\n1 2\n");
    }
    // The MD4 of a file by openssl, as four little-endian words folded.
    uint32_t openssl_fold(const std::string& bytes) {
        write_file(path("md4.in"), bytes);
        std::string cmd = "openssl dgst -md4 -provider legacy -r '" + path("md4.in") + "' > '" + path("md4.out") + "'";
        if (std::system(cmd.c_str()) != 0) return 0;
        std::string hex = read_file(path("md4.out")).substr(0, 32);
        uint32_t x = 0;
        for (int w = 0; w < 4; ++w) {
            uint32_t v = 0;
            for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<uint32_t>(std::stoul(hex.substr(static_cast<size_t>(w * 8 + b * 2), 2), nullptr, 16));
            x ^= v;
        }
        return x;
    }
};

TEST_F(PolicyFilesTest, SmallPolicyReads) {
    small_policy();
    put("pol.set", "(rules)\n");
    auto rec = qx_policy_read("pol", "state");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->name, "pol");
    EXPECT_EQ(rec->code, (std::vector<uint32_t>{1, 2}));
    ASSERT_EQ(rec->tables.size(), 1u);
    EXPECT_STREQ(rec->tables[0].def.name, "t1");
    EXPECT_EQ(rec->lg.size() % 4, 0u);
    EXPECT_EQ(rec->lg.substr(0, 11), "formats v1\n");
    EXPECT_EQ(rec->lg.back(), '\0');
    EXPECT_EQ(rec->set_text, std::optional<std::string>("(rules)\n"));
    EXPECT_STREQ(rec->id.name, "pol");
    EXPECT_EQ(rec->mode, 0u);
}

TEST_F(PolicyFilesTest, NullNameIsAnUninstall) {
    auto rec = qx_policy_read(nullptr, "state");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->code.empty());
    EXPECT_STREQ(rec->id.name, "");
    EXPECT_NE(rec->id.time, 0u);
}

TEST_F(PolicyFilesTest, DamagedFilesGiveNoRecord) {
    struct Case {
        const char* name;
        const char* file;
        std::string text;  // empty: the file is removed
        const char* message;
    } cases[] = {
        {"no log formats", "pol.lg", "", "Failed to open log format file 'pol'"},
        {"formats too long", "pol.lg", std::string(QX_LG_MAX, 'x'), "qx_read: formats too long!"},
        {"no code", "pol.fc", "", "Cannot open"},
        {"bad code", "pol.fc", "1\nnope\n", "line 2: Illegal opcode"},
        {"no tables", "pol.tab", "", "Table read failed"},
        {"bad tables", "pol.tab", "%name t\n1.2.3\n", "Illegal table value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        small_policy();
        if (c.text.empty()) std::filesystem::remove(path(std::string("state/") + c.file));
        else put(c.file, c.text);
        LogCapture log;
        EXPECT_FALSE(qx_policy_read("pol", "state"));
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
    // One character under the limit still reads.
    small_policy();
    put("pol.lg", std::string(QX_LG_MAX - 1, 'x'));
    EXPECT_TRUE(qx_policy_read("pol", "state"));
}

TEST_F(PolicyFilesTest, TableTracePrintsHowTheReadEnded) {
    struct Case {
        const char* name;
        const char* tables;
        bool read;
        const char* printed;
    } cases[] = {
        {"tables read", "%name t1\n1 2\n", true, "Tables read successfully\n"},
        {"tables refused", "%name t1\n1.2\n", false, "Table read failed\n"},
    };
    const int old = qx_policy_set_table_trace(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        small_policy();
        put("pol.tab", c.tables);
        testing::internal::CaptureStdout();
        EXPECT_EQ(static_cast<bool>(qx_policy_read("pol", "state")), c.read);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "Read tables '" + path("state/pol.tab") + "'\n" + c.printed);
    }
    qx_policy_set_table_trace(0);
    testing::internal::CaptureStdout();
    small_policy();
    EXPECT_TRUE(qx_policy_read("pol", "state"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    qx_policy_set_table_trace(old);
}

TEST(LoadBuffers, FreeEmptiesTheSet) {
    QxLoadxBuffers set;
    set.count = 2;
    set.pairs[0] = {std::malloc(16), std::malloc(8)};
    set.pairs[1] = {std::malloc(4), nullptr};
    qxloadx_free(&set);
    EXPECT_EQ(set.count, 0);
    EXPECT_EQ(set.pairs[0].first, nullptr);
    EXPECT_EQ(set.pairs[1].first, nullptr);
    // A count beyond the set's room frees no more than it holds.
    set.count = QX_LOADX_MAX + 5;
    qxloadx_free(&set);
    EXPECT_EQ(set.count, 0);
    qxloadx_free(nullptr);
}

TEST_F(PolicyFilesTest, CodeChecksumIsMd4OverTheSplit) {
    // Sizes around the 64-byte blocks, in each file and joined.
    struct Case {
        size_t fc, ft;
        bool ft_present;
    } cases[] = {{10, 10, true}, {64, 0, false}, {64, 64, true}, {65, 3, true}, {200, 130, true}, {1, 64, true}, {0, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fc) + "/" + std::to_string(c.ft));
        std::string fc_rest, ft_rest;
        for (size_t i = 0; i < c.fc; ++i) fc_rest += static_cast<char>('a' + i % 26);
        for (size_t i = 0; i < c.ft; ++i) ft_rest += static_cast<char>('A' + i % 26);
        put("pol.fc", "first line\n" + fc_rest);
        std::filesystem::remove(path("state/pol.ft"));
        if (c.ft_present) put("pol.ft", "header\n" + ft_rest);
        // The bytes fed: the whole blocks of each but their last piece,
        // then the two last pieces.
        auto split = [](const std::string& s, std::string* head) {
            size_t keep = s.empty() ? 0 : (s.size() - 1) / 64 * 64;
            *head = s.substr(0, keep);
            return s.substr(keep);
        };
        std::string fc_head, ft_head;
        std::string fc_last = split(fc_rest, &fc_head), ft_last = split(ft_rest, &ft_head);
        EXPECT_EQ(qx_code_checksum("state", "pol"), openssl_fold(fc_head + ft_head + fc_last + ft_last));
    }
    put("pol.fc", "no newline");
    std::filesystem::remove(path("state/pol.ft"));
    EXPECT_EQ(qx_code_checksum("state", "pol"), QX_NO_NEWLINE_CHECKSUM);
}

TEST_F(PolicyFilesTest, FilterId) {
    put("pol.lg", "first\n" + std::string(100, 'q'));
    QxFilterId id = qx_filter_id_new("state", "pol", -1);
    EXPECT_EQ(id.lg_checksum, openssl_fold(std::string(100, 'q')));
    EXPECT_EQ(id.zero2, 0u);
    // The id byte folds bytes 40-47 with the length after the first line;
    // the texts are varied until that fold is 0, which is stored as 1.
    bool met_zero = false;
    for (int i = 0; i < 4000 && !met_zero; ++i) {
        std::string rest = "v" + std::to_string(i);
        put("pol.lg", "first\n" + rest);
        QxFilterId f = qx_filter_id_new("state", "pol", -1);
        const auto* b = reinterpret_cast<const uint8_t*>(&f);
        uint8_t x = static_cast<uint8_t>(rest.size());
        for (int k = 40; k < 48; ++k) x ^= b[k];
        met_zero = x == 0;
        EXPECT_EQ(f.id, x == 0 ? 1 : x);
    }
    EXPECT_TRUE(met_zero);
    // No newline: the time stands in for the checksum.
    put("pol.lg", "only a line");
    QxFilterId t = qx_filter_id_new("state", "pol", -1);
    EXPECT_EQ(t.lg_checksum, t.time);
    std::string long_name(40, 'n');
    QxFilterId n = qx_filter_id_new("state", long_name.c_str(), 0);
    EXPECT_EQ(std::string(n.name), std::string(31, 'n'));
}

}  // namespace
