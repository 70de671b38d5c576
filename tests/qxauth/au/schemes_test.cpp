// The local schemes through whole sessions: internal password against
// hashes made by crypt(3), and the S/Key dialogue over the key files.
#include <crypt.h>

#include <filesystem>

#include "au_fixture.h"
#include "lib/qxskey/qxskey.h"
#include "lib/qxu/qxevent.h"
#include "qxauth/au/au_skey.h"
#include "qxauth/au/au_support.h"
#include "qxauth/au/qxldap_conf.h"

namespace autest {
namespace {

// crypt() returns null on failure, which a std::string cannot be built from, so that becomes "".
// The result is copied because a later call to crypt() may overwrite its buffer.
std::string hash_of(const char* password, const char* salt) {
    const char* h = crypt(password, salt);
    return h ? h : "";
}

// The directory's user fetch: answers from the event loop with the object
// of the user's text, if one was set.
struct Directory {
    // The callbacks are plain function pointers, so the state lives in function statics and
    // outlasts a test. A test has to set the text before it runs a session.
    static std::string& text() {
        static std::string t;
        return t;
    }
    struct Pending {
        qxdb_fetch_cb cb;
        void* arg;
    };
    static Pending& pending() {
        static Pending p;
        return p;
    }
    static void answer(void*) {
        // An empty text is answered with a null object, as for a user the directory does not have.
        QxSet* obj = text().empty() ? nullptr : qxset_read_text(text().c_str());
        pending().cb(obj, pending().arg);
    }
    static int fetch(const char*, qxdb_fetch_cb cb, void* arg) {
        // Only one request is held, and a second one before the answer would replace it. The
        // timeout of 0 makes the callback run from the event loop after fetch() has returned,
        // never inside it. The name asked for is ignored.
        pending() = {cb, arg};
        T_event_timeout(0, answer, nullptr);
        return 0;
    }
};

// The account unit "au1" of the directory users allows S/Key and the
// internal password.
class DirectoryUnits {
public:
    DirectoryUnits() : units_(qxset_read_text("(units : (au1 :scheme_2 (1) :scheme_4 (1) :scheme_3 (0)))")) {
        qxldap_set_tables(units_, nullptr);
    }
    ~DirectoryUnits() {
        // The tables are unset before the units are freed. An object of this class has to outlive
        // the sessions that use it, so the tests declare it first.
        qxldap_set_tables(nullptr, nullptr);
        qxset_free(units_);
    }

private:
    QxSet* units_;
};

TEST(PasswordMatchTest, AgreesWithCrypt) {
    struct {
        const char* password;
        // The rows include an empty password and one with a byte above 0x7f. In "p\xe4ss" the
        // escape ends before the s, which is not a hex digit.
        const char* salt;
    } cases[] = {{"secret1", "ab"}, {"", "zz"}, {"12345678", "./"}, {"p\xe4ss", "Q9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        const std::string stored = hash_of(c.password, c.salt);
        EXPECT_EQ(au_password_matches(stored.c_str(), c.password), 1);
        EXPECT_EQ(au_password_matches(stored.c_str(), "other"), 0);
    }
    // Only the first 8 characters count in the hash itself.
    EXPECT_EQ(au_password_matches(hash_of("12345678", "xy").c_str(), "123456789"), 1);
    EXPECT_EQ(au_password_matches(nullptr, "x"), 0);
    // One character is too short to hold the two-character salt, so there is nothing to compare
    // with.
    EXPECT_EQ(au_password_matches("a", "x"), 0);
}

TEST(PasswordMatchTest, DisabledEntryNeverMatches) {
    // A '#' entry whose text begins as a hash with its salt would otherwise
    // let any password in.
    for (const char* salt : {"#.", "#a", "##"}) {
        SCOPED_TRACE(salt);
        // Two characters of salt and 11 of text make 13, the length of a traditional crypt hash,
        // so the entry cannot be told from a real one by its length.
        const std::string stored = std::string(salt) + "ABCDEFGHIJK";
        EXPECT_EQ(au_password_matches(stored.c_str(), "anything"), 0);
        EXPECT_EQ(au_password_matches(salt, ""), 0);
    }
}

TEST_F(AuTest, InternalPasswordCases) {
    struct {
        const char* label;
        std::string stored;  // "" none
        const char* typed;
        uint32_t code;
        const char* reason;
    } cases[] = {
        {"right", hash_of("secret1", "ab"), "secret1", 0x620120, "Authenticated by Ironmoss Password"},
        {"wrong", hash_of("secret1", "ab"), "secret2", 0x650220, "Access denied by Ironmoss authentication"},
        {"eight characters", hash_of("12345678", "xy"), "12345678", 0x620120, "Authenticated by Ironmoss Password"},
        // Would hash alike, but is refused before any comparison.
        {"nine characters", hash_of("12345678", "xy"), "123456789", 0x650220,
         "Access denied by Ironmoss authentication"},
        {"stored under 2 characters", "a", "a", 0x640220, "User's Ironmoss password malformed"},
        {"none stored", "", "secret1", 0x630220, "User unknown to Ironmoss authentication"},
        {"disabled entry", "#." + hash_of("x", "#.").substr(2), "x", 0x650220,
         "Access denied by Ironmoss authentication"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fe_.reset();
        std::string user = "(ip :auth_method (\"Internal Password\")";
        // With nothing stored the member is left out altogether, which is a different case from a
        // stored value that is too short: 0x630220 against 0x640220.
        if (!c.stored.empty()) user += " :internal_password (\"" + c.stored + "\")";
        add_user(user + ")");
        fe_.answers = {c.typed};
        run(make("ip"));
        ASSERT_GE(fe_.seen.size(), 2u);
        EXPECT_EQ(fe_.seen[0].code, 0x610022u);
        EXPECT_EQ(fe_.seen[0].echo, 0);
        EXPECT_EQ(fe_.seen.back().code, c.code) << std::hex << fe_.seen.back().code;
        EXPECT_EQ(fe_.out.reason, c.reason);
        // The status follows from the code: -1 if it has the AU_IO_FAILURE bit, otherwise 0. The
        // table therefore needs no column for it.
        EXPECT_EQ(fe_.out.status, c.code & AU_IO_FAILURE ? -1 : 0);
    }
}

TEST_F(AuTest, InternalPasswordOfADirectoryUserIsASystemError) {
    DirectoryUnits units;
    qxdb_set_ldap_fetch(Directory::fetch);
    // The user is not added locally, so the object comes from the directory fetch. It has no
    // internal password, yet the session must end with 0x660220 and not with the 0x630220 that a
    // local user without one gets.
    Directory::text() = "(dana :auth_method (\"Internal Password\") :_dn (\"cn=dana,o=org\") :_au (au1))";
    fe_.answers = {"pw"};
    run(make("dana"));
    ASSERT_FALSE(fe_.seen.empty());
    EXPECT_EQ(fe_.seen[0].code, 0x0u);
    EXPECT_EQ(fe_.seen[0].text, "\nUser DN     : cn=dana,o=org\nAccount unit: au1\n");
    EXPECT_EQ(fe_.seen.back().code, 0x660220u);
    EXPECT_EQ(fe_.out.status, -1);
    EXPECT_EQ(fe_.out.completions, 1);
}

class SkeyTest : public AuTest {
protected:
    std::string keys_path() { return "conf/qxuserauth.keys"; }
    // The record of user at count n of the chain of secret.
    void set_record(const std::string& user, const char* secret, const char* seed, int n) {
        // 16 hex digits and the terminating zero. The key is computed in the hash mode in force at
        // the time of the call.
        char key[17];
        skey_otp(key, secret, seed, n);
        char line[256];
        std::snprintf(line, sizeof line, "%s %04d %-16s %-16s %-21s\n", user.c_str(), n, seed, key, "");
        // The file is written anew with each call, so no progress is left from an earlier case.
        // The line of the other user stands first, as a neighbour that an update of this record
        // must not disturb.
        write_file(keys_path(), std::string("other 0042 seed0 0123456789abcdef  Jan 01,2025 00:00:00\n") + line);
    }
    // Count and key of user's line in the file, as "0099 <key>".
    std::string record(const std::string& rel, const std::string& user) {
        // Fields are split at blanks, so a name with a blank could not be found. A missing user
        // gives "", and substr(0, 4) of that is "" too, which lets callers compare the count
        // without a special case.
        std::istringstream in(file(rel));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string name, count, seed, key;
            f >> name >> count >> seed >> key;
            if (name == user) return count + " " + key;
        }
        return "";
    }
    static std::string otp(const char* secret, const char* seed, int n) {
        char key[17];
        skey_otp(key, secret, seed, n);
        return key;
    }
    void add_skey_user(const char* name, const char* method) {
        std::string text = std::string("(") + name + " :auth_method (\"S/Key\")";
        // Without a method the member is left out. The first RFC case relies on this: its record
        // is made in mode 0, the same as for MD4, and the login has to succeed.
        if (method) text += std::string(" :SKEY_method (") + method + ")";
        add_user(text + ")");
    }
};

TEST_F(SkeyTest, RfcVectorsThroughTheWholeDialogue) {
    // Appendix C of RFC 2289 at count 99; the record holds count 100.
    struct {
        const char* method;
        int mode;
        const char* secret;
        const char* seed;
        const char* answer;
    } cases[] = {
        {nullptr, 0, "This is a test.", "test", "NOTE OUT IBIS SINK NAVE MODE"},
        {"MD4", 0, "AbCdEfGhIjK", "alpha1", "ROIL FREE COG HUNK WAIT COCA"},
        {"MD4", 0, "This is a test.", "test", "c5e612776e6c237a"},
        {"md5", 1, "This is a test.", "test", "BAIL TUFT BITS GANG CHEF THY"},
        {"MD5", 1, "AbCdEfGhIjK", "alpha1", "BODE HOP JAKE STOW JUT RAP"},
        {"MD5", 1, "OTP's are good", "correct", "b203e28fa525be47"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fe_.reset();
        add_skey_user("sk", c.method);
        // The mode is changed only while the record is made and is put back before the session,
        // which must then pick the hash from the user's own SKEY_method.
        const int old = skey_hash_mode(c.mode);
        set_record("sk", c.secret, c.seed, 100);
        skey_hash_mode(old);
        fe_.answers = {c.answer};
        run(make("sk"));
        ASSERT_EQ(fe_.seen.size(), 3u);
        EXPECT_EQ(fe_.seen[0].code, 0x310036u);
        // The file holds the key for 100 and the challenge asks for 99. Hashing the answer once
        // more must give the stored key, after which the answer itself becomes the record at 0099.
        EXPECT_EQ(fe_.seen[0].text, std::string("SKEY CHALLENGE: 99 ") + c.seed + ".\n");
        EXPECT_EQ(fe_.seen[1].code, 0x320032u);
        EXPECT_EQ(fe_.seen[1].text, "Enter SKEY string: ");
        EXPECT_EQ(fe_.seen[2].code, 0x340130u);
        EXPECT_EQ(fe_.seen[2].text, "User sk authenticated by S/Key system\n");
        EXPECT_EQ(fe_.out.status, 0);
        EXPECT_EQ(fe_.out.reason, "Authenticated by S/Key");
        EXPECT_EQ(record(keys_path(), "sk").substr(0, 4), "0099");
        // The line of the other user is untouched.
        EXPECT_EQ(record(keys_path(), "other"), "0042 0123456789abcdef");
    }
    // The last sessions used MD5, so a previous mode of 0 shows that they restored it.
    EXPECT_EQ(skey_hash_mode(0), 0);
}

TEST_F(SkeyTest, FailuresAndTheKeyFileAfterEach) {
    add_skey_user("sk", nullptr);
    struct {
        const char* label;
        int count;  // of the record; 0: no record for the user
        // Null where the session ends before it asks: at count 1 the chain counts as used up, and
        // without a record there is no challenge to make.
        const char* answer;
        uint32_t code;
        const char* reason;
        const char* record_after;  // count left in the file
    } cases[] = {
        {"wrong answer", 50, "ROME MUG FRED SCAN LIVE LACE", 0x400230, "Access denied by S/Key", "0050"},
        {"unreadable answer", 50, "not six words", 0x400230, "Access denied by S/Key", "0050"},
        {"exhausted", 1, nullptr, 0x3f0230, "S/Key chain exhausted", "0001"},
        {"not in the file", 0, nullptr, 0x3d0230, "User not found in S/Key file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fe_.reset();
        if (c.count)
            set_record("sk", "secret", "seed1", c.count);
        else
            write_file(keys_path(), "other 0042 seed0 0123456789abcdef\n");
        if (c.answer) fe_.answers = {c.answer};
        run(make("sk"));
        EXPECT_EQ(fe_.seen.back().code, c.code) << std::hex << fe_.seen.back().code;
        EXPECT_EQ(fe_.out.reason, c.reason);
        EXPECT_EQ(fe_.out.status, -1);
        // A refused answer must leave the count where it was, or wrong guesses would use up the
        // user's chain.
        EXPECT_EQ(record(keys_path(), "sk").substr(0, 4), c.record_after);
    }
    fe_.reset();
    // A directory takes the place of the key file, so the path exists but cannot be read as a
    // file. This has to be reported as a failed lookup, not as an unknown user.
    std::filesystem::remove(dir_ + "/" + keys_path());
    std::filesystem::create_directories(dir_ + "/" + keys_path());
    run(make("sk"));
    EXPECT_EQ(fe_.seen.back().code, 0x3c0230u);
    EXPECT_EQ(fe_.out.reason, "Skeylookup failed");
}

TEST_F(SkeyTest, FewPasswordsLeftOfferANewChain) {
    add_skey_user("sk", nullptr);
    const std::string new_last = otp("new secret", "seed1", 50);
    struct {
        const char* label;
        int count;
        // In order: the one-time password, yes or no to the offer, the length of the new chain,
        // and its last key in hex or in words.
        std::vector<std::string> answers;
        // The refusals branch off one step later each time: "n" ends in 0x360036, length 0 in
        // 0x380036 and unreadable words in 0x3a0036.
        std::vector<uint32_t> codes;
        const char* last_text;
        // The login is already spent when the offer is made. A chain that is cancelled or refused
        // therefore leaves 0010 with the key just used, and only an accepted one writes 0050.
        std::string record_after;
    } cases[] = {
        // 11 left afterwards: nothing more is said.
        {"eleven left", 12, {otp("secret", "seed1", 11)}, {0x310036, 0x320032, 0x340130},
         "User sk authenticated by S/Key system\n", "0011 " + otp("secret", "seed1", 11)},
        {"chain accepted", 11, {otp("secret", "seed1", 10), "y", "50", new_last},
         {0x310036, 0x320032, 0x330036, 0x350035, 0x370035, 0x390033, 0x3b0036}, "New S/Key chain accepted\n",
         "0050 " + new_last},
        {"chain in words", 11, {otp("secret", "seed1", 10), "Y", "50", "ROME MUG FRED SCAN LIVE LACE"},
         {0x310036, 0x320032, 0x330036, 0x350035, 0x370035, 0x390033, 0x3b0036}, "New S/Key chain accepted\n",
         "0050 d1854218ebbb0b51"},
        {"chain cancelled", 11, {otp("secret", "seed1", 10), "n"}, {0x310036, 0x320032, 0x330036, 0x350035, 0x360036},
         "New S/Key chain protocol cancelled\n", "0010 " + otp("secret", "seed1", 10)},
        {"length refused", 11, {otp("secret", "seed1", 10), "y", "0"},
         {0x310036, 0x320032, 0x330036, 0x350035, 0x370035, 0x380036}, "Illegal S/Key chain length\n",
         "0010 " + otp("secret", "seed1", 10)},
        {"string refused", 11, {otp("secret", "seed1", 10), "y", "50", "no such words here at all"},
         {0x310036, 0x320032, 0x330036, 0x350035, 0x370035, 0x390033, 0x3a0036}, "Illegal S/Key password\n",
         "0010 " + otp("secret", "seed1", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fe_.reset();
        set_record("sk", "secret", "seed1", c.count);
        for (const auto& a : c.answers) fe_.answers.push_back(a);
        run(make("sk"));
        EXPECT_EQ(fe_.codes(), c.codes);
        EXPECT_EQ(fe_.seen.back().text, c.last_text);
        // The user is authenticated whatever becomes of the new chain, so the status is 0 even
        // where it is refused.
        EXPECT_EQ(fe_.out.status, 0);
        EXPECT_EQ(fe_.out.completions, 1);
        EXPECT_EQ(record(keys_path(), "sk"), c.record_after);
    }
    // The offer says how many are left.
    fe_.reset();
    // The answer at 1 leaves the record at 1, which the failure cases treat as exhausted, so the
    // text says that none are left instead of giving a number.
    set_record("sk", "secret", "seed1", 2);
    fe_.answers = {otp("secret", "seed1", 1), "n"};
    run(make("sk"));
    ASSERT_GE(fe_.seen.size(), 3u);
    EXPECT_EQ(fe_.seen[2].text.find("User sk authenticated by S/Key system\n\nYou have no one-time passwords left."),
              0u);
    fe_.reset();
    set_record("sk", "secret", "seed1", 8);
    fe_.answers = {otp("secret", "seed1", 7), "n"};
    run(make("sk"));
    ASSERT_GE(fe_.seen.size(), 3u);
    EXPECT_NE(fe_.seen[2].text.find("\n\nYou have only 7 one-time passwords left.\nA new S/Key chain"),
              std::string::npos);
}

TEST_F(SkeyTest, DirectoryUserFileFollowsTheDirectory) {
    DirectoryUnits units;
    qxdb_set_ldap_fetch(Directory::fetch);
    // Replaces the directory's object for the user with one at count n and the given key. The name
    // has a blank, which the key file cannot hold within a field, so its records are looked up as
    // ann_smith.
    auto directory_user = [](int n, const std::string& key) {
        Directory::text() = "(\"ann smith\" :auth_method (\"S/Key\") :_dn (\"cn=ann smith,o=org\") :_au (au1) :SKEY_seed (seed2)"
                            " :SKEY_number (" +
                            std::to_string(n) + ") :SKEY_passwd (" + key + ") :SKEY_gateway (gw)";
        Directory::text() += ")";
    };
    const char* ldap = "database/qxldap.keys";
    directory_user(100, otp("dir secret", "seed2", 100));
    struct {
        const char* label;
        std::string answer;
        const char* after;
    } steps[] = {
        {"first login takes the directory's chain", otp("dir secret", "seed2", 99), "0099"},
        {"the same directory state keeps the file's progress", otp("dir secret", "seed2", 98), "0098"},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.label);
        fe_.reset();
        fe_.answers = {st.answer};
        run(make("ann smith"));
        EXPECT_EQ(fe_.out.status, 0);
        EXPECT_EQ(record(ldap, "ann_smith").substr(0, 4), st.after);
        // This second file stays at the directory's 0100 while the other goes down to 0099 and
        // 0098. Progress is thus kept apart from the state the directory gave.
        EXPECT_EQ(record("database/qxldap_i.keys", "ann_smith").substr(0, 4), "0100");
    }
    // A new chain in the directory replaces the file's line.
    directory_user(50, otp("next secret", "seed2", 50));
    fe_.reset();
    fe_.answers = {otp("next secret", "seed2", 49)};
    // The file stood at 0098 and the directory now says 50 with another key. The answer at 49 can
    // only match if the directory's new chain was taken.
    run(make("ann smith"));
    EXPECT_EQ(fe_.out.status, 0);
    EXPECT_EQ(record(ldap, "ann_smith"), "0049 " + otp("next secret", "seed2", 49));
    // Damaged members are an S/Key error, and change no file.
    const std::string before = file(ldap);
    Directory::text() =
        "(\"ann smith\" :auth_method (\"S/Key\") :_dn (\"cn=ann smith,o=org\") :_au (au1) :SKEY_seed (seed2) :SKEY_number (x12)"
        " :SKEY_passwd (0123456789abcdef))";
    // No answer is prepared, because the count x12 is not a number and the session has to end
    // before any prompt.
    fe_.reset();
    run(make("ann smith"));
    EXPECT_EQ(fe_.seen.back().code, 0x3e0230u);
    EXPECT_EQ(file(ldap), before);
}

}  // namespace
}  // namespace autest
