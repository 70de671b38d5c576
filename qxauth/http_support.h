// Small routines the security servers and the authentication back ends
// share: the log format of the HTTP server's record, a loader for optional
// libraries, and whether a user database file is there.
#pragma once

#include <string>

// The log format for a track: "web_long" for "account" and "auth" (any
// case); else "web_" and the track in lower case when such a format is
// defined; else the track itself. The control version is loaded from
// "state" before the first choice.
std::string http_sendlog_format(const char* track);

struct dll_handle;
// Loads a library; null (and nothing left allocated) when it cannot be.
dll_handle* dll_open(const char* file);
// An entry point of the library, or null.
void* dll_sym(dll_handle* h, const char* symbol);
// Unloads the library and frees the handle in any case: 0, or -1 when the
// library could not be unloaded.
int dll_close(dll_handle* h);

// 1 when name + ".NDB" is a readable regular file, else 0.
int ndb_exists(const char* name);
