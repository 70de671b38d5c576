#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/qxu/qxswfile.h"
#include "tests/lib/qxu/qxdir_fixture.h"

namespace {

// "__QXNTLINK<digits>\n" and nothing else.
bool whole_link(const std::string& text) {
    const std::string tag = "__QXNTLINK";
    if (text.compare(0, tag.size(), tag) != 0 || text.size() < tag.size() + 2 || text.back() != '\n') return false;
    for (size_t i = tag.size(); i + 1 < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

class SwFileTest : public TempInstallTest {
protected:
    void SetUp() override {
        TempInstallTest::SetUp();
        base_ = path("conf/objects");
    }
    std::string link() const { return read_file(base_); }
    std::string data(int version) const { return read_file(base_ + std::to_string(version)); }
    static std::string contents(const SwFile& sw) {
        std::rewind(sw.fp);
        std::string out;
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, sw.fp)) > 0) out.append(buf, n);
        return out;
    }
    std::string base_;
};

TEST_F(SwFileTest, WritingAMissingFileStartsAtVersionZero) {
    EXPECT_EQ(SwOpen(base_.c_str(), "r", 0), nullptr);
    auto sw = SwOpen(base_.c_str(), "w", 0);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->version, 0);
    std::fputs("first", sw->fp);
    sw.reset();
    EXPECT_EQ(link(), "__QXNTLINK0\n");
    EXPECT_EQ(data(0), "first");
    std::string p;
    ASSERT_EQ(SwVersionPath(base_.c_str(), &p, 0), 0);
    EXPECT_EQ(p, base_ + "0");
}

TEST_F(SwFileTest, CommitReplacesTheVersionWhileAReaderKeepsItsOwn) {
    write_file(base_, "__QXNTLINK7\n");
    write_file(base_ + "7", "old data");
    auto reader = SwOpen(base_.c_str(), "r", 0);
    auto writer = SwOpen(base_.c_str(), "r", 0);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(SwChanged(reader.get()), 0);

    write_file(path("tmp/new"), "new data");
    ASSERT_EQ(SwCommit(path("tmp/new").c_str(), writer.get(), 0), 0);
    EXPECT_EQ(writer->version, 8);
    EXPECT_EQ(link(), "__QXNTLINK8\n");
    EXPECT_EQ(contents(*writer), "new data");
    EXPECT_FALSE(exists(path("tmp/new")));
    EXPECT_EQ(contents(*reader), "old data");
    EXPECT_EQ(SwChanged(reader.get()), 1);
    EXPECT_EQ(SwChanged(writer.get()), 0);
    EXPECT_EQ(read_file(path("tmp/toberemoved")), base_ + "7\n");
}

TEST_F(SwFileTest, CommitAfterTheLastVersionWrapsToZero) {
    write_file(base_, "__QXNTLINK4096\n");
    write_file(base_ + "4096", "last");
    auto sw = SwOpen(base_.c_str(), "r", 0);
    ASSERT_NE(sw, nullptr);
    write_file(path("tmp/new"), "wrapped");
    ASSERT_EQ(SwCommit(path("tmp/new").c_str(), sw.get(), 0), 0);
    EXPECT_EQ(sw->version, 0);
    EXPECT_EQ(link(), "__QXNTLINK0\n");
    EXPECT_EQ(data(0), "wrapped");
}

TEST_F(SwFileTest, CommitInWritingModeKeepsTheCommittedData) {
    auto sw = SwOpen(base_.c_str(), "w", 0);
    ASSERT_NE(sw, nullptr);
    write_file(path("tmp/new"), "committed");
    ASSERT_EQ(SwCommit(path("tmp/new").c_str(), sw.get(), 0), 0);
    std::fputs("+more", sw->fp);
    sw.reset();
    EXPECT_EQ(data(1), "committed+more");
}

TEST_F(SwFileTest, PlainFileBecomesVersionZeroOnlyWhenLongEnough) {
    struct Case {
        std::string text;
        bool opens;
    };
    const Case cases[] = {
        {std::string(21, 'p'), true},
        {std::string(500, 'q'), true},
        {std::string(20, 'r'), false},
        {"", false},
        {"__QXNTLINK", false},
        {"__QXNTLINKx\n", false},
        {"__QXNTLINK4097\n", false},
        {"__QXNTLINK-1\n", false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(base_ + "0");
        write_file(base_, c.text);
        auto sw = SwOpen(base_.c_str(), "r", 0);
        EXPECT_EQ(sw != nullptr, c.opens) << c.text;
        if (!sw) {
            EXPECT_EQ(link(), c.text) << "a failed open changes nothing";
            continue;
        }
        EXPECT_EQ(sw->version, 0);
        EXPECT_EQ(contents(*sw), c.text);
        EXPECT_EQ(link(), "__QXNTLINK0\n");
    }
}

TEST_F(SwFileTest, RemoveSavesTheVersionAndAdvancesTheLink) {
    write_file(base_, "__QXNTLINK3\n");
    write_file(base_ + "3", "three");
    auto sw = SwOpen(base_.c_str(), "r", 0);
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(SwRemove(std::move(sw), path("tmp/saved").c_str(), 0), 0);
    EXPECT_EQ(read_file(path("tmp/saved")), "three");
    EXPECT_FALSE(exists(base_ + "3"));
    EXPECT_EQ(link(), "__QXNTLINK4\n");

    // When the copy cannot be made the version stays.
    write_file(base_ + "4", "four");
    sw = SwOpen(base_.c_str(), "r", 0);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(SwRemove(std::move(sw), path("nodir/saved").c_str(), 0), -1);
    EXPECT_EQ(data(4), "four");
}

TEST_F(SwFileTest, DeleteRemovesVersionedAndPlainFiles) {
    write_file(base_, "__QXNTLINK2\n");
    write_file(base_ + "2", "two");
    write_file(base_ + "1", "older");
    ASSERT_EQ(SwDelete(base_.c_str(), 0), 0);
    EXPECT_FALSE(exists(base_));
    EXPECT_FALSE(exists(base_ + "2"));
    EXPECT_TRUE(exists(base_ + "1"));
    write_file(base_, "plain");
    ASSERT_EQ(SwDelete(base_.c_str(), 0), 0);
    EXPECT_FALSE(exists(base_));
    EXPECT_EQ(SwDelete(base_.c_str(), 0), 0);
}

TEST_F(SwFileTest, MoveCommitsOneFileAsTheNextVersionOfAnother) {
    std::string other = path("conf/other");
    write_file(base_, "__QXNTLINK5\n");
    write_file(base_ + "5", "payload");
    write_file(other, "__QXNTLINK9\n");
    write_file(other + "9", "replaced");
    ASSERT_EQ(SwMove(base_.c_str(), other.c_str(), 0), 0);
    EXPECT_EQ(read_file(other), "__QXNTLINK10\n");
    EXPECT_EQ(read_file(other + "10"), "payload");
    EXPECT_FALSE(exists(base_));
    EXPECT_FALSE(exists(base_ + "5"));
}

// A writer killed at any point of a commit leaves a whole link, and readers
// never see a partly written one.
TEST_F(SwFileTest, KilledCommitterLeavesAReadableLink) {
    {
        auto sw = SwOpen(base_.c_str(), "w", 0);
        ASSERT_NE(sw, nullptr);
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        auto sw = SwOpen(base_.c_str(), "r", 0);
        if (!sw) _exit(1);
        std::string fresh = path("tmp/fresh");
        for (;;) {
            write_file(fresh, "version data");
            if (SwCommit(fresh.c_str(), sw.get(), 0) != 0) _exit(2);
            if (write(ready[1], "c", 1) != 1) _exit(3);
        }
    }
    close(ready[1]);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{pid};

    int commits = 0;
    char c;
    while (commits < 40 && read(ready[0], &c, 1) == 1) {
        ++commits;
        std::string text = link();
        ASSERT_TRUE(whole_link(text)) << "link read as '" << text << "'";
    }
    close(ready[0]);
    ASSERT_EQ(commits, 40);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_TRUE(whole_link(link())) << link();
    auto sw = SwOpen(base_.c_str(), "r", 0);
    ASSERT_NE(sw, nullptr);
    EXPECT_GE(sw->version, 40);
}

}  // namespace
