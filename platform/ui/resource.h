// Resources by id: the string table (which a language bundle replaces as a
// whole, with its version text) and named images (icons and bitmaps).
#pragma once

#include <map>
#include <string>

#include "platform/ui/uitypes.h"

void qx_ui_add_string(UINT id, const char* text);
// Replaces the whole table (a language bundle).
void qx_ui_set_strings(const std::map<UINT, std::string>& table, const char* version);
std::string qx_ui_strings_version();
// Copies the string (cut to size - 1) and gives its length; 0 for an
// unknown id.
int LoadString(UINT id, char* buf, int size);
// The string, empty for an unknown id; found says which.
std::string qx_ui_string(UINT id, bool* found = nullptr);
void qx_ui_add_image(int id, const char* name);
std::string qx_ui_image(int id);
