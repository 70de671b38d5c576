// What the FTP-to-HTTP gateway reads from an FTP server: control replies
// (single and multi-line), the passive-mode address, and directory listing
// lines in the Unix, DOS and EPLF forms. Everything here is outside input and
// is bounded before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A listing line parsed. name points into the parsed line.
struct f2ht_dir_entry {
    const char* name = nullptr;
    int name_len = 0;
    int dir = 0;
    int file = 0;
    int link = 0;
    int minute = 0;
    int hour = 0;
    long long size = 0;
    int day = 0;
    int month = 0;  // 1-12, 0 unknown
    int year = 0;   // 0 when a time is given
    long long mtime = 0;  // EPLF "m" fact
};

// Parses one listing line (without its line end): 0, or -1 when the line is
// of no known form.
int listparse(const char* line, size_t len, f2ht_dir_entry* entry);

// One complete control reply: its code and its lines without line ends.
struct f2ht_reply {
    int code = 0;
    std::vector<std::string> lines;
    // The text of the last line after the code and its separator.
    std::string text() const;
};

// Longest control line, and most bytes of one reply, the gateway takes.
constexpr size_t F2HT_MAX_LINE = 4096;
constexpr size_t F2HT_MAX_REPLY = 65536;

// Assembles control replies from bytes arriving in any split.
class f2ht_reply_reader {
public:
    // Takes n bytes; complete replies are appended to out. -1 when the
    // server's text cannot be a reply (no code, a code outside 100-599, a
    // line or reply over the limits); the reader stays failed.
    int feed(const char* data, size_t n, std::vector<f2ht_reply>* out);
    int failed() const { return failed_; }

private:
    int take_line(std::vector<f2ht_reply>* out);
    std::string line_;
    f2ht_reply cur_;
    size_t cur_bytes_ = 0;
    int in_multi_ = 0;
    int failed_ = 0;
};

// The address and port (network order) of a 227 reply text: "(h1,h2,h3,h4,
// p1,p2)" with six numbers of 0-255. 0, or -1 for any other form.
int f2ht_parse_pasv(const std::string& text, uint32_t* addr, uint16_t* port);
