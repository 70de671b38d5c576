// Damaged user records and members: each ends the session with its
// failure, once, and the sanitizers see no fault or leak.
#include <crypt.h>

#include "au_fixture.h"

namespace autest {
namespace {

// Stores one malformed or incomplete user record after another under the name fz, runs a whole
// login against each, and compares the last message the front end saw. The rows share one path:
// reset the front end, store the record, queue the password pw, run the session. Rows built on ip
// carry a valid password hash, so their failure comes from the member appended to it and not from
// the password. The others are broken before that point: in the record itself, its auth_method or
// its stored password.
TEST_F(AuTest, DamagedUserObjectsFailCleanly) {
    // crypt() returns a pointer into storage that a later call may overwrite, so the hash is
    // copied at once.
    const std::string pw = crypt("pw", "ab");
    // Left without its closing parenthesis: a row appends its member and then closes the set, so
    // ip + ")" is the record with nothing added.
    const std::string ip = "(fz :auth_method (\"Internal Password\") :internal_password (" + pw + ") ";
    struct {
        const char* label;
        std::string record;  // stored raw
        // 0 asks for a User Auth login; another value goes to make() and turns the request into
        // Client Encrypt.
        int enc;
        uint32_t code;
        // Null leaves the text unchecked, so the two days rows compare the code alone.
        const char* message;
    } cases[] = {
        {"record text cut off", "(fz :auth_method (\"Internal Pass", 0, 0x40200, "User fz not found\n"},
        {"record not a set", "just words", 0, 0x40200, "User fz not found\n"},
        {"empty record", "", 0, 0x40200, "User fz not found\n"},
        {"no members", "(fz)", 0, 0x70200, "Unknown authentication scheme for user fz\n"},
        {"auth_method over 80 characters", "(fz :auth_method (\"Internal Password" + std::string(100, ' ') + "\"))",
         0, 0x70200, "Unknown authentication scheme for user fz\n"},
        {"auth_method of 80 characters", "(fz :auth_method (" + std::string(80, 'S') + "))", 0, 0x70200,
         "Unknown authentication scheme for user fz\n"},
        {"auth_method a set with members", "(fz :auth_method (PKLogin :x (y)))", 0, 0x930280,
         "PKLogin not supported by server\n"},
        {"no stored password", "(fz :auth_method (\"Internal Password\"))", 0, 0x630220,
         "Access denied by Ironmoss authentication\n"},
        {"stored password not a hash", "(fz :auth_method (\"Internal Password\") :internal_password (\"!!\"))", 0,
         0x650220, "Access denied by Ironmoss authentication\n"},
        {"unreadable date", ip + ":expiration_date (\"32-13-1\"))", 0, 0x90200,
         "Illegal date in Users Database. Login failed\n"},
        {"date as a set", ip + ":expiration_date (\"1-Jan-2000\" :more (x)))", 0, 0x90200,
         "Login expired on 1-Jan-2000.\n"},
        {"days not a number", ip + ":days (everyday))", 0, 0x90200, nullptr},
        {"days only high bits", ip + ":days (0xffffff80))", 0, 0x90200, nullptr},
        {"hours unreadable", ip + ":fromhour (\"0\") :tohour (\":\"))", 0, 0x90200, "Your login is restricted to 0-:\n"},
        {"hours far out", ip + ":fromhour (99:99) :tohour (00:00))", 0, 0x90200,
         "Your login is restricted to 99:99-00:00\n"},
        {"encryption member missing", ip + ")", AU_ENC_ISAKMP, 0x50200,
         "ISAKMP encryption scheme is not defined for user\n"},
        {"encryption member empty", ip + ":userc ())", AU_ENC_QXZ, 0x50200,
         "QXZ encryption scheme is not defined for user\n"},
        {"S/Key without a record", "(fz :auth_method (\"S/Key\") :SKEY_method (\"\"))", 0, 0x3d0230,
         "User fz not recognized by skey system\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fe_.reset();
        ASSERT_EQ(ndb_store(qxa_db_handle()->db, kQxaUserType, "fz", 2, c.record.data(), c.record.size()), 1);
        fe_.answers = {"pw"};
        run(make("fz", nullptr, c.enc ? "Client Encrypt" : "User Auth", "telnet", c.enc));
        EXPECT_EQ(fe_.out.completions, 1);
        EXPECT_EQ(fe_.out.status, -1);
        // Fatal, because back() on an empty list below would be undefined; it ends the remaining
        // rows too.
        ASSERT_FALSE(fe_.seen.empty());
        EXPECT_EQ(fe_.seen.back().code, c.code) << std::hex << fe_.seen.back().code;
        if (c.message) {
            EXPECT_EQ(fe_.seen.back().text, c.message);
        }
    }
}

}  // namespace
}  // namespace autest
