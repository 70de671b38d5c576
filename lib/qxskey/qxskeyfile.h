// The checking side's keys file: one line per peer or user with its count,
// seed, last accepted key and the date of the change,
//   "%s %04d %-16s %-16s %-21s\n"
// A line is rewritten where it stands; the other lines stay as they were.
#pragma once

#include <cstdio>

struct skey_state {
    static constexpr int kLineMax = 256;
    FILE* file = nullptr;
    char line[kLineMax] = "";
    char name[kLineMax] = "";
    int count = 0;
    char seed[kLineMax] = "";
    char key[kLineMax] = "";
    long recstart = 0;
    long reclen = 0;    // bytes of the line at recstart, its newline included
    int new_chain = 0;  // chain length announced by the peer
};

// Largest count a line holds (four digits).
constexpr int kSkeyMaxCount = 9999;

// The folder of the keys and secrets files: "conf", or "$AUTHKEYS_DIR/conf".
const char* skey_conf_dir();
// The default keys file's path (per-thread buffer).
const char* skey_keys_path();

// 0 found (the file is positioned at the line), 1 not found (the file stays
// open), -1 the file cannot be opened. A missing file is created empty.
int skeylookup(const char* path, skey_state* st, const char* name);
// 0 accepted and the line moved one step down, 1 wrong response (the file
// stays open, the line unchanged), -1 no or unreadable response or line (the
// file is closed). algorithm "MD5" (any case) checks with MD5, else the
// current hash mode.
int skeyverify(skey_state* st, const char* response, const char* algorithm);
// Rewrites the line at recstart for a new chain: 1 written; 0 without an open
// file, or when key is not 16 hex digits, count is outside 1..9999 or the
// name does not fit a line (nothing written then).
int skeynewchain(skey_state* st, const char* name, const char* key, int count, int seed_is_name);
// 1 when text is a key as a line holds it: 16 hex digits.
int skey_is_hex_key(const char* text);
// Closes the file: the result of fclose, 0 when none is open.
int skeyclose(skey_state* st);
