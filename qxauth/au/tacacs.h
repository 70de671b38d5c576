// The TACACS+ client (RFC 8907): ASCII login over TCP from the event loop,
// every body obfuscated with the server's key, and the reader of the
// server's replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class QxSet;

enum : uint8_t {
    TAC_VERSION_LOGIN = 0xc0,  // major 12, minor 0: ASCII login
    TAC_TYPE_AUTHEN = 1,
    TAC_FLAG_UNENCRYPTED = 0x01,
    TAC_FLAG_SINGLE_CONNECT = 0x04,
};
enum : uint8_t {
    TAC_STATUS_PASS = 1,
    TAC_STATUS_FAIL = 2,
    TAC_STATUS_GETDATA = 3,
    TAC_STATUS_GETUSER = 4,
    TAC_STATUS_GETPASS = 5,
    TAC_STATUS_RESTART = 6,
    TAC_STATUS_ERROR = 7,
    TAC_STATUS_FOLLOW = 0x21,
};
enum : uint8_t { TAC_REPLY_NOECHO = 0x01, TAC_CONTINUE_ABORT = 0x01 };
constexpr size_t kTacHeader = 12;
// Longer bodies are refused: no authentication reply needs more.
constexpr size_t kTacBodyMax = 65536;

// A server object of type "tacacs":
//   host     IPv4 address text (required)
//   port     TCP port, default 49
//   key      the shared key (required: bodies are never sent in clear)
//   timeout  milliseconds the whole exchange may wait for the server,
//            default 5000
struct tacacs_server {
    std::string name;
    uint32_t addr = 0;  // network order
    uint16_t port = 49;
    std::string key;
    int timeout_ms = 5000;
};
// The server object a user names in "tacacs_server" (a reference or a
// name, looked up in "servers", then "netobj"), read. 0, or -1 with the
// reason in *error.
int tacacs_server_of(const QxSet* user_obj, tacacs_server* out, std::string* error);

// XORs the body with the pad of RFC 8907 section 4.5 for this header.
void tacacs_obfuscate(const uint8_t header[kTacHeader], const std::string& key, uint8_t* body, size_t length);
// A whole packet: header (flags 0, length filled) and the obfuscated body.
std::vector<uint8_t> tacacs_packet(uint8_t seq, uint32_t session_id, const std::string& key,
                                   const std::vector<uint8_t>& body);
// The bodies the client sends.
std::vector<uint8_t> tacacs_start_body(const std::string& user, const std::string& port, const std::string& rem_addr);
std::vector<uint8_t> tacacs_continue_body(const std::string& answer, bool abort);

struct tacacs_reply {
    uint8_t status = 0;
    uint8_t flags = 0;
    std::string server_msg;
    std::string data;
};
// Reads one reply from the front of the bytes received. 1 with *used bytes
// taken when a whole packet was read; 0 when more bytes are needed; -1 when
// it must be refused (the reason in *why): another version or type, a
// sequence number other than seq, another session, the unobfuscated flag,
// a body over the bound, or a body whose lengths do not add up.
int tacacs_read_reply(const uint8_t* data, size_t length, uint8_t seq, uint32_t session_id, const std::string& key,
                      tacacs_reply* out, size_t* used, const char** why = nullptr);

// One login. The prompt callback hands a server prompt to the caller, who
// answers with tacacs_answer; done gets 1 (PASS), 0 (FAIL), -1 (ERROR,
// RESTART, FOLLOW, a refused reply or a request that could not be sent) or
// -2 (no server answered in time, refused or closed). The call is gone when
// done runs.
struct tacacs_call;
using tacacs_prompt_fn = void (*)(void* arg, const std::string& text, int echo);
using tacacs_done_fn = void (*)(void* arg, int result, const std::string& server_msg);
// A held password answers the first GETPASS without a prompt. Null (done
// never runs) when the server has no key or address.
tacacs_call* tacacs_login(const tacacs_server& server, const std::string& user, const std::string& password,
                          uint32_t client_addr, tacacs_prompt_fn prompt, tacacs_done_fn done, void* arg);
void tacacs_answer(tacacs_call* call, const std::string& answer);
// Ends the login (RFC 8907 has no logout: the connection is closed and the
// state freed); done never runs.
void tacacs_cancel(tacacs_call* call);
// ASCII login always asks for a password.
int tacacs_needs_password(const tacacs_server& server);
