// The "App Paths" entry of an application in the local machine's registry,
// where setup records the folder the application was installed in.
#pragma once

#include <string>

#include "platform/registry/registry.h"

// The application's key, each level opened or created with the rights to
// read, create subkeys and set values; null when a level fails or the name
// is empty or holds a '\\'. The caller closes the key.
HKEY app_path_key(const char* app_name);

// The text of the application's value "Path", or "" when the key or the
// value is missing. Only reads: nothing is created.
std::string app_path_get(const char* app_name);
