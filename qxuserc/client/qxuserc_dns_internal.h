// What the hosts and LMhosts writers share.
#pragma once

#include <cstdio>
#include <string>

namespace qxuserc_dns {

// The marker field that ends each line this program writes.
inline constexpr const char* kMarker = "#Kestrevane";

// Whether the line's last blank-separated field is the marker.
bool is_marked(const char* line);

// Copies dir+file to dir+work without the marked lines and moves the copy
// onto the file. who names the caller in the log. 0 (also when there is no
// such file), -1, or -2 when the copy could not be made or moved.
int remove_marked(const char* who, const char* file, const char* work);

// Opens dir+file for appending; the text after a last line that lacks its
// new-line starts on a line of its own. Null (logged by the caller) on failure.
FILE* open_append(const std::string& path);

// A dotted IPv4 address.
bool is_ipv4(const char* text);
// A name that keeps its line whole: 1..max printable characters, none of
// them blank, '#', '"' or '\\'.
bool is_line_word(const char* text, size_t max);

}  // namespace qxuserc_dns
