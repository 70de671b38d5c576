// Installing a read policy on the local host, unloading it from
// interfaces, and the static ARP entries of "local.arp".
#pragma once

#include <string>

#include "lib/qxsys/qxpolicy.h"

// Installs the record for the targets (null-terminated interface names,
// null for all), or unloads when the record has no code. 0, or 1 on
// failure.
int qx_policy_install(const QxLoadRecord* rec, const char* host, const char* const* targets);
// Unloads the filter of "<if>", "<if>.in", "<if>.out" or all interfaces
// ("all" or null). The driver's result; -1 for a name of 20 characters or
// more, or one that is no plain interface name.
int qx_policy_unload(const char* target);
// Sets "arp_table" from "local.arp" of the state directory; 0 always.
int qx_arp_download();

// Where a file of the folder "database" is written before it is moved over
// its name: "<name>.tmp" there ("" for no name or one that leaves the
// folder); the rule set's is that of "rules.C".
std::string qx_database_tmp_path(const char* name);
std::string qx_rules_tmp_path();
