// Reading and parsing requests: the header reader, the request line, the
// client kind, the compare URI and its fields, header validation and the
// accounting of request bodies.
#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxurl.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/http_str.h"

namespace {

http_continue_fn g_continue = nullptr;

const char* const kMethods[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};

// Content length of a line without its CR LF (or LF).
size_t content_len(const std::string& line) {
    size_t n = line.size();
    if (n && line[n - 1] == '\n') {
        --n;
        if (n && line[n - 1] == '\r') --n;
    }
    return n;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "/user:pass@host/..." loses ":pass".
std::string strip_password(const std::string& text) {
    size_t start = text.empty() || text[0] != '/' ? 0 : 1;
    size_t end = text.find_first_of("/?", start);
    if (end == std::string::npos) end = text.size();
    size_t at = text.rfind('@', end);
    if (at == std::string::npos || at < start) return text;
    size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) return text;
    return text.substr(0, colon) + text.substr(at);
}

}  // namespace

int http_no_destination(http_sn* sn) {
    int r = make_compare_uri(sn);
    if (r == -2) return 1;
    http_handle_error(sn, 1);
    sn->log_kind = 3;
    sn->track = "long";
    http_send_page(sn);
    return 1;
}

namespace {

// Where a parsed request goes: the destination step, or the answer that
// there is none.
int continue_request(http_sn* sn) { return g_continue ? g_continue(sn) : http_no_destination(sn); }

// The bytes after the header block: the body, the rest goes to next_buf.
void take_early_body(http_sn* sn) {
    int avail = sn->cbuf_len - sn->cbuf_pos;
    int forward = check_entity_len(sn, sn->cbuf + sn->cbuf_pos, avail);
    sn->cbuf_len = sn->cbuf_pos + forward;
}

}  // namespace

void ahttpd_set_continue(http_continue_fn fn) { g_continue = fn; }

http_stages& ahttpd_stages() {
    static http_stages stages;
    return stages;
}

int http_method_known(const std::string& method) {
    for (const char* m : kMethods)
        if (method == m) return 1;
    return 0;
}

uint32_t http_client_kind(const char* ua) {
    if (!ua) return 0;
    auto after = [&](const char* word) -> const char* {
        return http_strsearch(ua, word, 1, 2, 1, -1, 1);
    };
    auto skip = [](const char* p) {
        while (*p == ' ' || *p == '\t') ++p;
        return p;
    };
    uint32_t word;
    if (const char* p = after("MSIE")) {
        word = *skip(p) == '2' ? 3 : 4 | HTTP_CLIENT_PROXY_CHALLENGE;
    } else if (const char* p2 = after("Mozilla")) {
        p2 = skip(p2);
        word = 1 | HTTP_CLIENT_PROXY_CHALLENGE;
        if (p2[0] == '/' && p2[1] == '2') word |= HTTP_CLIENT_NO_CONTENT_LENGTH;
    } else if (after("Java")) {
        word = 4 | HTTP_CLIENT_PROXY_CHALLENGE;
    } else if (after("Mosaic")) {
        word = 2;
    } else if (after("Microsoft Internet Explorer")) {
        word = 3;
    } else if (after("NetManage Chameleon WebSurfer/armadillo")) {
        word = 5;
    } else {
        word = 6;
        if (http_conf.unknown_clients_407) word |= HTTP_CLIENT_PROXY_CHALLENGE;
    }
    const std::string& pat = http_conf.no_content_length_agent;
    if (!pat.empty() && http_strsearch(ua, pat.c_str(), 1, 2, 0, -1, 1)) word |= HTTP_CLIENT_NO_CONTENT_LENGTH;
    return word;
}

int http_request_version(const std::string& line, int alone) {
    size_t p = line.find("HTTP/");
    if (p == std::string::npos) return alone ? 900 : -1;
    const char* s = line.c_str() + p + 5;
    if (!isdigit(static_cast<unsigned char>(*s))) return -1;
    long whole = 0;
    while (isdigit(static_cast<unsigned char>(*s)) && whole < 1000) whole = whole * 10 + (*s++ - '0');
    if (whole >= 1000) return -1;
    long frac = 0, scale = 1000;
    if (*s == '.') {
        ++s;
        // Three digits decide; a fourth rounds.
        while (isdigit(static_cast<unsigned char>(*s)) && scale > 1) {
            scale /= 10;
            frac += (*s++ - '0') * scale;
        }
        if (isdigit(static_cast<unsigned char>(*s)) && *s >= '5') ++frac;
    }
    return static_cast<int>(whole * 1000 + frac);
}

int read_headers(int sock, char* buf, int* fill, http_sn* sn, int side) {
  again:
    int start;
    if (sn->inherit_buf && *fill > 0) {
        if (qx_verbose)
            qx_debug_log(0, 0, "ahttpd: read headers from the buffer insted of socket inherit_buf = 1 buflen = %d ", *fill);
        sn->inherit_buf = 0;
        start = 0;
    } else {
        sn->inherit_buf = 0;
        int room = http_conf.buffer_size - *fill;
        int n = http_sock_read(sock, buf + *fill, room, side);
        if (n == 0) {
            if (qx_verbose) qx_debug_log(0, 0, "conn: connection closed prematurely");
            return 0;
        }
        if (n < 0) return handle_read_error(sn, sock, "failed to read headers", n) == 0 ? 1 : 0;
        sn->failures[side ? 2 : 0] = 0;
        start = *fill;
        *fill += n;
    }
    const int end = *fill;
    int p = start;
    std::vector<std::string>& v = sn->hdrs;
    while (p < end) {
        if (sn->partial_len < 0) {
            // A blank or TAB at a line start folds the line into the header
            // before it (never into the request line).
            if ((buf[p] == ' ' || buf[p] == '\t') && v.size() > 1) {
                std::string& last = v.back();
                last.resize(content_len(last));
            } else {
                v.emplace_back();
            }
        }
        std::string& line = v.back();
        const char* lf = static_cast<const char*>(memchr(buf + p, '\n', static_cast<size_t>(end - p)));
        int take = lf ? static_cast<int>(lf - (buf + p)) + 1 : end - p;
        line.append(buf + p, static_cast<size_t>(take));
        p += take;
        if (http_conf.max_header_length > 0 && content_len(line) > static_cast<size_t>(http_conf.max_header_length)) {
            if (qx_verbose) qx_debug_log(0, 0, "new header length exceeded max_header_length");
            return 0;
        }
        if (!lf) {
            sn->partial_len = static_cast<int>(line.size());
            break;
        }
        sn->partial_len = -1;
        if (line.size() < 2 || line[line.size() - 2] != '\r') line.insert(line.size() - 1, 1, '\r');
        if (line.size() == 2) {
            if (side == 0) {
                sn->cbuf_pos = p;
            } else {
                sn->sbuf_pos = p;
                sn->headers_complete = 1;
            }
            return -1;
        }
        if (http_conf.max_header_num > 0 && v.size() > static_cast<size_t>(http_conf.max_header_num)) {
            if (qx_verbose) qx_debug_log(0, 0, "number of headers exceeded max_header_num");
            return 0;
        }
    }
    // SSL may hold more than the buffer took; no read event would tell.
    if (http_sock_pending(sock, side)) {
        *fill = 0;
        goto again;
    }
    return 1;
}

int validate_header(const std::string& line) {
    size_t n = content_len(line);
    size_t i = 0;
    // Eight bytes at a time while none is above 126 or below 32 (a word
    // with such a byte, TAB included, is looked at byte by byte).
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        memcpy(&x, line.data() + i, 8);
        uint64_t del = x ^ (ones * 0x7f);
        uint64_t suspicious = (x & highs) | ((x - ones * 0x20) & ~x & highs) | ((del - ones) & ~del & highs);
        if (suspicious) break;
    }
    for (; i < n; ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        // TAB is legal in field values and in folded lines.
        if ((c < 32 && c != '\t') || c > 126) {
            if (qx_verbose) qx_debug_log(0, 0, "validate_header: invalid char %d", c);
            return 0;
        }
    }
    return 1;
}

int http_is_valid_uri(const std::vector<std::string>& hdrs) {
    for (const std::string& l : hdrs)
        if (!validate_header(l)) return 0;
    return 1;
}

int http_find_header(const std::vector<std::string>& hdrs, const char* name, std::string* value) {
    for (size_t i = 1; i < hdrs.size(); ++i) {
        if (const char* v = http_header_value(hdrs[i].c_str(), name)) {
            if (value) {
                size_t off = static_cast<size_t>(v - hdrs[i].c_str());
                value->assign(hdrs[i], off, content_len(hdrs[i]) - std::min(off, content_len(hdrs[i])));
                while (!value->empty() && (value->back() == ' ' || value->back() == '\t')) value->pop_back();
            }
            return static_cast<int>(i);
        }
    }
    return -1;
}

void http_set_header(std::vector<std::string>& hdrs, const char* name, const char* value) {
    std::string line = std::string(name) + ": " + value + "\r\n";
    int i = http_find_header(hdrs, name, nullptr);
    if (i >= 0) {
        hdrs[static_cast<size_t>(i)] = std::move(line);
        return;
    }
    size_t pos = hdrs.size();
    if (pos > 0 && hdrs.back() == "\r\n") --pos;
    hdrs.insert(hdrs.begin() + static_cast<long>(pos), std::move(line));
}

int http_remove_header(std::vector<std::string>& hdrs, const char* name) {
    int i = http_find_header(hdrs, name, nullptr);
    if (i < 0) return 0;
    hdrs.erase(hdrs.begin() + i);
    return 1;
}

void http_set_request_url(std::vector<std::string>& hdrs, const std::string& url) {
    if (hdrs.empty()) return;
    std::string& rl = hdrs[0];
    std::string text = rl.substr(0, content_len(rl));
    size_t m = text.find(' ');
    if (m == std::string::npos) return;
    size_t u = text.find(' ', m + 1);
    std::string rest = u == std::string::npos ? "" : text.substr(u);
    rl = text.substr(0, m + 1) + url + rest + "\r\n";
}

int http_request_body_length(const std::vector<std::string>& hdrs, long long* length) {
    int found = 0;
    long long value = 0;
    for (size_t i = 1; i < hdrs.size(); ++i) {
        const char* line = hdrs[i].c_str();
        // A request framed by a transfer coding could end elsewhere for
        // the next hop than for us.
        if (http_header_value(line, "transfer-encoding")) return -1;
        const char* v = http_header_value(line, "content-length");
        if (!v) continue;
        const char* e = line + content_len(hdrs[i]);
        while (e > v && (e[-1] == ' ' || e[-1] == '\t')) --e;
        if (v == e) return -1;
        long long n = 0;
        for (const char* p = v; p < e; ++p) {
            if (!isdigit(static_cast<unsigned char>(*p))) return -1;
            if (n > (LLONG_MAX - 9) / 10) return -1;
            n = n * 10 + (*p - '0');
        }
        if (found && n != value) return -1;
        found = 1;
        value = n;
    }
    if (found) *length = value;
    return found;
}

int check_entity_len(http_sn* sn, const char* data, int n) {
    if (n <= 0) return 0;
    if (sn->clnt_body_len < 0) {
        if (qx_verbose) qx_debug_log(0, 0, "check_entity_len: Unknown state");
        return 0;
    }
    int body = static_cast<int>(std::min<long long>(sn->clnt_body_len, n));
    sn->clnt_body_len -= body;
    if (sn->clnt_body_len == 0) {
        if (!sn->got_all_client_data && qx_verbose) qx_debug_log(0, 0, "check_entity_len: got all client data.");
        sn->got_all_client_data = 1;
        int rest = body;
        if (rest < n && data[rest] == '\r') ++rest;
        if (rest < n && data[rest] == '\n') ++rest;
        int extra = n - rest;
        if (extra > 0) {
            if (sn->next_start > 0) {
                memmove(sn->next_buf, sn->next_buf + sn->next_start, static_cast<size_t>(sn->next_end - sn->next_start));
                sn->next_end -= sn->next_start;
                sn->next_start = 0;
            }
            int room = http_conf.buffer_size - sn->next_end;
            if (extra > room) {
                qx_error_log(0, 0, "check_entity_len: %d bytes of the next request do not fit", extra - room);
                extra = room;
            }
            memcpy(sn->next_buf + sn->next_end, data + rest, static_cast<size_t>(extra));
            sn->next_end += extra;
        }
    }
    return body;
}

int extract_url_fields(const char* text, http_sn* sn) {
    http_url_fields f;
    if (!text || text[0] != '/') return -1;
    f.url = text;
    const char* a = text + 1;
    const char* ae = a + strcspn(a, "/?");
    const char* at = nullptr;
    for (const char* p = a; p < ae; ++p)
        if (*p == '@') at = p;
    const char* hs = a;
    if (at) {
        const char* colon = static_cast<const char*>(memchr(a, ':', static_cast<size_t>(at - a)));
        f.user.assign(a, colon ? colon : at);
        f.has_password = colon != nullptr;
        hs = at + 1;
    }
    const char* he;
    if (*hs == '[') {
        he = static_cast<const char*>(memchr(hs, ']', static_cast<size_t>(ae - hs)));
        if (!he) return -3;
        ++he;
    } else {
        he = static_cast<const char*>(memchr(hs, ':', static_cast<size_t>(ae - hs)));
        if (!he) he = ae;
    }
    if (he == hs) return -3;
    f.host = lower(std::string(hs, he));
    if (he < ae) {
        if (*he != ':') return -3;
        std::string port(he + 1, ae);
        if (!port.empty()) {
            if (port.size() > 5) return -3;
            long v = 0;
            for (char c : port) {
                if (!isdigit(static_cast<unsigned char>(c))) return -3;
                v = v * 10 + (c - '0');
            }
            if (v < 1 || v > 65535) return -3;
            f.port = port;
        }
    }
    f.host_port = f.host + ":" + f.port;
    std::string path = "/";
    if (*ae) path = *ae == '?' ? path + ae : std::string(ae);
    size_t q = path.find('?');
    if (q != std::string::npos) {
        f.query = path.substr(q + 1);
        path.resize(q);
    }
    if (!url_unescape(path.c_str(), 0, &f.path)) return -3;
    if (!url_unescape(path.c_str(), 1, &f.path_lc)) return -3;
    sn->url = std::move(f);
    return 0;
}

int make_compare_uri(http_sn* sn) {
    if (sn->uri.empty()) return -1;
    int r;
    if (!sn->scheme.empty() || sn->req_kind == 1) {
        std::string c = sn->uri[0] == '/' ? sn->uri : "/" + sn->uri;
        if (c.find('/', 1) == std::string::npos) c += '/';
        sn->compare_uri = c;
        r = extract_url_fields(c.c_str(), sn);
    } else {
        if (sn->dst_addr == 0) return -1;
        const auto* b = reinterpret_cast<const unsigned char*>(&sn->dst_addr);
        char head[64];
        snprintf(head, sizeof head, "/%u.%u.%u.%u:%d", b[0], b[1], b[2], b[3], ntohs(sn->dst_port));
        std::string sep = sn->uri[0] == '/' ? "" : "/";
        sn->compare_uri = head + sep + sn->uri;
        std::string host;
        if (http_find_header(sn->hdrs, "host", &host) >= 0 && !host.empty()) {
            if (host.find(':') != std::string::npos && host[0] != '[') sn->compare_uri_host = "/" + host;
            else sn->compare_uri_host = "/" + host + ":" + std::to_string(ntohs(sn->dst_port));
            sn->compare_uri_host += sep + sn->uri;
        }
        r = extract_url_fields(sn->compare_uri.c_str(), sn);
    }
    int bad = r != 0;
    if (!bad && http_conf.validate_requests) bad = !validate_header(sn->url.path);
    if (bad) {
        http_refuse(sn, HTTP_PAGE_INVALID_REQUEST, "400 Bad Request", "Malformed request");
        return -2;
    }
    sn->rsrc = strip_password(sn->compare_uri);
    return 0;
}

std::string make_full_uri(const http_sn* sn, int use_host) {
    const std::string& c = use_host && !sn->compare_uri_host.empty() ? sn->compare_uri_host : sn->compare_uri;
    if (c.empty()) {
        if (qx_verbose) qx_debug_log(0, 0, "make_full_uri : sn -> compare_uri is empty");
        return "";
    }
    std::string scheme = sn->scheme.empty() ? "http" : sn->scheme;
    return scheme + "://" + c.substr(1);
}

void read_from_clnt_cb(int sock, void* opaque) { read_from_clnt(sock, static_cast<http_sn*>(opaque)); }

int read_from_clnt(int clnt_sock, http_sn* sn) {
    T_env* env = ahttpd_env();
    session_touch(sn);
    int inherited = sn->inherit_buf;
    if (!inherited) sn->cbuf_len = 0;
    int r = read_headers(clnt_sock, sn->cbuf, &sn->cbuf_len, sn, 0);
    if (r != 0 && !sn->version_known && !sn->hdrs.empty() && (sn->hdrs.size() > 1 || sn->partial_len < 0)) {
        sn->version_known = 1;
        int alone = sn->hdrs.size() == 1 && r == 1;
        sn->version = http_request_version(sn->hdrs[0], alone);
        if (sn->version == 900) {
            T_event_do_clear_read(env, clnt_sock);
            sn->page = http_page(HTTP_PAGE_SIMPLE, nullptr, 0);
            http_send_page(sn);
            return 1;
        }
    }
    if (r == 1) {
        if (inherited || sn->number > 0 || !sn->read_armed) {
            T_event_do_clear_read(env, clnt_sock);
            T_event_do_set_read(env, clnt_sock, read_from_clnt_cb, sn);
            sn->read_armed = 1;
        }
        return 0;
    }
    if (r == 0) {
        end_session(sn, 0);
        return 1;
    }
    T_event_do_clear_read(env, clnt_sock);
    sn->read_armed = 0;

    // The request line: method, URL, protocol.
    const std::string& rl = sn->hdrs[0];
    std::string line = rl.substr(0, content_len(rl));
    size_t m = line.find(' ');
    sn->method = line.substr(0, m);
    std::string url, proto;
    if (m != std::string::npos) {
        size_t us = line.find_first_not_of(' ', m);
        size_t ue = us == std::string::npos ? std::string::npos : line.find(' ', us);
        if (us != std::string::npos) url = line.substr(us, ue == std::string::npos ? std::string::npos : ue - us);
        if (ue != std::string::npos) {
            size_t ps = line.find_first_not_of(' ', ue);
            if (ps != std::string::npos) proto = line.substr(ps);
        }
    }
    sn->protocol = proto;
    std::string rest = url;
    size_t sch = url.find("://");
    if (sch != std::string::npos && sch > 0) {
        int ok = isalpha(static_cast<unsigned char>(url[0]));
        for (size_t i = 0; ok && i < sch; ++i) ok = isalnum(static_cast<unsigned char>(url[i])) || strchr("+-.", url[i]);
        if (ok) {
            sn->scheme = lower(url.substr(0, sch));
            rest = url.substr(sch + 2);
        }
    }
    // Dot segments are removed from the path only: in a proxy request the
    // first segment is the host, which ".." must not climb over.
    static const char* const kNoExempt[] = {nullptr};
    std::vector<const char*> exempt;
    if (!http_conf.collapse_exempt.empty()) {
        for (const std::string& e : http_conf.collapse_exempt) exempt.push_back(e.c_str());
        exempt.push_back(nullptr);
    }
    const char* const* exempt_list = exempt.empty() ? kNoExempt : exempt.data();
    if (!rest.empty() && rest[0] == '/') {
        size_t ps = sn->scheme.empty() ? 0 : rest.find_first_of("/?", 1);
        std::string head = ps == std::string::npos ? rest : rest.substr(0, ps);
        std::string path = ps == std::string::npos ? "" : rest.substr(ps);
        if (sn->scheme.empty()) {
            head.clear();
            path = rest;
        }
        std::string collapsed;
        if (!path.empty() && path[0] == '/') {
            if (!collapse_path(path.c_str(), exempt_list, &collapsed)) {
                end_session(sn, 0);
                return 1;
            }
        } else {
            collapsed = path;
        }
        sn->uri = head + collapsed;
    } else {
        sn->uri = rest;
    }
    if (sn->uri.empty()) {
        end_session(sn, 0);
        return 1;
    }
    sn->rsrc = strip_password(sn->uri);

    long long length = 0;
    int framing = http_request_body_length(sn->hdrs, &length);
    sn->content_length = framing == 1 ? length : -1;
    sn->clnt_body_len = framing == 1 ? length : 0;
    sn->got_all_client_data = sn->clnt_body_len == 0;
    take_early_body(sn);

    // The check of the request line as it came: the rewritten one is made
    // of the parsed parts.
    const int line_valid = validate_header(sn->hdrs[0]);
    std::string target = sn->scheme.empty() ? sn->uri : sn->scheme + "://" + sn->uri.substr(1);
    sn->hdrs[0] = sn->method + " " + target + (proto.empty() ? "" : " " + proto) + "\r\n";

    std::string ua;
    sn->client_word = http_find_header(sn->hdrs, "user-agent", &ua) >= 0 ? http_client_kind(ua.c_str()) : 0;
    sn->req_kind = sn->scheme.empty() ? 0 : 1;

    if (!http_method_known(sn->method)) {
        http_refuse(sn, HTTP_PAGE_METHOD, "400 Bad Request", "Malformed request");
        return 1;
    }
    if (http_conf.validate_requests && (!line_valid || !http_is_valid_uri(sn->hdrs))) {
        http_refuse(sn, HTTP_PAGE_INVALID_REQUEST, "400 Bad Request", "Malformed request");
        return 1;
    }
    if (framing < 0) {
        http_refuse(sn, HTTP_PAGE_INVALID_REQUEST, "400 Bad Request", "Malformed request");
        return 1;
    }
    if (sn->method == "CONNECT") {
        sn->relay_mode |= HTTP_RELAY_TUNNEL;
        sn->scheme = "https";
        sn->client_word |= HTTP_CLIENT_PROXY_CHALLENGE;
        sn->req_kind = 1;
    }
    if (http_conf.max_sessions > 0 && http_count.sessions_allocated > http_conf.max_sessions) {
        sn->page = http_page(HTTP_PAGE_BUSY, nullptr, 0);
        if (!http_conf.error_pages_status_200) sn->status_text = "503 Service Unavailable";
        http_send_page(sn);
        return 1;
    }
    if (ahttpd_stages().form_post && ahttpd_stages().form_post(sn)) return 1;
    return continue_request(sn);
}
