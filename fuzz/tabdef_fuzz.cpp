// Table-definition files of a compiled policy. The payload is cut at NUL
// bytes into "t.tab" and the files "a.tab", "b.tab" it may include.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/qxsys/qxtabdef.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    static const fuzz::TempDir dir;
    dir.clear();
    const char* names[] = {"t.tab", "a.tab", "b.tab"};
    std::string_view rest = in.payload;
    for (const char* name : names) {
        size_t cut = rest.find('\0');
        dir.write(name, rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    auto tables = qx_tables_read(dir.file("t.tab").c_str(), dir.path().c_str());
    if (tables) {
        for (const QxTable& t : *tables)
            if (t.rows.size() != static_cast<size_t>(t.def.nrows) * t.def.width || t.def.width > QX_TABLE_ROW_MAX ||
                t.def.nattrs > QX_TABLE_ATTRS)
                std::abort();
    }
    return 0;
}
