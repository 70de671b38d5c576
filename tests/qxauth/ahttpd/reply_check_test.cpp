// Reply checks of content security over real fixtures: classes from javac,
// JARs (plain and in Base64), cabinets from gcab, HTML; and the CVP
// channel's answers through a fake back end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/web_content.h"
#include "tests/qxauth/fixture_folder.h"

namespace fs = std::filesystem;

namespace {

// Records what the stubbed anti-virus channel was asked to do: the lambdas set in SetUp count
// openings and closings and keep the last request. It never answers by itself; a test plays the
// back end by calling web_av_status_cb with &g_fake as the channel's id.
struct Fake {
    int opened = 0;
    int closed = 0;
    web_av_request last;
};
// Global because the channel's lambdas capture nothing and can reach their state only this way.
Fake g_fake;

class ReplyChecks : public FixtureFolder {
protected:
    // Builds the fixtures once for the whole suite. An early return leaves ok_ false, and SetUp
    // then skips each test instead of letting it read files that do not exist.
    static void SetUpTestSuite() {
        FixtureFolder::SetUpTestSuite();
        if (!have("javac") || !have("jar") || !have("gcab") || !have("zip")) return;
        std::ofstream(*dir_ / "Hello.java") << "public class Hello { public static void main(String[] a) {} }\n";
        std::ofstream(*dir_ / "readme.txt") << "nothing to see here, only text\n";
        // The order matters: jar and gcab both pack the Hello.class that javac writes, and base64
        // reads the finished JAR. The && chain stops at the first command that fails, so ok_
        // becomes true only when all of them succeeded.
        ok_ = sh("javac Hello.java") && sh("jar cf hello.jar Hello.class") && sh("base64 hello.jar | tee hello.b64") &&
              sh("gcab -c app.cab Hello.class readme.txt") && sh("zip -q text.zip readme.txt");
    }
    void SetUp() override {
        // The skip returns from SetUp at once, so the channel below is not installed; TearDown
        // still runs and has to cope with that.
        if (!ok_) GTEST_SKIP() << "javac, jar, zip or gcab is missing (Debian: openjdk-17-jdk-headless, zip, gcab)";
        g_fake = Fake{};
        web_av_channel().init_request = [](http_sn*, const web_av_request& r, void** id) {
            ++g_fake.opened;
            g_fake.last = r;
            *id = &g_fake;
            return 0;
        };
        web_av_channel().close = [](void*) { ++g_fake.closed; };
    }
    // web_av_channel() hands out one shared object, so the lambdas are removed here or they would
    // stay in place for whatever test runs next.
    void TearDown() override { web_av_channel() = web_av_ops{}; }

    // A session whose matched resource has these reply settings.
    static http_sn* session(const std::string& settings) {
        http_sn* sn = make_session();
        // The settings become the members of one set: ":strip_java (true)" is parsed as "(response
        // :strip_java (true))".
        sn->response = qxset_read_text(("(response " + settings + ")").c_str());
        QxSet_ref(sn->response);
        // The two track values differ on purpose: a test can tell from sn->track whether the check
        // switched the session to its exception tracking.
        sn->except_track = "Alert";
        sn->track = "Long";
        return sn;
    }
    static void free_session(http_sn* sn) { end_session(sn, 0); }
    // The first decision other than pass over the body fed in pieces cut at
    // the given offsets (the first piece has at least four bytes).
    static int feed(http_sn* sn, const char* type, std::string body, const std::vector<size_t>& cuts) {
        size_t at = 0;
        std::vector<size_t> ends = cuts;
        // The end of the body is the last cut, so the tail is always fed; with no cuts the body
        // goes in as one piece.
        ends.push_back(body.size());
        int last = 0;
        for (size_t end : ends) {
            // Skips repeated, backward or overlong cuts, so no empty piece is passed on. An empty
            // body makes no call at all and yields 0.
            if (end <= at || end > body.size()) continue;
            int r = should_alter_http_response(sn, type, reinterpret_cast<unsigned char*>(&body[at]), end - at);
            at = end;
            if (r == WEB_REPLY_REFUSE || r == WEB_REPLY_TO_AV) return r;
            if (r) last = r;
        }
        return last;
    }
    static inline bool ok_ = false;
};

TEST_F(ReplyChecks, RefusedAlteredOrPassedByTheResourcesSettings) {
    std::string cls = slurp(*dir_ / "Hello.class");
    std::string jar = slurp(*dir_ / "hello.jar");
    std::string b64 = slurp(*dir_ / "hello.b64");
    std::string cab = slurp(*dir_ / "app.cab");
    std::string text_zip = slurp(*dir_ / "text.zip");
    // Base64 drowned in noise decodes to less than 13/20 of its bytes: it is
    // scanned as it stands, where no ZIP header shows.
    std::string noisy;
    // Of 2n bytes only n are Base64 letters, which carry at most 3n/4 bytes: 0.375 of the input,
    // under the limit of 0.65. The undisturbed file gives about 0.74 and is decoded.
    for (size_t i = 0; i < b64.size(); ++i) noisy += std::string(1, b64[i]) + "!";
    const std::string html = "<html><body><script>alert(1)</script><p>ok</p><script>x()</script></body></html>";
    struct Case {
        const char* what;
        const char* settings;
        const char* type;
        // A std::string, since classes and archives contain zero bytes that would end a C string.
        std::string body;
        // 0 passes the body, 1 refuses it, 2 means it was altered in place.
        int want;
        const char* log;
    } cases[] = {
        {"class, strip_java without resp_magic", ":strip_java (true)", "application/java\r\n", cls, 1,
         "Web Content Security - Java Applet code blocked."},
        {"class without strip_java", ":strip_script_tags (false)", nullptr, cls, 0, ""},
        {"magic pattern", ":resp_magic (\"cafe*\")", nullptr, cls, 1, "Web Content Security - Java Applet code blocked."},
        {"magic pattern missed", ":resp_magic (\"504b*\")", nullptr, cls, 0, ""},
        {"plain JAR", ":strip_java (true)", nullptr, jar, 1, "Web Content Security - Java Applet in zip file blocked."},
        {"Base64 JAR", ":strip_java (true)", nullptr, b64, 1, "Web Content Security - Java Applet in zip file strip."},
        {"noisy Base64 scanned plain", ":strip_java (true)", nullptr, noisy, 0, ""},
        {"ZIP of text", ":strip_java (true)", nullptr, text_zip, 0, ""},
        {"CAB with a class", ":strip_java (true)", nullptr, cab, 1, "Web Content Security - Java Applet in cab file blocked."},
        {"type by pattern", ":resp_type (\"image/\") :resp_subtype (\"*\")", "image/GIF\r\n", html, 1,
         "Web Content Security - Content Type strip."},
        {"other type", ":resp_type (\"image/\") :resp_subtype (\"*\")", "text/html\r\n", html, 0, ""},
        {"tags erased", ":strip_script_tags (true)", "text/html\r\n", html, 2,
         "Web Content Security - Weeding out html tags"},
        {"av none", ":av_setting (none)", nullptr, html, 0, ""},
    };
    for (const auto& c : cases) {
        // The decision must not depend on how the body arrives: whole, in pieces of 4, 16 and 1
        // bytes and the rest, or in two halves.
        for (std::vector<size_t> cuts : {std::vector<size_t>{}, std::vector<size_t>{4, 20, 21}, std::vector<size_t>{c.body.size() / 2}}) {
            http_sn* sn = session(c.settings);
            EXPECT_EQ(feed(sn, c.type, c.body, cuts), c.want) << c.what;
            EXPECT_EQ(sn->log_reason, c.log) << c.what;
            // Altering counts as an exception too: the "tags erased" case, with 2, must also end
            // up on "Alert".
            EXPECT_EQ(sn->track, c.want ? "Alert" : "Long") << c.what;
            free_session(sn);
        }
    }
    // The counter is not reset between cases, so 0 here covers the whole table.
    EXPECT_EQ(g_fake.opened, 0) << "\"none\" opens no CVP channel";
}

// The reason is compared in full after two altered pieces, so a note added once per piece would
// fail the test.
TEST_F(ReplyChecks, TagsErasedInPlaceAndNotedOnce) {
    http_sn* sn = session(":strip_script_tags (true)");
    std::string a = "<p><script>1</script>", b = "<SCRIPT>2</script></p>";
    EXPECT_EQ(should_alter_http_response(sn, nullptr, reinterpret_cast<unsigned char*>(a.data()), a.size()), 2);
    EXPECT_EQ(should_alter_http_response(sn, nullptr, reinterpret_cast<unsigned char*>(b.data()), b.size()), 2);
    EXPECT_EQ(a.find("<script>"), std::string::npos);
    EXPECT_EQ(b.find("<SCRIPT>"), std::string::npos);
    EXPECT_EQ(sn->log_reason, "Web Content Security - Weeding out html tags");
    free_session(sn);
}

TEST_F(ReplyChecks, TheCvpBackEndDecides) {
    struct Case {
        // Reading the rows together: without 2 the resource is refused; 4, 8 and 12 go with
        // unmodified, replaced and modified; 32 marks the original as unsafe. So 2 | 12 | 32
        // passes as cured, while 2 | 4 | 32, unsafe yet unmodified, contradicts itself and is
        // refused.
        uint32_t status;
        int refused;
        const char* text;
    } cases[] = {
        {0, 1, "Content Security Server has rejected the requested resource"},
        {2 | 12 | 32, 0, "Original resource was unsafe. Content Security Server has modified and cured the requested resource"},
        {2 | 8 | 32, 0, "Original resource was unsafe. Content Security Server has replaced the requested resource"},
        {2 | 4 | 32, 1, "Invalid CVP response."},
        {2 | 0 | 32, 1, "Invalid CVP response."},
        {2 | 12, 0, "Content Security Server has modified and approved the requested resource"},
        {2 | 4, 0, "Content Security Server has approved the requested resource"},
        {2 | 8, 0, "Content Security Server has replaced and approved the requested resource"},
        {2, 0, "Content Security Server has approved the requested resource. No information whether the resource was "
               "Modified or Replaced"},
    };
    for (const auto& c : cases) {
        http_sn* sn = session(":av_setting (cure)");
        std::string body = "MZ......";
        // Reset for each case, so that the counts below belong to this session alone.
        g_fake = Fake{};
        EXPECT_EQ(feed(sn, nullptr, body, {}), WEB_REPLY_TO_AV);
        ASSERT_EQ(g_fake.opened, 1);
        EXPECT_EQ(g_fake.last.mode, 2);
        web_av_status_cb(sn, &g_fake, c.status, 0, nullptr);
        EXPECT_EQ(sn->log_reason, c.text) << c.status;
        bool page = !sn->hdrs.empty() && sn->hdrs[0].find("403 Forbidden") != std::string::npos;
        EXPECT_EQ(page, c.refused != 0) << c.status;
        // Checked before free_session, so a close counted here came from the verdict: a refusal
        // closes the channel, an approval leaves it open.
        EXPECT_EQ(g_fake.closed, c.refused) << c.status;
        free_session(sn);
    }
    // The server's message follows, cut to 511 bytes.
    std::string msg(600, 'v');
    EXPECT_EQ(cvp_status_text(0, msg.data(), 600),
              "Content Security Server has rejected the requested resource: " + std::string(511, 'v'));
}

TEST_F(ReplyChecks, DamagedBodiesInRandomSplits) {
    std::string jar = slurp(*dir_ / "hello.jar");
    std::string cab = slurp(*dir_ / "app.cab");
    std::string b64 = slurp(*dir_ / "hello.b64");
    // The fixed seed gives the same splits on every run, so a failure can be repeated.
    std::mt19937 rng(60);
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"JAR cut short", jar.substr(0, jar.size() / 3)},
        {"CAB cut short", cab.substr(0, 40)},
        {"Base64 with noise", b64.substr(0, 100) + "\x01\xff==\r\n%%" + b64.substr(100)},
        {"zeros", std::string(5000, '\0')},
        {"unbalanced tags", "<scr<script<<<>>><script"},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 20; ++round) {
            std::vector<size_t> cuts;
            // Starts at 4 to keep feed's rule about the first piece; the cuts after it lie 1 to 64
            // bytes apart.
            size_t at = 4;
            while (at < c.body.size()) {
                cuts.push_back(at);
                at += 1 + rng() % 64;
            }
            // Archive scanning and tag erasing are both switched on, so each damaged body goes
            // through them in the same session.
            http_sn* sn = session(":strip_java (true) :strip_script_tags (true) :strip_active_tags (true)");
            int r = feed(sn, "text/html\r\n", c.body, cuts);
            // Which decision comes out may vary with the damage and the split; the test asks only
            // for a valid one and for the checks to get through the input.
            EXPECT_TRUE(r == 0 || r == 1 || r == 2) << c.what;
            free_session(sn);
        }
    }
}

}  // namespace
