// A registry of keys and typed values, kept in one file per hive under the
// state directory and shared by every process of the system. The calls, codes
// and constants follow the Windows registry so that callers written for it
// read the same; only the narrow-character forms exist.
//
// Key and value names compare without regard to case and keep the case they
// were created with; key paths use '\\' between levels. A value's data is
// stored exactly as given (a string's terminating zero is part of its data
// when the caller counts it).
#pragma once

#include <cstdint>

#include "platform/win/wintypes.h"

typedef DWORD REGSAM;

struct qx_hkey;
typedef qx_hkey* HKEY;

// The predefined roots. They are always open and closing them does nothing.
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

// Result codes are those of platform/win/wintypes.h.

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u

// Access rights of a key handle.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#define KEY_READ (READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY)
#define KEY_WRITE (READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY)
#define KEY_EXECUTE KEY_READ
#define KEY_ALL_ACCESS 0x000F003Fu

// Options and dispositions of RegCreateKeyEx.
#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// Limits of names and data; longer ones are refused.
#define QX_REG_MAX_KEY_NAME 255u
#define QX_REG_MAX_VALUE_NAME 16383u
#define QX_REG_MAX_DATA (1u << 20)
#define QX_REG_MAX_DEPTH 512u

// Opens or creates the key subkey below key, with every missing level.
// cls and security are accepted and not kept; disposition (may be null) tells
// whether the key was created.
LONG RegCreateKeyEx(HKEY key, const char* subkey, DWORD reserved, const char* cls,
                    DWORD options, REGSAM sam, const void* security, HKEY* result,
                    DWORD* disposition);
LONG RegCreateKey(HKEY key, const char* subkey, HKEY* result);

// Opens an existing key; a null or empty subkey opens key itself again.
LONG RegOpenKeyEx(HKEY key, const char* subkey, DWORD options, REGSAM sam, HKEY* result);
LONG RegOpenKey(HKEY key, const char* subkey, HKEY* result);

LONG RegCloseKey(HKEY key);

// Reads a value. A null name or "" is the key's default value. With data null
// only the size is given; a buffer too small gives ERROR_MORE_DATA with the
// size needed in *size.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* size);
LONG RegSetValueEx(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                   DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);

// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
LONG RegDeleteKey(HKEY key, const char* subkey);
// Deletes subkey with everything below it; with a null or empty subkey, the
// subkeys and values of key itself.
LONG RegDeleteTree(HKEY key, const char* subkey);
// Deletes path below root depth first, one key at a time through the calls
// above, as the client's programs do: a subkey that cannot be deleted is
// passed over and its siblings still go. ERROR_SUCCESS, or the code of the
// first step that failed (ERROR_FILE_NOT_FOUND when path is not there). An
// empty path is refused: root itself is never deleted.
LONG RecursiveRegDeleteKey(HKEY root, const char* path);

// Subkeys are listed in name order, values in the order they were created.
// *length holds the buffer size in characters and receives the name's length
// without its zero; class_name and last_write are accepted and left alone.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* length, DWORD* reserved,
                  char* class_name, DWORD* class_length, void* last_write);
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* length, DWORD* reserved,
                  DWORD* type, BYTE* data, DWORD* size);

// Counts and longest lengths of a key's subkeys and values; every out
// parameter may be null. There are no classes or security descriptors.
LONG RegQueryInfoKey(HKEY key, char* class_name, DWORD* class_length, DWORD* reserved,
                     DWORD* subkeys, DWORD* max_subkey_length, DWORD* max_class_length,
                     DWORD* values, DWORD* max_value_name_length, DWORD* max_value_length,
                     DWORD* security_descriptor_size, void* last_write);

// Every change is on disk when its call returns; kept for callers that flush.
LONG RegFlushKey(HKEY key);

// The folder of the hive files: the one set here, else $QX_STATEDIR, else
// /var/lib/kestrevane. A null or empty dir goes back to the environment.
void qx_registry_set_dir(const char* dir);
