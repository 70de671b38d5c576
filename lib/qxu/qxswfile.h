// Versioned files: a writer replaces a file while readers keep the version
// they opened.
//
// The base path holds a link text "__QXNTLINK<version>\n"; the data of each
// version lives in the base path followed by the decimal version. Versions
// run from 0 to 4096 and wrap to 0. Old versions that a reader may still
// hold are listed, one path a line, in tmp/toberemoved of the installation.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

constexpr int kSwMaxVersion = 4096;

struct SwFile {
    SwFile() = default;
    SwFile(const SwFile&) = delete;
    SwFile& operator=(const SwFile&) = delete;
    ~SwFile();

    std::string base;
    std::string mode;
    int version = 0;
    FILE* fp = nullptr;
};

// Reads the version and opens that version's data with mode (made
// close-on-exec). A plain file of 21 bytes or more becomes version 0; a
// missing base path with a writing mode starts at version 0. Null on failure.
std::unique_ptr<SwFile> SwOpen(const char* base, const char* mode, int report);

// 1 when the link now names another version whose data exists.
int SwChanged(const SwFile* sw);

// Makes new_file the next version: moves it to base + next, points the link
// at it, lists the old version for removal and reopens the record at the new
// version (a writing mode no longer truncates: the data just committed is
// kept). 0 or -1.
int SwCommit(const char* new_file, SwFile* sw, int report);

// Copies the current version to copy_to when given, closes and deletes it
// (or lists it for removal) and advances the link by one. The record is
// released in every case. 0 or -1.
int SwRemove(std::unique_ptr<SwFile> sw, const char* copy_to, int report);

// Removes the current version and its link, or the plain file when base is
// not versioned. A missing file is no error. 0 or -1.
int SwDelete(const char* base, int report);

// Commits the current version of base as the next version of target and
// removes base. 0 or -1.
int SwMove(const char* base, const char* target, int report);

// The data path of base's current version. For writing, a missing base
// starts at version 0. 0 or -1.
int SwVersionPath(const char* base, std::string* out, int for_writing);
