// The Defender agent: one TCP connection per process to the Defender
// server, opened with a mutual DES challenge-response handshake under the
// shared agent key, over which many user sessions run as fixed 372-byte
// little-endian records.
//
// The users' answers cross this connection unencrypted: the protocol has
// no other form.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>

// DES on the core of the encryption library. Round keys are 16 rounds of
// two 32-bit words; the 8 key bytes' parity bits are ignored.
void des_key_schedule(const uint8_t key[8], uint32_t round_keys[32]);
// One block: direction 0 encrypts, 1 decrypts (out may be in).
void des_crypt_block(uint8_t out[8], const uint8_t in[8], int direction, const uint32_t round_keys[32]);
void des_encrypt_block(uint8_t out[8], const uint8_t in[8], const uint32_t round_keys[32]);

// Record layout.
constexpr size_t kDsaRecord = 372;
enum : size_t {
    DSA_OFF_SERVER_ID = 0,
    DSA_OFF_AGENT_ID = 2,
    DSA_OFF_SERVER_NUMBER = 4,
    DSA_OFF_COMMAND = 8,
    DSA_OFF_TYPE = 10,
    DSA_OFF_ARG1 = 12,
    DSA_OFF_ARG2 = 14,
    DSA_OFF_ARG3 = 16,
    DSA_OFF_TEXT1 = 28,
    DSA_TEXT1_SIZE = 128,
    DSA_OFF_TEXT2 = 156,
    DSA_TEXT2_SIZE = 216,
    DSA_OFF_MARK = 236,  // 2 in every record the agent makes
    DSA_ANSWER_SIZE = 80,
};
// Handshake block (inside text area 2) offsets.
enum : size_t {
    DSA_HS_STATE = 0,
    DSA_HS_TWO = 2,
    DSA_HS_CHALLENGE = 4,
    DSA_HS_RESPONSE = 8,
    DSA_HS_AGENT_ID = 20,
    DSA_HS_AGENT_ID_MAX = 18,
};
enum : uint16_t {
    DSA_CMD_START = 64,
    DSA_CMD_START_USER = 65,
    DSA_CMD_ANSWER = 66,
    DSA_CMD_END = 67,
    DSA_CMD_HELLO = 68,
    DSA_CMD_RESPONSE = 69,
};
enum : uint16_t {
    DSA_TYPE_GRANTED = 7,
    DSA_TYPE_END_CODE = 8,
    DSA_TYPE_END = 80,
    DSA_TYPE_ASK = 81,
    DSA_TYPE_CHALLENGE = 82,
    DSA_TYPE_ACCEPTED = 83,
    DSA_TYPE_NOTICE_87 = 87,
    DSA_TYPE_NOTICE_88 = 88,
};
enum : uint16_t { DSA_HS_HELLO = 0, DSA_HS_CHALLENGED = 1, DSA_HS_RESPONDED = 2, DSA_HS_ACCEPTED = 3 };

// Last-error codes.
enum : int {
    DSA_ERR_MEMORY = 0x7001,
    DSA_ERR_LIMIT = 0x7002,
    DSA_ERR_NOT_CONNECTED = 0x7003,
    DSA_ERR_ARGUMENT = 0x7004,
    DSA_ERR_WRITE = 0x7020,
    DSA_ERR_READ = 0x7021,
    DSA_ERR_TIMEOUT = 0x7022,
    DSA_ERR_TEXT_REFUSED = 0x7040,
};

enum : uint32_t { DSA_FLAG_0 = 1, DSA_FLAG_END_MESSAGE = 2 };

struct dsa_config {
    uint32_t flags = DSA_FLAG_0 | DSA_FLAG_END_MESSAGE;
    uint32_t session_limit = 255;  // 0: none
    uint32_t timeout = 20;         // seconds; 0 waits without limit
    char agent_id[16] = {};
    uint32_t round_keys[32] = {};
};

// Callbacks; each gets the agent session id first and the user data last.
using dsa_answer_fn = int (*)(int id, char* answer, int length, int arg1, int arg2, void* user_data);
using dsa_text_fn = int (*)(int id, const char* text, int length, void* user_data);
using dsa_result_fn = int (*)(int id, int code, int32_t server_number, const char* text, void* user_data);
using dsa_error_fn = int (*)(int id, int code, void* user_data);
struct dsa_callbacks {
    dsa_answer_fn answer = nullptr;
    dsa_text_fn text = nullptr;
    dsa_result_fn result = nullptr;
    dsa_error_fn error = nullptr;  // optional
};

// The last error of the module (0 after a call that went well).
int dsa_last_error();
// The agent socket, or -1 when not connected.
int dsa_socket();
// 1 while an asynchronous connect runs.
int dsa_connect_pending();

// The challenge response of v: v little-endian in bytes 0-3 of a zero
// block, encrypted; bytes 0-3 of the result little-endian.
uint32_t dsa_challenge_response(uint32_t v, const uint32_t round_keys[32]);

// Connects and runs the handshake, blocking up to the reply time-out for
// each server record: the socket, or -1. addr and port in network order.
int dsa_connect(uint32_t addr, uint16_t port, const dsa_config& config);
// The same on the default event loop: done gets the socket or -1 once,
// from the loop. 0, or -1 (done never runs) when nothing could be started.
// A connection in place is closed first; a connect still running is
// abandoned (its done never runs).
using dsa_connected_fn = void (*)(int sock, void* arg);
int dsa_connect_async(uint32_t addr, uint16_t port, const dsa_config& config, dsa_connected_fn done, void* arg);

// A new session: command 65 (with user) or 64 is sent. The agent id, or 0.
int dsa_start(const char* user, const dsa_callbacks& callbacks, void* user_data);
// Sends the answer held in a kept type-81 record (answer is its text area
// 2); then the error callback, when there is one, gets the last error and
// its result is returned; else 0.
int dsa_reply(char* answer, int length);
// Reads what the socket holds towards one record; with a whole record it
// is dispatched: the callback's result (0 when none ran) and the session's
// user data in *user_data (null when none). A connection the server closed
// or a failed read ends the connection: every session's error callback
// gets DSA_ERR_READ and the sessions are forgotten.
int dsa_dispatch(void** user_data);
// Ends the session that holds the server number: command 67 when the
// end-of-session flag is set and the session was started on the server now
// connected.
void dsa_end(const char* user, int32_t server_number);
void dsa_drop_session(int id);
void dsa_shutdown();
// Waits until the agent socket is readable (the reply time-out, none when
// 0): select's count; 0 with DSA_ERR_TIMEOUT, -1 with DSA_ERR_READ.
int dsa_select(fd_set* set);

// Takes a connected socket whose handshake ran elsewhere as the agent
// connection (a harness's socketpair): the old connection is closed first.
void dsa_adopt_socket(int sock, uint32_t addr, uint16_t port, const dsa_config& config);
// For tests: the next agent session id the counter offers.
void dsa_set_next_id(int id);
