// Text routines of the HTTP security server. Header lines, request lines and
// the texts derived from them are "CRLF strings": the text runs up to the
// first CR that is followed by LF, and nothing needs to follow the LF. A lone
// CR is ordinary text; a NUL also ends a CRLF string, so a NUL string handed
// in by mistake is never read past its end. Routines with a NUL-mode flag read a NUL-terminated
// string instead when the flag is set (the NUL plays the part of CR LF).
//
// Allocated results come from malloc and are freed by the caller.
#pragma once

#include <cstddef>

// Bytes before the terminator (CR LF, or NUL in NUL mode); 0 for null.
int http_strlen(const char* text, int nul_mode);
// A new buffer of length + 2 bytes: the text and its CR LF, no NUL.
char* http_strdup(const char* text);
// Copies src with its CR LF over the CR LF of dst, which must have room.
char* http_strcat(char* dst, const char* src);
// Grows an allocated CRLF text to hold src as well and appends it. Returns
// the (possibly moved) buffer; null on allocation failure, when buf is left
// as it was and still belongs to the caller.
char* http_strcat_grow(char* buf, const char* src);
// Writes NUL over the CR of the terminator; returns text.
char* http_strterm(char* text);

// One of four 256-entry maps: identity or ASCII case folding, each with TAB
// left alone or read as a blank.
const unsigned char* http_char_map(int fold_case, int tab_as_blank);

// Compares CRLF texts through the map of fold_case. A null text sorts
// first; a text that is a prefix of the other sorts first. A count above 0
// stops after that many equal bytes with 0.
int http_strncmp(const char* a, const char* b, int fold_case, int count);
int http_strncasecmp(const char* a, const char* b, int count);

// First occurrence of needle in haystack, or null. blank_mode 0 or 1: after
// each matching byte, blanks and TABs that follow in the needle and in the
// haystack are skipped, so runs of blanks match runs of any length, none
// included (mode 0 also lets a blank the needle starts with match nothing).
// Any other mode compares byte for byte. Every start position is tried.
// return_end gives the position after the match (after the blanks skipped
// behind it). hay_len -1 reads the haystack up to its terminator; an empty
// needle gives the haystack.
const char* http_strsearch(const char* haystack, const char* needle, int fold_case, int blank_mode,
                           int return_end, int hay_len, int nul_mode);

// A new NUL copy of text up to its first byte in delims that is not the
// start of the escape text; *delim points at that byte, or is null when
// there is none (the whole text is copied). Null text gives null.
char* http_split_token(const char* text, const char* delims, const char* escape, const char** delim);
// Every doubled c becomes one, in place.
void http_undouble_char(char* text, char c);
// Replaces every from by to; nothing for a null text or a 0 character.
void http_replace_char(char* text, char from, char to);
// The same without those checks; returns text.
char* replace_char_all(char* text, char from, char to);

// The value that follows the field name in text, as a new string of the
// text's form (CR LF, or NUL in NUL mode, after it). The name is matched
// case folded with blank folding and only as a whole field name at a field
// start: in NUL mode (form bodies) at the text start or after "&"; in CRLF
// mode at the text start or after a line end, blank, TAB, "," or ";". With
// opening characters the value must start with one of them and ends before
// the closing character of the same index (or at the terminator when that
// is missing). Null when the name or the opening character is missing.
char* http_get_field(const char* text, const char* name, const char* opening, const char* closing,
                     int len, int nul_mode);
char* http_get_header_value(const char* text, const char* name, const char* opening,
                            const char* closing);
char* http_get_form_value(const char* text, const char* name, const char* opening,
                          const char* closing);
// The value of a header line whose name (a NUL string, case folded) is
// followed by optional blanks or TABs, a colon and optional blanks or TABs;
// null when the line has another name.
const char* http_header_value(const char* line, const char* name);
