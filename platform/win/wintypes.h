// Basic Windows types and the result codes that several stand-ins report
// (waits, registry, ...), defined once so their headers can be used together.
#pragma once

#include <cstdint>

typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef std::uint8_t BYTE;

// The Windows numbers, which callers compare and log.
constexpr int ERROR_SUCCESS = 0;
constexpr int ERROR_FILE_NOT_FOUND = 2;
constexpr int ERROR_PATH_NOT_FOUND = 3;
constexpr int ERROR_ACCESS_DENIED = 5;
constexpr int ERROR_INVALID_HANDLE = 6;
constexpr int ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr int ERROR_NOT_SUPPORTED = 50;
constexpr int ERROR_INVALID_PARAMETER = 87;
constexpr int ERROR_INSUFFICIENT_BUFFER = 122;
constexpr int ERROR_INVALID_NAME = 123;
constexpr int ERROR_BAD_EXE_FORMAT = 193;
constexpr int ERROR_ALREADY_EXISTS = 183;
constexpr int ERROR_MORE_DATA = 234;
constexpr int ERROR_NO_MORE_ITEMS = 259;
constexpr int ERROR_NOT_OWNER = 288;
constexpr int ERROR_TOO_MANY_POSTS = 298;
// The hive file is damaged or not one of ours.
constexpr int ERROR_BADDB = 1009;
// The hive file could not be read or written.
constexpr int ERROR_REGISTRY_IO_FAILED = 1016;
// The key behind an open handle was deleted.
constexpr int ERROR_KEY_DELETED = 1018;
