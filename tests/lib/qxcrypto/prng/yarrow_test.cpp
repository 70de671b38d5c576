#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxcrypto/prng/qxyarrow.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxcrypto/openssl_oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_written;
void capture_writer(const uint8_t* bytes, size_t length) { g_written.emplace_back(bytes, bytes + length); }

Bytes sha1(const Bytes& data) { return openssl_digest(nullptr, "SHA1", data); }

Bytes enc_int(uint64_t v) {
    Bytes out{0};
    while (v) {
        out.push_back(static_cast<uint8_t>(v));
        v >>= 8;
        ++out[0];
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Triple-DES EDE of one block, by OpenSSL.
Bytes ede(const Bytes& key, const Bytes& block) { return openssl_cipher(nullptr, "DES-EDE3-ECB", true, key, {}, block); }

Bytes counter_plus(const Bytes& c, uint64_t n) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | c[static_cast<size_t>(i)];
    v += n;
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

// The key a reseed makes from the pool's bytes and the previous key.
Bytes reference_key(const Bytes& pool, const Bytes& old_key) {
    const Bytes v0 = sha1(pool);
    Bytes v = v0;
    for (uint64_t i = 0; i < 8192; ++i) v = sha1(cat({v, v0, enc_int(i)}));
    v = sha1(cat({v, old_key}));
    const Bytes tail = sha1(v);
    return cat({v, Bytes(tail.begin(), tail.begin() + 4)});
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Yarrow, ReseedOutputAndGateFollowTheConstruction) {
    qxyarrow_ctx ctx;
    qxyarrow_init(&ctx, capture_writer);
    g_written.clear();
    const Bytes abc{'a', 'b', 'c'};
    ASSERT_EQ(qxyarrow_add_sample(&ctx, 0, abc.data(), 3, 100000), 0);
    EXPECT_EQ(ctx.estimates[0], 12000u);  // at most 4000 a byte
    qxyarrow_reseed(&ctx, 1);
    EXPECT_EQ(ctx.last_reseed_forced, 1);
    EXPECT_EQ(ctx.reseeds, 1u);
    EXPECT_EQ(ctx.estimates[0], 0u);

    // Pool: the encoded source, the encoded length, the data.
    const Bytes key = reference_key(cat({Bytes{0x00}, Bytes{0x01, 0x03}, abc}), Bytes(24, 0));
    EXPECT_EQ(Bytes(ctx.key, ctx.key + 24), key);
    const Bytes c0 = ede(key, Bytes(8, 0));
    // The seed writer got the first six counter blocks.
    ASSERT_EQ(g_written.size(), 1u);
    Bytes want_seed;
    for (uint64_t i = 1; i <= 6; ++i) want_seed = cat({want_seed, ede(key, counter_plus(c0, i))});
    EXPECT_EQ(g_written[0], want_seed);

    // Eight bytes from position 0 take exactly one block.
    Bytes out(8);
    qxyarrow_read(&ctx, out.data(), 8);
    EXPECT_EQ(out, ede(key, counter_plus(c0, 7)));
    EXPECT_EQ(ctx.output_pos, 0);
    EXPECT_EQ(ctx.blocks_since_reseed, 7u);

    // Blocks 8..256 under the same key; the 257th follows a gate whose key is
    // three further counter blocks.
    Bytes many(249 * 8);
    qxyarrow_read(&ctx, many.data(), many.size());
    EXPECT_EQ(Bytes(many.end() - 8, many.end()), ede(key, counter_plus(c0, 256)));
    EXPECT_EQ(Bytes(ctx.key, ctx.key + 24), key);
    const Bytes gated = cat({ede(key, counter_plus(c0, 257)), ede(key, counter_plus(c0, 258)),
                             ede(key, counter_plus(c0, 259))});
    Bytes one(3);
    qxyarrow_read(&ctx, one.data(), 3);
    EXPECT_EQ(Bytes(ctx.key, ctx.key + 24), gated);
    const Bytes block = ede(gated, counter_plus(c0, 260));
    EXPECT_EQ(one, Bytes(block.begin(), block.begin() + 3));
    EXPECT_EQ(ctx.output_pos, 3);
}

// The output stream is the counter blocks in turn, however the reads cut
// it: across gates and reseed checks, from a block begun or not.
TEST(Yarrow, ReadsInAnyPiecesGiveTheSameStream) {
    auto seeded = [](qxyarrow_ctx& ctx) {
        qxyarrow_init(&ctx, nullptr);
        const Bytes abc{'a', 'b', 'c'};
        qxyarrow_add_sample(&ctx, 0, abc.data(), 3, 100000);
        qxyarrow_reseed(&ctx, 1);
    };
    constexpr size_t kBytes = 700 * 8;  // past two gates and checks
    qxyarrow_ctx whole_ctx;
    seeded(whole_ctx);
    Bytes whole(kBytes);
    for (size_t i = 0; i < kBytes; ++i) qxyarrow_read(&whole_ctx, &whole[i], 1);
    const Bytes key(whole_ctx.key, whole_ctx.key + 24);
    for (std::vector<size_t> pieces : {std::vector<size_t>{kBytes}, {16}, {24}, {3, 16, 13}, {8, 40}, {100, 1}}) {
        qxyarrow_ctx ctx;
        seeded(ctx);
        Bytes got;
        for (size_t k = 0; got.size() < kBytes; ++k) {
            Bytes piece(std::min(pieces[k % pieces.size()], kBytes - got.size()));
            qxyarrow_read(&ctx, piece.data(), piece.size());
            got.insert(got.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(got, whole) << "first piece " << pieces[0];
        EXPECT_EQ(Bytes(ctx.key, ctx.key + 24), key);
        EXPECT_EQ(ctx.blocks_since_reseed, whole_ctx.blocks_since_reseed);
        EXPECT_EQ(ctx.output_pos, whole_ctx.output_pos);
    }
}

TEST(Yarrow, SamplesCreditsAndUnknownSources) {
    char path[] = "/tmp/yarrow-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(qx_log_open(path, 0), 0);
    const int verbose = qx_verbose;
    qx_verbose = 0;

    qxyarrow_ctx ctx, before;
    qxyarrow_init(&ctx, nullptr);
    const Bytes ten(10, 7);
    EXPECT_EQ(qxyarrow_add_sample(&ctx, 4, ten.data(), 10, 100000), 0);
    EXPECT_EQ(ctx.estimates[4], 40000u);
    EXPECT_EQ(qxyarrow_add_sample(&ctx, 4, ten.data(), 10, 5), 0);
    EXPECT_EQ(ctx.estimates[4], 40005u);
    std::memcpy(&before, &ctx, sizeof ctx);
    EXPECT_EQ(qxyarrow_add_sample(&ctx, 8, ten.data(), 10, 100), -1);
    EXPECT_EQ(qxyarrow_add_sample(&ctx, -1, ten.data(), 10, 100), -1);
    EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));  // neither estimates nor pool
    qx_log_close();
    qx_verbose = verbose;
    // Logged whatever the verbose setting.
    const std::string log = read_file(path);
    EXPECT_NE(log.find("qxyarrow_add_sample: unknown source 8"), std::string::npos) << log;
    EXPECT_NE(log.find("qxyarrow_add_sample: unknown source -1"), std::string::npos) << log;
    unlink(path);
}

TEST(Yarrow, ThresholdExamples) {
    struct {
        uint32_t e[8];
        int met;
    } cases[] = {
        {{200000, 0, 0, 0, 170000, 0, 0, 0}, 1},
        {{200000, 0, 0, 0, 150000, 0, 0, 0}, 0},
        {{200000, 0, 0, 0, 160000, 0, 0, 0}, 1},
        {{200000, 0, 0, 0, 159999, 0, 0, 0}, 0},
        {{4000000, 0, 0, 0, 0, 0, 0, 0}, 0},  // a single source never suffices
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {{300000, 170000, 0, 170000, 0, 0, 0, 0}, 1},
        {{300000, 170000, 0, 140000, 0, 0, 0, 0}, 0},  // 310000 / 2
        {{300000, 170000, 0, 150000, 0, 0, 0, 0}, 1},  // 320000 / 2
    };
    qxyarrow_ctx ctx;
    for (const auto& c : cases) {
        qxyarrow_init(&ctx, nullptr);
        std::memcpy(ctx.estimates, c.e, sizeof c.e);
        EXPECT_EQ(qxyarrow_threshold_met(&ctx), c.met) << c.e[0] << " " << c.e[1] << " " << c.e[4];
    }
}

TEST(Yarrow, ReseedSchedule) {
    qxyarrow_ctx ctx;
    qxyarrow_init(&ctx, capture_writer);
    g_written.clear();
    qxyarrow_reseed(&ctx, 1);  // the forced reseed at start
    const uint8_t byte = 1;
    // Two sources well over the threshold: after a forced reseed the check
    // at the 1024th sample reseeds, and not before.
    for (int i = 1; i < 1024; ++i) qxyarrow_add_sample(&ctx, i % 2 ? 0 : 4, &byte, 1, 4000);
    EXPECT_EQ(ctx.reseeds, 1u);
    EXPECT_EQ(qxyarrow_threshold_met(&ctx), 1);
    qxyarrow_add_sample(&ctx, 4, &byte, 1, 4000);
    EXPECT_EQ(ctx.reseeds, 2u);
    EXPECT_EQ(ctx.last_reseed_forced, 0);
    EXPECT_EQ(g_written.size(), 2u);
    EXPECT_EQ(ctx.blocks_since_reseed, 6u);  // the writer's 48 bytes

    // After an automatic reseed the threshold alone is not enough...
    for (int i = 0; i < 2048; ++i) qxyarrow_add_sample(&ctx, i % 2 ? 0 : 4, &byte, 1, 4000);
    EXPECT_EQ(ctx.reseeds, 2u);
    // ...until more than 65535 blocks have gone out, at the next check of the
    // output path (every 256 blocks).
    std::vector<uint8_t> out((65536 - 6) * 8);
    qxyarrow_read(&ctx, out.data(), out.size());
    EXPECT_EQ(ctx.blocks_since_reseed, 65536u);
    EXPECT_EQ(ctx.reseeds, 2u);
    uint8_t b;
    qxyarrow_read(&ctx, &b, 1);
    EXPECT_EQ(ctx.reseeds, 3u);
    EXPECT_EQ(g_written.size(), 3u);
    for (const auto& w : g_written) EXPECT_EQ(w.size(), 48u);
}

TEST(Yarrow, WhiteningByPieces) {
    std::mt19937 rng(5);
    for (size_t n : {1, 19, 20, 21, 40, 45, 100}) {
        Bytes seed = random_bytes(rng, n), want;
        for (size_t at = 0; at < n; at += 20) {
            const size_t piece = std::min<size_t>(20, n - at);
            const Bytes d = sha1(Bytes(seed.begin() + static_cast<long>(at), seed.begin() + static_cast<long>(at + piece)));
            want.insert(want.end(), d.begin(), d.begin() + static_cast<long>(piece));
        }
        qxyarrow_whiten(seed.data(), n);
        EXPECT_EQ(seed, want) << n;
    }
}
