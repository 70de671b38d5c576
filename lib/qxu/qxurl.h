// URL path texts: normalising, unescaping, wildcard patterns and the 5-bit
// chunk keys of the URL trie.
#pragma once

#include <string>

// A normalised copy of path: "/./" becomes "/", "/../" removes the segment
// before it (a path ending in "/." or "/.." is treated alike), "//" becomes
// "/" unless the text before it ends with one of the exempt prefixes (a
// null-terminated list, compared without case, over the last 33 characters).
// A dot written as "%2e" counts as a dot. Everything from the first "?" on
// is kept as it is. False for an empty path and for ".." above the root.
bool collapse_path(const char* path, const char* const* exempt, std::string* out);

// A copy of path with each "%" and two hex digits turned into that byte and
// every run of "/" into one, in lower case when lower is set. Dot segments
// that the unescaping brings out are then removed as collapse_path does, so
// that an escaped "../" never survives; false when they climb above the root.
bool url_unescape(const char* path, int lower, std::string* out);

// The extended regular expression of a wildcard pattern: "^", the pattern
// with "*" as ".*", "+" as ".", "." as "\.", "{" "}" as "(" ")", "," inside
// braces as "|", a backslash and the character behind it kept (a trailing
// backslash stands for itself), anything else unchanged, then "$".
std::string wildcard_to_regexp(const char* pattern);

// The number of 5-bit chunks of the key of text: its length without one
// trailing "/", times 8, divided by 5 and rounded up.
int url_chunk_count(const char* text);
// Chunk i of the key: the 5 bits from bit 5i, counted from the top bit of
// the first byte. When the chunk runs past its byte and more is 0 (the last
// chunk), its missing bits come from "/", so that a key reads as its text
// followed by "/".
int url_chunk(const char* text, int i, int more);
