// Content security of the HTTP security server's replies: the matched
// resource's reply settings refuse a reply by its type, by the magic number
// of its first bytes or by Java classes inside a ZIP (plain or Base64) or a
// CAB, erase chosen HTML tags, or hand the reply to an anti-virus (CVP)
// server. Also the status texts of CVP replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct http_sn;

// Process-wide settings: the CAB check off, and the eraser's frame and meta
// rows (mode bits 4 and 5).
extern int web_cab_check_off;
extern int web_erase_frames;
extern int web_erase_meta;

// Results of should_alter_http_response.
enum { WEB_REPLY_PASS = 0, WEB_REPLY_REFUSE = 1, WEB_REPLY_ALTERED = 2, WEB_REPLY_TO_AV = -1 };

// Decides on the reply from its Content-Type value (CRLF text or null) and
// body bytes (at least four on the first call; later calls carry the next
// bytes). The session's reply settings are required, else 0.
int should_alter_http_response(http_sn* sn, const char* content_type, unsigned char* bytes, size_t count);

// The session's content-security state, freed with the session.
void web_content_free(http_sn* sn);

// CVP reply status bits.
constexpr uint32_t CVP_PASSED = 2;       // bits 0-1
constexpr uint32_t CVP_KIND_MASK = 12;   // bits 2-3: 4 unmodified, 8 replaced, 12 modified
constexpr uint32_t CVP_UNSAFE = 32;      // bits 4-5

// The text of a CVP reply for the log reason, with the server's message
// after ": " (at most 511 bytes of it).
std::string cvp_status_text(uint32_t status, const char* message, int length);
// 1 when the reply must not be relayed: not passed, or a combination that
// has no meaning (an unsafe resource neither replaced nor cured, a kind the
// protocol does not know).
int cvp_reply_refused(uint32_t status);

// The anti-virus channel. The channel itself belongs to the CVP front end;
// the server reaches it through these operations (set at start-up).
struct web_av_request {
    std::string url;
    int mode = 1;  // 2 cure, 1 check
    uint32_t clnt_addr = 0, serv_addr = 0;
    uint16_t clnt_port = 0, serv_port = 0;
    std::string method;
    std::string content_type;
};
struct web_av_ops {
    // Opens a channel: 0 and *id, or -1.
    int (*init_request)(http_sn* sn, const web_av_request& request, void** id) = nullptr;
    void (*close)(void* id) = nullptr;
    // Hands bytes to the channel (null bytes: the end of the resource); 0
    // or -1.
    int (*send)(void* id, const char* bytes, int len) = nullptr;
    // Asks the channel for more checked bytes; 0 or -1.
    int (*accept_data)(void* id) = nullptr;
};
web_av_ops& web_av_channel();

// Action numbers of the resource's "av_setting" (none 1, cure 2, check 3).
int web_av_action(const http_sn* sn);
int init_av_conn(http_sn* sn, int action);
int check_for_virus(http_sn* sn, int action);
// The channel's answer for the session.
void web_av_status_cb(http_sn* sn, void* id, uint32_t status, int length, const char* message);
void web_av_end_session(http_sn* sn);
// The channel is ready (status 0) or failed.
void web_av_avail_cb(http_sn* sn, void* id, int status);
// Checked bytes from the channel; 0 ends them, negative lengths are ignored.
void web_av_output_cb(http_sn* sn, const char* data, int len);
// The session's channel operations: 0, or -1 after the failure went to the
// anti-virus failure handling (the session then ends with its page).
int web_av_send(http_sn* sn, const char* bytes, int len);
int web_av_accept(http_sn* sn);
