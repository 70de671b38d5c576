// A window and its visible controls as text, one line each: what a person
// should see. The renderer writes the same text from its widgets, so a test
// compares the two exactly.
#pragma once

#include <string>

#include "platform/ui/uitypes.h"

std::string qx_ui_dump(HWND hwnd);
// The line of one control: "<kind> <id> <checked> <enabled> '<text>'" and,
// for lists, each item as "  item '<text>'" with " *" for the selection.
std::string qx_ui_dump_control(HWND control);
