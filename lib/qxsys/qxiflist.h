// The driver's list of interface names, kept process-wide.
#pragma once

#include <optional>
#include <string>
#include <vector>

constexpr int QX_IFLIST_MAX = 64;
constexpr size_t QX_IFNAME_BYTES = 20;

// Reads the whole list from the driver into the process table; the number of
// names, or -1 when a request fails ("Failed to get interface list").
int qx_get_interface_list();
// The names of a fresh read, or none on failure.
std::optional<std::vector<std::string>> qx_getiflist();
