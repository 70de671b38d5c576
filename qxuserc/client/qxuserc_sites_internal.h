// Helpers shared by the site files.
#pragma once

#include <cstdint>
#include <string>

class QxSet;

// Dotted text ("255.255.255.255" included) to a host-order address: 0 or -1.
int qxuserc_parse_ip(const char* text, uint32_t* addr);
std::string qxuserc_ip_text(uint32_t addr);
// The name of the first unnamed member of the record's obj descriptor.
const char* qxuserc_first_address(const QxSet* record);
bool qxuserc_has_address(const QxSet* record, const char* address);
// The site (a manager of the database) of that name, or null.
QxSet* qxuserc_find_site(const char* site);
// True when the record's keymanager names exactly that site.
bool qxuserc_belongs_to(const QxSet* record, const char* site);
