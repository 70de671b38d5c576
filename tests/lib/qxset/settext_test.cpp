#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "tests/lib/qxset/settext_helpers.h"

namespace {

class SetText : public ::testing::Test {
protected:
    void SetUp() override {
        qxset_set_source(nullptr);
        qxset_collect_unresolved(0);
    }
    void TearDown() override {
        qxset_set_source(nullptr);
        qxset_collect_unresolved(0);
    }
};

std::string write_to_stream(const QxSet* set, QxSet* database = nullptr) {
    FILE* f = tmpfile();
    EXPECT_EQ(qxset_fprint(f, set, database), 0);
    std::string out(static_cast<size_t>(ftell(f)), '\0');
    rewind(f);
    EXPECT_EQ(fread(out.data(), 1, out.size(), f), out.size());
    fclose(f);
    return out;
}

// A stream holding the text: a seekable file, or a pipe that the writer
// thread fills (join it before closing the stream).
FILE* stream_of(const std::string& text, bool pipe_stream, std::thread& writer) {
    if (!pipe_stream) {
        FILE* f = tmpfile();
        fwrite(text.data(), 1, text.size(), f);
        rewind(f);
        return f;
    }
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    writer = std::thread([fd = fds[1], &text] {
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = write(fd, text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        close(fd);
    });
    return fdopen(fds[0], "r");
}

QxSet* read_from_stream(const std::string& text) {
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    QxSet* s = qxset_read_file(f, nullptr);
    fclose(f);
    return s;
}

TEST_F(SetText, GoldenDatabasesReadAndWriteBackExactly) {
    for (const char* file : {"userc.C", "objects.C"}) {
        SCOPED_TRACE(file);
        const std::string golden = read_data_file(file);
        ASSERT_FALSE(golden.empty());
        SetHolder from_memory(qxset_read_text(golden.c_str()));
        ASSERT_NE(from_memory.get(), nullptr) << messages_text();
        EXPECT_EQ(qxset_last_error(), 0);
        EXPECT_EQ(text_of(from_memory.get()), golden);
        EXPECT_EQ(write_to_stream(from_memory.get()), golden);
        SetHolder from_stream(read_from_stream(golden));
        ASSERT_NE(from_stream.get(), nullptr);
        EXPECT_EQ(text_of(from_stream.get()), golden);
    }
}

TEST_F(SetText, GoldenSiteDatabaseStructure) {
    SetHolder db(qxset_read_text(read_data_file("userc.C").c_str()));
    ASSERT_NE(db.get(), nullptr);
    EXPECT_STREQ(db->name().text(), "userc");
    QxSet* sites = db->find_member(QxAtom("sites"));
    ASSERT_NE(sites, nullptr);
    ASSERT_EQ(sites->member_count(), 2);
    EXPECT_STREQ(sites->name_at(0).text(), "");
    EXPECT_STREQ(sites->member_at(1)->name().text(), "branch-2@corp");
    QxSet* gws = sites->member_at(0)->find_member(QxAtom("gateways"));
    QxSet* gw1 = gws->member_at(0);
    QxSet* gw2 = gws->member_at(1);
    // A reference holds that very set.
    EXPECT_EQ(gw2->find_member(QxAtom("peers"))->member_at(0), gw1);
    EXPECT_EQ(gw1->refcount(), 2);
    EXPECT_EQ(gw1->find_member(QxAtom("address")), gw1->find_member(QxAtom("ipaddr")));
    EXPECT_STREQ(gw1->find_member(QxAtom("display name"))->name().text(), "Main gateway");
    EXPECT_STREQ(db->find_member(QxAtom("options"))->find_member(QxAtom("default key scheme"))->name().text(),
                 "IKE");
}

TEST_F(SetText, LooseLayoutCommentsAndPrivateMembers) {
    SetHolder s(qxset_read_text(read_data_file("loose.C").c_str()));
    ASSERT_NE(s.get(), nullptr) << messages_text();
    EXPECT_EQ(qxset_messages(), nullptr);
    // The private member was read but is never written.
    EXPECT_NE(s->find_member(QxAtom("options"))->find_member(QxAtom("_cache")), nullptr);
    EXPECT_EQ(text_of(s.get()), read_data_file("loose.expected"));
}

struct ReadCase {
    const char* text;
    bool reads;
    int kind;
    const char* messages;  // all lines, or null for none
    const char* written;   // the set written back, when it reads
};

TEST_F(SetText, GrammarCases) {
    const ReadCase cases[] = {
        {"", false, 0, nullptr, nullptr},
        {"  \t\n# only a comment\n\n", false, 0, nullptr, nullptr},
        {"()", true, 0, nullptr, "()\n"},
        {"(a :x (1) :x (2))", true, 0, nullptr, "(a\n\t:x (1)\n\t:x (2)\n)\n"},
        {"(a : (1) :\t(2) :\n(3))", true, 0, nullptr, "(a\n\t: (1)\n\t: (2)\n\t: (3)\n)\n"},
        {"(a:b :c (d))", true, 0, nullptr, "(\"a:b\"\n\t:c (d)\n)\n"},
        {"(a:b (c))", false, 2, "ERROR: Bad format at name <(c>: Syntax Error\n", nullptr},
        {"(\"a b\" :\"c d\" (\"e f\"))", true, 0, nullptr, "(\"a b\"\n\t:\"c d\" (\"e f\")\n)\n"},
        {"(a :x (b) :y b)", true, 0, nullptr, "(a\n\t:x (b)\n\t:y b\n)\n"},
        {"(a :x (b) :y (c :z b))", true, 0, nullptr, "(a\n\t:x (b)\n\t:y (c\n\t\t:z b\n\t)\n)\n"},
        {"(a :x (b)) trailing", true, 0, nullptr, "(a\n\t:x (b)\n)\n"},
        {"(a :x (\"unterminated", false, 1, "ERROR: Cannot get attribute name: Unexpected EOF\n", nullptr},
        {"( a)", false, 2, "ERROR: Bad format at name <a>: Syntax Error\n", nullptr},
        {"(a (b))", false, 2, "ERROR: Bad format at name <(b>: Syntax Error\n", nullptr},
        {"(a :x q)", false, 4, "ERROR: Cannot use <a::q>: Not in Scope\n", nullptr},
        {"(a :x (c :y (d)) :z d)", false, 4, "ERROR: Cannot use <a::d>: Not in Scope\n", nullptr},
        {"(a :x (c :y (d :z e)))", false, 4, "ERROR: Cannot use <d::e>: Not in Scope\n", nullptr},
        {"lonely", false, 4, "ERROR: Cannot use <::lonely>: Not in Scope\n", nullptr},
        {"(a", false, 1, "ERROR: Cannot get attribute name: Unexpected EOF\n", nullptr},
        {"(a :", false, 1, "ERROR: Cannot get name: Unexpected EOF\n", nullptr},
        {"(a :x", false, 1, "ERROR: Cannot get name: Unexpected EOF\n", nullptr},
        {"(a :x   # comment", false, 1, "ERROR: Cannot get name: Unexpected EOF\n", nullptr},
        {"(a :x (b)", false, 1, "ERROR: Cannot get attribute name: Unexpected EOF\n", nullptr},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        SetHolder s(qxset_read_text(c.text));
        EXPECT_EQ(s.get() != nullptr, c.reads);
        EXPECT_EQ(qxset_last_error(), c.kind);
        if (c.messages) {
            EXPECT_EQ(messages_text(), c.messages);
        } else {
            EXPECT_EQ(qxset_messages(), nullptr);
        }
        if (c.reads && c.written) {
            EXPECT_EQ(text_of(s.get()), c.written);
        }
        // The stream reader agrees with the memory reader.
        SetHolder t(read_from_stream(c.text));
        EXPECT_EQ(t.get() != nullptr, c.reads);
        EXPECT_EQ(qxset_last_error(), c.kind);
        if (c.reads && c.written) {
            EXPECT_EQ(text_of(t.get()), c.written);
        }
    }
}

TEST_F(SetText, MessagesCarryTheSourceAndLine) {
    qxset_set_source("objects.C");
    EXPECT_EQ(qxset_read_text("(a\n\t:x (b)\n\t:y q\n)\n"), nullptr);
    EXPECT_EQ(messages_text(), "\"objects.C\", line 3: ERROR: Cannot use <a::q>: Not in Scope\n");
    // The next read empties the list and the error kind.
    SetHolder ok(qxset_read_text("(a)"));
    EXPECT_EQ(qxset_messages(), nullptr);
    EXPECT_EQ(qxset_last_error(), 0);
}

// Blank runs of every length around the reader's steps, with line ends
// (LF or CR LF) at their start, middle or end: the error's line counts each
// line end once, from memory and from both kinds of stream.
TEST_F(SetText, LineNumbersCountEveryLineEndInABlankRun) {
    struct Case {
        std::string run;
        int lines;
    };
    std::vector<Case> cases;
    for (size_t blanks : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64})
        for (const char* eol : {"\n", "\r\n"}) {
            const std::string pad(blanks, blanks % 2 ? ' ' : '\t');
            cases.push_back({eol + pad, 1});
            cases.push_back({pad + eol, 1});
            cases.push_back({pad + eol + pad + eol + " " + eol + pad, 3});
        }
    cases.push_back({" \t \n\n\n\t\t\t\t\t\t\t\t\t\n", 4});
    cases.push_back({" # a comment\r\n\t\t# and another\n  ", 2});
    for (const Case& c : cases) {
        const std::string text = "(a" + c.run + ":x (b)" + c.run + ":y q)";
        SCOPED_TRACE(::testing::PrintToString(text));
        const std::string expected =
            "\"t\", line " + std::to_string(1 + 2 * c.lines) + ": ERROR: Cannot use <a::q>: Not in Scope\n";
        qxset_set_source("t");
        EXPECT_EQ(qxset_read_text(text.c_str()), nullptr);
        EXPECT_EQ(messages_text(), expected);
        for (bool pipe_stream : {false, true}) {
            std::thread writer;
            FILE* f = stream_of(text, pipe_stream, writer);
            ASSERT_NE(f, nullptr);
            qxset_set_source("t");
            EXPECT_EQ(qxset_read_file(f, nullptr), nullptr);
            EXPECT_EQ(messages_text(), expected) << (pipe_stream ? "pipe" : "file");
            if (writer.joinable()) writer.join();
            fclose(f);
        }
    }
}

// The reader hashes a name as it scans it: what it reads, bare, quoted,
// with a CR kept or dropped inside it, or as long as names may be, must be
// the very atom the name's text gives.
TEST_F(SetText, NamesReadAreTheAtomsOfTheirTexts) {
    struct Case {
        std::string text;
        std::string set, member, value;
    };
    const std::string longest(kQxTextMaxName, 'n');
    const std::vector<Case> cases = {
        {"(a :x (b))", "a", "x", "b"},
        {"(\"a b\" :\"c d\" (\"e\"))", "a b", "c d", "e"},
        {"(a\rb :x\ry (c\r))", "a\rb", "x\ry", "c\r"},
        {"(a\r\n\t:x\r (b\r\r))", "a", "x\r", "b\r\r"},
        {"(\"a\r\nb\r\nc\" :\"\r\r\n\" (\"\rz\"))", "a\nb\nc", "\r\n", "\rz"},
        {"(\xe9t\xe9 :\xff\x80 (20a76beb8e01))", "\xe9t\xe9", "\xff\x80", "20a76beb8e01"},
        {"(" + longest + " :" + longest + " (" + longest + "))", longest, longest, longest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 40)));
        for (int source = 0; source < 3; ++source) {
            std::thread writer;
            FILE* f = source == 0 ? nullptr : stream_of(c.text, source == 2, writer);
            SetHolder s(source == 0 ? qxset_read_text(c.text.c_str()) : qxset_read_file(f, nullptr));
            if (writer.joinable()) writer.join();
            if (f) fclose(f);
            ASSERT_NE(s.get(), nullptr) << source << messages_text();
            EXPECT_EQ(s.get()->name(), QxAtom(c.set.c_str())) << source;
            EXPECT_EQ(s.get()->name_at(0), QxAtom(c.member.c_str())) << source;
            ASSERT_NE(s.get()->member_at(0), nullptr);
            EXPECT_EQ(s.get()->member_at(0)->name(), QxAtom(c.value.c_str())) << source;
        }
    }
}

TEST_F(SetText, NameLengthLimit) {
    const std::string longest(kQxTextMaxName, 'n');
    const std::string too_long(kQxTextMaxName + 1, 'n');
    for (const char* quote : {"", "\""}) {
        SCOPED_TRACE(quote);
        SetHolder ok(qxset_read_text(("(a :" + std::string(quote) + longest + quote + " (v))").c_str()));
        ASSERT_NE(ok.get(), nullptr);
        EXPECT_NE(ok->find_member(QxAtom(longest.c_str())), nullptr);
        EXPECT_EQ(qxset_read_text(("(a :" + std::string(quote) + too_long + quote + " (v))").c_str()), nullptr);
        EXPECT_EQ(qxset_last_error(), kQxTextNameTooLong);
        EXPECT_EQ(messages_text(), "ERROR: Cannot get name: Name Too Long\n");
    }
}

TEST_F(SetText, NamesWithDoubleQuotes) {
    struct Case {
        const char* name;
        const char* written;  // the member line
        const char* read_back;
    } cases[] = {
        // Bare where a reader takes it back whole: no data changes.
        {"ab\"c", "\t:x (ab\"c)\n", "ab\"c"},
        {"say\"hi\"", "\t:x (say\"hi\")\n", "say\"hi\""},
        // The grammar has no escape: with a blank, or a leading quote, the
        // quote becomes an apostrophe.
        {"a \"b\"", "\t:x (\"a 'b'\")\n", "a 'b'"},
        {"\"lead", "\t:x (\"'lead\")\n", "'lead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetHolder s(new QxSet(QxAtom("a")));
        s->add_member(QxAtom("x"), new QxSet(QxAtom(c.name)));
        const std::string text = text_of(s.get());
        EXPECT_EQ(text, std::string("(a\n") + c.written + ")\n");
        SetHolder back(qxset_read_text(text.c_str()));
        ASSERT_NE(back.get(), nullptr) << messages_text();
        EXPECT_STREQ(back->find_member(QxAtom("x"))->name().text(), c.read_back);
    }
}

TEST_F(SetText, SharedSetWhoseNameCannotStandAsAReference) {
    // Bare "#\"z" reads back as a set name, but as a value it would start a
    // comment: the second occurrence is written in full.
    SetHolder s(new QxSet(QxAtom("a")));
    QxSet* shared = new QxSet(QxAtom("#\"z"));
    s->add_member(QxAtom("x"), shared);
    s->add_member(QxAtom("y"), shared);
    s->add_member(QxAtom("w"), shared);
    SetHolder ok(new QxSet(QxAtom("b")));
    QxSet* plain = new QxSet(QxAtom("p\"q"));
    ok->add_member(QxAtom("x"), plain);
    ok->add_member(QxAtom("y"), plain);
    EXPECT_EQ(text_of(s.get()), "(a\n\t:x (#\"z)\n\t:y (#\"z)\n\t:w (#\"z)\n)\n");
    EXPECT_EQ(text_of(ok.get()), "(b\n\t:x (p\"q)\n\t:y p\"q\n)\n");
    SetHolder back(qxset_read_text(text_of(ok.get()).c_str()));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(back->member_at(0), back->member_at(1));
}

TEST_F(SetText, WriterLeavesOutPrivateMembers) {
    SetHolder s(new QxSet(QxAtom("obj")));
    s->add_member(QxAtom("_markedgroup"), new QxSet(QxAtom("1")));
    EXPECT_EQ(text_of(s.get()), "(obj\n)\n");
    s->add_member(QxAtom("kept"), new QxSet(QxAtom("v")));
    EXPECT_EQ(text_of(s.get()), "(obj\n\t:kept (v)\n)\n");
}

TEST_F(SetText, ReferencesAreWrittenOnlyWhereTheyReadBackTheSameSet) {
    // Two different sets of one name: the first may not be written by name
    // after the second is defined, or a reader would take the second.
    SetHolder s(qxset_read_text("(a :x (h :v (1)) :y (h :v (2)))"));
    ASSERT_NE(s.get(), nullptr);
    s->add_member(QxAtom("z"), s->member_at(0));
    s->add_member(QxAtom("w"), s->member_at(1));
    const std::string text = text_of(s.get());
    EXPECT_EQ(text,
              "(a\n\t:x (h\n\t\t:v (1)\n\t)\n\t:y (h\n\t\t:v (2)\n\t)\n\t:z (h\n\t\t:v (1)\n\t)\n\t:w (h\n\t\t:v "
              "(2)\n\t)\n)\n");
    SetHolder back(qxset_read_text(text.c_str()));
    EXPECT_TRUE(same_public_tree(s.get(), back.get()));
    // Keyed by name, every later set of that name is written by name.
    EXPECT_STREQ(qxset_sprint_names(nullptr, 0, s.get()), "(a\n\t:x (h\n\t\t:v (1)\n\t)\n\t:y h\n\t:z h\n\t:w h\n)\n");
}

TEST_F(SetText, DatabaseScope) {
    SetHolder db(qxset_read_text("(db :netobj (netobj : (h1 :type (host)) : (h2 :type (host))) :servobj (servobj : (http)))"));
    ASSERT_NE(db.get(), nullptr);
    QxSet* h1 = db->find_member(QxAtom("netobj"))->member_at(0);
    QxSet* http = db->find_member(QxAtom("servobj"))->member_at(0);
    SetHolder rule(qxset_read_text_scope("(rule :src h1 :svc http :dst (h2))", db.get()));
    ASSERT_NE(rule.get(), nullptr) << messages_text();
    EXPECT_EQ(rule->find_member(QxAtom("src")), h1);
    EXPECT_EQ(rule->find_member(QxAtom("svc")), http);
    // Without the database the names are unknown.
    EXPECT_EQ(qxset_read_text("(rule :src h1)"), nullptr);
    EXPECT_EQ(qxset_last_error(), kQxTextNotInScope);
    // Written with the database, its objects go by name; the local h2 not.
    EXPECT_EQ(text_of(rule.get(), db.get()), "(rule\n\t:src h1\n\t:svc http\n\t:dst (h2)\n)\n");
    EXPECT_EQ(write_to_stream(rule.get(), db.get()), "(rule\n\t:src h1\n\t:svc http\n\t:dst (h2)\n)\n");
    EXPECT_EQ(text_of(rule.get()), "(rule\n\t:src (h1\n\t\t:type (host)\n\t)\n\t:svc (http)\n\t:dst (h2)\n)\n");
}

TEST_F(SetText, UnresolvedNameRecorder) {
    qxset_set_source("rules");
    qxset_collect_unresolved(1);
    SetHolder s(qxset_read_text("(a :x qq :y q :z (b) :w qq :v (c :u q))"));
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(qxset_last_error(), 0);
    // Each name once, compared whole ("q" is not "qq"); no source prefix.
    EXPECT_EQ(messages_text(), "qq\nq\n");
    EXPECT_EQ(text_of(s.get()), "(a\n\t:z (b)\n\t:v (c)\n)\n");
    // At the top a left-out reference is no set.
    EXPECT_EQ(qxset_read_text("missing"), nullptr);
    EXPECT_EQ(messages_text(), "missing\n");
    qxset_collect_unresolved(0);
    EXPECT_EQ(qxset_read_text("(a :x qq)"), nullptr);
    EXPECT_EQ(qxset_last_error(), kQxTextNotInScope);
}

TEST_F(SetText, MessageListStopsAfterThirtyLines) {
    qxset_collect_unresolved(1);
    std::string text = "(a";
    for (int i = 0; i < 32; ++i) text += " :m n" + std::to_string(i);
    text += ")";
    SetHolder s(qxset_read_text(text.c_str()));
    ASSERT_NE(s.get(), nullptr);
    const char* const* m = qxset_messages();
    ASSERT_NE(m, nullptr);
    int n = 0;
    while (m[n]) ++n;
    ASSERT_EQ(n, 31);
    EXPECT_STREQ(m[29], "n29\n");
    EXPECT_STREQ(m[30], "Too many errors...\n");
}

TEST_F(SetText, MemoryWriteBuffers) {
    SetHolder s(qxset_read_text("(a :x (b) :y (c))"));
    const std::string want = "(a\n\t:x (b)\n\t:y (c)\n)\n";
    std::vector<char> buf(want.size() + 1, 'X');
    EXPECT_EQ(qxset_sprint(buf.data(), buf.size(), s.get()), buf.data());
    EXPECT_EQ(std::string(buf.data()), want);
    // One byte short: fails, leaving a NUL-terminated prefix.
    EXPECT_EQ(qxset_sprint(buf.data(), want.size(), s.get()), nullptr);
    EXPECT_EQ(std::string(buf.data()), want.substr(0, want.size() - 1));
    EXPECT_EQ(qxset_to_text(buf.data(), 0, s.get()), nullptr);
    // The thread's own buffer grows past its first 1000 bytes as needed.
    SetHolder big(new QxSet(QxAtom("big")));
    for (int i = 0; i < 2000; ++i) big->add_member(QxAtom("member"), new QxSet(QxAtom(std::to_string(i).c_str())));
    const char* text = qxset_to_text(nullptr, 0, big.get());
    ASSERT_NE(text, nullptr);
    SetHolder back(qxset_read_text(text));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(back->member_count(), 2000);
    EXPECT_STREQ(qxset_sprint(nullptr, 0, nullptr), "");
}

// Whatever the buffer lacks, a failed write leaves in it a NUL-terminated
// start of the text, never the bytes that stood there before.
TEST_F(SetText, AShortBufferHoldsTheTextUpToTheFailure) {
    SetHolder s(qxset_read_text("(a :x (b) :list (l : (c) : (\"d e\")))"));
    ASSERT_NE(s.get(), nullptr);
    const std::string want = text_of(s.get());
    for (size_t size = 1; size <= want.size(); ++size) {
        std::vector<char> buf(size, 'X');
        EXPECT_EQ(qxset_sprint(buf.data(), size, s.get()), nullptr) << size;
        const char* end = static_cast<const char*>(std::memchr(buf.data(), '\0', size));
        ASSERT_NE(end, nullptr) << size;
        const std::string held(buf.data(), static_cast<size_t>(end - buf.data()));
        EXPECT_EQ(want.compare(0, held.size(), held), 0) << size << ": " << held;
    }
}

// Files are read a block at a time and set back, pipes a byte at a time;
// either way each read leaves the stream just behind its set, also when the
// first set is longer than a block.
TEST_F(SetText, StreamReadsSuccessiveSets) {
    std::string long_set = "(a :x (1)";
    int long_members = 1;
    for (; long_set.size() < 200000; ++long_members) long_set += " :y (" + std::to_string(long_set.size()) + ")";
    long_set += ")";
    for (bool pipe_stream : {false, true}) {
        for (const std::string& first : {std::string("(a :x (1))"), long_set}) {
            const std::string text = first + "\n(b)\nref\n";
            std::thread writer;
            FILE* f = stream_of(text, pipe_stream, writer);
            ASSERT_NE(f, nullptr);
            const std::string what = std::string(pipe_stream ? "pipe " : "file ") + std::to_string(first.size());
            SetHolder a(qxobj_read_next(f));
            SetHolder b(qxobj_read_next(f));
            ASSERT_NE(a.get(), nullptr) << what;
            ASSERT_NE(b.get(), nullptr) << what;
            EXPECT_EQ(a->member_count(), first == long_set ? long_members : 1) << what;
            EXPECT_STREQ(b->name().text(), "b") << what;
            EXPECT_EQ(qxobj_read_next(f), nullptr) << what;
            EXPECT_EQ(qxset_last_error(), kQxTextNotInScope) << what;
            // The name's end was put back.
            EXPECT_EQ(fgetc(f), '\n') << what;
            EXPECT_EQ(qxobj_read_next(f), nullptr) << what;
            EXPECT_EQ(qxset_last_error(), 0) << what;
            if (writer.joinable()) writer.join();
            fclose(f);
        }
    }
    SetHolder a(qxset_read_text("(a)"));
    EXPECT_EQ(qxset_fprint(nullptr, a.get(), nullptr), -1);
}

// Files written on Windows end their lines with CR LF. Each CR before an LF
// is dropped as the text is read, from memory and from either kind of
// stream, wherever it stands (also as the last byte of a stream's block); a
// CR anywhere else stays part of its name.
TEST_F(SetText, WindowsLineEndingsReadAsTheirUnixForm) {
    auto crlf = [](const std::string& text) {
        std::string out;
        for (char ch : text) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        return out;
    };
    auto written = [](const std::string& lf_text) {
        SetHolder s(qxset_read_text(lf_text.c_str()));
        return text_of(s.get());
    };
    struct Case {
        std::string what;
        std::string text;
        std::string written;
    };
    std::vector<Case> cases = {
        {"objects.C", crlf(read_data_file("objects.C")), read_data_file("objects.C")},
        {"userc.C", crlf(read_data_file("userc.C")), read_data_file("userc.C")},
        {"comment", "(a # note\r\n\t:x (1)\r\n)\r\n", "(a\n\t:x (1)\n)\n"},
        {"quoted", "(\"a\r\nb\" :\"c d\"\r\n\t(e))", "(\"a\nb\"\n\t:\"c d\" (e)\n)\n"},
        {"lone CR", "(a\rb :x (c\r))", "(\"a\rb\"\n\t:x (\"c\r\")\n)\n"},
    };
    // Members of 7 and 9 bytes behind 0 to 8 blanks: a CR falls on the last
    // byte of the first 64 KB block, after a name and after a ')'.
    std::string by_name = "(top\n\t:d (v)", by_value = "(top";
    while (by_name.size() < 70000) by_name += "\n\t:m v";
    while (by_value.size() < 70000) by_value += "\n\t:m (v)";
    for (const std::string& body : {by_name + "\n)\n", by_value + "\n)\n"})
        for (size_t blanks = 0; blanks <= 8; ++blanks) {
            const std::string lf = std::string(blanks, ' ') + body;
            cases.push_back({"long, " + std::to_string(blanks) + " blanks", crlf(lf), written(lf)});
        }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.written, "<null>");
        SetHolder from_memory(qxset_read_text(c.text.c_str()));
        EXPECT_EQ(text_of(from_memory.get()), c.written) << messages_text();
        for (bool pipe_stream : {false, true}) {
            std::thread writer;
            FILE* f = stream_of(c.text, pipe_stream, writer);
            ASSERT_NE(f, nullptr);
            SetHolder from_stream(qxset_read_file(f, nullptr));
            EXPECT_EQ(text_of(from_stream.get()), c.written) << (pipe_stream ? "pipe" : "file") << messages_text();
            while (fgetc(f) != EOF) {
            }  // so that the writer ends
            if (writer.joinable()) writer.join();
            fclose(f);
        }
    }
}

TEST_F(SetText, StreamWriteFailureIsReported) {
    FILE* full = fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    setvbuf(full, nullptr, _IONBF, 0);
    SetHolder s(qxset_read_text("(a :x (b))"));
    EXPECT_EQ(qxset_fprint(full, s.get(), nullptr), -1);
    fclose(full);
}

std::string nested_text(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "(s :m ";
    text += "(leaf)";
    for (int i = 0; i < depth; ++i) text += ")";
    return text;
}

TEST_F(SetText, NestingIsBounded) {
    // 63 sets deep read and write back; one more is refused cleanly.
    SetHolder deepest(qxset_read_text(nested_text(62).c_str()));
    ASSERT_NE(deepest.get(), nullptr) << messages_text();
    const std::string text = text_of(deepest.get());
    SetHolder back(qxset_read_text(text.c_str()));
    EXPECT_TRUE(same_public_tree(deepest.get(), back.get()));
    for (int depth : {63, 100000}) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(qxset_read_text(nested_text(depth).c_str()), nullptr);
        EXPECT_EQ(qxset_last_error(), kQxTextSyntaxError);
        EXPECT_EQ(messages_text(), depth == 63 ? "ERROR: Too deep nesting at <leaf>: Syntax Error\n"
                                               : "ERROR: Too deep nesting at <s>: Syntax Error\n");
        EXPECT_EQ(read_from_stream(nested_text(depth)), nullptr);
        EXPECT_EQ(qxset_last_error(), kQxTextSyntaxError);
    }
    // A set built deeper, or one that holds itself, fails the write.
    SetHolder chain(new QxSet(QxAtom("top")));
    QxSet* at = chain.get();
    for (int i = 0; i < 70; ++i) {
        QxSet* next = new QxSet(QxAtom("s"));
        at->add_member(QxAtom("m"), next);
        at = next;
    }
    EXPECT_EQ(qxset_sprint(nullptr, 0, chain.get()), nullptr);
    FILE* f = tmpfile();
    EXPECT_EQ(qxset_fprint(f, chain.get(), nullptr), -1);
    fclose(f);
    SetHolder loop(new QxSet(QxAtom("loop")));
    loop->add_member(QxAtom("self"), loop.get());
    EXPECT_EQ(qxset_sprint(nullptr, 0, loop.get()), nullptr);
    loop->remove_member(QxAtom("self"));
}

// Reads and writes on one thread keep their working state between calls:
// nothing one call defined or held may reach the next.
TEST_F(SetText, EachReadAndWriteStartsAfresh) {
    SetHolder db(qxset_read_text("(db :netobj (netobj : (h1)))"));
    SetHolder first(qxset_read_text("(a :x (v) :y v)"));
    ASSERT_NE(first.get(), nullptr);
    SetHolder scoped(qxset_read_text_scope("(r :src h1)", db.get()));
    ASSERT_NE(scoped.get(), nullptr);
    struct Case {
        const char* what;
        const char* text;
    };
    // Names a read before this one could resolve.
    for (Case c : {Case{"a set of the previous text", "(b :y v)"}, Case{"a database object", "(b :src h1)"}}) {
        EXPECT_EQ(qxset_read_text(c.text), nullptr) << c.what;
        EXPECT_EQ(qxset_last_error(), kQxTextNotInScope) << c.what;
    }
    // A set of a name written before is written whole, also after a write
    // that failed halfway.
    SetHolder x1(qxset_read_text("(x :a (1))")), x2(qxset_read_text("(x :b (2))"));
    EXPECT_EQ(text_of(x1.get()), "(x\n\t:a (1)\n)\n");
    EXPECT_EQ(text_of(x2.get()), "(x\n\t:b (2)\n)\n");
    char small[8];
    EXPECT_EQ(qxset_sprint(small, sizeof small, x1.get()), nullptr);
    EXPECT_EQ(text_of(x2.get()), "(x\n\t:b (2)\n)\n");
}

TEST_F(SetText, NamesReadAreHeldOnlyByTheSetRead) {
    const char* names[] = {"settext-held-a", "settext-held-b", "settext-held-c"};
    {
        SetHolder s(qxset_read_text("(settext-held-a :settext-held-b (settext-held-c) :settext-held-b (settext-held-c))"));
        ASSERT_NE(s.get(), nullptr);
        EXPECT_EQ(qxatom_lookup_count(names[0]), 1);
        EXPECT_EQ(qxatom_lookup_count(names[1]), 2);
        EXPECT_EQ(qxatom_lookup_count(names[2]), 2);
    }
    for (const char* n : names) EXPECT_EQ(qxatom_lookup_count(n), 0) << n;
}

// A stream whose own reads and writes read and write set texts on the same
// thread while the outer call is under way: on each short read, and
// on each flush of the writer's staging when written.
struct NestedStream {
    std::string text;
    size_t at = 0;
    std::string written;
    int inner_failures = 0;

    void inner() {
        SetHolder s(qxset_read_text("(inner :k (v))"));
        if (text_of(s.get()) != "(inner\n\t:k (v)\n)\n") ++inner_failures;
    }
    static ssize_t read(void* c, char* buf, size_t size) {
        auto* self = static_cast<NestedStream*>(c);
        self->inner();
        const size_t n = std::min<size_t>(std::min<size_t>(size, 64), self->text.size() - self->at);
        std::memcpy(buf, self->text.data() + self->at, n);
        self->at += n;
        return static_cast<ssize_t>(n);
    }
    static ssize_t write(void* c, const char* buf, size_t size) {
        auto* self = static_cast<NestedStream*>(c);
        self->inner();
        self->written.append(buf, size);
        return static_cast<ssize_t>(size);
    }
    FILE* open(const char* mode) { return fopencookie(this, mode, {read, write, nullptr, nullptr}); }
};

TEST_F(SetText, ReadsAndWritesInsideAStreamOfAnother) {
    // The reference comes after more text than the writer stages at once.
    std::string text = "(outer :a (x)";
    for (int i = 0; text.size() < 100000; ++i) text += " :pad (" + std::to_string(i) + ")";
    text += " :b x)";
    SetHolder want(qxset_read_text(text.c_str()));
    ASSERT_NE(want.get(), nullptr);
    const std::string written = text_of(want.get());

    NestedStream in;
    in.text = written;
    FILE* f = in.open("r");
    SetHolder s(qxset_read_file(f, nullptr));
    fclose(f);
    ASSERT_NE(s.get(), nullptr) << messages_text();
    EXPECT_EQ(s->find_member(QxAtom("b")), s->find_member(QxAtom("a")));

    NestedStream out;
    FILE* g = out.open("w");
    setvbuf(g, nullptr, _IONBF, 0);  // the text reaches the stream inside the call
    ASSERT_EQ(qxset_fprint(g, s.get(), nullptr), 0);
    fclose(g);
    EXPECT_EQ(out.written, written);
    EXPECT_EQ(in.inner_failures + out.inner_failures, 0);
}

TEST_F(SetText, ThreadsKeepTheirOwnMessagesAndBuffers) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            const std::string name = "t" + std::to_string(t);
            qxset_set_source(name.c_str());
            for (int i = 0; i < 200; ++i) {
                SetHolder s(qxset_read_text(("(" + name + " :x (" + std::to_string(i) + "))").c_str()));
                const char* text = qxset_sprint(nullptr, 0, s.get());
                if (!text || std::string(text) != "(" + name + "\n\t:x (" + std::to_string(i) + ")\n)\n") ++failures[t];
                if (qxset_read_text("(a :b q)") || messages_text() != "\"" + name + "\", line 1: ERROR: Cannot use <a::q>: Not in Scope\n")
                    ++failures[t];
            }
            qxset_set_source(nullptr);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0);
}

}  // namespace
