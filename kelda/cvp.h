// The content vectoring protocol: a client (type 2) hands a content stream
// to a checking server (type 3), which decides interval by interval which
// bytes go on to the destination unchanged, which are dropped, and which are
// replaced by bytes it sends. CVP never runs over SSL; content goes to the
// checking server in clear, as partners' servers expect.
#pragma once

#include <cstdint>

#include "kelda/kelda.h"

enum { CVP_CLIENT_TYPE = 2, CVP_SERVER_TYPE = 3 };
enum {
    CVP_DG_REQUEST = 515,
    CVP_DG_DATA = 516,
    CVP_DG_DROP = 517,
    CVP_DG_EOF = 518,
    CVP_DG_CONSUMED = 519,
    CVP_DG_REPLY = 769,
    CVP_DG_INTERVAL = 770,
};
// 770 flags: the server flow (else the destination's); skip (else pass).
enum { CVP_FLAG_SKIP = 1, CVP_FLAG_SERVER_FLOW = 16 };
// Interval kinds.
enum { CVP_PASS = 1, CVP_SKIP = 2, CVP_SERVER_DATA = 555 };
constexpr int CVP_BUFFER_SIZE = 65536;
// The wire's length for "to the end of the data".
constexpr int32_t CVP_OPEN_ENDED = 1073741824;
constexpr int CVP_MAX_INTERVALS = 100;
constexpr int CVP_LOW_WATER = 49152;
constexpr int CVP_REPORT_STEP = 16384;
constexpr int CVP_DST_CHUNK = 4096;
constexpr int CVP_SRV_CHUNK = 8192;
// Client event: room in the client-data buffer (data: the free bytes).
constexpr int CVP_EV_ROOM = 131585;

// Client handler attributes. The data handler gets bytes for the
// destination, and (null, -1) at its end.
using cvp_data_fn = void (*)(kelda_session* s, const char* bytes, int length);
using cvp_reply_fn = void (*)(kelda_session* s, int32_t code, const char* text, kelda_info* info);
enum { CVP_ATTR_DATA_HANDLER = 1, CVP_ATTR_REPLY_HANDLER = 2 };

// Server handler attributes. The data handler gets (null, 0) at the end of
// the client's data; the request and refill handlers answer like a
// demultiplexer (0 goes on).
using cvp_request_fn = int (*)(kelda_session* s, kelda_info* info);
using cvp_refill_fn = int (*)(kelda_session* s);
enum { CVP_ATTR_REQUEST_HANDLER = 1, CVP_ATTR_SRV_DATA_HANDLER = 2, CVP_ATTR_REFILL_HANDLER = 3 };

extern const kelda_entity_type cvp_client_type;
extern const kelda_entity_type cvp_server_type;

kelda_session* cvp_init_request(kelda_entity* client, kelda_entity* server, const kelda_info* info);
int cvp_request_info_set(kelda_info* info, const char* name, int a, int b, int d, int e, int command);
// Appends to the client-data buffer: 0, or -1 when it has no room for all
// of it. Null bytes mark the end of the client's data.
int cvp_push_data(kelda_session* s, const char* bytes, int length);
void cvp_suspend_dst_flow(kelda_session* s);
void cvp_resume_dst_flow(kelda_session* s);
// Despite its name it drops the session: it sends 517 and ends it.
int cvp_client_send_eof(kelda_session* s);

// What a client session holds, for callers that watch its buffers.
int cvp_client_held(const kelda_session* s);

// The server's sending side. Data counts towards the client's receiving
// buffer; the refill handler runs when a quarter of it is free again.
int cvp_server_send_interval(kelda_session* s, int flags, int32_t length);
int cvp_server_send_reply(kelda_session* s, int32_t code, const char* text, const kelda_info* info);
int cvp_server_send_data(kelda_session* s, const char* bytes, int length);
int cvp_server_send_eof(kelda_session* s);
// Room left in the client's receiving buffer.
int64_t cvp_server_room(const kelda_session* s);
