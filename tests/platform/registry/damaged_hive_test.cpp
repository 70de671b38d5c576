// Hive files that are cut short, overwritten with garbage or crafted to be
// hostile are refused whole and left alone.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/registry/registry.h"
#include "tests/platform/registry/registry_fixture.h"

namespace {

// Replaces the hive file behind the registry's back and watches how the next call answers. After a
// file is replaced, the cache has to be dropped before the result means anything; open_result()
// does both the dropping and the asking.
struct DamagedHiveTest : RegistryTest {
    // Writes the bytes as given over the whole file, with no header or checksum added.
    void write_file(const std::string& text) {
        std::ofstream out(machine_hive(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string read_file() {
        std::ifstream in(machine_hive(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The answer to opening a key after the file was replaced.
    LONG open_result() {
        // Without this the answer could come from what was loaded earlier and not from the new
        // file.
        forget_cache();
        HKEY k = nullptr;
        LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k);
        // The tests call this in long loops, so a handle that was opened is given back at once.
        if (rc == ERROR_SUCCESS) RegCloseKey(k);
        return rc;
    }
    // A hive with a correct closing record around body (which starts after
    // the header line).
    static std::string sealed(const std::string& body, const char* header = "kestrevane-hive 1") {
        std::string text = std::string(header) + "\n" + body;
        // The count covers the header line but not the closing record itself: a body of "key
        // SOFTWARE\n" gives "end 2". The CRC-32 is taken over the same text, everything before the
        // closing record.
        std::size_t lines = 0;
        for (char c : text) lines += c == '\n';
        // Large enough for the widest numbers: 4 for "end ", 20 digits, a blank, 16 hex digits,
        // the newline and the zero make 43.
        char tail[64];
        std::snprintf(tail, sizeof tail, "end %zu %08lx\n", lines,
                      crc32(0, reinterpret_cast<const Bytef*>(text.data()),
                            static_cast<uInt>(text.size())));
        return text + tail;
    }
};

TEST_F(DamagedHiveTest, EveryCutOrFlippedFileIsRefused) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane");
    set_string(k, "InstallDir", "/opt/kestrevane");
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other"));
    RegCloseKey(k);
    // Taken after the last change, so the copy holds both keys and the value.
    const std::string good = read_file();
    ASSERT_GT(good.size(), 50u);

    // Starts at 0, so an empty file is refused as well and not treated as a new hive. The last
    // round drops only the final newline, and even that is not accepted.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        write_file(good.substr(0, cut));
        ASSERT_EQ(open_result(), ERROR_BADDB) << "cut at " << cut;
    }
    // Changes one bit in every seventh byte. For a letter this merely swaps its case, which key
    // names ignore, so the refusal has to come from a check over the file's bytes.
    for (std::size_t at = 0; at < good.size(); at += 7) {
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x20);
        write_file(bad);
        ASSERT_EQ(open_result(), ERROR_BADDB) << "flip at " << at;
    }
    // The fixed seed gives the same garbage in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string garbage(4096, '\0');
    for (char& c : garbage) c = static_cast<char>(rng());
    write_file(garbage);
    EXPECT_EQ(open_result(), ERROR_BADDB);

    // The untouched file loads again, which shows that the refusals came from the damage and left
    // no lasting state behind.
    write_file(good);
    EXPECT_EQ(open_result(), ERROR_SUCCESS);
}

TEST_F(DamagedHiveTest, HostileContentWithAGoodChecksumIsRefused) {
    const std::string deep = [] {
        std::string body, path = "k";
        for (int i = 0; i < 513; ++i) {
            body += "key " + path + "\n";
            path += "\\k";
        }
        return body;
    }();
    struct Case {
        const char* what;
        std::string text;
    };
    // sealed() gives these texts a matching line count and checksum, apart from the last two
    // entries, which spoil the end of the file afterwards. The repeated key and the repeated value
    // differ from the first only in case, because names are compared without it. 4294967296 is 2
    // to the power of 32, one more than a DWORD can hold.
    const std::vector<Case> cases = {
        {"unknown version", sealed("key SOFTWARE\n", "kestrevane-hive 2")},
        {"no header", sealed("key SOFTWARE\n", "")},
        {"key without its parent", sealed("key SOFTWARE\nkey A\\B\n")},
        {"keys out of order", sealed("key SOFTWARE\nkey A\n")},
        {"the same key twice", sealed("key SOFTWARE\nkey software\n")},
        {"empty level", sealed("key SOFTWARE\nkey SOFTWARE\\\\x\n")},
        {"value twice", sealed("key SOFTWARE\nvalue a 1 x\nvalue A 1 y\n")},
        {"bad escape", sealed("key SOFTWARE\nvalue a 1 %G1\n")},
        {"short escape", sealed("key SOFTWARE\nvalue a 1 %4\n")},
        {"raw control byte", sealed("key SOFTWARE\nvalue a 1 x\ty\n")},
        {"missing field", sealed("key SOFTWARE\nvalue a 1\n")},
        {"extra field", sealed("key SOFTWARE\nvalue a 1 x y\n")},
        {"type with a sign", sealed("key SOFTWARE\nvalue a +1 x\n")},
        {"type too large", sealed("key SOFTWARE\nvalue a 4294967296 x\n")},
        {"key name too long", sealed("key SOFTWARE\nkey SOFTWARE\\" + std::string(256, 'n') + "\n")},
        {"too deep", sealed("key SOFTWARE\n" + deep)},
        {"unknown record", sealed("key SOFTWARE\nlink a b\n")},
        {"data after the end", sealed("key SOFTWARE\n") + "key X\n"},
        {"wrong line count", [] {
             // The text has two lines before the closing record. Only the count is changed to 3;
             // the checksum does not cover the closing record and so still fits.
             std::string t = sealed("key SOFTWARE\n");
             return t.replace(t.find("end 2"), 5, "end 3");
         }()},
    };
    // The same writer gives a hive that loads, so each case fails for its
    // own fault.
    write_file(sealed("key SOFTWARE\nvalue a 1 x\nkey SOFTWARE\\Sub\nkey ZZ\n"));
    ASSERT_EQ(open_result(), ERROR_SUCCESS);
    // EXPECT instead of ASSERT lets the remaining cases run after one fails, each reported by its
    // name.
    for (const Case& c : cases) {
        write_file(c.text);
        EXPECT_EQ(open_result(), ERROR_BADDB) << c.what;
    }
}

TEST_F(DamagedHiveTest, ADamagedHiveIsNeitherOverwrittenNorRead) {
    write_file("not a hive\n");
    HKEY k = nullptr;
    // Creating a key would normally write the hive. Here it must fail, since starting afresh would
    // destroy whatever could still be rescued from the file.
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE", &k), ERROR_BADDB);
    EXPECT_EQ(RegSetValueEx(HKEY_LOCAL_MACHINE, "v", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_BADDB);
    // Byte for byte the same text, so neither of the two refused writes touched the file.
    EXPECT_EQ(read_file(), "not a hive\n");
    // The other hive is untouched by the damage.
    EXPECT_EQ(RegCreateKey(HKEY_CURRENT_USER, "SOFTWARE", &k), ERROR_SUCCESS);
    RegCloseKey(k);

    // An oversized file is refused without being read.
    ASSERT_EQ(truncate(machine_hive().c_str(), 65 << 20), 0);
    // truncate has just grown the file to 65 << 20, that is 68157440 bytes. The added part reads
    // as zeros and usually takes no disk space, which keeps the test quick.
    EXPECT_EQ(open_result(), ERROR_BADDB);
}

}  // namespace
