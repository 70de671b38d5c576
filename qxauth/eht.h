// Breaks chosen HTML tags in a reply body in place: the last letter of the
// tag's name becomes "!", so the browser sees an unknown tag. A state
// machine over the bytes keeps its place across reads.
//
// Tags by mode bit (the rows of the tables):
//   bit 0 (1)   applet tags:            <applet
//   bit 1 (2)   script tags:            <script
//   bit 2 (4)   active-content tags:    <object  <embed
//   bit 4 (16)  frames (process-wide):  <iframe  <frame
//   bit 5 (32)  meta tags (process-wide, e.g. refresh to another page): <meta
// Names are matched without case; bytes of 128 and above are passed over
// without changing the state.
#pragma once

#include <cstddef>
#include <cstdint>

enum eht_mode : int {
    EHT_APPLET = 1 << 0,
    EHT_SCRIPT = 1 << 1,
    EHT_ACTIVE = 1 << 2,
    EHT_FRAME = 1 << 4,
    EHT_META = 1 << 5,
};

struct eht_conn {
    int mode;
    uint8_t state;
};

namespace EHT {

// A new record at the start state (free with free_conn_erasure), or null
// after logging "EHT::setup_conn_erasure: malloc failed".
eht_conn* setup_conn_erasure(int mode);
void free_conn_erasure(eht_conn* rec);

// Runs the bytes through the machine, erasing in place; *erased is set
// when something was erased. 0, or -1 (bytes untouched from the fault on)
// for a state outside the tables.
int erase_html_tags(unsigned char* bytes, size_t count, eht_conn* rec, int* erased);

}  // namespace EHT
