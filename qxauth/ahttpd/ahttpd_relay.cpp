// The reply relay: reads the server's reply, works out its kinds from the
// header block, follows the body (by length or by chunks) so that a
// kept-alive connection knows where the next reply starts, applies the
// content-security gates and writes the bytes to the client.
#include <strings.h>

#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_entry.h"
#include "qxauth/ahttpd/ahttpd_forward.h"
#include "qxauth/ahttpd/web_content.h"
#include "qxauth/auto_sense_av_client.h"
#include "qxauth/http_chunk.h"

namespace {

constexpr long long kNoLength = LLONG_MAX;
constexpr int kReparse = -3;
constexpr int kBurst = 16;  // reads without the loop between read events  // no new bytes: parse the buffer again
constexpr unsigned kDecided = HTTP_RELAY_PASS | HTTP_RELAY_COLLECT | HTTP_RELAY_UNAUTH | HTTP_RELAY_END_AFTER_WRITE;

int is_tunnel(const http_sn* sn) { return (sn->relay_mode & HTTP_RELAY_TUNNEL) != 0; }

// The content-security kind of the matched resource: 4 strips Java, 2
// erases tags, 1 hands bodies to the anti-virus server.
int cs_kind(const http_sn* sn) {
    const QxSet* rs = sn->response;
    if (!rs) return 0;
    int k = 0;
    if (qxobj_get_bool(rs, "strip_java")) k |= 4;
    if (qxobj_get_bool(rs, "strip_applet_tags") || qxobj_get_bool(rs, "strip_script_tags") ||
        qxobj_get_bool(rs, "strip_active_tags"))
        k |= 2;
    if (web_av_action(sn) > AV_ACTION_NONE) k |= 1;
    return k;
}

int body_complete(const http_sn* sn) {
    if (is_tunnel(sn) || !sn->headers_complete) return 0;
    if (sn->resp_transfer == 3) return 1;
    if (sn->resp_transfer == 2 || sn->resp_body_len == kNoLength) return 0;
    return sn->resp_body_done >= sn->resp_body_len;
}

void end_quietly(http_sn* sn) {
    sn->server_failed = 1;
    end_session(sn, 0);
}

// A reply the gates refuse: a reject in the log with its reason; the client
// sees the connection close.
void refuse_reply(http_sn* sn, const char* reason) {
    sn->log_reason += reason;
    sn->log_kind = 3;
    if (sn->track.empty()) sn->track = "long";
    http_sendlog(sn);
    sn->client_closed = 1;
    end_quietly(sn);
}

// A reply that cannot be relayed as HTTP gets the page instead.
void invalid_reply(http_sn* sn) {
    T_event_do_clear_read(ahttpd_env(), sn->serv_sock);
    sn->server_failed = 1;
    sn->sbuf_len = sn->sbuf_wpos = 0;
    sn->hdrs.clear();
    http_refuse(sn, HTTP_PAGE_INVALID_RESPONSE, "400 Bad Response", "Malformed response");
}

void arm_server_read(http_sn* sn) {
    T_env* env = ahttpd_env();
    if (sn->ftp) return;
    T_event_do_clear_read(env, sn->serv_sock);
    if (sn->pipe_perm & 4) T_event_do_set_held(env, sn->serv_sock, s_to_c_read, sn, T_EVENT_READ);
    else T_event_do_set_held(env, sn->serv_sock, s_to_c_check, sn, T_EVENT_READ);
}

// The status code of the reply's first line, 0 when it has none.
int status_of(const std::string& line) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos || line.size() < sp + 4) return 0;
    int code = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// 1 when the reply has no body whatever its headers say.
int bodyless(const http_sn* sn) {
    const int s = sn->resp_status;
    return sn->method == "HEAD" || (s >= 100 && s < 200) || s == 204 || s == 304;
}

// Content-Length as a decimal number; -1 when it is none.
long long parse_length(const std::string& v) {
    size_t b = v.find_first_not_of(" \t");
    size_t e = v.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return -1;
    long long n = 0;
    for (size_t i = b; i <= e; ++i) {
        if (v[i] < '0' || v[i] > '9' || n > (LLONG_MAX - 9) / 10) return -1;
        n = n * 10 + (v[i] - '0');
    }
    return n;
}

void reply_kinds(http_sn* sn) {
    std::string v;
    sn->resp_kinds_done = 1;
    sn->resp_status = sn->hdrs.empty() ? 0 : status_of(sn->hdrs[0]);
    for (const char* name : {"connection", "proxy-connection"}) {
        if (http_find_header(sn->hdrs, name, &v) < 0) continue;
        // The client connection stays only when its request asked for it.
        if (strcasestr(v.c_str(), "close")) sn->keep_alive = 2;
        break;
    }
    sn->resp_transfer = 0;
    if (http_find_header(sn->hdrs, "transfer-encoding", &v) >= 0)
        sn->resp_transfer = strcasestr(v.c_str(), "chunked") ? 2 : 1;
    sn->resp_encoding = http_find_header(sn->hdrs, "content-encoding", &v) >= 0 ? 1 : 2;
    if (http_find_header(sn->hdrs, "content-type", &v) < 0) sn->resp_type = 2;
    else sn->resp_type = strncasecmp(v.c_str() + strspn(v.c_str(), " \t"), "application/x-gzip", 18) == 0 ? 3 : 1;
    sn->resp_body_done = 0;
    if (bodyless(sn)) {
        sn->resp_transfer = 0;
        sn->resp_body_len = 0;
    } else if (sn->resp_transfer == 2) {
        sn->resp_body_len = kNoLength;
        free_chunk_state(sn->chunk);
        sn->chunk = make_chunk_state();
    } else if (http_find_header(sn->hdrs, "content-length", &v) >= 0 && parse_length(v) >= 0) {
        sn->resp_body_len = parse_length(v);
    } else {
        // The body ends where the server closes: so does the client's
        // connection.
        sn->keep_alive = 2;
        sn->resp_body_len = kNoLength;
    }
}

// Gates 1 to 4; 1 when the reply was refused (the session is gone).
int refused_by_gates(http_sn* sn) {
    const int kind = cs_kind(sn);
    if (kind && http_conf.block_encoded && sn->resp_encoding == 1) {
        qx_error_log(0, 0, "Content encoding type not allowed");
        refuse_reply(sn, "Content-Encoding type not allowed.");
        return 1;
    }
    if (kind && http_conf.block_gzip && sn->resp_type == 3) {
        qx_error_log(0, 0, "Content Type not allowed");
        refuse_reply(sn, "Content-Type not allowed.");
        return 1;
    }
    if (sn->resp_transfer >= 2 && kind) {
        if (qx_verbose)
            qx_debug_log(0, 0, "content_security = %d http_allow_chunked = %d", kind, http_conf.allow_chunked);
        if (!(kind & http_conf.allow_chunked)) {
            qx_error_log(0, 0, "http chunked body not allowed %x", kind);
            refuse_reply(sn, "Chunked Transfer-Encoding is not allowed.");
            return 1;
        }
    }
    if (!http_conf.allow_proxied && http_find_header(sn->hdrs, "via", nullptr) >= 0) {
        qx_error_log(0, 0, "Proxied connections are not allowed.");
        refuse_reply(sn, "Proxied connections are not allowed.");
        return 1;
    }
    return 0;
}

// ---- The content checks ------------------------------------------------------

struct check_run {
    http_sn* sn;
    int result;
};

void check_bytes(check_run* run, unsigned char* data, size_t n) {
    http_sn* sn = run->sn;
    // Under the hand-over the anti-virus server is the check.
    if (sn->av_handover) return;
    if (run->result != WEB_REPLY_PASS && run->result != WEB_REPLY_ALTERED) return;
    if (!sn->checks_started) {
        // The magic number needs the first four bytes at once.
        sn->check_head.append(reinterpret_cast<char*>(data), n);
        if (sn->check_head.size() < 4) return;
        sn->checks_started = 1;
        std::string head = std::move(sn->check_head);
        sn->check_head.clear();
        std::string type;
        http_find_header(sn->hdrs, "content-type", &type);
        run->result = should_alter_http_response(sn, type.empty() ? nullptr : type.c_str(),
                                                 reinterpret_cast<unsigned char*>(head.data()), head.size());
        // What the checks changed goes back to the bytes relayed.
        size_t from = head.size() - n;
        memcpy(data, head.data() + from, n);
        return;
    }
    std::string type;
    http_find_header(sn->hdrs, "content-type", &type);
    run->result = should_alter_http_response(sn, type.empty() ? nullptr : type.c_str(), data, n);
}

// The data runs of one read, gathered so that the checks see them as the
// one piece a plain body of the same read would be.
struct chunk_runs {
    std::vector<std::pair<unsigned char*, size_t>> runs;
    std::string data;
};

void on_chunk_data(const unsigned char* data, size_t n, void* opaque) {
    auto* runs = static_cast<chunk_runs*>(opaque);
    runs->runs.emplace_back(const_cast<unsigned char*>(data), n);
    runs->data.append(reinterpret_cast<const char*>(data), n);
}

// Accounts n body bytes at p: the chunk tracker follows them, the content
// checks see the body's data (never the chunk framing), and bytes past the
// body's end are dropped. The bytes to relay, or -1 when the session ended.
int take_body(http_sn* sn, unsigned char* p, int n) {
    if (n <= 0 || is_tunnel(sn)) return n;
    check_run run{sn, WEB_REPLY_PASS};
    if (sn->resp_transfer == 2) {
        chunk_runs runs;
        int r = process_chunked_body(sn->chunk, p, static_cast<size_t>(n), sn->response ? on_chunk_data : nullptr,
                                     &runs);
        if (!runs.data.empty()) {
            check_bytes(&run, reinterpret_cast<unsigned char*>(runs.data.data()), runs.data.size());
            size_t at = 0;
            for (auto& [ptr, len] : runs.runs) {
                memcpy(ptr, runs.data.data() + at, len);
                at += len;
            }
        }
        if (r == 0) {
            qx_error_log(0, 0, "HTTP : s_to_c_read chunked body error");
            end_quietly(sn);
            return -1;
        }
        if (r == 1) {
            sn->resp_transfer = 3;
            n = static_cast<int>(sn->chunk->used);
        }
    } else if (sn->resp_transfer != 3) {
        long long left = sn->resp_body_len - sn->resp_body_done;
        if (n > left) n = static_cast<int>(left);
        if (sn->response && n > 0) check_bytes(&run, p, static_cast<size_t>(n));
    } else {
        n = 0;
    }
    sn->resp_body_done += n;
    if (run.result == WEB_REPLY_REFUSE) {
        refuse_reply(sn, "");
        return -1;
    }
    if (run.result == WEB_REPLY_TO_AV) {
        // Only the anti-virus server could pass these bytes.
        end_quietly(sn);
        return -1;
    }
    return n;
}

// 1 while the content checks still wait for the first four body bytes.
int collecting(const http_sn* sn) {
    return sn->response && !is_tunnel(sn) && !sn->checks_started && !body_complete(sn);
}

// Reads what the server (or the FTP gateway, fed >= 0) has: the count, 0
// when it closed, -1 on a read error to retry, -2 when the session ended.
int fill(http_sn* sn, int sock, int fed) {
    if (fed >= 0) {
        sn->sbuf_len += fed;
        return fed;
    }
    int room = http_conf.buffer_size - sn->sbuf_len;
    if (room <= 0) return 0;
    int n = http_sock_read(sock, sn->sbuf + sn->sbuf_len, room, 1);
    if (n > 0) {
        sn->failures[2] = 0;
        sn->sbuf_len += n;
        return n;
    }
    if (n == 0) return 0;
    // A read of our own without a read event: nothing there yet is no failure.
    if (sn->burst > 0 && n < 0 && os_sock_errno() == WSAEWOULDBLOCK) return -1;
    if (handle_read_error(sn, sock, "s_to_c_read : failed to read", n) == 0) return -1;
    end_quietly(sn);
    return -2;
}

void write_out(http_sn* sn);
void relay(http_sn* sn, int sock, int fed);
void reply_done(http_sn* sn);

// The server's buffer after bytes went to the anti-virus server: given
// back at once, or (by the hand-over mode) once the checked bytes reached
// the client. A full buffer is always given back, the channel holding its
// own copy: else the next read would find no room and take it for the
// server's close, cutting the resource short.
void av_handed(http_sn* sn) {
    const int mode = http_conf.av_handover_mode;
    if (mode == 0 || (mode == 1 && sn->ftp) || sn->sbuf_len >= http_conf.buffer_size)
        sn->sbuf_len = sn->sbuf_wpos = sn->sbuf_pos = 0;
}

// The reply (header block and body) goes to the anti-virus server, and
// the client gets what that server sends back. The bytes read so far wait
// for the channel.
void av_begin(http_sn* sn) {
    T_event_do_clear_read(ahttpd_env(), sn->serv_sock);
    sn->av_handover = 1;
    sn->relay_mode |= HTTP_RELAY_PASS;
    int kept = take_body(sn, reinterpret_cast<unsigned char*>(sn->sbuf + sn->sbuf_pos), sn->sbuf_len - sn->sbuf_pos);
    if (kept < 0) return;
    sn->av_in.assign(sn->sbuf, static_cast<size_t>(sn->sbuf_pos + kept));
    sn->sbuf_len = sn->sbuf_wpos = sn->sbuf_pos = 0;
    init_av_conn(sn, web_av_action(sn));
}

// The end of the resource toward the anti-virus server; the session waits
// for its answer.
void av_end_of_data(http_sn* sn) {
    if (qx_verbose) qx_debug_log(0, 0, "HTTP:s_to_c_read, PASS_MSG, end reading, av sending %p", static_cast<void*>(sn));
    if (sn->serv_sock >= 0) T_event_do_clear_read(ahttpd_env(), sn->serv_sock);
    web_av_send(sn, nullptr, 0);
}

// After bytes went to the anti-virus server: the end of the resource, or
// the next bytes from the server (or the FTP gateway).
void av_read_on(http_sn* sn) {
    if (body_complete(sn)) {
        av_end_of_data(sn);
        return;
    }
    if (sn->ftp) {
        if (auto resume = ahttpd_stages().ftp_resume) resume(sn);
        return;
    }
    arm_server_read(sn);
}

// The bytes of one read (kept at before) go to the anti-virus server.
void av_pass(http_sn* sn, int before, int kept) {
    if (kept > 0 && web_av_send(sn, sn->sbuf + before, kept) != 0) return;
    av_handed(sn);
    av_read_on(sn);
}

// One write to the client: the count written; 0 when it waits to be tried
// again (re-armed), -1 when the session ended.
int client_write(http_sn* sn, int sock, const char* data, int len) {
    T_env* env = ahttpd_env();
    int n = http_sock_write(sock, data, len, 0);
    if (n > 0) {
        sn->failures[1] = 0;
        return n;
    }
    if (handle_write_error(sn, sock, len, n, "Error in writing to the client") == 0) {
        T_event_do_clear_write(env, sock);
        T_event_do_set_held(env, sock, s_to_c_write, sn, T_EVENT_WRITE);
        return 0;
    }
    T_event_do_clear_write(env, sock);
    end_quietly(sn);
    return -1;
}

// Writes the anti-virus server's checked bytes to the client.
void av_write(int sock, http_sn* sn) {
    T_env* env = ahttpd_env();
    size_t len = sn->av_out.size() - sn->av_wpos;
    if (len > 0) {
        int n = client_write(sn, sock, sn->av_out.data() + sn->av_wpos, static_cast<int>(len));
        if (n <= 0) return;
        sn->av_wpos += static_cast<size_t>(n);
        if (sn->av_wpos < sn->av_out.size()) {
            T_event_do_clear_write(env, sock);
            T_event_do_set_held(env, sock, s_to_c_write, sn, T_EVENT_WRITE);
            return;
        }
    }
    T_event_do_clear_write(env, sock);
    sn->av_out.clear();
    sn->av_wpos = 0;
    session_touch(sn);
    if (sn->ftp && sn->ftp_pending > 0) sn->ftp_pending -= std::min(static_cast<int>(len), sn->ftp_pending);
    // What the server sent is through the check: its buffer is free.
    sn->sbuf_len = sn->sbuf_wpos = sn->sbuf_pos = 0;
    if (!sn->av_finished) {
        web_av_accept(sn);
        return;
    }
    if (!sn->server_failed && body_complete(sn)) {
        reply_done(sn);
        return;
    }
    sn->relay_mode |= HTTP_RELAY_END_AFTER_WRITE;
    end_session(sn, 0);
}

// The header block is in: decides what to do with the reply.
void decide(http_sn* sn, int sock) {
    reply_kinds(sn);
    if (sn->resp_status == 100 && http_conf.headers_after_100) {
        const int body_sent = sn->clnt_body_len == 0 && sn->cbuf_pos >= sn->cbuf_len;
        std::string rest(sn->sbuf + sn->sbuf_pos, static_cast<size_t>(sn->sbuf_len - sn->sbuf_pos));
        sn->hdrs.clear();
        sn->partial_len = -1;
        sn->headers_complete = 0;
        sn->resp_kinds_done = 0;
        if (qx_verbose) qx_debug_log(0, 0, "s_to_c_read: trying to parse additional headers.");
        if (body_sent) {
            // The client no longer waits for it.
            memcpy(sn->sbuf, rest.data(), rest.size());
            sn->sbuf_len = static_cast<int>(rest.size());
            sn->after_100 = 1;
            if (sn->sbuf_len > 0) relay(sn, sock, kReparse);
            else arm_server_read(sn);
            return;
        }
        // A client holding back its body until the server agrees gets
        // the interim answer; the real one follows.
        sn->sbuf_len = sn->sbuf_pos;
        sn->check_head = std::move(rest);
        sn->after_100 = 2;
        write_out(sn);
        return;
    }
    if (http_conf.validate_responses && !sn->ftp && !http_is_valid_uri(sn->hdrs)) {
        invalid_reply(sn);
        return;
    }
    if (refused_by_gates(sn)) return;
    if ((sn->resp_status == 401 || (sn->resp_status == 407 && sn->req_kind == 1 &&
                                    (sn->client_word & HTTP_CLIENT_PROXY_CHALLENGE))) &&
        ahttpd_stages().should_unauth && ahttpd_stages().should_unauth(sn))
        return;
    if (!is_tunnel(sn) && web_av_action(sn) > AV_ACTION_NONE) {
        av_begin(sn);
        return;
    }
    unsigned char* body = reinterpret_cast<unsigned char*>(sn->sbuf + sn->sbuf_pos);
    int kept = take_body(sn, body, sn->sbuf_len - sn->sbuf_pos);
    if (kept < 0) return;
    sn->sbuf_len = sn->sbuf_pos + kept;
    if (collecting(sn) && sn->sbuf_len < http_conf.buffer_size) {
        sn->relay_mode |= HTTP_RELAY_COLLECT;
        arm_server_read(sn);
        return;
    }
    sn->relay_mode |= HTTP_RELAY_PASS;
    write_out(sn);
}

// No status line: the bytes are a body without header block.
void headerless(http_sn* sn, int sock) {
    if (cs_kind(sn) & 4) {
        refuse_reply(sn, "Web Content Security - suspicius content Java Applet code blocked.");
        return;
    }
    sn->hdrs.clear();
    sn->headers_complete = 1;
    sn->sbuf_pos = 0;
    sn->resp_kinds_done = 1;
    sn->keep_alive = 2;
    sn->resp_body_len = kNoLength;
    sn->resp_encoding = sn->resp_type = 2;
    (void)sock;
    unsigned char* body = reinterpret_cast<unsigned char*>(sn->sbuf);
    int kept = take_body(sn, body, sn->sbuf_len);
    if (kept < 0) return;
    sn->relay_mode |= HTTP_RELAY_PASS;
    write_out(sn);
}

// Undetermined: the header block is still being read.
void read_header_block(http_sn* sn, int sock, int fed) {
    int n = fed == kReparse ? 1 : fill(sn, sock, fed);
    if (n == -2) return;
    if (n == -1) {
        arm_server_read(sn);
        return;
    }
    if (n == 0) {
        sn->keep_alive = 2;
        sn->server_failed = 1;
        if (sn->sbuf_len == 0) {
            end_session(sn, 0);
            return;
        }
    }
    const int closed = n == 0;
    if (sn->sbuf_len > 0) {
        size_t look = std::min<size_t>(5, static_cast<size_t>(sn->sbuf_len));
        if (strncasecmp(sn->sbuf, "http/", look) != 0) {
            headerless(sn, sock);
            return;
        }
    }
    // The block is parsed again from its start: the buffer holds it whole.
    sn->hdrs.clear();
    sn->partial_len = -1;
    sn->inherit_buf = 1;
    int r = read_headers(-1, sn->sbuf, &sn->sbuf_len, sn, 1);
    sn->inherit_buf = 0;
    if (r == -1) {
        decide(sn, sock);
        return;
    }
    if (r == 0) {
        // Past the header limits: nothing of it can be checked.
        invalid_reply(sn);
        return;
    }
    if (closed) {
        // The server closed inside the header block.
        invalid_reply(sn);
        return;
    }
    if (sn->sbuf_len < http_conf.buffer_size - 10) {
        if (fed < 0 && http_sock_pending(sock, 1)) {
            read_header_block(sn, sock, -1);
            return;
        }
        arm_server_read(sn);
        return;
    }
    if (http_conf.end_undecided) {
        end_quietly(sn);
        return;
    }
    // Too long to decide: relayed as it comes, the connection closing after.
    if (cs_kind(sn)) {
        refuse_reply(sn, "Malformed response");
        return;
    }
    sn->keep_alive = 2;
    sn->headers_complete = 1;
    sn->resp_body_len = kNoLength;
    sn->relay_mode |= HTTP_RELAY_PASS;
    write_out(sn);
}

void relay(http_sn* sn, int sock, int fed) {
    if (!(sn->relay_mode & kDecided)) {
        read_header_block(sn, sock, fed);
        return;
    }
    if (sn->av_handover && sn->sbuf_len >= http_conf.buffer_size) sn->sbuf_len = sn->sbuf_wpos = sn->sbuf_pos = 0;
    const int collect = (sn->relay_mode & HTTP_RELAY_COLLECT) != 0;
    int before = sn->sbuf_len;
    int n = fill(sn, sock, fed);
    if (n == -2) return;
    if (n == -1) {
        arm_server_read(sn);
        return;
    }
    if (n == 0) {
        sn->server_failed = 1;
        sn->keep_alive = 2;
        if (sn->av_handover) {
            av_end_of_data(sn);
            return;
        }
        if (collect && sn->sbuf_len > 0) {
            if (qx_verbose) qx_debug_log(0, 0, "finished reading not enough for magic detection");
            sn->relay_mode |= HTTP_RELAY_END_AFTER_WRITE;
            write_out(sn);
            return;
        }
        end_session(sn, 0);
        return;
    }
    int kept = take_body(sn, reinterpret_cast<unsigned char*>(sn->sbuf + before), n);
    if (kept < 0) return;
    sn->sbuf_len = before + kept;
    if (sn->av_handover) {
        av_pass(sn, before, kept);
        return;
    }
    if (collect) {
        if (collecting(sn) && sn->sbuf_len < http_conf.buffer_size) {
            arm_server_read(sn);
            return;
        }
        sn->relay_mode = (sn->relay_mode & ~HTTP_RELAY_COLLECT) | HTTP_RELAY_PASS;
    }
    write_out(sn);
}

// The whole reply reached the client: the next request may go.
void reply_done(http_sn* sn) {
    if (sn->ftp || sn->relay_mode & HTTP_RELAY_END_AFTER_WRITE) {
        end_session(sn, 0);
        return;
    }
    http_keep_server_tls(sn);
    update_next(sn, 2);
    sn->keep_after_write = 1;
    end_session(sn, 0);
}

void write_out(http_sn* sn) { s_to_c_write(sn->clnt_sock, sn); }

}  // namespace

void s_to_c_read(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    T_env* env = ahttpd_env();
    if (!(sn->pipe_perm & 4)) {
        if (sn->active) {
            T_event_do_clear_read(env, sock);
            T_event_do_set_held(env, sock, s_to_c_check, sn, T_EVENT_READ);
        }
        sn->pending_step = 2;
        sn->saved_cb = s_to_c_read;
        sn->saved_is_write = 0;
        return;
    }
    sn->pending_step = 0;
    sn->burst = 0;
    T_event_do_clear_read(env, sock);
    if (sn->ending) {
        if (qx_verbose) qx_debug_log(0, 0, "HTTP: s_to_c_read should end");
        end_session(sn, 0);
        return;
    }
    relay(sn, sock, -1);
}

void http_relay_feed(http_sn* sn, int count) {
    if (count > 0) sn->ftp_pending += count;
    relay(sn, -1, count);
}

void s_to_c_write(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    if (sn->av_handover) {
        av_write(sock, sn);
        return;
    }
    T_env* env = ahttpd_env();
    int len = sn->sbuf_len - sn->sbuf_wpos;
    if (len > 0) {
        int n = client_write(sn, sock, sn->sbuf + sn->sbuf_wpos, len);
        if (n <= 0) return;
        if (sn->ftp) sn->ftp_pending -= std::min(n, sn->ftp_pending);
        sn->sbuf_wpos += n;
        if (sn->sbuf_wpos < sn->sbuf_len) {
            T_event_do_clear_write(env, sock);
            T_event_do_set_held(env, sock, s_to_c_write, sn, T_EVENT_WRITE);
            return;
        }
    }
    T_event_do_clear_write(env, sock);
    sn->sbuf_len = sn->sbuf_wpos = 0;
    session_touch(sn);
    if (sn->after_100 == 2) {
        // The interim answer is out; what the server sent after it is the
        // real reply's start.
        sn->after_100 = 1;
        std::string rest = std::move(sn->check_head);
        sn->check_head.clear();
        memcpy(sn->sbuf, rest.data(), rest.size());
        sn->sbuf_len = static_cast<int>(rest.size());
        if (sn->sbuf_len > 0) relay(sn, sn->serv_sock, kReparse);
        else arm_server_read(sn);
        return;
    }
    if (sn->relay_mode & HTTP_RELAY_END_AFTER_WRITE) {
        end_session(sn, 0);
        return;
    }
    if (body_complete(sn)) {
        reply_done(sn);
        return;
    }
    if (sn->ftp) {
        if (auto resume = ahttpd_stages().ftp_resume) resume(sn);
        else end_session(sn, 0);
        return;
    }
    // SSL may hold bytes that no read event announces; and a body that
    // streams is read on at once for a few rounds rather than through the
    // loop after each buffer.
    if ((sn->pipe_perm & 4) && (http_sock_pending(sn->serv_sock, 1) ||
                                ((sn->relay_mode & HTTP_RELAY_PASS) && ++sn->burst < kBurst))) {
        relay(sn, sn->serv_sock, -1);
        return;
    }
    arm_server_read(sn);
}

void http_av_ready(http_sn* sn) {
    if (!sn->av_handover) return;
    if (!sn->av_in.empty()) {
        std::string bytes = std::move(sn->av_in);
        sn->av_in.clear();
        if (web_av_send(sn, bytes.data(), static_cast<int>(bytes.size())) != 0) return;
    }
    av_read_on(sn);
}

void http_av_output(http_sn* sn, const char* bytes, int len) {
    if (!sn->av_handover) return;
    if (len == 0) sn->av_finished = 1;
    else sn->av_out.append(bytes, static_cast<size_t>(len));
    T_env* env = ahttpd_env();
    T_event_do_clear_write(env, sn->clnt_sock);
    T_event_do_set_held(env, sn->clnt_sock, s_to_c_write, sn, T_EVENT_WRITE);
}

void http_av_stop(http_sn* sn) {
    if (!sn->av_handover) return;
    sn->av_handover = 0;
    if (sn->serv_sock >= 0) T_event_do_clear_read(ahttpd_env(), sn->serv_sock);
    T_event_do_clear_write(ahttpd_env(), sn->clnt_sock);
    sn->server_failed = 1;
    sn->av_in.clear();
    sn->av_out.clear();
    sn->av_wpos = 0;
    sn->sbuf_len = sn->sbuf_wpos = sn->sbuf_pos = 0;
}
