#include "qxauth/ahttpd/ahttpd_f2ht.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>

#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"
#include "lib/qxu/qxurl.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_f2ht_parse.h"
#include "qxauth/transp_auth.h"

namespace {

// Control states, in the order of the conversation.
enum {
    ST_CONNECTING = 1,
    ST_GREETING = 2,
    ST_USER = 5,
    ST_PASS = 7,
    ST_TYPE = 17,
    ST_PASV = 19,
    ST_XFER = 21,
    ST_DONE = 23,
    ST_CWD = 25,
    ST_SIZE = 33,
    ST_ENDED = 99,
};

// Pages of the gateway's own failures carry these codes.
constexpr int kCodeConnect = 502;
constexpr int kCodeTimeout = 504;
constexpr int kCodeBadReply = 502;

const char* const kIcons[] = {"qxf2htdir.gif", "qxf2htbin.gif", "qxf2htunknown.gif"};

// Used while the settings name none.
const std::vector<std::string> kBinSuffixes = {"exe", "zip", "gz",  "tgz", "bz2", "xz",  "tar",
                                               "gif", "jpg", "jpeg", "png", "pdf", "bin", "iso",
                                               "dll", "so",  "o",   "z",   "rpm", "deb"};
const std::vector<std::string> kTextSuffixes = {"txt", "text", "html", "htm",  "c",   "h",   "cpp", "md",
                                                "readme", "log", "conf", "cfg", "ini", "csv", "xml", "json"};

struct f2ht_state {
    http_sn* sn = nullptr;
    int finished = 0;
    int ctl_opened = 0;
    int kind = -1;  // -1 unknown, 0 file, 1 directory
    std::string head;  // page head of a listing
    std::string path;  // decoded
    std::string user;
    std::string password;
    int has_password = 0;
    std::string url_text;  // for the error page: no password
    int state = ST_CONNECTING;
    int ctl = -1;
    int data = -1;
    int data_connecting = 0;
    std::string ctl_out;
    f2ht_reply_reader reader;
    uint32_t data_addr = 0;
    uint16_t data_port = 0;
    FILE* icon = nullptr;
    int icon_head_sent = 0;
    long long delivered = 0;
    int transfer_started = 0;
    int head_sent = 0;
    int data_eof = 0;
    int got_226 = 0;
    std::string line;         // listing bytes of a line not yet complete
    int skipping_line = 0;    // the line now read is over the limit
    std::string pending_out;  // page bytes not yet handed to the relay
    int waiting_relay = 0;
    int complete = 0;         // the whole reply is handed over: feed the end
    int end_fed = 0;
    int busy = 0;
    int dead = 0;
};

// Keeps the state alive while one of its handlers runs: the relay may end
// the session (and so the state) from inside a call.
struct Hold {
    explicit Hold(f2ht_state* s) : st(s) { ++st->busy; }
    ~Hold() {
        if (--st->busy == 0 && st->dead) delete st;
    }
    f2ht_state* st;
};

T_env* env() { return ahttpd_env(); }

// No line break or NUL may reach an FTP command.
bool safe_word(const std::string& w) { return w.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

void stop_sock(int* sock) {
    if (*sock < 0) return;
    T_event_do_clear_read(env(), *sock);
    T_event_do_clear_write(env(), *sock);
    T_event_do_clear_except(env(), *sock);
    os_closesocket(*sock);
    *sock = -1;
}

void reply_timer(void* opaque);
void resume_timer(void* opaque);
void read_img(void* opaque);
void ctl_read(int sock, void* opaque);
void data_read(int sock, void* opaque);
void data_connected(int sock, void* opaque);

void arm_timer(f2ht_state* st) {
    T_event_do_timeout(env(), static_cast<uint32_t>(http_conf.ftp_reply_timeout), reply_timer, st);
}

// Ends the control connection (server_conn_end).
void server_conn_end(f2ht_state* st) {
    stop_sock(&st->ctl);
    st->state = ST_ENDED;
}

// Hands n bytes now at sn->sbuf + sn->sbuf_len to the relay; 0 the end.
void feed(f2ht_state* st, int n) {
    http_sn* sn = st->sn;
    if (n == 0) {
        st->end_fed = 1;
        T_event_do_untimeout(env(), reply_timer, st);
    } else {
        st->waiting_relay = 1;
    }
    if (qx_verbose) qx_debug_log(0, 0, "f2ht: %d bytes to the relay", n);
    if (ahttpd_stages().relay_feed) {
        ahttpd_stages().relay_feed(sn, n);
    } else {
        qx_error_log(0, 0, "f2ht: no reply relay");
        sn->server_failed = 1;
        end_session(sn, 1);
    }
}

// Moves what fits of the pending page bytes into the session's buffer.
void flush_pending(f2ht_state* st) {
    http_sn* sn = st->sn;
    int room = http_conf.buffer_size - sn->sbuf_len;
    int n = static_cast<int>(std::min<size_t>(st->pending_out.size(), room > 0 ? static_cast<size_t>(room) : 0));
    if (n <= 0) return;
    memcpy(sn->sbuf + sn->sbuf_len, st->pending_out.data(), static_cast<size_t>(n));
    st->pending_out.erase(0, static_cast<size_t>(n));
    feed(st, n);
}

// What to do once the relay has taken everything handed to it.
void go_on(f2ht_state* st) {
    if (st->dead || st->waiting_relay || st->end_fed) return;
    if (!st->pending_out.empty()) {
        flush_pending(st);
        return;
    }
    if (st->complete || (st->data_eof && st->got_226)) {
        st->finished = 1;
        feed(st, 0);
        return;
    }
    if (st->data >= 0 && !st->data_connecting && st->head_sent)
        T_event_do_set_read(env(), st->data, data_read, st);
}

// A head of a reply: status, MIME version, date and type.
std::string reply_head(const char* status, const char* type) {
    return std::string("HTTP/1.0 ") + status + "\r\nMIME-Version: 1.0\r\nDate: " + f2ht_http_date(time(nullptr)) +
           "\r\nContent-Type: " + type + "\r\n\r\n";
}

// The error page (f2ht_send_error) for a reply of the server or a failure
// of the gateway; after the reply head is out the connection can only end.
void send_error(f2ht_state* st, int code, const std::string& reply_text) {
    if (st->dead || st->complete || st->end_fed) return;
    stop_sock(&st->data);
    server_conn_end(st);
    if (st->head_sent) {
        // The client has a 200 already: a cut connection is all that shows
        // the transfer failed.
        st->sn->server_failed = 1;
        st->pending_out.clear();
        st->complete = 1;
        go_on(st);
        return;
    }
    size_t at = reply_text.find(':');
    if (at == std::string::npos) at = reply_text.find(' ');
    std::string reason = at == std::string::npos ? reply_text : reply_text.substr(at + 1);
    if (reason.size() > 512) reason.resize(512);
    char num[16];
    snprintf(num, sizeof num, "%d", code);
    std::string page = reply_head("500 Internal error", "text/html") +
                       "<HTML>\n<HEAD>\n<TITLE>Error Message</TITLE>\n</HEAD>\n<BODY>\n<H1>Fatal Error " + num +
                       "</H1>\nCan't access Document: " + html_escape(st->url_text) +
                       ".\n<P>\n<B>Reason:</B> FTP-server replies:  " + html_escape(reason) + ".\n<P>\n\n<P><HR>\n";
    st->head_sent = 1;
    st->pending_out = std::move(page);
    st->complete = 1;
    st->sn->server_failed = 1;
    go_on(st);
}

void fail(f2ht_state* st, int code, const char* text) {
    qx_error_log(0, 0, "f2ht: %s", text);
    send_error(st, code, std::string(" ") + text);
}

// A path as sent in a command: one leading slash less, "./" when nothing
// is left; keep_root keeps a path of just "/".
std::string command_path(const std::string& path, int keep_root) {
    if (keep_root && path == "/") return path;
    std::string p = path.size() && path[0] == '/' ? path.substr(1) : path;
    return p.empty() ? "./" : p;
}

// Queues a command and the state whose reply comes next (f2ht_send_request).
void send_request(f2ht_state* st, const std::string& cmd, int next_state) {
    if (cmd.size() > static_cast<size_t>(http_conf.redirect_url_limit) + 16) {
        fail(st, kCodeBadReply, "command too long");
        return;
    }
    if (qx_verbose) {
        // The password never reaches the log.
        std::string shown = cmd.compare(0, 5, "PASS ") == 0 ? std::string("PASS ****") : cmd.substr(0, cmd.size() - 2);
        qx_debug_log(0, 0, "f2ht_send_request: %s next_state: %d", shown.c_str(), next_state);
    }
    st->state = next_state;
    st->ctl_out += cmd;
    while (!st->ctl_out.empty()) {
        ssize_t n = send(st->ctl, st->ctl_out.data(), st->ctl_out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            st->ctl_out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        fail(st, kCodeConnect, "control connection lost");
        return;
    }
    // Commands are short; a full socket buffer here means the server reads
    // nothing, which the reply timer ends.
    arm_timer(st);
}

void send_user(f2ht_state* st) {
    send_request(st, "USER " + (st->has_password ? st->user : std::string("anonymous")) + "\r\n", ST_USER);
}

// The gateway's own name for the anonymous password, when it has a domain.
const std::string& own_host_name() {
    static const std::string name = [] {
        char buf[256] = {0};
        if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
        std::string n = buf;
        return n.find('.') != std::string::npos && safe_word(n) ? n : std::string();
    }();
    return name;
}

void send_pass(f2ht_state* st) {
    std::string pw = st->has_password ? st->password : "qx@" + own_host_name();
    send_request(st, "PASS " + pw + "\r\n", ST_PASS);
}

// The page head of a listing, with the server's login messages.
void start_head(f2ht_state* st) {
    std::string p = html_escape(st->path);
    st->head = "<TITLE>Directory of " + p + "</TITLE>\n <H2>Current directory is " + p + "</H2>\n <PRE><HR>";
}

void add_message(f2ht_state* st, const std::string& text) {
    if (st->head.size() + text.size() + 256 > static_cast<size_t>(http_conf.buffer_size)) {
        qx_error_log(0, 0, "Too many messages from server - dropped some");
        return;
    }
    st->head += html_escape(text) + "\n";
}

void close_head(f2ht_state* st) {
    while (st->path.size() > 1 && st->path.back() == '/') st->path.pop_back();
    if (st->path == "/") {
        st->head += "<HR>";
        return;
    }
    std::string up = st->path.substr(0, st->path.rfind('/') + 1);
    st->head += "\n<HR><A HREF=\"" + f2ht_url_encode(up) + "\">Up to higher level directory</A><BR>";
}

void logged_in(f2ht_state* st, const f2ht_reply& r) {
    start_head(st);
    for (size_t i = 0; i + 1 < r.lines.size(); ++i) {
        const std::string& l = r.lines[i];
        if (l.size() >= 4 && l.compare(0, 3, "230") == 0 && l[3] == '-') add_message(st, l.substr(4));
        else add_message(st, l);
    }
    close_head(st);
    send_request(st, "TYPE I\r\n", ST_TYPE);
}

void try_start_data(f2ht_state* st);

void open_data(f2ht_state* st, const f2ht_reply& r) {
    uint32_t addr;
    uint16_t port;
    if (f2ht_parse_pasv(r.text(), &addr, &port) != 0) {
        qx_error_log(0, 0, "bad PASV response: %.200s", r.lines.back().c_str());
        send_error(st, kCodeBadReply, r.lines.back());
        return;
    }
    // The data connection goes where the control connection goes: a
    // server naming another host would have the gateway connect there.
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(st->ctl, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        fail(st, kCodeConnect, "control connection lost");
        return;
    }
    if (addr != peer.sin_addr.s_addr) {
        char named[INET_ADDRSTRLEN], real[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr, named, sizeof named);
        inet_ntop(AF_INET, &peer.sin_addr, real, sizeof real);
        qx_error_log(0, 0, "f2ht: passive reply names %s, the server is %s: connecting to the server", named, real);
    }
    st->data_addr = peer.sin_addr.s_addr;
    st->data_port = port;
    int lp = 0;
    st->data = transp_auth_connect_for_f2ht(st->data_addr, port, &lp);
    if (st->data < 0) {
        qx_error_log(0, 0, "f2ht_connect_dataconn: qxasync_connect failed");
        fail(st, kCodeConnect, "data connection failed");
        return;
    }
    st->data_connecting = 1;
    // A refused connect shows as an error, which only the except watch sees.
    T_event_do_set_write(env(), st->data, data_connected, st);
    T_event_do_set_except(env(), st->data, data_connected, st);
    send_request(st, "SIZE " + command_path(st->path, 1) + "\r\n", ST_SIZE);
}

// Checks a reply's code (f2ht_get_ack): 1 when it is the expected one, else
// the error page went out.
int get_ack(f2ht_state* st, const f2ht_reply& r, int expected) {
    if (r.code == expected) return 1;
    if (r.code == 421 || r.code == 426)
        qx_error_log(0, 0, "f2ht_error: connection closed, possibly timed out (code: %d)", r.code);
    else
        qx_error_log(0, 0, "f2ht_get_ack: Expecting code %d. Unexpected response: %.200s", expected,
                     r.lines.back().c_str());
    send_error(st, r.code, r.lines.back());
    return 0;
}

void on_reply(f2ht_state* st, const f2ht_reply& r) {
    switch (st->state) {
    case ST_GREETING:
        if (get_ack(st, r, 220)) send_user(st);
        break;
    case ST_USER:
        // A server that takes the user alone (anonymous without password)
        // logs in at once.
        if (r.code == 230) logged_in(st, r);
        else if (get_ack(st, r, 331)) send_pass(st);
        break;
    case ST_PASS:
        if (get_ack(st, r, 230)) logged_in(st, r);
        break;
    case ST_TYPE:
        if (get_ack(st, r, 200)) send_request(st, "PASV\r\n", ST_PASV);
        break;
    case ST_PASV:
        if (get_ack(st, r, 227)) open_data(st, r);
        break;
    case ST_SIZE:
        if (r.code == 550) {
            st->kind = 1;
            send_request(st, "CWD " + command_path(st->path, 0) + "\r\n", ST_CWD);
        } else if (r.code == 213 || r.code == 500 || r.code == 502) {
            st->kind = 0;
            send_request(st, "RETR " + command_path(st->path, 1) + "\r\n", ST_XFER);
        } else {
            get_ack(st, r, 0);
        }
        break;
    case ST_CWD:
        if (get_ack(st, r, 250)) send_request(st, "LIST\r\n", ST_XFER);
        break;
    case ST_XFER:
        if (r.code == 150 || r.code == 125) {
            if (st->kind < 0) st->kind = 0;
            st->transfer_started = 1;
            st->state = ST_DONE;
            try_start_data(st);
        } else if (r.code == 550 && st->kind < 0) {
            st->kind = 1;
            send_request(st, "CWD " + command_path(st->path, 0) + "\r\n", ST_CWD);
        } else {
            get_ack(st, r, 150);
        }
        break;
    case ST_DONE:
        if (get_ack(st, r, 226)) {
            st->got_226 = 1;
            server_conn_end(st);
            go_on(st);
        }
        break;
    default: qx_error_log(0, 0, "f2ht_server_conn_handler: Unknown state: %d", st->state);
    }
}

void ctl_read(int sock, void* opaque) {
    auto* st = static_cast<f2ht_state*>(opaque);
    Hold hold(st);
    char buf[4096];
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        fail(st, kCodeConnect, "control connection lost");
        return;
    }
    if (n == 0) {
        if (st->data_eof && st->got_226) return;
        fail(st, kCodeConnect, "connection closed by the FTP server");
        return;
    }
    arm_timer(st);
    std::vector<f2ht_reply> replies;
    int r = st->reader.feed(buf, static_cast<size_t>(n), &replies);
    for (const auto& rep : replies) {
        if (st->dead || st->state == ST_ENDED) return;
        if (qx_verbose) qx_debug_log(0, 0, "f2ht: state %d reply %d", st->state, rep.code);
        on_reply(st, rep);
    }
    if (r != 0 && !st->dead && st->state != ST_ENDED) fail(st, kCodeBadReply, "unreadable reply from the FTP server");
}

// Whether the connect of sock succeeded; its write watch ends here.
bool connect_done(int sock) {
    T_event_do_clear_write(env(), sock);
    T_event_do_clear_except(env(), sock);
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

void ctl_connected(int sock, void* opaque) {
    auto* st = static_cast<f2ht_state*>(opaque);
    Hold hold(st);
    if (!connect_done(sock)) {
        qx_error_log(0, 0, "f2ht_server_new_conn: connect failed");
        fail(st, kCodeConnect, "connect to the FTP server failed");
        return;
    }
    st->ctl_opened = 1;
    st->state = ST_GREETING;
    arm_timer(st);
    T_event_do_set_read(env(), sock, ctl_read, st);
}

void data_connected(int sock, void* opaque) {
    auto* st = static_cast<f2ht_state*>(opaque);
    Hold hold(st);
    if (!connect_done(sock)) {
        qx_error_log(0, 0, "f2ht_new_dataconn: connect failed");
        fail(st, kCodeConnect, "data connection failed");
        return;
    }
    st->data_connecting = 0;
    try_start_data(st);
}

// The reply head once the kind is known, the data connection is up and the
// server has begun the transfer (f2ht_start_data); the error page is still
// possible until then.
void try_start_data(f2ht_state* st) {
    if (st->head_sent || st->kind < 0 || st->data_connecting || st->data < 0 || !st->transfer_started) return;
    st->head_sent = 1;
    st->pending_out = reply_head("200 Gatewaying", f2ht_content_type(st->path, st->kind == 1));
    if (st->kind == 1) st->pending_out += st->head;
    go_on(st);
}

// A listing line for the page (f2ht_add_dir_entry).
void add_dir_entry(f2ht_state* st, const std::string& line) {
    std::string out;
    int r = f2ht_new_dir_entry(line.data(), line.size(), st->path, &out);
    if (r > 0) st->pending_out += out;
}

void dir_bytes(f2ht_state* st, const char* buf, size_t n) {
    for (size_t i = 0; i < n;) {
        const char* lf = static_cast<const char*>(memchr(buf + i, '\n', n - i));
        size_t take = lf ? static_cast<size_t>(lf - (buf + i)) : n - i;
        if (!st->skipping_line) {
            if (st->line.size() + take > 2 * F2HT_MAX_LINE) {
                qx_error_log(0, 0, "f2ht_new_dir_entry: Abnormally long entry: %.80s", st->line.c_str());
                st->skipping_line = 1;
                st->line.clear();
            } else {
                st->line.append(buf + i, take);
            }
        }
        i += take;
        if (!lf) break;
        ++i;
        if (!st->skipping_line) {
            if (!st->line.empty() && st->line.back() == '\r') st->line.pop_back();
            add_dir_entry(st, st->line);
        }
        st->skipping_line = 0;
        st->line.clear();
    }
}

// End of the data (data_conn_end).
void data_conn_end(f2ht_state* st) {
    stop_sock(&st->data);
    st->data_eof = 1;
    if (st->kind == 1) {
        if (!st->line.empty() && !st->skipping_line) add_dir_entry(st, st->line);
        st->line.clear();
        st->pending_out += "\n</PRE>\n";
    }
    go_on(st);
}

void data_read(int sock, void* opaque) {
    auto* st = static_cast<f2ht_state*>(opaque);
    Hold hold(st);
    http_sn* sn = st->sn;
    int room = http_conf.buffer_size - sn->sbuf_len;
    if (room <= 0) {
        T_event_do_clear_read(env(), sock);
        return;
    }
    char tmp[4096];
    char* into = st->kind == 1 ? tmp : sn->sbuf + sn->sbuf_len;
    size_t want = st->kind == 1 ? sizeof tmp : static_cast<size_t>(room);
    ssize_t n = recv(sock, into, want, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        fail(st, kCodeConnect, "data connection lost");
        return;
    }
    arm_timer(st);
    T_event_do_clear_read(env(), sock);
    if (n == 0) {
        data_conn_end(st);
        return;
    }
    st->delivered += n;
    if (st->kind == 1) {
        dir_bytes(st, tmp, static_cast<size_t>(n));
        go_on(st);
    } else {
        feed(st, static_cast<int>(n));
    }
}

void reply_timer(void* opaque) {
    auto* st = static_cast<f2ht_state*>(opaque);
    Hold hold(st);
    if (st->waiting_relay || st->end_fed) return;  // the client is slow, not the server
    qx_error_log(0, 0, "f2ht: no reply from the FTP server within %d ms (state %d)", http_conf.ftp_reply_timeout,
                 st->state);
    send_error(st, kCodeTimeout, " no reply from the FTP server in time");
}

void resume_timer(void* opaque) {
    auto* st = static_cast<f2ht_state*>(opaque);
    Hold hold(st);
    if (st->icon) {
        read_img(st);
        return;
    }
    arm_timer(st);
    go_on(st);
}

int icon_index(const std::string& path) {
    std::string p = path.size() && path[0] == '/' ? path.substr(1) : path;
    for (int i = 0; i < 3; ++i)
        if (p == kIcons[i]) return i;
    return -1;
}

// The icon in pieces of the session's buffer (f2ht_read_img).
void read_img(void* opaque) {
    auto* st = static_cast<f2ht_state*>(opaque);
    Hold hold(st);
    if (st->dead || st->end_fed) return;
    st->waiting_relay = 0;
    http_sn* sn = st->sn;
    int fill = 0;
    if (!st->icon_head_sent) {
        std::string head = reply_head("200 Gatewaying", "image/gif");
        if (static_cast<int>(head.size()) + 128 > http_conf.buffer_size - sn->sbuf_len) {
            qx_error_log(0, 0, "f2ht_read_img: buffer length exceeded");
            sn->server_failed = 1;
            feed(st, 0);
            return;
        }
        memcpy(sn->sbuf + sn->sbuf_len, head.data(), head.size());
        fill = static_cast<int>(head.size());
        st->icon_head_sent = 1;
    }
    size_t n = fread(sn->sbuf + sn->sbuf_len + fill, 1, static_cast<size_t>(http_conf.buffer_size - sn->sbuf_len - fill),
                     st->icon);
    if (n == 0 && ferror(st->icon)) {
        qx_error_log(0, 0, "f2ht_read_img: fread failed from %s", st->path.c_str());
        sn->server_failed = 1;
    }
    fill += static_cast<int>(n);
    if (fill == 0) {
        st->finished = 1;
        feed(st, 0);
        return;
    }
    feed(st, fill);
}

// The URL shown on the error page: user but never password.
std::string shown_url(const http_sn* sn, int port) {
    std::string u = "ftp://";
    if (!sn->url.user.empty()) u.append(sn->url.user).append(1, '@');
    u.append(sn->url.host);
    if (port != 21) u.append(1, ':').append(std::to_string(port));
    return u.append(sn->url.path);
}

// The authority of the request's URL: user, password and whether a port
// was written.
void url_login(f2ht_state* st, const http_sn* sn, int* explicit_port) {
    const std::string& c = sn->compare_uri;
    size_t s = c.empty() || c[0] != '/' ? 0 : 1;
    size_t e = c.find_first_of("/?", s);
    std::string auth = c.substr(s, e == std::string::npos ? std::string::npos : e - s);
    size_t at = auth.rfind('@');
    std::string hostport = at == std::string::npos ? auth : auth.substr(at + 1);
    *explicit_port = 0;
    size_t colon = hostport.rfind(':');
    size_t bracket = hostport.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket) && colon + 1 < hostport.size())
        *explicit_port = 1;
    if (at == std::string::npos) return;
    std::string info = auth.substr(0, at);
    size_t pc = info.find(':');
    if (pc == std::string::npos) return;
    // Login words are percent-decoded; url_unescape would fold slashes, so
    // do it here.
    auto decode = [](const std::string& t) {
        std::string o;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '%' && i + 2 < t.size() && isxdigit(static_cast<unsigned char>(t[i + 1])) &&
                isxdigit(static_cast<unsigned char>(t[i + 2]))) {
                o += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                o += t[i];
            }
        }
        return o;
    };
    st->user = decode(info.substr(0, pc));
    st->password = decode(info.substr(pc + 1));
    st->has_password = 1;
}

}  // namespace

std::string f2ht_url_encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string f2ht_http_date(long long t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t tt = static_cast<time_t>(t);
    tm g{};
    gmtime_r(&tt, &g);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday, months[g.tm_mon],
             g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

namespace {

// 1 binary, 2 text, 0 unknown.
int suffix_kind(const char* name, size_t len) {
    std::string_view n(name, len);
    size_t slash = n.rfind('/');
    if (slash != std::string_view::npos) n.remove_prefix(slash + 1);
    size_t dot = n.rfind('.');
    if (dot == std::string_view::npos) return 0;
    std::string sfx(n.substr(dot + 1));
    for (char& c : sfx) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto in = [&](const std::vector<std::string>& set, const std::vector<std::string>& fallback) {
        for (const auto& s : set.empty() ? fallback : set)
            if (s.size() == sfx.size() && strncasecmp(s.c_str(), sfx.c_str(), s.size()) == 0) return true;
        return false;
    };
    if (in(http_conf.ftp_bin_suffixes, kBinSuffixes)) return 1;
    if (in(http_conf.ftp_text_suffixes, kTextSuffixes)) return 2;
    return 0;
}

}  // namespace

const char* f2ht_content_type(const std::string& path, int dir) {
    if (dir) return "text/html";
    return suffix_kind(path.data(), path.size()) == 2 ? "text/plain" : "application/octet-stream";
}

int f2ht_new_dir_entry(const char* line, size_t len, const std::string& path, std::string* out) {
    if (len >= 5 && !strncmp(line, "total", 5)) return 0;
    if (len >= 513) {
        qx_error_log(0, 0, "f2ht_new_dir_entry: Abnormally long entry: %.80s", std::string(line, len).c_str());
        return -1;
    }
    f2ht_dir_entry e;
    if (listparse(line, len, &e) != 0) return 0;
    if (e.name_len >= 512) {
        qx_error_log(0, 0, "f2ht_new_dir_entry: Abnormally long entry name: %d", e.name_len);
        return -1;
    }
    static const char* const months[] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string name(e.name, static_cast<size_t>(e.name_len));
    std::string shown = html_escape(name) + (e.dir ? "/" : "");
    size_t width = name.size() + (e.dir ? 1 : 0);
    std::string tabs;
    if (width < 7) tabs += '\t';
    if (width < 15) tabs += '\t';
    if (width < 22) tabs += '\t';
    char size_col[64];
    if (e.dir || e.link) snprintf(size_col, sizeof size_col, "%16s", "");
    else if (e.size < 1024) snprintf(size_col, sizeof size_col, "%16lld bytes", e.size);
    else snprintf(size_col, sizeof size_col, "%16lld Kb   ", e.size / 1024);
    char when[32];
    if (e.year) snprintf(when, sizeof when, "%s %02d %d", months[e.month], e.day, e.year);
    else snprintf(when, sizeof when, "%s %02d %02d:%02d", months[e.month], e.day, e.hour, e.minute);
    const char* kind = e.dir ? "Directory" : e.link ? "Symbolic Link" : nullptr;
    if (!kind) {
        int k = suffix_kind(e.name, static_cast<size_t>(e.name_len));
        kind = k == 1 ? "Binary File" : k == 2 ? "Text File" : "Unknown File";
    }
    std::string dir = path == "/" ? "" : path;
    *out = "<A HREF=\"" + f2ht_url_encode(dir) + "/" + f2ht_url_encode(name) + "\"> " + shown + "</A>" + tabs +
           size_col + "\t " + when + "\t " + kind + "\n";
    return 1;
}

int f2ht_build_path(const http_sn* sn, std::string* path) {
    const size_t limit = 4096;
    std::string raw;
    if (sn->url.path.empty() || sn->url.path == "/") {
        path->assign(1, '/');
        return 0;
    }
    // The request line's URL up to " HTTP/", so that blanks in a name the
    // client did not encode stay part of the path.
    const std::string line = sn->hdrs.empty() ? std::string() : sn->hdrs[0];
    std::string lc = line;
    for (char& c : lc) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    size_t url_at = line.find(' ');
    size_t end = lc.rfind(" HTTP/");
    if (url_at == std::string::npos || end == std::string::npos || end <= url_at) {
        qx_error_log(0, 0, "f2ht_build_path: error parsing HTTP request");
        return -1;
    }
    std::string url = line.substr(url_at + 1, end - url_at - 1);
    size_t scheme = url.find("://");
    size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    size_t slash = url.find('/', from);
    raw = slash == std::string::npos ? "/" : url.substr(slash);
    size_t q = raw.find('?');
    if (q != std::string::npos) raw.resize(q);
    if (raw.size() >= limit || !url_unescape(raw.c_str(), 0, path) || !safe_word(*path)) {
        qx_error_log(0, 0, "f2ht_build_path: error parsing HTTP request");
        return -1;
    }
    if (path->empty()) path->assign(1, '/');
    return 0;
}

void f2ht_free(void* state) {
    auto* st = static_cast<f2ht_state*>(state);
    if (!st || st->dead) return;
    st->finished = 1;
    st->dead = 1;
    T_event_do_untimeout(env(), reply_timer, st);
    T_event_do_untimeout(env(), resume_timer, st);
    T_event_do_untimeout(env(), read_img, st);
    stop_sock(&st->data);
    stop_sock(&st->ctl);
    if (st->icon) fclose(st->icon);
    st->icon = nullptr;
    if (st->busy == 0) delete st;
}

void f2ht_resume(http_sn* sn) {
    auto* st = sn ? static_cast<f2ht_state*>(sn->ftp) : nullptr;
    if (!st || st->dead) return;
    st->waiting_relay = 0;
    // Never from inside the relay's call: the next piece may end the session.
    T_event_do_timeout(env(), 0, resume_timer, st);
}

int create_f2htd(const sockaddr_in& server, http_sn* sn) {
    auto* st = new (std::nothrow) f2ht_state;
    if (!st) {
        qx_error_log(0, 0, "create_f2htd: memory allocation failed");
        return -1;
    }
    st->sn = sn;
    auto give_up = [&] {
        delete st;
        return -1;
    };
    if (f2ht_build_path(sn, &st->path) != 0) return give_up();
    int explicit_port = 0;
    url_login(st, sn, &explicit_port);
    if (!safe_word(st->user) || !safe_word(st->password) ||
        st->user.size() > static_cast<size_t>(http_conf.redirect_url_limit) ||
        st->password.size() > static_cast<size_t>(http_conf.redirect_url_limit)) {
        qx_error_log(0, 0, "f2ht_send_user: url too long");
        return give_up();
    }
    int port = http_conf.ftp_port;
    if (explicit_port) port = atoi(sn->url.port.c_str());
    st->url_text = shown_url(sn, port);
    sn->ftp = st;
    sn->ftp_free = f2ht_free;
    int icon = icon_index(st->path);
    if (icon >= 0) {
        const char* file = qx_dir_file_path("lib", kIcons[icon]);
        st->icon = file ? fopen(file, "rb") : nullptr;
        if (qx_verbose) qx_debug_log(0, 0, "f2ht_read_img: %s", file ? file : kIcons[icon]);
        if (!st->icon) {
            qx_error_log(0, 0, "f2ht_read_img: cannot open %s", kIcons[icon]);
            sn->ftp = nullptr;
            return give_up();
        }
        T_event_do_timeout(env(), 0, read_img, st);
        return 0;
    }
    int lp = 0;
    st->ctl = transp_auth_connect_for_f2ht(server.sin_addr.s_addr, htons(static_cast<uint16_t>(port)), &lp);
    if (st->ctl < 0) {
        qx_error_log(0, 0, "f2ht_connect_to_server: auth_qxasync_connect failed");
        sn->ftp = nullptr;
        return give_up();
    }
    T_event_do_set_write(env(), st->ctl, ctl_connected, st);
    T_event_do_set_except(env(), st->ctl, ctl_connected, st);
    arm_timer(st);
    if (qx_verbose) qx_debug_log(0, 0, "create_f2htd: sn: %p, sock: %d", static_cast<void*>(sn), st->ctl);
    return 0;
}

void ahttpd_register_ftp_gateway() {
    ahttpd_stages().ftp_gateway = create_f2htd;
    ahttpd_stages().ftp_resume = f2ht_resume;
}
