// The look-ups of the name helpers that go through the symbol tables and the
// resolver. Each is one narrow call so that the symbol cache and the
// resolver can answer them; until then they find nothing.
#pragma once

#include <cstdint>

// Name of value in one symbol table ("proto", "services", "tcp", "hosts"...),
// or null. The text lives as long as the process.
const char* qxnames_sym_name(uint32_t value, const char* table);
// Value of name in one symbol table ("hosts", "netmasks"); 1 when found.
int qxnames_sym_value(const char* name, const char* table, uint32_t* value);
// Host name of an address from a confirmed reverse lookup, or null.
const char* qxnames_confirmed_name(uint32_t addr);
