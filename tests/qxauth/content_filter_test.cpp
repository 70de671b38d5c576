// The three reply filters over real archives (cabinets from gcab, ZIPs and
// JARs from zip and jar over javac output), over hand-made damaged headers
// and over HTML, each fed whole and split at every offset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qxauth/cab.h"
#include "qxauth/eht.h"
#include "qxauth/huntzip.h"
#include "tests/qxauth/fixture_folder.h"

namespace fs = std::filesystem;

namespace {

std::string run_out(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

void put_le(std::string& s, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

using Fixtures = FixtureFolder;

// ---- CAB check --------------------------------------------------------

int cab_whole(const std::string& s) {
    cab_state* st = cab_new_state();
    int r = cab_check(reinterpret_cast<const unsigned char*>(s.data()), s.size(), st);
    cab_free_state(st);
    return r;
}

// The result after all bytes, fed in two reads cut at k.
int cab_split(const std::string& s, size_t k) {
    cab_state* st = cab_new_state();
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    int r = cab_check(b, k, st);
    if (r == 1) r = cab_check(b + k, s.size() - k, st);
    cab_free_state(st);
    return r;
}

void expect_cab_everywhere(const std::string& s, int want, const std::string& what) {
    EXPECT_EQ(cab_whole(s), want) << what;
    for (size_t k = 0; k <= s.size(); ++k) ASSERT_EQ(cab_split(s, k), want) << what << " cut at " << k;
    cab_state* st = cab_new_state();
    int r = 1;
    for (size_t k = 0; k < s.size() && r == 1; ++k)
        r = cab_check(reinterpret_cast<const unsigned char*>(s.data()) + k, 1, st);
    cab_free_state(st);
    EXPECT_EQ(r, want) << what << " byte by byte";
}

using CabFiles = Fixtures;

TEST_F(CabFiles, GcabCabinetsWithClassNamesInAnyCaseAndPlace) {
    if (!have("gcab") || !have("cabextract")) GTEST_SKIP() << "gcab or cabextract is not installed (Debian packages gcab, cabextract)";
    struct Case {
        std::vector<std::string> files;
        const char* flags;
        int want;
    } cases[] = {
        {{"readme.txt", "Hello.class"}, "", 0},
        {{"readme.txt", "notes.txt", "SHOUT.CLASS"}, "", 0},
        {{"Applet.Class", "readme.txt"}, "", 0},
        {{"readme.txt", "pkg/deep/Inner.class"}, "", 0},
        {{"readme.txt", "pkg/deep/Inner.class"}, "-n", 0},
        {{"readme.txt", "b.class.txt", "c.classic", "class"}, "", 1},
        {{"readme.txt", "Hello.class"}, "-z", 0},
        {{"readme.txt"}, "-z", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "t" + std::to_string(n++) + ".cab";
        std::string args;
        for (const std::string& f : c.files) {
            fs::create_directories((*dir_ / f).parent_path());
            std::ofstream(*dir_ / f) << "content of " << f << "\n" << std::string(300, 'z');
            args += " '" + f + "'";
        }
        ASSERT_TRUE(sh(std::string("gcab -c ") + c.flags + " " + name + args)) << name;
        // The reference reader lists every name the check must see.
        std::string listing = run_out("cabextract -l '" + (*dir_ / name).string() + "' 2>&1");
        for (const std::string& f : c.files)
            EXPECT_NE(listing.find(fs::path(f).filename().string()), std::string::npos) << listing;
        expect_cab_everywhere(slurp(*dir_ / name), c.want, name);
    }
}

// A cabinet header with its file table where the header says.
std::string cab_header(uint16_t files, uint32_t files_offset, uint16_t flags = 0) {
    std::string h(kCabHeaderSize, '\0');
    h.replace(0, 4, "MSCF");
    put_le(h, 16, files_offset, 4);
    put_le(h, 26, 1, 2);
    put_le(h, 28, files, 2);
    put_le(h, 30, flags, 2);
    return h;
}
std::string cab_entry(const std::string& name) { return std::string(kCabEntrySize, '\x01') + name + '\0'; }

TEST(CabCheck, HeadersAndNamesDamagedOrPlacedOddly) {
    // Reserve areas and the names of neighbouring cabinets before the folder
    // table: the file table is found by the header's offset.
    std::string reserved = cab_header(2, 0, 1 | 4);
    reserved += std::string("\x14\x00\x00\x00", 4) + std::string(20, 'R') + "prev.cab" + '\0' + "Disk 1" + '\0';
    reserved += std::string(8, 'F');  // one folder entry
    put_le(reserved, 16, static_cast<uint32_t>(reserved.size()), 4);
    reserved += cab_entry("readme.txt") + cab_entry("Evil.class");

    std::string gap = cab_header(1, 100) + std::string(64, 'G') + cab_entry("x.CLASS");
    struct Case {
        const char* what;
        std::string body;
        int want;
    } cases[] = {
        {"reserve and neighbour names", reserved, 0},
        {"file table after a gap", gap, 0},
        {"not a cabinet", "<html>MSCF" + std::string(60, 'x') + "Hello.class", 1},
        {"no files", cab_header(0, 44) + std::string(8, 'F'), 1},
        {"huge counts, body cut", cab_header(65535, 0xfffffff0u) + std::string(500, 'x'), 1},
        {"huge file count, names cut", cab_header(65535, 36) + cab_entry("a.txt") + cab_entry("b.txt") + "trunc", 1},
        {"file table inside the header", cab_header(1, 20) + cab_entry("Evil.class"), 1},
        {"cut inside a class name", cab_header(1, 36) + std::string(kCabEntrySize, '\0') + "Evil.cla", 1},
        {"name of 4095 bytes", cab_header(1, 36) + cab_entry(std::string(4089, 'n') + ".txtxx"), 1},
        {"name over 4096 bytes", cab_header(1, 36) + cab_entry(std::string(5000, 'n') + ".txt"), 0},
        {"name over 4096 bytes, cut", cab_header(1, 36) + std::string(kCabEntrySize, '\0') + std::string(4200, 'n'), 0},
        {"dotless and dotted names", cab_header(3, 36) + cab_entry("class") + cab_entry(".classy") + cab_entry("a.class.gz"), 1},
    };
    for (const Case& c : cases) expect_cab_everywhere(c.body, c.want, c.what);
}

TEST(CabCheck, DecidedStatesAnswerWithoutReading) {
    EXPECT_EQ(cab_check(reinterpret_cast<const unsigned char*>("x"), 1, nullptr), 0);
    cab_state* st = cab_new_state();
    std::string notcab(40, 'x');
    const auto* b = reinterpret_cast<const unsigned char*>(notcab.data());
    EXPECT_EQ(cab_check(b, notcab.size(), st), 1);
    EXPECT_EQ(st->result, CAB_NOT_CABINET);
    std::string cab = cab_header(1, 36) + cab_entry("A.class");
    EXPECT_EQ(cab_check(reinterpret_cast<const unsigned char*>(cab.data()), cab.size(), st), 1);
    cab_free_state(st);

    st = cab_new_state();
    EXPECT_EQ(cab_check(reinterpret_cast<const unsigned char*>(cab.data()), cab.size(), st), 0);
    EXPECT_EQ(cab_check(b, notcab.size(), st), 0);
    cab_free_state(st);
    cab_free_state(nullptr);
}

// ---- ZIP scan ---------------------------------------------------------

struct ZipRun {
    int spoiled = 0;
    std::string out;
};

ZipRun zip_feed(const std::string& s, const std::vector<size_t>& cuts) {
    ZipRun r;
    huntzip_state st;
    r.out = s;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(s.size());
    for (size_t to : ends) {
        r.spoiled += huntzip(reinterpret_cast<unsigned char*>(r.out.data()) + from, to - from, &st);
        from = to;
    }
    return r;
}

bool holds_class_name(const std::string& s, const std::string& name) {
    std::string lower = s;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(name) != std::string::npos;
}

// Whole, at every single cut and byte by byte: the same count, and (when
// a name is given) that class name no longer whole.
void expect_zip_everywhere(const std::string& s, int want, const std::string& name, const std::string& what) {
    ZipRun whole = zip_feed(s, {});
    EXPECT_EQ(whole.spoiled, want) << what;
    const bool check = want > 0 && !name.empty();
    if (check) {
        EXPECT_FALSE(holds_class_name(whole.out, name)) << what;
    }
    for (size_t k = 0; k <= s.size(); ++k) {
        ZipRun cut = zip_feed(s, {k});
        ASSERT_EQ(cut.spoiled, want) << what << " cut at " << k;
        if (check) {
            ASSERT_FALSE(holds_class_name(cut.out, name)) << what << " cut at " << k;
        }
    }
    std::vector<size_t> each;
    for (size_t k = 1; k < s.size(); ++k) each.push_back(k);
    EXPECT_EQ(zip_feed(s, each).spoiled, want) << what << " byte by byte";
}

using ZipFiles = Fixtures;

TEST_F(ZipFiles, ZipAndJarOfCompiledClasses) {
    if (!have("zip") || !have("javac") || !have("jar")) GTEST_SKIP() << "zip or the JDK (javac, jar) is not installed";
    std::ofstream(*dir_ / "Hello.java") << "public class Hello { public static void main(String[] a) { System.out.println(\"hi\"); } }\n";
    ASSERT_TRUE(sh("javac Hello.java"));
    fs::create_directories(*dir_ / "pkg");
    fs::copy_file(*dir_ / "Hello.class", *dir_ / "pkg" / "SHOUT.CLASS");
    std::ofstream(*dir_ / "readme.txt") << "not a class\n" << std::string(200, 'r');
    struct Case {
        const char* archive;
        const char* cmd;
        int want;  // each class is named in its local header and the central directory
        const char* name;
    } cases[] = {
        {"plain.zip", "zip -q plain.zip readme.txt Hello.class", 2, "hello.class"},
        {"stored.zip", "zip -q -0 stored.zip Hello.class readme.txt", 2, "hello.class"},
        {"upper.zip", "zip -q upper.zip readme.txt pkg/SHOUT.CLASS", 2, "shout.class"},
        {"none.zip", "zip -q none.zip readme.txt", 0, "hello.class"},
        {"app.jar", "jar cf app.jar Hello.class readme.txt", 2, "hello.class"},
        {"two.jar", "jar cf two.jar Hello.class pkg/SHOUT.CLASS", 4, "hello.class"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(sh(c.cmd)) << c.cmd;
        expect_zip_everywhere(slurp(*dir_ / c.archive), c.want, c.name, c.archive);
    }
}

// A local file header (or central directory entry) naming name.
std::string zip_header(const std::string& name, bool central = false, size_t len = std::string::npos) {
    std::string h(central ? 46 : 30, '\0');
    h[0] = 'P';
    h[1] = 'K';
    h[2] = central ? 1 : 3;
    h[3] = central ? 2 : 4;
    put_le(h, central ? 28 : 26, static_cast<uint32_t>(len == std::string::npos ? name.size() : len), 2);
    return h + name;
}

TEST(HuntZip, DamagedAndBoundaryHeaders) {
    std::string name1500 = std::string(1494, 'd') + ".class";
    std::string name1501 = std::string(1495, 'd') + ".class";
    struct Case {
        const char* what;
        std::string body;
        int want;
    } cases[] = {
        {"name of 1500 bytes", zip_header(name1500), 1},
        {"name of 1500 bytes, central", "junk" + zip_header(name1500, true), 1},
        {"name over 1500 bytes", zip_header(name1501), 0},
        {"length beyond the name", zip_header("a.class", false, 9), 0},
        {"header cut before the length", zip_header("A.class").substr(0, 27), 0},
        {"name cut before its end", zip_header("Abc.class").substr(0, 36), 0},
        {"name shorter than the suffix", zip_header("class"), 0},
        {"bare suffix", zip_header(".CLASS"), 1},
        {"false starts", "PPKPK\x03PK\x01\x01" + zip_header("x.Class"), 1},
        {"many headers in a row", zip_header("a.class") + zip_header("b.txt") + zip_header("c.cLaSs") +
                                      zip_header("d.class", true) + zip_header("e.class", true) +
                                      zip_header("f.class") + zip_header("g.class") + zip_header("h.class"),
         7},
        {"signatures only", std::string(64, 'P') + "PKPKPK\x03\x04PK\x01\x02", 0},
    };
    for (const Case& c : cases) expect_zip_everywhere(c.body, c.want, "", c.what);
    // A header at every place within the scan's wide steps and its tail.
    for (size_t at = 0; at < 200; ++at) {
        std::string body = std::string(at, 'q') + zip_header("z.class") + std::string(at % 70, 'P');
        ZipRun run = zip_feed(body, {});
        EXPECT_EQ(run.spoiled, 1) << "header at " << at;
        EXPECT_EQ(run.out.find("z.class"), std::string::npos) << "header at " << at;
    }
    std::string one = zip_header("Hi.class");
    EXPECT_EQ(zip_feed(one, {}).out, zip_header("HiXXXXXX"));
    huntzip_state st;
    EXPECT_EQ(huntzip(nullptr, 5, &st), 0);
}

// ---- Tag eraser -------------------------------------------------------

struct EraseRun {
    int rc = 0;
    int erased = 0;
    std::string out;
};

EraseRun erase(const std::string& s, int mode, const std::vector<size_t>& cuts) {
    EraseRun r;
    r.out = s;
    eht_conn* rec = EHT::setup_conn_erasure(mode);
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(s.size());
    for (size_t to : ends) {
        r.rc |= EHT::erase_html_tags(reinterpret_cast<unsigned char*>(r.out.data()) + from, to - from, rec, &r.erased);
        from = to;
    }
    EHT::free_conn_erasure(rec);
    return r;
}

TEST(TagEraser, EachTagKindByModeWholeAndSplit) {
    const int all = EHT_APPLET | EHT_SCRIPT | EHT_ACTIVE | EHT_FRAME | EHT_META;
    struct Case {
        const char* html;
        int mode;
        const char* want;
    } cases[] = {
        {"<p><applet code=A.class></applet>", EHT_APPLET, "<p><apple! code=A.class></applet>"},
        {"<APPLET code=A>", EHT_APPLET, "<APPLE! code=A>"},
        {"<script>x()</script>", EHT_SCRIPT, "<scrip!>x()</script>"},
        {"<ScRiPt src=x>", EHT_SCRIPT, "<ScRiP! src=x>"},
        {"<script>", EHT_APPLET, "<script>"},
        {"<object data=x><embed src=y>", EHT_ACTIVE, "<objec! data=x><embe! src=y>"},
        {"<iframe src=x><frame src=y>", EHT_FRAME, "<ifram! src=x><fram! src=y>"},
        {"<meta http-equiv=refresh>", EHT_META, "<met! http-equiv=refresh>"},
        {"<meta http-equiv=refresh>", all & ~EHT_META, "<meta http-equiv=refresh>"},
        {"<<script><<applet>", all, "<<scrip!><<apple!>"},
        {"<scr<script>", EHT_SCRIPT, "<scr<scrip!>"},
        {"< script><scrip t>", all, "< script><scrip t>"},
        {"<scr\xc3\xa9ipt>", EHT_SCRIPT, "<scr\xc3\xa9ip!>"},  // high bytes are passed over
        {"text <b>bold</b> <a href=x>", all, "text <b>bold</b> <a href=x>"},
        {"", all, ""},
    };
    for (const Case& c : cases) {
        std::string in = c.html;
        EraseRun whole = erase(in, c.mode, {});
        EXPECT_EQ(whole.rc, 0);
        EXPECT_EQ(whole.out, c.want) << c.html;
        EXPECT_EQ(whole.erased, in != c.want) << c.html;
        for (size_t k = 0; k <= in.size(); ++k) {
            EraseRun cut = erase(in, c.mode, {k});
            ASSERT_EQ(cut.out, c.want) << c.html << " cut at " << k;
            ASSERT_EQ(cut.erased, whole.erased) << c.html << " cut at " << k;
        }
    }
}

TEST(TagEraser, StateOutsideTheTablesIsRefused) {
    eht_conn* rec = EHT::setup_conn_erasure(EHT_SCRIPT);
    ASSERT_NE(rec, nullptr);
    rec->state = 250;
    unsigned char b[] = "<script>";
    int erased = 0;
    EXPECT_EQ(EHT::erase_html_tags(b, 8, rec, &erased), -1);
    EXPECT_EQ(erased, 0);
    EXPECT_STREQ(reinterpret_cast<char*>(b), "<script>");
    EXPECT_EQ(EHT::erase_html_tags(b, 8, nullptr, &erased), -1);
    EHT::free_conn_erasure(rec);
}

}  // namespace
