// Distinguished names: splitting off the first relative name, a normal form
// and the tests the authentication code makes on them.
#pragma once

#include <string>

class QxSet;

// Splits the first relative distinguished name of dn in place: on input
// *count is the room of types and values, on output the number of
// assertions ("type=value", joined by "+" or ";") stored there. Spaces and
// line feeds around a type are allowed, a space inside one is not; leading
// spaces of a value are skipped and trailing unescaped ones cut; a value is
// quoted or plain, and a backslash takes the next character literally.
// Gives the text behind the ending ",", the end of the text for the last
// name, or null on error (message logged).
char* dn_explode_prefix(char* dn, char** types, char** values, int* count);

// Rewrites dn as "type=value" assertions joined by "+" and names joined by
// ",", without the spaces around them; ",", "+", ";", '"', "\\", "<", ">" in
// values are escaped with a backslash, as are a leading "#" or space and a
// trailing space. 0, or -1 for a malformed dn (left unchanged).
int dn_normalize(std::string* dn);
// dn_normalize, then upper case.
int dn_canonical(std::string* dn);

// 1 when base and dn are non-empty and dn, both made canonical, is base or
// ends with "," and base: a whole relative name must match, so "CN=x,XO=ORG"
// is not under "O=ORG".
int dn_is_under(const char* base, const char* dn);

// 1 when text ends with suffix, without regard to case; 0 for a null text.
int text_ends_with(const char* text, const char* suffix);
// 1 when the text holds "=".
int dn_looks_like(const char* text);
// The text behind the count-th "," that separates names (escaped and quoted
// commas do not count); dn itself for 0; null when there are fewer.
const char* dn_skip_rdns(const char* dn, int count);

// The value of the user object's "_au", ":" and the value of its "_dn" when
// both are non-empty, else the default ("" for null).
std::string user_label(const QxSet* user, const char* def);
