// The product library's entry points: where the installation, its versions
// and its logs live, the event-log server and the language library. Each
// answers with a text, or nothing when it is not configured.
#pragma once

#include <optional>
#include <string>

std::optional<std::string> GetQxdirFromRegistry();
std::optional<std::string> GetVersionQxdirFromRegistry(const char* version);
std::optional<std::string> QxGetEventLogServer();
std::optional<std::string> GetQxlogdirFromRegistry();
std::optional<std::string> GetKestrevaneLanguageDLL();
