// What the small programs share: the sleeps (tests put their own clock in
// place), log files written only when they already exist, and registry
// values read with their type and size checked.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/win/wintypes.h"

// Sleeps ms milliseconds on the clock in place (the real one by default).
void qxinst_sleep(DWORD ms);
// Puts a clock in place; null goes back to the real one.
void qxinst_set_sleep(std::function<void(DWORD)> sleep);

// A log file of a drive path ("c:\\x.log"), opened only when it exists.
class QxinstLog {
public:
    QxinstLog() = default;
    ~QxinstLog() { close(); }
    QxinstLog(const QxinstLog&) = delete;
    QxinstLog& operator=(const QxinstLog&) = delete;
    // truncate: empty it on opening; limit: a file longer than this is
    // written from its start again (0: no limit). False when it does not
    // exist (nothing will be written).
    bool open(const std::string& windows_path, bool truncate, long limit = 0);
    bool is_open() const { return file_ != nullptr; }
    // One line as given, written through.
    void write(const std::string& line);
    void close();

private:
    std::FILE* file_ = nullptr;
};

// Registry reads that take a value only with its expected type and size.
enum class QxinstRead { ok, no_key, no_value };
// A REG_DWORD of 4 bytes.
QxinstRead qxinst_read_dword(HKEY root, const char* path, const char* name, DWORD* out);
// A REG_SZ of at most max bytes with its NUL (one without a NUL is taken
// when it fits); the text stops at its first NUL.
QxinstRead qxinst_read_text(HKEY root, const char* path, const char* name, size_t max, std::string* out);
// Any value at all.
bool qxinst_value_present(HKEY root, const char* path, const char* name);

// The command line of an argument vector, each argument quoted so that the
// Windows splitting rules give back exactly that argument: a value with
// blanks, quotes or backslashes never becomes more words.
std::string qxinst_command_line(const std::vector<std::string>& argv);

// The installation folder (HKLM "SOFTWARE\\Marvisk\\QX9", QXDIR) with '/' for
// '\\': false unless it is an absolute path without ".." parts or quotes, so
// no program of it is looked up by search path or outside the installation.
bool qxinst_install_dir(std::string* dir);
