#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/qxcrypto/qxenc/qxcrypt.h"

namespace {

std::string system_crypt(const std::string& password, const std::string& salt) {
    crypt_data data{};
    const char* hash = crypt_r(password.c_str(), salt.c_str(), &data);
    return hash ? hash : "";
}

TEST(CryptPassword, MatchesTheSystemCrypt) {
    struct Case {
        const char* password;
        const char* salt;
    };
    const Case cases[] = {
        {"secret", "ab"},   {"", "./"},        {"longerpassword", "Zz"}, {"p4ss", "09"},
        {"test", "aa"},     {"zzzzzzzz", "zz"}, {"\x7f\x01 ~", "z."},     {"password", "/."},
        {"\xe9t\xe9", "Mq"}, {"12345678", "A9"},
    };
    for (const Case& c : cases) {
        std::string got;
        ASSERT_TRUE(qx_crypt_password(c.password, c.salt, &got)) << c.password;
        EXPECT_EQ(got, system_crypt(c.password, c.salt)) << c.password << " / " << c.salt;
    }
}

// Every salt, and keys that set each bit of the key in turn: each expansion
// swap and each key bit is compared with the system's hash once.
TEST(CryptPassword, MatchesTheSystemCryptForEverySaltAndKeyBit) {
    const std::string alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string got;
    for (size_t i = 0; i < alphabet.size(); ++i) {
        std::string salt{alphabet[i], alphabet[(i * 7 + 3) % alphabet.size()]};
        ASSERT_TRUE(qx_crypt_password("Kestrel!", salt.c_str(), &got));
        ASSERT_EQ(got, system_crypt("Kestrel!", salt)) << salt;
    }
    for (int byte = 0; byte < 8; ++byte)
        for (int bit = 0; bit < 7; ++bit) {
            std::string password(8, 'A');
            password[byte] = static_cast<char>('A' ^ (1 << bit));
            if (password[byte] == 0) continue;
            ASSERT_TRUE(qx_crypt_password(password.c_str(), "Xy", &got));
            ASSERT_EQ(got, system_crypt(password, "Xy")) << byte << ":" << bit;
        }
}

TEST(CryptPassword, OnlyEightCharactersAndTwoSaltCharactersCount) {
    std::string a, b, c;
    ASSERT_TRUE(qx_crypt_password("password1", "ab", &a));
    ASSERT_TRUE(qx_crypt_password("password2", "abXYZ", &b));
    ASSERT_TRUE(qx_crypt_password("password", "ac", &c));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a.size(), 13u);
    EXPECT_EQ(a.substr(0, 2), "ab");
    for (const char* bad : {"a", "", "a!", "#a", "a\n"}) EXPECT_FALSE(qx_crypt_password("x", bad, &a)) << bad;
    EXPECT_FALSE(qx_crypt_password(nullptr, "ab", &a));
}

}  // namespace
