// The user's limitations on a set local clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "qxauth/au/au.h"

namespace {

// Runs au_check_limitations on users parsed from short texts while a fixed clock says what time it
// is. The fixture installs fixed_clock and sets the process to UTC, then takes both back. Each
// table row stores its moment in g_now through at(), wraps its members in a user set, makes a
// session on it and compares the return value, the session's status and, for a refusal, the two
// texts. The clock reads g_now at the time of the call, so g_now has to be set before the check
// runs.
time_t g_now;
time_t fixed_clock() { return g_now; }

// June 2025: the 4th is a Wednesday, the 7th a Saturday, the 8th a Sunday.
time_t at(int day, int hour, int minute) {
    // The empty braces zero the seconds and the daylight-saving flag as well, so a row's minute
    // starts exactly at second 0.
    struct tm t {};
    // tm_year counts from 1900 and tm_mon from 0: 125 and 5 together mean June 2025.
    t.tm_year = 2025 - 1900;
    t.tm_mon = 5;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // timegm reads the fields as UTC whatever TZ says. The fixture sets TZ to UTC, so the hour
    // written in a row is also the local hour the check sees.
    return timegm(&t);
}

// members is pasted into "(u ...)". message and reason are compared for refusals alone, which is
// why the allowed rows carry null there.
struct LimitCase {
    const char* members;
    int day, hour, minute;
    bool allowed;
    const char* message;
    const char* reason;
};

class LimitationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied because the setenv below may invalidate the pointer getenv returned.
        old_tz_ = tz ? tz : "";
        // Kept apart from the text so that TearDown can tell an unset TZ from one set to the empty
        // string.
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ now.
        tzset();
        au_set_clock(fixed_clock);
    }
    void TearDown() override {
        // Takes fixed_clock out again, so that later tests in this program do not run on g_now.
        au_set_clock(nullptr);
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string old_tz_;
    bool had_tz_ = false;
};

TEST_F(LimitationsTest, DatesDaysAndHours) {
    // The day mask starts with Monday at bit 0, so Wednesday is 4, Saturday 32 and Sunday 64. 31
    // is 1+2+4+8+16 and leaves out Saturday; 132 is 128+4 and still holds Wednesday; 384 is
    // 256+128 and holds no weekday. Both ends of an hour window belong to it: 17:00 passes for
    // 09:00-17:00, 17:01 does not.
    const LimitCase cases[] = {
        {"", 4, 12, 0, true, nullptr, nullptr},
        // The day of expiry itself is still allowed.
        {":expiration_date (4-Jun-2025)", 4, 23, 59, true, nullptr, nullptr},
        {":expiration_date (4-jun-2025)", 4, 12, 0, true, nullptr, nullptr},
        {":expiration_date (3-Jun-2025)", 4, 0, 0, false, "Login expired on 3-Jun-2025.\n", "Login expired"},
        {":expiration_date (31-Dec-2024)", 4, 0, 0, false, "Login expired on 31-Dec-2024.\n", "Login expired"},
        {":expiration_date (1-Jan-2030)", 4, 0, 0, true, nullptr, nullptr},
        {":expiration_date (31-Dec-1969)", 4, 0, 0, false, "Illegal date in Users Database. Login failed\n",
         "Illegal date format"},
        {":expiration_date (0-Jun-2025)", 4, 0, 0, false, "Illegal date in Users Database. Login failed\n",
         "Illegal date format"},
        {":expiration_date (4-Foo-2025)", 4, 0, 0, false, "Illegal date in Users Database. Login failed\n",
         "Illegal date format"},
        {":expiration_date (4-June-2025)", 4, 0, 0, false, "Illegal date in Users Database. Login failed\n",
         "Illegal date format"},
        {":expiration_date (4-Jun-2025x)", 4, 0, 0, false, "Illegal date in Users Database. Login failed\n",
         "Illegal date format"},
        {":expiration_date (soon)", 4, 0, 0, false, "Illegal date in Users Database. Login failed\n",
         "Illegal date format"},
        // Monday to Friday.
        {":days (31)", 4, 12, 0, true, nullptr, nullptr},
        {":days (31)", 7, 12, 0, false, "Your login is not allowed for day Saturday\n", "Day of Week Limitation"},
        {":days (64)", 8, 12, 0, true, nullptr, nullptr},
        // Bits above Sunday mean nothing.
        {":days (132)", 4, 12, 0, true, nullptr, nullptr},
        {":days (384)", 4, 12, 0, false, "Your login is not allowed for day Wednesday\n", "Day of Week Limitation"},
        {":days (0x7f)", 7, 12, 0, true, nullptr, nullptr},
        {":days (0xffffff80)", 4, 12, 0, false, "Your login is not allowed for day Wednesday\n", "Day of Week Limitation"},
        {":days (monday)", 4, 12, 0, false, "Your login is not allowed for day Wednesday\n",
         "Day of Week Limitation"},
        // A window that wraps past midnight.
        {":fromhour (22:00) :tohour (06:00)", 4, 23, 30, true, nullptr, nullptr},
        {":fromhour (22:00) :tohour (06:00)", 4, 5, 59, true, nullptr, nullptr},
        {":fromhour (22:00) :tohour (06:00)", 4, 6, 0, true, nullptr, nullptr},
        {":fromhour (22:00) :tohour (06:00)", 4, 22, 0, true, nullptr, nullptr},
        {":fromhour (22:00) :tohour (06:00)", 4, 12, 0, false, "Your login is restricted to 22:00-06:00\n",
         "Time Limitation"},
        {":fromhour (09:00) :tohour (17:00)", 4, 17, 0, true, nullptr, nullptr},
        {":fromhour (09:00) :tohour (17:00)", 4, 17, 1, false, "Your login is restricted to 09:00-17:00\n",
         "Time Limitation"},
        {":fromhour (09:00) :tohour (17:00)", 4, 8, 59, false, "Your login is restricted to 09:00-17:00\n",
         "Time Limitation"},
        // One end missing: the day's own end stands in.
        {":fromhour (09:00)", 4, 8, 59, false, "Your login is restricted to 09:00-23:59\n", "Time Limitation"},
        {":fromhour (09:00)", 4, 23, 59, true, nullptr, nullptr},
        {":tohour (06:00)", 4, 7, 0, false, "Your login is restricted to 00:00-06:00\n", "Time Limitation"},
        {":tohour (06:00)", 4, 0, 0, true, nullptr, nullptr},
        // Unreadable hours refuse.
        {":fromhour (9:00) :tohour (17:00)", 4, 12, 0, false, "Your login is restricted to 9:00-17:00\n",
         "Time Limitation"},
        {":fromhour (09:00) :tohour (25:00)", 4, 12, 0, false, "Your login is restricted to 09:00-25:00\n",
         "Time Limitation"},
        {":fromhour (ab:cd) :tohour (17:00)", 4, 12, 0, false, "Your login is restricted to ab:cd-17:00\n",
         "Time Limitation"},
        // The first failing check is the one reported.
        {":expiration_date (1-Jan-2000) :days (0)", 4, 12, 0, false, "Login expired on 1-Jan-2000.\n",
         "Login expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.members) + " at " + std::to_string(c.day) + " " + std::to_string(c.hour) + ":" +
                     std::to_string(c.minute));
        g_now = at(c.day, c.hour, c.minute);
        // The temporary string lives until the end of this statement, long enough for the parser
        // to read it.
        QxSet* user = qxset_read_text((std::string("(u ") + c.members + ")").c_str());
        ASSERT_NE(user, nullptr);
        au_session* s = make_au("u", nullptr, nullptr, 0, 0, user, nullptr, nullptr, nullptr, 0, 0, 0);
        const int rc = au_check_limitations(s);
        if (c.allowed) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(s->status, 0);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(s->status, -1);
            EXPECT_EQ(s->message, c.message);
            EXPECT_EQ(s->log_reason, c.reason);
        }
        // The session points at the user set, so the session goes first; the set stays the test's
        // own to free.
        au_free(s);
        qxset_free(user);
    }
}

TEST_F(LimitationsTest, AFollowUpStatusPassesThrough) {
    g_now = at(4, 12, 0);
    // 4 is Wednesday's bit and the 4th is a Wednesday, so the limitation passes. The result is
    // then the 1 given as the eleventh argument of make_au, where the table above passes 0 and
    // gets 0.
    QxSet* user = qxset_read_text("(u :days (4))");
    au_session* s = make_au("u", nullptr, nullptr, 0, 0, user, nullptr, nullptr, nullptr, 0, 1, 0);
    EXPECT_EQ(au_check_limitations(s), 1);
    au_free(s);
    qxset_free(user);
}

}  // namespace
