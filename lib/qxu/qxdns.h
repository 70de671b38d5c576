// A small DNS client: A and PTR queries over UDP to one configured server,
// and the message codec under them. Every length in a reply is checked
// against the bytes received; names are limited to 255 bytes and
// compression pointers may only point backwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t QXDNS_TYPE_A = 1;
constexpr uint16_t QXDNS_TYPE_CNAME = 5;
constexpr uint16_t QXDNS_TYPE_PTR = 12;
constexpr int QXDNS_MAX_NAME = 255;
constexpr int QXDNS_MAX_ADDRS = 256;
constexpr int QXDNS_MAX_NAMES = 34;

// What one reply says about the question.
struct QxDnsAnswer {
    std::string name;                  // canonical name (A) or first PTR name
    std::vector<std::string> aliases;  // CNAME owners (A) or further PTR names
    std::vector<uint32_t> addrs;       // network order
};

// The query message for name (a trailing dot allowed); its length, or -1
// when the name is not a valid host name or the buffer is too small.
int qxdns_build_query(uint16_t id, const char* name, uint16_t qtype, uint8_t* buf, size_t size);
// Reads a reply to the query (id, name, qtype): 1 with out filled when it
// answers, 0 when the name or the data does not exist, -1 when the message is
// malformed, truncated or reports a server error, -2 when it is the reply to
// another query (another id or question).
int qxdns_parse_reply(const uint8_t* msg, size_t length, uint16_t id, const char* name, uint16_t qtype,
                      QxDnsAnswer* out);

// The server queries go to: $QX_DNS_SERVER ("a.b.c.d[:port]"), else the
// first "nameserver" of /etc/resolv.conf on port 53; set here for a private server (address in
// network order, port in host order). Any thread may call these.
void qxdns_set_server(uint32_t addr, uint16_t port);
void qxdns_get_server(uint32_t* addr, uint16_t* port);
// Milliseconds one try waits for its reply (two tries are made).
void qxdns_set_timeout(int ms);

// One look-up through the server: 1 found, 0 not found, -1 no usable answer.
int qxdns_query(const char* name, uint16_t qtype, QxDnsAnswer* out);
// The in-addr.arpa name of an address (network order).
std::string qxdns_reverse_name(uint32_t addr);
