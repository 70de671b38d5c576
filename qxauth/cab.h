// Looks for Java class files in a Microsoft Cabinet arriving as a reply
// body: the cabinet header and its file table are walked as the bytes pass,
// however they are split between reads.
#pragma once

#include <cstddef>
#include <cstdint>

enum cab_result : int {
    CAB_UNDECIDED = 0,
    CAB_NO_CLASS = 1,
    CAB_NOT_CABINET = 2,
    CAB_CLASS_FOUND = 3,
};

enum cab_step : int {
    CAB_STEP_HEADER = 0,
    CAB_STEP_SKIP = 4,   // up to the file table
    CAB_STEP_ENTRY = 6,  // the 16 fixed bytes of a file entry
    CAB_STEP_NAME = 7,   // its NUL-terminated name
};

constexpr size_t kCabHeaderSize = 36;
constexpr size_t kCabEntrySize = 16;
constexpr size_t kCabNameMax = 4096;

struct cab_state {
    int result = CAB_UNDECIDED;
    int step = CAB_STEP_HEADER;
    uint32_t needed = kCabHeaderSize;  // bytes still wanted by the step
    char signature[4] = {};
    uint16_t folders = 0;
    uint16_t files = 0;                // entries still to read
    uint16_t flags = 0;
    uint32_t files_offset = 0;         // of the file table in the cabinet
    char buf[kCabNameMax];             // the header or a name being collected
    size_t fill = 0;
};

// A new state (null on allocation failure) and its release (null allowed).
cab_state* cab_new_state();
void cab_free_state(cab_state* st);

// Reads the next bytes: 1 to go on (no class file, not a cabinet, or more
// bytes needed), 0 when a class file was named, for a null argument and for
// a name too long to be checked.
int cab_check(const unsigned char* bytes, size_t count, cab_state* st);
