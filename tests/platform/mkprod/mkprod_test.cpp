/*
 * Checks the lookups that return the product's folders, event log server and language DLL from the
 * machine registry. Each test stores values through the registry calls, using set_value, and then
 * asks the lookups for them. The inherited fixture points the registry at a fresh folder, so a
 * test starts with no keys and sees only what it wrote.
 */
#include "platform/mkprod/mkprod.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/registry/registry.h"
#include "tests/platform/registry/registry_fixture.h"

namespace {

using MkprodTest = RegistryTest;

// Creates the key if needed and stores data exactly as given, so a caller who wants a closing zero
// must put it in the string. A failed ASSERT leaves only this helper; the test goes on.
void set_value(const char* path, const char* name, DWORD type, const std::string& data) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, path, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(MkprodTest, EachLookupReadsItsValueOfTheProductKey) {
    struct Case {
        const char* value;
        std::function<std::optional<std::string>()> lookup;
    };
    const Case cases[] = {
        {"InstallDir", GetQxdirFromRegistry},
        {"LogDir", GetQxlogdirFromRegistry},
        {"EventLogServer", QxGetEventLogServer},
        {"LanguageDLL", GetKestrevaneLanguageDLL},
    };
    for (const Case& c : cases) EXPECT_EQ(c.lookup(), std::nullopt) << c.value;  // no key yet
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane"));
    for (const Case& c : cases) EXPECT_EQ(c.lookup(), std::nullopt) << c.value;  // no value
    // All values are written before any is read back, so a lookup that used the wrong name would
    // return another value's text. The key is spelled in lower case here to show that case does
    // not matter.
    for (const Case& c : cases)
        set_value("software\\marvisk\\kestrevane", c.value, REG_SZ,
                  std::string("text of ") + c.value + '\0');
    for (const Case& c : cases)
        EXPECT_EQ(c.lookup(), std::optional<std::string>(std::string("text of ") + c.value))
            << c.value;
}

TEST_F(MkprodTest, TextsAreTakenUpToTheirZeroAndOnlyFromStrings) {
    const char* key = "SOFTWARE\\Marvisk\\Kestrevane";
    set_value(key, "InstallDir", REG_EXPAND_SZ, "/opt/kv");  // stored without its zero
    EXPECT_EQ(GetQxdirFromRegistry(), std::optional<std::string>("/opt/kv"));
    // The length 11 is needed, since a plain literal would stop at its zero: 6 characters, the
    // zero and 4 of junk.
    set_value(key, "InstallDir", REG_SZ, std::string("/opt/a\0junk", 11));
    EXPECT_EQ(GetQxdirFromRegistry(), std::optional<std::string>("/opt/a"));
    // Replaces the string by the same kind of text under a binary type, which must not be taken as
    // a path.
    set_value(key, "InstallDir", REG_BINARY, "/opt/b");
    EXPECT_EQ(GetQxdirFromRegistry(), std::nullopt);
    // A text that is empty up to its zero counts as no value.
    set_value(key, "InstallDir", REG_SZ, std::string("\0", 1));
    EXPECT_EQ(GetQxdirFromRegistry(), std::nullopt);
}

TEST_F(MkprodTest, VersionDirectoryIsInTheVersionSubkey) {
    set_value("SOFTWARE\\Marvisk\\Kestrevane", "InstallDir", REG_SZ, std::string("/opt/kv\0", 8));
    // The product key has an InstallDir by now, so this shows that there is no fallback from the
    // version to it.
    EXPECT_EQ(GetVersionQxdirFromRegistry("4.1"), std::nullopt);
    set_value("SOFTWARE\\Marvisk\\Kestrevane\\4.1", "InstallDir", REG_SZ,
              std::string("/opt/kv-4.1\0", 12));
    EXPECT_EQ(GetVersionQxdirFromRegistry("4.1"), std::optional<std::string>("/opt/kv-4.1"));
    EXPECT_EQ(GetVersionQxdirFromRegistry("4.2"), std::nullopt);
    // A version names one subkey only.
    set_value("SOFTWARE\\Marvisk\\Kestrevane\\4.1\\x", "InstallDir", REG_SZ,
              std::string("/elsewhere\0", 11));
    // This subkey exists and has a value, so the refusal comes from the backslash in the version
    // and not from a missing key.
    EXPECT_EQ(GetVersionQxdirFromRegistry("4.1\\x"), std::nullopt);
    EXPECT_EQ(GetVersionQxdirFromRegistry(""), std::nullopt);
    EXPECT_EQ(GetVersionQxdirFromRegistry(nullptr), std::nullopt);
}

}  // namespace
