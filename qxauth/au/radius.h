// The RADIUS client: Access-Request packets (RFC 2865) carrying a
// Message-Authenticator (RFC 3579), sent over UDP from the event loop to the
// servers of a server object in order, and the reader of their replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class QxSet;

enum : uint8_t {
    RADIUS_ACCESS_REQUEST = 1,
    RADIUS_ACCESS_ACCEPT = 2,
    RADIUS_ACCESS_REJECT = 3,
    RADIUS_ACCESS_CHALLENGE = 11,
};
enum : uint8_t {
    RADIUS_USER_NAME = 1,
    RADIUS_USER_PASSWORD = 2,
    RADIUS_NAS_IP_ADDRESS = 4,
    RADIUS_REPLY_MESSAGE = 18,
    RADIUS_STATE = 24,
    RADIUS_CALLING_STATION_ID = 31,
    RADIUS_NAS_IDENTIFIER = 32,
    RADIUS_MESSAGE_AUTHENTICATOR = 80,
};
// The client's address goes in this attribute, as dotted text.
constexpr uint8_t kRadiusClientAddrAttr = RADIUS_CALLING_STATION_ID;
constexpr size_t kRadiusPasswordMax = 128;
constexpr size_t kRadiusPacketMax = 4096;
constexpr size_t kRadiusHeader = 20;
constexpr size_t kRadiusAuthLen = 16;

// One server, read from a server object of type "radius":
//   host      IPv4 address text (required)
//   port      UDP port, default 1812
//   secret    shared secret (required, not empty)
//   timeout   milliseconds to wait for each try, default 3000
//   retries   tries after the first one, default 2
//   nas_identifier  sent as NAS-Identifier; without it the socket's own
//             address goes as NAS-IP-Address
//   backup_servers  ( : (name) ...) servers of the same form tried after
//             this one, in order
struct radius_server {
    std::string name;
    uint32_t addr = 0;  // network order
    uint16_t port = 1812;
    std::string secret;
    int timeout_ms = 3000;
    int retries = 2;
    std::string nas_identifier;
};

// The server object and its backups (looked up by name in the "servers"
// class, then "netobj"), in the order they are tried. 0, or -1 with the
// reason in *error when an object is missing, of another type or lacks a
// host or secret. A backup named twice is taken once.
int radius_servers_of(const QxSet* server_obj, std::vector<radius_server>* out, std::string* error);
// The server object a user names in "radius_server" (a reference or a
// name), or null.
const QxSet* radius_server_object(const QxSet* user_obj);

// The User-Password attribute's value for the request authenticator: the
// password padded with zeros to a multiple of 16 and hidden. -1 for a
// password over 128 bytes.
int radius_hide_password(const std::string& secret, const uint8_t authenticator[kRadiusAuthLen],
                         const std::string& password, std::vector<uint8_t>* out);

struct radius_request_fields {
    std::string user;
    std::string password;
    uint32_t client_addr = 0;  // network order
    uint32_t nas_addr = 0;     // network order; used without a NAS identifier
    std::string state;         // echoed from a challenge; empty for none
};
// The whole Access-Request: Message-Authenticator first, then User-Name,
// User-Password, NAS-IP-Address or NAS-Identifier, the client's address and
// State. -1 when it cannot be built (password over 128 bytes, a user name or
// state too long for an attribute).
int radius_build_request(const radius_server& server, uint8_t id, const uint8_t authenticator[kRadiusAuthLen],
                         const radius_request_fields& fields, std::vector<uint8_t>* out);

struct radius_reply {
    int code = 0;
    std::string message;  // the Reply-Message attributes joined
    std::string state;
};
// Reads a reply to the request of that identifier and authenticator. 0 for a
// reply to keep; -1 for one to drop (the reason in *why): shorter than a
// header, a length field below 20, past the datagram or over 4096, another
// identifier, a wrong Response Authenticator, a malformed attribute, or a
// Message-Authenticator that is not 16 bytes or does not match. Bytes past
// the length field are ignored.
int radius_read_reply(const uint8_t* data, size_t length, uint8_t id, const uint8_t authenticator[kRadiusAuthLen],
                      const std::string& secret, radius_reply* out, const char** why = nullptr);

// An exchange on the default event loop. result: the reply's code (2, 3, 11
// or another the server sent), 0 when no server answered, -1 when nothing
// could be sent. The reply is null unless a server answered. The call is
// gone when done runs.
struct radius_call;
using radius_done_fn = void (*)(void* arg, int result, const radius_reply* reply);
// Null (nothing sent, done never runs) when the list is empty or the first
// request cannot be built.
radius_call* radius_auth(const std::vector<radius_server>& servers, const radius_request_fields& fields,
                         radius_done_fn done, void* arg);
// Stops the exchange; done never runs.
void radius_cancel(radius_call* call);
