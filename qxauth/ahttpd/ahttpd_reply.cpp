// Replies the server writes itself: the reply vector and its writer, the
// pages, error codes, redirects, the content-security refusals and the log
// record of a decided request.
#include <arpa/inet.h>

#include <strings.h>

#include <cstring>

#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/http_support.h"
#include "qxlog/qxlog_fmt.h"

namespace {

constexpr int kLogReject = 1;
constexpr int kLogAccept = 2;
constexpr const char* kEpoch = "Thursday, 01-Jan-1970 00:00:00 GMT";

std::string cut(const char* text, size_t n) {
    std::string s = text ? text : "";
    if (s.size() > n) s.resize(n);
    return s;
}

void arm_write(http_sn* sn) {
    T_env* env = ahttpd_env();
    T_event_do_clear_write(env, sn->clnt_sock);
    sn->send_line = sn->send_off = 0;
    sn->sbuf_len = 0;
    session_touch(sn);
    T_event_do_set_write(env, sn->clnt_sock, send_reply, sn);
}

// A Location value never breaks its header line: controls and blanks are
// percent-encoded.
std::string location_safe(const std::string& url) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : url) {
        if (c <= 32 || c == 127) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string http_page(int id, const char* arg, int code) {
    const std::string& pre = http_conf.page_prefix;
    std::string heading = "<H1>Error</H1>";
    std::string text;
    switch (id) {
    case HTTP_PAGE_UNAUTH_SERVER:
        heading = "<H1>Error : Unauthorized</H1>";
        text = pre + " Your request was not authorized by the WWW server.";
        break;
    case HTTP_PAGE_ACCESS_DENIED: text = pre + " Access denied."; break;
    case HTTP_PAGE_CONNECT_FAILED: text = pre + " Failed to connect to the " + html_escape(cut(arg, 40)) + "."; break;
    case HTTP_PAGE_NEXT_PROXY: text = pre + " Failed to resolve next proxy."; break;
    case HTTP_PAGE_FORM_USED: text = pre + " The form has expired or has already been used."; break;
    case HTTP_PAGE_FORM_NAME: text = pre + " Illegal IM9 form name."; break;
    case HTTP_PAGE_FORM_EXPIRED: text = pre + " IM9 form has expired."; break;
    case HTTP_PAGE_UNKNOWN_SERVER: text = pre + " Unknown WWW server."; break;
    case HTTP_PAGE_SCHEME:
        text = pre + " Scheme <STRONG>" + html_escape(cut(arg, 40)) + "</STRONG> not supported.";
        break;
    case HTTP_PAGE_NO_AUTH: text = pre + " Authentication services are unavailable."; break;
    case HTTP_PAGE_BUSY: text = pre + " IM9 is currently busy. Try again later."; break;
    case HTTP_PAGE_SIMPLE: text = pre + " Sorry, simple requests (HTTP/0.9) are not supported."; break;
    case HTTP_PAGE_METHOD: text = pre + " Sorry, the method you tried to use is not allowed."; break;
    case HTTP_PAGE_INVALID_REQUEST: text = " Invalid HTTP request."; break;
    case HTTP_PAGE_INVALID_RESPONSE: text = " Invalid HTTP response."; break;
    default: text = pre + " IM9 internal error (error " + std::to_string(code) + ") "; break;
    }
    return "<TITLE>Error</TITLE>\n<BODY>\n" + heading + "\n" + text + "</BODY>\r\n";
}

void http_reply_reset(http_sn* sn) {
    sn->hdrs.clear();
    sn->send_line = sn->send_off = 0;
}

void http_reply_add(http_sn* sn, const char* name, const char* value) {
    std::string line = name;
    line += value;
    line += "\r\n";
    sn->hdrs.push_back(std::move(line));
}

void http_reply_nocache(http_sn* sn) {
    if (http_conf.nocache_pragma) {
        http_reply_add(sn, "Pragma: ", "no-cache");
        http_reply_add(sn, "Cache-Control: ", "no-cache");
    } else {
        http_reply_add(sn, "Expires: ", kEpoch);
        http_reply_add(sn, "Last-Modified: ", kEpoch);
    }
}

void http_reply_body(http_sn* sn, const char* type, const std::string& body) {
    std::string text = body;
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
    http_reply_add(sn, "Content-Type: ", type);
    if (!(sn->client_word & HTTP_CLIENT_NO_CONTENT_LENGTH))
        http_reply_add(sn, "Content-Length: ", std::to_string(text.size()).c_str());
    sn->hdrs.emplace_back("\r\n");
    sn->hdrs.push_back(std::move(text));
}

void http_reply_page(http_sn* sn, int raw, const char* status, int nocache, const std::string& page) {
    http_reply_reset(sn);
    if (raw) {
        sn->hdrs.push_back(page);
        return;
    }
    http_reply_add(sn, "HTTP/1.0 ", status && *status ? status : "200");
    if (nocache) http_reply_nocache(sn);
    http_reply_body(sn, "text/html", page);
}

int send_headers(int sock, char* buf, int* fill, http_sn* sn, int side) {
    const int cap = http_conf.buffer_size - 2;
    for (;;) {
        while (*fill < cap && sn->send_line < sn->hdrs.size()) {
            const std::string& line = sn->hdrs[sn->send_line];
            size_t take = std::min(line.size() - sn->send_off, static_cast<size_t>(cap - *fill));
            memcpy(buf + *fill, line.data() + sn->send_off, take);
            *fill += static_cast<int>(take);
            sn->send_off += take;
            if (sn->send_off == line.size()) {
                ++sn->send_line;
                sn->send_off = 0;
            }
        }
        if (*fill == 0) return 0;
        int n = http_sock_write(sock, buf, *fill, side);
        if (n <= 0) {
            if (handle_write_error(sn, sock, *fill, n, "failed to write headers") == 0) return 1;
            return -1;
        }
        sn->failures[side ? 3 : 1] = 0;
        memmove(buf, buf + n, static_cast<size_t>(*fill - n));
        *fill -= n;
        if (*fill > 0) return 1;
    }
}

void send_reply(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    int r = send_headers(sock, sn->sbuf, &sn->sbuf_len, sn, 0);
    if (r == 1) return;
    if (r < 0 && qx_verbose) qx_debug_log(0, 0, "HTTP: send_reply - checking on the events %x", 0);
    T_event_do_clear_write(ahttpd_env(), sock);
    sn->server_failed = 1;
    end_session(sn, 0);
}

int http_handle_error(http_sn* sn, int code) {
    if (code < 0) code = sn->error_code;
    const char* reason = nullptr;
    std::string text;
    int ret = 0;
    switch (code) {
    case 1:
        reason = "Unknown WWW server";
        sn->page = http_page(HTTP_PAGE_UNKNOWN_SERVER, nullptr, 0);
        break;
    case 2: {
        std::string s = sn->scheme.empty() ? "???" : sn->scheme;
        text = "Scheme " + cut(s.c_str(), 50) + " not supported by http daemon";
        reason = text.c_str();
        sn->page = http_page(HTTP_PAGE_SCHEME, s.c_str(), 0);
        break;
    }
    case 3:
        reason = "Request to proxy other than next proxy";
        sn->page = http_page(HTTP_PAGE_ACCESS_DENIED, nullptr, 0);
        break;
    case 4:
        if (sn->log_reason.empty()) reason = "Web Content Security - access denied to resource.";
        sn->page = http_page(HTTP_PAGE_ACCESS_DENIED, nullptr, 0);
        break;
    case 6:
        reason = "Automatic client authentication : Failed to redirect request for authentication";
        sn->page = http_page(HTTP_PAGE_INTERNAL, nullptr, 6);
        break;
    case 7:
        reason = "internal error (check $QXDIR/log/ahttpd.log)";
        sn->page = http_page(HTTP_PAGE_INTERNAL, nullptr, 7);
        break;
    case 8:
        reason = "Illegal IM9 form name";
        sn->page = http_page(HTTP_PAGE_FORM_NAME, nullptr, 0);
        break;
    case 9:
        reason = "IM9 form expired";
        sn->page = http_page(HTTP_PAGE_FORM_EXPIRED, nullptr, 0);
        break;
    default:
        text = "Unknown error (error code = " + std::to_string(code) + ")";
        reason = text.c_str();
        sn->page = http_page(HTTP_PAGE_INTERNAL, nullptr, code);
        qx_error_log(0, 0, "http_handle_error : unexpected error code (%d)", code);
        ret = -1;
    }
    if (reason) sn->log_reason = cut(reason, 999);
    sn->error_code = code;
    sn->has_error = 1;
    return ret;
}

const char* http_error_status(http_sn* sn) {
    if (http_conf.error_pages_status_200) return "200";
    if (!sn->status_text.empty()) return sn->status_text.c_str();
    switch (sn->error_code) {
    case 1: return "502 Bad Gateway";
    case 2: return "501 Not Implemented";
    case 3:
    case 4: return "403 Forbidden";
    case 8:
    case 9: return "400 Bad Request";
    default: return "500 Internal Server Error";
    }
}

void http_refuse(http_sn* sn, int page_id, const char* status, const char* reason) {
    sn->page = http_page(page_id, nullptr, 0);
    sn->status_text = status;
    sn->log_reason = reason;
    sn->log_kind = 3;
    sn->track = "long";
    http_send_page(sn);
}

void http_send_page(http_sn* sn) {
    T_env* env = ahttpd_env();
    T_event_do_clear_read(env, sn->clnt_sock);
    sn->read_armed = 0;
    if (sn->version == 900) {
        http_reply_page(sn, 1, nullptr, 0, sn->page);
    } else if (sn->range_refused) {
        http_reply_reset(sn);
        http_reply_add(sn, "HTTP/1.0 ", "501 Not-Implemented");
        http_reply_body(sn, "text/html", "Not-Implemented");
    } else if (sn->has_error) {
        http_reply_page(sn, 0, http_error_status(sn), 1, sn->page);
    } else if (sn->redirect_to.empty()) {
        if (!sn->prepared_page.empty()) http_reply_page(sn, 0, "200", 1, sn->prepared_page);
        else http_reply_page(sn, 0, sn->status_text.c_str(), 1, sn->page);
    } else if (!make_redirect_msg(sn)) {
        end_session(sn, 0);
        return;
    }
    http_send_built(sn);
}

void http_send_built(http_sn* sn) {
    T_env* env = ahttpd_env();
    T_event_do_clear_read(env, sn->clnt_sock);
    sn->read_armed = 0;
    http_sendlog(sn);
    if (sn->clnt_body_len > 0 && !sn->got_all_client_data) {
        session_touch(sn);
        T_event_do_set_read(env, sn->clnt_sock, dump_clnt_buf, sn);
        return;
    }
    arm_write(sn);
}

void dump_clnt_buf(int sock, void* opaque) {
    auto* sn = static_cast<http_sn*>(opaque);
    T_env* env = ahttpd_env();
  again:
    int want = static_cast<int>(std::min<long long>(sn->clnt_body_len, http_conf.buffer_size));
    int n = http_sock_read(sock, sn->aux, want, 0);
    if (n < 0 && handle_read_error(sn, sock, "dump_clnt_buf:failed to read", n) == 0) return;
    if (n <= 0) {
        if (qx_verbose) qx_debug_log(0, 0, "dump_clnt_buf:failed to read");
        T_event_do_clear_read(env, sock);
        sn->client_closed = 1;
        end_session(sn, 0);
        return;
    }
    sn->failures[0] = 0;
    session_touch(sn);
    if (sn->request_buf_used) sn->request_buf.append(sn->aux, static_cast<size_t>(n));
    sn->clnt_body_len -= n;
    sn->body_dumped += static_cast<uint64_t>(n);
    if (sn->clnt_body_len > 0) {
        if (http_sock_pending(sock, 0)) goto again;
        return;
    }
    sn->got_all_client_data = 1;
    T_event_do_clear_read(env, sock);
    arm_write(sn);
}

int make_redirect_msg(http_sn* sn) {
    const std::string& t = sn->redirect_to;
    if (static_cast<int>(t.size()) > http_conf.redirect_url_limit) {
        qx_error_log(0, 0, " http: make_redirect_msg: URL too long");
        return 0;
    }
    const char* prefix;
    if (sn->redirect_relative) prefix = "";
    else if (t.compare(0, 3, "://") == 0) prefix = "http";
    else if (t.find("://") != std::string::npos || t.compare(0, 1, ":") == 0) prefix = "";
    else if (t.compare(0, 2, "//") == 0) prefix = "http:";
    else if (t.compare(0, 1, "/") == 0) prefix = "http:/";
    else prefix = "http://";
    std::string target = location_safe(prefix + t);
    http_reply_reset(sn);
    http_reply_add(sn, "HTTP/1.0 ", "302 Not Allowed");
    http_reply_add(sn, "Location: ", target.c_str());
    http_reply_body(sn, "text/html", "Your request is being redirected to :<a href=\"" + html_escape(target) +
                                         "\">here</a>.");
    return 1;
}

void build_and_send_av_inf_http_msg(http_sn* sn, const char* text) {
    http_reply_reset(sn);
    http_reply_add(sn, "HTTP/1.0 ", "403 Forbidden");
    http_reply_nocache(sn);
    http_reply_body(sn, "text/html",
                    text && *text ? std::string(text) : "Content Security Server has rejected the requested resource");
    arm_write(sn);
}

void build_and_send_aux_srvr_http_msg(http_sn* sn, const char* server, int kind) {
    static const char* const kTexts[] = {"Unable to connect to ", "Initialization failure on ",
                                         "Request could not be handled on ", "Disconnected unexpectedly from ",
                                         "Data connections failed on "};
    std::string text = kind >= 1 && kind <= 5 ? kTexts[kind - 1] : "Unknown error while trying to connect to ";
    std::string name = server ? server : "";
    if (name.size() >= 40) name = name.substr(0, 40) + "...";
    text += name;
    http_reply_reset(sn);
    http_reply_add(sn, "HTTP/1.0 ", "504 Gateway Timeout");
    http_reply_nocache(sn);
    http_reply_body(sn, "text/html", html_escape(text));
    sn->log_reason = text;
    sn->log_kind = 3;
    sn->compare_uri.clear();
    sn->compare_uri_host.clear();
    if (sn->number == 0) {
        if (sn->track.empty()) sn->track = "long";
        http_sendlog(sn);
    }
    arm_write(sn);
}

int http_sendlog(http_sn* sn) {
    if (sn->logged) return 0;
    int action;
    int authorised_only = 0;
    if (sn->log_kind == 2) {
        action = kLogAccept;
    } else if (sn->log_kind == 4 && (!(sn->rule_flags & 8) || sn->full_logging || http_conf.log_every_request)) {
        action = kLogAccept;
        authorised_only = (sn->rule_flags & 8) != 0;
    } else if (sn->log_kind == 3) {
        action = kLogReject;
    } else {
        return 0;
    }
    sn->logged = 1;
    std::string format = http_sendlog_format(sn->track.empty() ? "long" : sn->track.c_str());
    std::string resource;
    std::string reason = sn->log_reason;
    if (authorised_only) {
        if (reason.size() < 940) reason += "  Authorized for authenticated http access";
    } else {
        resource = (sn->scheme.empty() ? "http" : sn->scheme) + ":/" + sn->rsrc;
    }
    uint32_t rule = sn->rule;
    if (strcasecmp(sn->track.c_str(), "account") == 0) rule |= 0x80000000u;
    std::string dstname = sn->dst_name;
    if (dstname.empty() && !is_ip_text(sn->url.host.c_str(), nullptr)) dstname = sn->url.host;
    print_message(format.c_str(), nullptr, action, 0,
                  "src s_port  dst service proto rule user resource reason category cat_server dstname",
                  {sn->clnt_addr, static_cast<uint32_t>(ntohs(sn->clnt_port)), sn->dst_addr, "http", 6, rule,
                   sn->user.c_str(), resource.c_str(), reason.c_str(), sn->category.c_str(), sn->cat_server.c_str(),
                   dstname.c_str()});
    return 0;
}
