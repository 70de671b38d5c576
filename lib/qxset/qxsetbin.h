// Binary form of an object set for transfer between programs: the set as a
// stream of tokens (structure markers and names), Huffman coded, with the
// code tree in front so that each buffer decodes by itself.
//
// Layout: the code tree in preorder ending with one byte 0x01, the data
// length D as 32 bits little-endian, then D bytes of codes (least
// significant bit first), 8 zero bits and zero padding.
#pragma once

#include <cstddef>
#include <cstdint>

class QxSet;

// A malloc'd buffer (free() it) holding the set, its length in *length;
// null on failure. Members whose names begin with '_' are left out. The
// objects of database (may be null) travel by name only. With verbose the
// token and length statistics go to the standard output.
// Nesting deeper than 63 sets, and a name that is exactly one of the marker
// bytes 0x01 or 0x02, cannot be encoded: the result is null.
uint8_t* EncodeQxSet(const QxSet* set, size_t* length, int verbose, const QxSet* database);

// The decoded set (reference count 0, owned by the caller), or null with the
// reason logged. Names that the buffer sends by reference resolve to sets
// decoded before them or to the objects of database (may be null); a
// reference that resolves to nothing, damaged escapes, nesting deeper than
// 63 sets and data that ends early fail the decode.
QxSet* DecodeQxSet(const void* buffer, size_t length, QxSet* database);
