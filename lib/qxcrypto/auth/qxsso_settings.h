// The sealing settings' store (kept apart from the sealing code, whose
// headers and the registry's do not mix).
#pragma once

#include <string>

// The text value name of the sealing settings key, or fallback when it is
// missing or not text.
std::string sso_read_setting(const char* name, const char* fallback);
