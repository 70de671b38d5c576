// Named shared memory as code written for CreateFileMapping (backed by the
// paging file) expects it: POSIX shared memory whose names are scoped to the
// user and the run directory, readable and writable by the owner only (mode
// 0600; a block that another account owns or that others may open is
// refused). A block lives while any process holds a handle to it: every
// holder keeps a shared flock on it, and the last one to close removes the
// name. A block whose holders all died is taken over afresh (zeroed) by the
// next create.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win/handle.h"
#include "platform/win/wintypes.h"

// Creates the block of size bytes, or opens it when the name exists (the last
// error is then ERROR_ALREADY_EXISTS and the size is the existing one). A
// null name gives a block of this process alone. ERROR_INVALID_NAME,
// ERROR_INVALID_PARAMETER (size 0), ERROR_ACCESS_DENIED.
HANDLE CreateFileMapping(DWORD size, const char* name);
// Opens an existing block; ERROR_FILE_NOT_FOUND when nobody holds it.
HANDLE OpenFileMapping(const char* name);
// Maps bytes of the block (0: all of it) for reading and writing; null with
// ERROR_INVALID_PARAMETER when bytes exceeds the block. The view stays valid
// after the handle is closed, but the name goes with the last handle.
void* MapViewOfFile(HANDLE mapping, size_t bytes);
int UnmapViewOfFile(const void* view);
// The size of the block behind a handle, 0 for a bad handle.
size_t qx_file_mapping_size(HANDLE mapping);
// Where a named block lives in the file system (for checks and clean-up
// after a crash); empty for a bad name.
std::string qx_file_mapping_path(const char* name);
