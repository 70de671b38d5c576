#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/qxcrypto/prng/qxrandstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One key's blocks and a few of the next key's.
constexpr size_t kStreamBytes = (65536 + 64) * 20;

Bytes read_in_cuts(QxRandStream& s, size_t total, size_t cut) {
    Bytes out(total);
    for (size_t at = 0; at < total; at += cut) {
        size_t n = std::min(cut, total - at);
        if (s.read(out.data() + at, n) != 0) return {};
    }
    return out;
}

// However reads cut the stream, no 20-byte block of it comes twice: a
// counter that stood still, a key drawn alike, or bytes handed out again at
// a cut would all repeat one.
TEST(QxRandStream, NoBlockRepeatsHoweverReadsCutIt) {
    for (size_t cut : {1, 3, 4, 19, 20, 21, 64, 4096}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        QxRandStream s;
        Bytes b = read_in_cuts(s, kStreamBytes, cut);
        ASSERT_EQ(b.size(), kStreamBytes);
        std::set<std::string> blocks;
        for (size_t at = 0; at + 20 <= b.size(); at += 20)
            ASSERT_TRUE(blocks.emplace(reinterpret_cast<const char*>(b.data() + at), 20).second) << at;
    }
}

TEST(QxRandStream, StreamsAndDiscardedKeysDiffer) {
    QxRandStream a, b;
    Bytes from_a = read_in_cuts(a, 64, 64), from_b = read_in_cuts(b, 64, 64);
    EXPECT_NE(from_a, from_b);
    a.discard();
    EXPECT_NE(read_in_cuts(a, 64, 64), from_a);
}

// A child holds a copy of its parent's key and bytes in hand; it must not
// give the bytes its parent gives next.
TEST(QxRandStream, ForkedChildDrawsItsOwn) {
    QxRandStream s;
    read_in_cuts(s, 5, 5);  // bytes left in hand, as after a tag or two
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Bytes b = read_in_cuts(s, 32, 32);
        _exit(b.size() == 32 && write(pipe_fds[1], b.data(), 32) == 32 ? 0 : 1);
    }
    close(pipe_fds[1]);
    Bytes from_child(32);
    ssize_t n = read(pipe_fds[0], from_child.data(), from_child.size());
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(n, 32);
    Bytes from_parent = read_in_cuts(s, 32, 32);
    EXPECT_NE(from_child, from_parent);
    // Not even a part carried over from the bytes in hand.
    EXPECT_NE(std::memcmp(from_child.data(), from_parent.data(), 4), 0);
}

}  // namespace
