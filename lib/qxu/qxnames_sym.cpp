#include "lib/qxu/qxnames_sym.h"

// No symbol tables or resolver are linked in yet: nothing is found.

const char* qxnames_sym_name(uint32_t, const char*) { return nullptr; }

int qxnames_sym_value(const char*, const char*, uint32_t*) { return 0; }

const char* qxnames_confirmed_name(uint32_t) { return nullptr; }
