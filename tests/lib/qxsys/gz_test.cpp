// zlib routines against Python's zlib module, in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/qxsys/qxgz.h"
#include "tests/lib/qxu/qxdir_fixture.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Policy-like text that compresses well, with some variety.
std::string sample_text(size_t lines) {
    std::string s;
    for (size_t i = 0; i < lines; ++i) s += "5" + std::to_string(i * 7919 % 100000) + "0000a\n";
    return s;
}

class GzTest : public TempInstallTest {
  protected:
    // Runs a Python zlib one-liner over file in, writing file out.
    int python(const std::string& expr, const std::string& in, const std::string& out) {
        std::string cmd = "python3 -c \"import zlib,sys; d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(" +
                          expr + ")\" '" + in + "' '" + out + "'";
        return std::system(cmd.c_str());
    }
};

TEST_F(GzTest, FileCompressIsPythonsLevelFive) {
    std::string text = sample_text(2000);
    std::string p = path("policy.fc"), ref = path("ref.z");
    write_file(p, text);
    ASSERT_EQ(python("zlib.compress(d, 5)", p, ref), 0);
    ASSERT_EQ(gz_file_compress(p.c_str()), 0);
    EXPECT_EQ(read_file(p), read_file(ref));
    // And Python reads ours back.
    ASSERT_EQ(python("zlib.decompress(d)", p, path("back")), 0);
    EXPECT_EQ(read_file(path("back")), text);
    ASSERT_EQ(gz_file_uncompress(p.c_str()), 0);
    EXPECT_EQ(read_file(p), text);
}

TEST_F(GzTest, BufferUncompressOfPythonStreams) {
    // Zeros compress about a thousandfold: the output buffer has to double
    // many times over its first size.
    struct Case {
        const char* name;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"text", sample_text(300)},
        {"zeros", std::string(1 << 20, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("in"), c.data);
        ASSERT_EQ(python("zlib.compress(d, 9)", path("in"), path("in.z")), 0);
        auto out = gz_buf_uncompress(bytes_of(read_file(path("in.z"))));
        ASSERT_TRUE(out);
        EXPECT_EQ(std::string(out->begin(), out->end()), c.data);
    }
}

TEST_F(GzTest, DamagedStreamsAreRefused) {
    std::vector<uint8_t> good = *gz_buf_compress(bytes_of(sample_text(500)));
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    std::vector<uint8_t> flipped = good;
    flipped[good.size() / 2] ^= 0x55;
    std::vector<uint8_t> bad_check = good;
    bad_check.back() ^= 1;  // the Adler-32 trailer
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}}, {"cut", cut}, {"flipped", flipped}, {"checksum", bad_check}, {"not zlib", bytes_of("plain text")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(gz_buf_uncompress(c.bytes));
    }
}

TEST_F(GzTest, ExplodingStreamStopsAtTheLimit) {
    std::vector<uint8_t> bomb = *gz_buf_compress(std::vector<uint8_t>(8 << 20, 0));
    size_t old = gz_set_output_limit(1 << 20);
    EXPECT_FALSE(gz_buf_uncompress(bomb));
    gz_set_output_limit(16 << 20);
    auto out = gz_buf_uncompress(bomb);
    gz_set_output_limit(old);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), size_t{8} << 20);
}

TEST_F(GzTest, FailedUncompressLeavesTheFile) {
    std::string p = path("policy.objects");
    write_file(p, "not a stream");
    EXPECT_EQ(gz_file_uncompress(p.c_str()), -1);
    EXPECT_EQ(read_file(p), "not a stream");
    EXPECT_FALSE(exists(p + ".tmp"));
    EXPECT_EQ(gz_file_compress(path("missing").c_str()), -1);
}

}  // namespace
