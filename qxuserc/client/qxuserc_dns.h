// The sites' DNS information on this machine: name lines in the hosts and
// LMhosts files (each ending in the marker field "#Kestrevane", so that a
// refresh takes out exactly this program's lines), and the driver's DNS
// translation tables
//
//   userc_DNS_PTR  key {network, mask, DNS server}
//   userc_DNS_A    key {position in the server's domain list, DNS server,
//                  label count} -> {kernel buffer with the domain text}
//
// with addresses in host order. Everything runs on the engine thread; the
// site database is read under its lock.
//
// Results: 0 on success, negative on failure unless said otherwise.
#pragma once

#include <cstdio>
#include <string>

class QxSet;

// The folder of hosts and LMhosts: the system directory's drivers/etc/
// (ending in '/'); empty when the system directory is unusable.
std::string qxuserc_dns_dir();

// Take this program's lines out of LMhosts (0 or -1) and of hosts (0, -1, or
// -2 when the file could not be rewritten for want of rights).
int qxuserc_lm_delete();
int qxuserc_dns_delete();

// Append one site's lines (its dnsinfo set) to an open file. Members whose
// address is not a dotted IPv4 address or whose name could break the line
// are skipped with a log line. -1 when an argument is null, or (LMhosts)
// when the set has no LMdata.
int qxuserc_lm_write(const QxSet* dnsinfo, FILE* file);
int qxuserc_dns_write(const QxSet* dnsinfo, FILE* file);

// Rewrite this program's lines from all sites. LMhosts is created only when
// some site has LMdata; the NetBIOS cache is then reloaded. A hosts file that
// cannot be written posts error 1049.
int qxuserc_lm_refresh();
int qxuserc_dns_refresh();
// 1 when hosts holds a line of this program, else 0.
int qxuserc_dns_hosts_lines_exists();
// 1 when some site has a dnsinfo with at least one member, else 0.
int qxuserc_dnsinfo_exists();

// Reloads both translation tables from the sites' DNS servers and starts the
// translation (0x5000016c); with option dns_xlate "false" the tables are
// only emptied (0). A failure leaves what was loaded and starts nothing.
int qxuserc_dns_refresh_dns_xlate();
// Empties userc_DNS_A, then userc_DNS_PTR: 0, or -1 when userc_DNS_A could
// not be emptied (userc_DNS_PTR is then left alone).
int qxuserc_cleardnstables();
// Stops the translation (0x50000170): the request's result.
int qxuserc_dns_disable_dns_xlate();

// Starts "nbtstat -R" (reload of the NetBIOS name cache) without waiting:
// the program of option nbtstat_path, else nbtstat.exe in the system
// directory; no file descriptor of this process reaches it. 0 or -1.
int load_lmhost_data();

// Installs these routines in the engine's load, shutdown and clearing steps.
void qxuserc_dns_install();
