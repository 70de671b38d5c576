// Table-definition files and the row store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/qxsys/qxtabdef.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/lib/qxu/qxdir_fixture.h"

namespace {

class TabDefTest : public TempInstallTest {
  protected:
    std::optional<std::vector<QxTable>> read(const std::string& text) {
        write_file(path("t.tab"), text);
        return qx_tables_read(path("t.tab").c_str(), top_.c_str());
    }
};

TEST_F(TabDefTest, TablesReadSortedAndOnce) {
    write_file(path("more.tab"), "%name second\n%type 2\nff\n");
    auto t = read(
        "# two tables\n"
        "\n"
        "%name first\n"
        "%type 1\n"
        "%id 1f\n"
        "%format addr_pair\n"
        "%attr 101 2 3\n"
        "%attr 5\n"
        "10.0.0.2 1\n"
        "10.0.0.1 ffffffff\n"
        "10.0.0.1 ffffffff\n"
        "7\n"
        "<more.tab\n");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 2u);
    const QxTable& a = (*t)[0];
    EXPECT_STREQ(a.def.name, "first");
    EXPECT_EQ(a.def.kind, 1u);
    EXPECT_EQ(a.def.id, 0x1fu);
    EXPECT_STREQ(a.def.format, "addr_pair");
    ASSERT_EQ(a.def.nattrs, 2u);
    EXPECT_EQ(a.def.attrs[0][0], 0x101u);
    EXPECT_EQ(a.def.attrs[1][2], 0u);
    // The one-value row was widened; the repeated row stored once; sorted.
    EXPECT_EQ(a.def.width, 2u);
    EXPECT_EQ(a.def.nrows, 3u);
    EXPECT_EQ(a.rows, (std::vector<uint32_t>{7, 0, 0x0a000001, 0xffffffff, 0x0a000002, 1}));
    EXPECT_STREQ((*t)[1].def.name, "second");
}

TEST_F(TabDefTest, WiderRowWidensTheStored) {
    QxTable t;
    const uint32_t one[] = {5}, three[] = {1, 2, 3};
    EXPECT_EQ(tab_add(&t, one, 1), nullptr);
    EXPECT_EQ(tab_add(&t, three, 3), nullptr);
    EXPECT_EQ(tab_add(&t, one, 1), nullptr);  // as {5, 0, 0}: stored already
    EXPECT_EQ(t.def.nrows, 2u);
    EXPECT_EQ(t.rows, (std::vector<uint32_t>{5, 0, 0, 1, 2, 3}));
}

TEST_F(TabDefTest, DamagedFilesGiveNone) {
    write_file(path("self.tab"), "%name s\n<self.tab\n");
    write_file(path("a.tab"), "<b.tab\n");
    write_file(path("b.tab"), "<a.tab\n");
    std::string chain;
    for (int i = 0; i <= QX_TABLE_INCLUDE_DEPTH + 1; ++i) write_file(path("d" + std::to_string(i) + ".tab"), "<d" + std::to_string(i + 1) + ".tab\n");
    std::string attrs11;
    for (int i = 0; i < 11; ++i) attrs11 += "%attr 1\n";
    std::string row17;
    for (int i = 0; i < 17; ++i) row17 += "1 ";
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"no end of line", "%name t\n1", "line 2: Missing End-of-Line"},
        {"over-long line", "%name t\n" + std::string(1100, '1') + "\n", "Missing End-of-Line"},
        {"includes itself", "<self.tab\n", "File includes itself"},
        {"includes in a ring", "<a.tab\n", "File includes itself"},
        {"includes too deep", "<d0.tab\n", "Includes nested too deeply"},
        {"include leaves the folder", "<../x.tab\n", "Illegal include file name"},
        {"absolute include", "</etc/passwd\n", "Illegal include file name"},
        {"empty include", "<\n", "line 1: Empty filename"},
        {"missing include", "<nothere.tab\n", "Cannot open"},
        {"name too long", "%name " + std::string(32, 'n') + "\n", "Table name too long"},
        {"two types", "%name t\n%type 1\n%type 2\n", "Multiple type for table are illegal"},
        {"bad id", "%name t\n%id zz\n", "Illegal table id"},
        {"two ids", "%name t\n%id 1\n%id 2\n", "Multiple ids for table are illegal"},
        {"empty format", "%name t\n%format\n", "Empty format name for table"},
        {"eleven attributes", "%name t\n" + attrs11, "Too many attributes"},
        {"bad attribute values", "%name t\n%attr 1 2 3 4\n", "Cannot get attribute values"},
        {"unknown attribute", "%name t\n%colour red\n", "Unknown attribute"},
        {"bad value", "%name t\n1 nope\n", "Illegal table value"},
        {"bad address", "%name t\n10.0.0.256\n", "Illegal table value"},
        {"seventeen values", "%name t\n" + row17 + "\n", "Table row has too many elements"},
        {"row before a table", "1 2\n", "Table row before table name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_FALSE(read(c.text));
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
    // Sixteen values are a row.
    std::string row16;
    for (int i = 0; i < 16; ++i) row16 += "1 ";
    EXPECT_TRUE(read("%name t\n" + row16 + "\n"));
}

}  // namespace
