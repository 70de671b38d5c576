// Paths and file operations under the installation directory.
//
// Every operation returns 0 or -1 and reports its failure through the error
// printer only when its report flag is set.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

#include "lib/qxu/qxdir.h"


// 1 when a name stands for itself rather than for a file of a directory: it
// begins with '/', '\\', "./", ".\\", "../", "..\\", or has ':' as its second
// character.
int qx_name_is_absolute(const char* name);

// The path of file name in directory: the name itself when it is absolute,
// when no directory is given or when the directory is "."; else directory,
// '/' and name, inside the installation directory unless the directory is
// absolute. '\\' becomes '/'. Null for a null or empty name and for one that would
// leave its folder: one beginning with "../" or holding a ".." component
// (an absolute name beginning with '/' is kept as the system composed it).
// The text lives in a per-thread buffer that the next call reuses.
const char* qx_dir_file_path(const char* dir, const char* name);

// Opens the composed path; a null mode is "r", and a trailing 's' (commit to
// disk) is dropped.
FILE* qx_fopen(const char* file, const char* dir, const char* mode, int report);

// Copies the rest of src to dst in blocks of the source's size, at most
// 65536 bytes.
int qx_copyfp(FILE* src, FILE* dst, int report);
// Copies the file; a target left incomplete by a failure is deleted.
int qx_copy(const char* src, const char* dst, int report);
// Moves src onto dst, replacing it. Falls back to copy and delete across
// file systems; the old target stays in place until the new content is
// complete, so a failed move never loses it.
int qx_rename(const char* src, const char* dst, int report);

// Keeps the file's present content as bak while the file stays in place:
// a second link where the file system allows it, else a copy. 0 or -1.
int qx_keep_backup(const char* path, const char* bak);

// The same on dir/name+from and dir/name+to.
int qx_copy_in_dir(const char* dir, const char* name, const char* from, const char* to, int report);
int qx_rename_in_dir(const char* dir, const char* name, const char* from, const char* to, int report);
// A missing file is no error.
int qx_unlink_in_dir(const char* dir, const char* name, const char* suffix, int report);
// 1 when dir/name+suffix can be accessed.
int qx_exists_in_dir(const char* dir, const char* name, const char* suffix);

// The command line of a program of the installation: the value of the
// variable var as a path under "bin" when it is set; else the program under
// "bin" when it is installed there; else "<bin>/qx <program>", which runs
// it by name.
std::string qx_program_command(const char* var, const char* program);

time_t qx_time();
