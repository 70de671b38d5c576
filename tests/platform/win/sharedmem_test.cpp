#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/win/sharedmem.h"
#include "tests/platform/win/rundir_fixture.h"

namespace {

constexpr DWORD kBlock = 1544;
constexpr size_t kResult = 1288;
const char* const kName = "KVFDlgShareMemory";

class SharedMem : public RunDirTest {
protected:
    void TearDown() override {
        // A failed test may leave the block behind.
        std::filesystem::remove(qx_file_mapping_path(kName));
        RunDirTest::TearDown();
    }
};

TEST_F(SharedMem, WrittenByOneProcessReadByAnother) {
    HANDLE map = CreateFileMapping(kBlock, kName);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SUCCESS));
    auto* view = static_cast<char*>(MapViewOfFile(map, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(qx_file_mapping_size(map), kBlock);
    std::strcpy(view + 520, "INI files(*.ini)|*.ini||");

    struct stat st {};
    ASSERT_EQ(stat(qx_file_mapping_path(kName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The dialog program opens (or creates) it, reads the request and writes
    // its result.
    EXPECT_EQ(in_child([] {
                  HANDLE m = CreateFileMapping(kBlock, kName);
                  if (!m || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
                  auto* v = static_cast<char*>(MapViewOfFile(m, kBlock));
                  if (!v || std::strcmp(v + 520, "INI files(*.ini)|*.ini||") != 0) return 2;
                  std::strcpy(v + kResult, "/home/user/entrust.ini");
                  UnmapViewOfFile(v);
                  CloseHandle(m);
                  return 0;
              }),
              0);
    EXPECT_STREQ(view + kResult, "/home/user/entrust.ini");
    // The child's close left the block to its creator.
    HANDLE again = OpenFileMapping(kName);
    ASSERT_NE(again, nullptr);
    CloseHandle(again);

    EXPECT_EQ(MapViewOfFile(map, kBlock + 1), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(UnmapViewOfFile(view), 1);
    EXPECT_EQ(UnmapViewOfFile(view), 0);
    CloseHandle(map);
    // The last handle took the name with it.
    EXPECT_EQ(OpenFileMapping(kName), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(SharedMem, OpenRefusedWhenNobodyHoldsIt) {
    EXPECT_EQ(OpenFileMapping(kName), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    // One left by a holder that died counts as gone, and a create starts afresh.
    EXPECT_EQ(in_child([] {
                  HANDLE m = CreateFileMapping(kBlock, kName);
                  auto* v = m ? static_cast<char*>(MapViewOfFile(m, 0)) : nullptr;
                  if (!v) return 1;
                  std::strcpy(v + kResult, "stale");
                  return 0;  // exits holding it
              }),
              0);
    HANDLE map = CreateFileMapping(kBlock, kName);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_SUCCESS));
    auto* view = static_cast<char*>(MapViewOfFile(map, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[kResult], 0);
    UnmapViewOfFile(view);
    CloseHandle(map);

    struct Case {
        const char* name;
        int error;
    } bad[] = {{"", ERROR_INVALID_NAME}, {"../x", ERROR_INVALID_NAME}, {"..", ERROR_INVALID_NAME}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CreateFileMapping(kBlock, c.name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<uint32_t>(c.error));
    }
    EXPECT_EQ(CreateFileMapping(0, kName), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST_F(SharedMem, ABlockOthersMayOpenIsRefused) {
    HANDLE map = CreateFileMapping(kBlock, kName);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(chmod(qx_file_mapping_path(kName).c_str(), 0666), 0);
    EXPECT_EQ(OpenFileMapping(kName), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    CloseHandle(map);
}

TEST_F(SharedMem, UnnamedBlockIsPrivate) {
    HANDLE map = CreateFileMapping(64, nullptr);
    ASSERT_NE(map, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(map, 0));
    ASSERT_NE(view, nullptr);
    view[63] = 'x';
    auto* second = static_cast<char*>(MapViewOfFile(map, 0));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second[63], 'x');
    UnmapViewOfFile(second);
    UnmapViewOfFile(view);
    CloseHandle(map);
}

}  // namespace
