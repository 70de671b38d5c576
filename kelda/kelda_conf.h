// Info sets (texts reached by a path of names, held in an object set) and
// the environment's configuration: the configuration file, "-v" arguments
// and the debug level from KELDA_DEBUG_LEVEL.
#pragma once

#include <string>

class QxSet;

constexpr int KELDA_INFO_SET = 1;  // the only info type
constexpr int KELDA_CONF_LINE_MAX = 1024;

struct kelda_info {
    int type = KELDA_INFO_SET;
    QxSet* set = nullptr;  // null while empty
};

kelda_info* kelda_info_init();
void kelda_info_destroy(kelda_info* info);
void kelda_info_clear(kelda_info* info);
bool kelda_info_empty(const kelda_info* info);
// kelda_info_get(info, name, ..., nullptr): the value at the path, or null.
const char* kelda_info_get(const kelda_info* info, ...);
// kelda_info_set(info, name, ..., value, nullptr): 0, or -1 (error 4 for a
// null info or no value, 10 past 100 words).
int kelda_info_set(kelda_info* info, ...);
int kelda_info_setv(kelda_info* info, const char* const* words, int count);
// The text form, and its parsing (which replaces the info's contents): 0 or
// -1 for a text that does not parse (nothing changes then).
std::string kelda_info_text(const kelda_info* info);
int kelda_info_parse(kelda_info* info, const char* text);
// Lines "name ... value"; "#" starts a comment line. A line longer than
// KELDA_CONF_LINE_MAX refuses the whole file before anything is set.
int kelda_file2info(kelda_info* info, const char* path);

struct kelda_env;
enum { KELDA_INIT_CONF_FILE = 1, KELDA_INIT_ARGS = 2 };
// kelda_init(attribute, value, ..., 0); KELDA_INIT_ARGS takes (int* argc,
// char** argv) and removes every "-v path... value" it takes.
kelda_env* kelda_init(int attr, ...);
void kelda_env_destroy(kelda_env* env);
const char* kelda_env_get_info(const kelda_env* env, ...);
kelda_info* kelda_env_info(kelda_env* env);
int kelda_debug_level();
// The SDK's debug printer: silent at level 0; from level 1 each call writes
// one line, prefixed "[KeldaDebug]", to standard error. The SDK's own trace
// lines go through it from level 2.
void kelda_debug_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
