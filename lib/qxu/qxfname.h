// File-name helpers and small copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// The name after the last separator ('/' or '\\'), without its extension
// when that is one of the system's own ("C", "W", "objects", "pf", ...); a
// trailing '"' is dropped first.
std::string qx_basename(std::string_view path);
// The text up to and including the last separator, else ".".
std::string qx_dirname(std::string_view path);

// Opens a file of the installation: the base name of file plus suffix (a '.'
// put in front unless it has one) in dir; an empty dir means the file's own
// directory, a null one "tmp". A relative dir lies inside $QXDIR. The path
// goes to out_path when given. Mode defaults to "r"; the mode "name" only
// makes the path and gives null. Null when the name is empty, "." or "..".
FILE* qx_fcopen(std::string* out_path, const char* file, const char* suffix, const char* mode, const char* dir);

// Copies count 32-bit words from src to dst (source first).
void lcopy(const uint32_t* src, uint32_t* dst, size_t count);

// When verbose, a debug line of text, " ~~ " and the current time as ctime
// gives it; a text longer than 100 characters is written alone.
void herror_fmt(const char* text);
