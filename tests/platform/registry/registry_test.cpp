/*
 * Exercises the registry calls against hive files in a folder made anew for each test. Keys are
 * made through the fixture's helpers and then read, listed, deleted or reopened with the calls
 * under test. Where a result must come from the file and not from memory, the test calls
 * forget_cache() between writing and reading; open handles stay usable across it. Most handles are
 * closed within the test that opened them, and several tests depend on the order of their steps,
 * because later checks use what earlier ones left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/platform/registry/registry_fixture.h"

namespace {

// Copies embedded zeros as well, provided the string was built with an explicit length.
std::vector<BYTE> bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

TEST_F(RegistryTest, TypedValuesRoundTripThroughTheFile) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // The lengths are written out because a literal alone would end at its first zero. Blob
    // collects bytes that a text file with blank-separated fields, one record to a line and %
    // escapes could easily spoil. The last entry has a type number outside the usual ones, which
    // has to come back unchanged.
    const std::vector<Case> cases = {
        {"InstallDir", REG_SZ, bytes(std::string("/opt/kestrevane\0", 16))},
        {"LogDir", REG_EXPAND_SZ, bytes(std::string("%QXDIR%\\log\0", 12))},
        {"Blob", REG_BINARY, {0x00, 0xff, '%', ' ', '\n', '-', 0x7f, 0x80, '\\'}},
        {"Count", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {"List", REG_MULTI_SZ, bytes(std::string("a b\0c\0\0", 7))},
        {"Empty", REG_BINARY, {}},
        {"", REG_SZ, bytes(std::string("default\0", 8))},  // the key's default value
        {"-", REG_BINARY, bytes("-")},
        {"with blank %20", 0x12345678, bytes("odd type")},
    };
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk\\Kestrevane");
    for (const Case& c : cases)
        ASSERT_EQ(RegSetValueEx(k, c.name, 0, c.type, c.data.data(),
                                static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS)
            << c.name;
    // From here on the values must come out of the file, while k, opened before, still works.
    forget_cache();
    for (const Case& c : cases) {
        DWORD type = 0;
        LONG rc = 0;
        std::vector<BYTE> got = query(k, c.name, &type, &rc);
        EXPECT_EQ(rc, ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(got, c.data) << c.name;
    }
    // A null name is the default value too.
    DWORD type = 0;
    LONG rc = 0;
    // Index 6 is the entry with the empty name, so a new entry placed before it would have to move
    // this number.
    EXPECT_EQ(query(k, nullptr, &type, &rc), cases[6].data);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(RegistryTest, QueryReportsSizesAndShortBuffers) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk");
    set_string(k, "Name", "abcdef");  // 7 bytes with its zero
    // size goes in as the room in the buffer and comes out as the size of the value: 3 becomes 7
    // in the failed call below, which also still reports the type.
    DWORD type = 0, size = 3;
    BYTE small[3] = {1, 2, 3};
    EXPECT_EQ(RegQueryValueEx(k, "Name", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(type, REG_SZ);
    BYTE exact[7];
    // size still holds the 7 from the failed call, exactly the room in this buffer.
    EXPECT_EQ(RegQueryValueEx(k, "Name", nullptr, nullptr, exact, &size), ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(exact), "abcdef");
    // A buffer without a size to go with it is refused, since the call could not know how much it
    // may write.
    EXPECT_EQ(RegQueryValueEx(k, "Name", nullptr, nullptr, exact, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueEx(k, "Missing", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    // Deletes under another spelling, after which the original spelling is gone too.
    EXPECT_EQ(RegDeleteValue(k, "NAME"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(k, "Name"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueEx(k, "Name", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepIt) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Marvisk");
    set_string(k, "InstallDir", "/a");
    set_string(k, "INSTALLDIR", "/b");  // replaces, keeps the first spelling
    RegCloseKey(k);

    HKEY again = nullptr;
    DWORD disposition = 0;
    // KEY_READ is enough here because the key already exists under another spelling and is merely
    // opened.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\marvisk", 0, nullptr, 0, KEY_READ,
                             nullptr, &again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    DWORD type = 0;
    LONG rc = 0;
    EXPECT_EQ(query(again, "installdir", &type, &rc), bytes(std::string("/b\0", 3)));
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKey(again, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // One value, not two: the second spelling replaced the data of the first.
    EXPECT_EQ(values, 1u);
    char name[64];
    DWORD len = sizeof name;
    ASSERT_EQ(RegEnumValue(again, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "InstallDir");
    RegCloseKey(again);

    // The earlier call stored a length in len, so the room must be set again. Going in, it counts
    // the closing zero; coming out, it does not, hence 8 for "Software".
    len = sizeof name;
    ASSERT_EQ(RegEnumKeyEx(HKEY_LOCAL_MACHINE, 0, name, &len, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "Software");
    EXPECT_EQ(len, 8u);
}

TEST_F(RegistryTest, EnumeratesKeysInNameOrderAndValuesInCreationOrder) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "Enum");
    // Created in mixed order and mixed case, so the sorted list below cannot be an accident.
    for (const char* sub : {"pci", "Root", "ACPI", "_tail", "isapnp"}) RegCloseKey(create(k, sub));
    // Each value holds its own name as text, which lets the loop below check that name and data
    // belong together.
    for (const char* v : {"zeta", "Alpha", "mid"}) set_string(k, v, v);
    forget_cache();

    std::vector<std::string> keys, values;
    char name[16];
    // The end is known only from ERROR_NO_MORE_ITEMS. Any other error trips the ASSERT, so the
    // loop cannot spin on it.
    for (DWORD i = 0;; ++i) {
        // Set anew on each turn, because the call replaces it with the length of the name found.
        DWORD len = sizeof name;
        LONG rc = RegEnumKeyEx(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        keys.push_back(name);
    }
    for (DWORD i = 0;; ++i) {
        DWORD len = sizeof name;
        BYTE data[16];
        DWORD size = sizeof data, type = 0;
        LONG rc = RegEnumValue(k, i, name, &len, nullptr, &type, data, &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_STREQ(reinterpret_cast<char*>(data), name);
        values.push_back(name);
    }
    // The order is that of the upper-case letters: the underscore, 0x5F, comes after R, 0x52.
    // Compared in lower case it would come before a, 0x61, and "_tail" would be first.
    EXPECT_EQ(keys, (std::vector<std::string>{"ACPI", "isapnp", "pci", "Root", "_tail"}));
    EXPECT_EQ(values, (std::vector<std::string>{"zeta", "Alpha", "mid"}));

    DWORD len = 4;  // "ACPI" needs 5 with its zero
    EXPECT_EQ(RegEnumKeyEx(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    DWORD subkeys = 0, longest = 0, longest_data = 0;
    ASSERT_EQ(RegQueryInfoKey(k, nullptr, nullptr, nullptr, &subkeys, &longest, nullptr, nullptr,
                              nullptr, &longest_data, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 5u);
    // "isapnp" has 6 characters; the closing zero is not counted for names.
    EXPECT_EQ(longest, 6u);
    // Data sizes do count the zero: "Alpha" is 5 characters and its zero.
    EXPECT_EQ(longest_data, 6u);
    RegCloseKey(k);
}

TEST_F(RegistryTest, DeleteKeyRefusesSubkeysAndDeleteTreeTakesThemAll) {
    HKEY top = create(HKEY_LOCAL_MACHINE, "Top");
    // Makes a and a\b on the way, so the tree below top has three levels.
    HKEY deep = create(top, "a\\b\\c");
    set_string(deep, "v", "x");
    RegCloseKey(create(top, "a\\d"));
    set_string(top, "keep", "y");

    EXPECT_EQ(RegDeleteKey(top, "a"), ERROR_ACCESS_DENIED);  // it has subkeys
    EXPECT_EQ(RegDeleteKey(top, "a\\d"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(top, "a\\d"), ERROR_FILE_NOT_FOUND);
    // The upper-case name finds the key a, and its remaining children b and c go with it.
    EXPECT_EQ(RegDeleteTree(top, "A"), ERROR_SUCCESS);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyEx(top, "a", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(gone, nullptr);
    // A handle to a key deleted under it says so.
    EXPECT_EQ(RegQueryValueEx(deep, "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    // The handle outlives its key and still has to be closed.
    EXPECT_EQ(RegCloseKey(deep), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(top, "a"), ERROR_FILE_NOT_FOUND);

    // Without a subkey the key stays and loses what it holds.
    RegCloseKey(create(top, "x\\y"));
    EXPECT_EQ(RegDeleteTree(top, nullptr), ERROR_SUCCESS);
    // Starting from 9 shows that the zeros checked below were written by the call. The value
    // "keep", set at the start, is among what had to go.
    DWORD subkeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKey(top, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                              nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);  // the root stays
    RegCloseKey(top);
}

// The programs' own depth-first delete over the calls: everything below
// goes, a sibling with a common prefix stays, and a key with more subkeys
// than any fixed bound of turns still goes whole.
TEST_F(RegistryTest, RecursiveDeleteTakesEverythingBelowAndNothingBeside) {
    // "Tother" begins with the same letter as T but lies beside it, so a comparison of path text
    // without regard to the separator would wrongly take it.
    for (const char* p : {"SOFTWARE\\T\\a\\b\\c", "SOFTWARE\\T\\a\\d", "SOFTWARE\\T\\e", "SOFTWARE\\Tother"})
        RegCloseKey(create(HKEY_LOCAL_MACHINE, p));
    // Gives one of the inner keys a value, so the delete has to deal with values as well as
    // subkeys.
    HKEY b = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\T\\a\\b");
    set_string(b, "v", "x");
    RegCloseKey(b);

    EXPECT_EQ(RecursiveRegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\T"), ERROR_SUCCESS);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tother", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(RecursiveRegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\T"), ERROR_FILE_NOT_FOUND);
    // The root is never the key deleted.
    EXPECT_EQ(RecursiveRegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RecursiveRegDeleteKey(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tother", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);

    // A handle without the right to delete deletes nothing.
    HKEY ro = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &ro), ERROR_SUCCESS);
    // Only failure is required, not a certain error code; the open that follows proves the key is
    // still there.
    EXPECT_NE(RecursiveRegDeleteKey(ro, "Tother"), ERROR_SUCCESS);
    RegCloseKey(ro);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tother", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);

    // A key with more subkeys than a fixed bound of turns would reach goes
    // whole. Every change is synced to disk: the many keys are made on a
    // memory file system where there is one.
    char memory[] = "/dev/shm/qxregXXXXXX";
    // If no folder can be made there, the test simply goes on in the fixture's own directory.
    const bool in_memory = mkdtemp(memory) != nullptr;
    if (in_memory) qx_registry_set_dir(memory);
    HKEY wide = create(HKEY_LOCAL_MACHINE, "Wide");
    // Each handle is closed at once, so that only the parent is open while the 1100 subkeys are
    // made.
    for (int i = 0; i < 1100; ++i) RegCloseKey(create(wide, ("k" + std::to_string(i)).c_str()));
    RegCloseKey(wide);
    EXPECT_EQ(RecursiveRegDeleteKey(HKEY_LOCAL_MACHINE, "Wide"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Wide", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    if (in_memory) {
        // Goes back to the fixture's directory before the other one is removed. TearDown deletes
        // only dir, so this folder must be cleared here.
        qx_registry_set_dir(dir.c_str());
        std::filesystem::remove_all(memory);
    }
}

TEST_F(RegistryTest, RightsHandlesAndPathsAreChecked) {
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Ro\\Child"));
    HKEY ro = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Ro", 0, KEY_READ, &ro), ERROR_SUCCESS);
    BYTE one = 1;
    // A read handle is refused for each kind of change: setting, deleting a value, deleting a tree
    // and creating a key.
    EXPECT_EQ(RegSetValueEx(ro, "v", 0, REG_BINARY, &one, 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValue(ro, "v"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTree(ro, "Child"), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyEx(ro, "New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    // Opening what exists needs no right to create.
    EXPECT_EQ(RegCreateKeyEx(ro, "Child", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);

    HKEY wo = nullptr;
    // The opposite case: a handle opened for writing may set a value but not read it back.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Ro", 0, KEY_WRITE, &wo), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(wo, "v", 0, REG_BINARY, &one, 1), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(wo, "v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    RegCloseKey(wo);

    EXPECT_EQ(RegCloseKey(ro), ERROR_SUCCESS);
    // A closed handle is recognised as such, so closing it twice or using it later gives an error
    // instead of reaching another key.
    EXPECT_EQ(RegCloseKey(ro), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueEx(ro, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x1234))),
              ERROR_INVALID_HANDLE);
    // Closing a root succeeds but does not end its use; the calls below still work with it.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

    const std::string long_name(256, 'k');
    // A doubled, a leading and a trailing backslash each leave an empty level in the path; the
    // fourth has a single name of 256 characters.
    for (const std::string& bad : {std::string("a\\\\b"), std::string("\\a"), std::string("a\\"),
                                   long_name}) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, bad.c_str(), &k), ERROR_INVALID_PARAMETER)
            << bad;
        // A refused call must not leave anything in k that looks like a handle.
        EXPECT_EQ(k, nullptr);
    }
    std::string deep = "k";
    // Starts with one level and adds 512, giving 513.
    for (int i = 1; i < 513; ++i) deep += "\\k";
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, deep.c_str(), &k), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, MachineAndUserHivesAreSeparate) {
    HKEY m = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Marvisk");
    HKEY u = create(HKEY_CURRENT_USER, "SOFTWARE\\Marvisk");
    set_string(m, "Where", "machine");
    set_string(u, "Where", "user");
    // Both answers below must come from the files, so a value stored in the wrong hive would show.
    forget_cache();
    DWORD type = 0;
    LONG rc = 0;
    EXPECT_EQ(query(m, "Where", &type, &rc), bytes(std::string("machine\0", 8)));
    EXPECT_EQ(query(u, "Where", &type, &rc), bytes(std::string("user\0", 5)));
    RegCloseKey(m);
    RegCloseKey(u);
}

// Sealed credentials live in the machine hive, so neither hive file may be
// readable by other accounts, whatever the umask, and a hive an older build
// left wide open is narrowed by the first read or write.
TEST_F(RegistryTest, HiveFilesAreOwnerOnly) {
    // The user's hive carries the effective user id in its name.
    const std::string user_hive = dir + "/user-" + std::to_string(geteuid()) + ".hive";
    // The entries run in this order in one directory, so the first two must stay in front: only
    // they find no file yet. The later ones reuse those files and widen them first.
    const struct {
        const char* what;
        HKEY root;
        std::string file;
        bool left_wide;  // the file starts 0644, as an older build wrote it
        bool then_write;
    } cases[] = {
        {"machine hive, new", HKEY_LOCAL_MACHINE, machine_hive(), false, true},
        {"user hive, new", HKEY_CURRENT_USER, user_hive, false, true},
        {"wide machine hive, read", HKEY_LOCAL_MACHINE, machine_hive(), true, false},
        {"wide machine hive, written", HKEY_LOCAL_MACHINE, machine_hive(), true, true},
        {"wide user hive, read", HKEY_CURRENT_USER, user_hive, true, false},
    };
    // With a mask of 0 nothing is taken away from the mode a file is created with, so 0600 can
    // only be the doing of the registry code.
    const mode_t old_mask = umask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HKEY k = create(c.root, "SOFTWARE\\Marvisk\\Kestrevane\\Credentials\\alice");
        set_string(k, "KVDefaultPass", "sealed");
        // The file is widened after the key and value are written, since those writes would narrow
        // it again. Dropping the cache makes the next call go to the file.
        if (c.left_wide) {
            ASSERT_EQ(chmod(c.file.c_str(), 0644), 0);
            forget_cache();
        }
        LONG rc = 0;
        DWORD type = 0;
        // Either a write or a plain read follows, and each must leave the file narrow.
        if (c.then_write)
            set_string(k, "KVDefaultName", "sealed too");
        else
            EXPECT_EQ(query(k, "KVDefaultPass", &type, &rc), bytes(std::string("sealed\0", 7)));
        struct stat st {};
        ASSERT_EQ(stat(c.file.c_str(), &st), 0);
        // The mask removes the file type bits that st_mode also holds.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        RegCloseKey(k);
    }
    umask(old_mask);
}

}  // namespace
