// Kernel table definitions of a compiled policy: the text file reader and
// the row store.
//
// File lines: "#" comment, blank lines skipped, "<name" includes a file of
// the same folder, "%" lines set the current table's attributes, any other
// line is one row of up to 16 values (dotted addresses in host order, or
// hexadecimal numbers). Attribute lines:
//   %name <text>            starts a table (at most 31 characters)
//   %type <hex>             its kind
//   %id <hex>               its id
//   %format <text>          its format name
//   %attr <hex> [<hex> [<hex>]]  one attribute row of three words
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

constexpr int QX_TABLE_ROW_MAX = 16;
constexpr int QX_TABLE_ATTRS = 10;
// Nesting of "<" includes a file may have.
constexpr int QX_TABLE_INCLUDE_DEPTH = 8;

// A table definition as it goes to the driver and to default.bin. Word 52
// carries the rows' token while a download is sent; word 53 is the width of
// a row in words.
struct QxTableDef {
    char name[32];
    uint32_t kind;
    uint32_t id;
    char format[40];
    uint32_t nattrs;
    uint32_t attrs[QX_TABLE_ATTRS][3];
    uint32_t nrows;
    uint32_t rows_token;
    uint32_t width;
};
static_assert(sizeof(QxTableDef) == 216);
static_assert(offsetof(QxTableDef, id) == 36 && offsetof(QxTableDef, nrows) == 204 &&
              offsetof(QxTableDef, rows_token) == 208);

struct QxTable {
    QxTableDef def{};
    std::vector<uint32_t> rows;  // nrows x width words
};

// Adds a row of width words to the table's rows: a wider row widens the
// stored ones (zeros added), a narrower one is widened, an equal one is not
// stored twice. Null, or the message of the failure.
const char* tab_add(QxTable* table, const uint32_t* row, int width);

// Reads the file (a relative name lies in base, "." when null) and its
// includes. Each table's rows end up sorted. None on any error, which is
// logged as "\"<file>\", line <n>: <message>".
std::optional<std::vector<QxTable>> qx_tables_read(const char* file, const char* base);
