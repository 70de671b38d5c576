// From rule matching to the server connection: the first pass's accept and
// reject answers, the logical-server translation, the next proxy, and the
// decision carried out.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "lib/qxsys/qxdtab.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_auth.h"
#include "qxauth/ahttpd/ahttpd_dest.h"
#include "qxauth/ahttpd/ahttpd_realm.h"
#include "qxauth/ahttpd/proxy_match.h"
#include "qxauth/ahttpd/web_match.h"
#include "qxd/qxlogical.h"

namespace {

void decide_page(http_sn* sn, int error) {
    if (error) http_handle_error(sn, error);
    sn->decision = HTTP_DECIDE_PAGE;
}

// The real server behind a logical one, asked of the kernel for destinations
// it lists as logical servers of the rule; other destinations stay as they
// are.
void get_logical_server(http_sn* sn) {
    http_server_entry* e = sn->server_entry;
    const uint32_t logical = ntohl(e->addr.sin_addr.s_addr);
    const uint32_t list_key[] = {logical, sn->rule};
    std::vector<uint32_t> listed;
    int count = 0;
    if (qx_dtab_get("logical_servers_list_table", list_key, 2, &listed, &count) <= 0) return;
    uint32_t dst = logical;
    uint32_t dport = ntohs(e->addr.sin_port);
    if (qxbalance_get_server(ntohl(sn->clnt_addr), ntohs(sn->clnt_port), &dst, &dport, 6, sn->rule) != 0) {
        std::string where = e->name;
        qx_error_log(0, 0, "get_logical_server : %s (%s) %s", "translation of logical server", where.c_str(),
                     "failed");
        if (sn->decision == HTTP_DECIDE_FORWARD) {
            char text[160];
            snprintf(text, sizeof text, "translation of logical server (%.60s) by rule %u failed", where.c_str(),
                     sn->rule);
            sn->log_reason = text;
            sn->page = http_page(HTTP_PAGE_CONNECT_FAILED, "WWW server", 0);
            if (!http_conf.error_pages_status_200) sn->status_text = "502 Bad Gateway";
            sn->log_kind = 3;
            sn->decision = HTTP_DECIDE_PAGE;
        } else {
            e->addr.sin_addr.s_addr = 0;
        }
        return;
    }
    const uint32_t real = htonl(dst);
    const uint16_t real_port = htons(static_cast<uint16_t>(dport));
    if (real == e->addr.sin_addr.s_addr && real_port == e->addr.sin_port) return;
    if (!sn->scheme.empty() && http_next_proxy()) {
        // The next proxy is asked for the real server by its address.
        in_addr a{real};
        std::string url = sn->scheme + "://" + inet_ntoa(a) + ":" + std::to_string(dport) +
                          (e->path.empty() ? "/" : e->path);
        http_set_request_url(sn->hdrs, url);
        return;
    }
    e->addr.sin_addr.s_addr = real;
    e->addr.sin_port = real_port;
    e->port = real_port;
}

void next_proxy_resolved(http_sn* sn);

// The next proxy takes the place of the server for proxy requests. 0 when
// the session waits for the next proxy's look-up.
int use_next_proxy(http_sn* sn) {
    http_server_entry* np = http_next_proxy();
    if (!np || sn->scheme.empty() || sn->decision == HTTP_DECIDE_PAGE || sn->decision == HTTP_DECIDE_FORM) return 1;
    if (resolve_server_addr(np, 0)) {
        http_entry_wait(np, sn, next_proxy_resolved);
        return 0;
    }
    if (np->state != HTTP_RESOLVE_DONE) {
        if (sn->decision == HTTP_DECIDE_FORWARD) {
            sn->page = http_page(HTTP_PAGE_NEXT_PROXY, nullptr, 0);
            sn->log_reason = "Failed to resolve next proxy";
            if (!http_conf.error_pages_status_200) sn->status_text = "502 Bad Gateway";
            sn->log_kind = 3;
            sn->decision = HTTP_DECIDE_PAGE;
        }
        return 1;
    }
    http_server_entry* e = sn->server_entry;
    e->addr = np->addr;
    e->port = np->port;
    e->path = np->path;
    e->kind = HTTP_ENTRY_NEXT_PROXY;
    return 1;
}

void next_proxy_resolved(http_sn* sn) {
    sn->waiting_on = nullptr;
    if (use_next_proxy(sn)) http_auth_switch_II(sn);
}

void logical_done(void* arg) {
    auto* cell = static_cast<http_qxb_cell*>(arg);
    http_sn* sn = cell->sn;
    if (!sn) {
        delete cell;
        return;
    }
    sn->qxb_info_token = nullptr;
    delete cell;
    if (sn->decision != HTTP_DECIDE_PAGE && sn->server_entry && sn->server_entry->addr.sin_addr.s_addr)
        get_logical_server(sn);
    if (use_next_proxy(sn)) http_auth_switch_II(sn);
}

}  // namespace

void http_handle_rulebase_match_reply(http_sn* sn) {
    const int result = sn->match_state;
    if (result == PM_PENDING) return;
    if (http_auth_second_pass(sn)) return;
    http_server_entry* e = sn->server_entry;
    if (result == PM_ACCEPT) {
        if (!e || !e->addr.sin_addr.s_addr) {
            decide_page(sn, sn->error_code ? sn->error_code : 1);
        } else if (sn->req_kind == 1 && e->transparent) {
            decide_page(sn, 3);
        } else {
            sn->decision = HTTP_DECIDE_FORWARD;
            sn->log_kind = sn->track.empty() ? 1 : 2;
        }
        if (sn->decision == HTTP_DECIDE_PAGE && !sn->track.empty()) sn->log_kind = 3;
    } else if (result == PM_NEED_USER_AUTH) {
        http_auth_start(sn);
        return;
    } else {
        if (sn->redirect_to.empty()) decide_page(sn, 4);
        else sn->decision = HTTP_DECIDE_PAGE;
        sn->log_kind = sn->track.empty() ? 1 : 3;
    }
    http_check_logical_server(sn);
}

void http_check_logical_server(http_sn* sn) {
    http_server_entry* e = sn->server_entry;
    if (sn->decision == HTTP_DECIDE_FORM || !e) {
        http_auth_switch_II(sn);
        return;
    }
    auto* cell = new http_qxb_cell;
    cell->sn = sn;
    sn->qxb_info_token = cell;
    if (qxb_auth_checkdom(ntohl(sn->clnt_addr), ntohl(e->addr.sin_addr.s_addr), sn->rule, logical_done, cell,
                          &cell->status) != 0) {
        if (sn->qxb_info_token == cell) {
            sn->qxb_info_token = nullptr;
            delete cell;
        }
        end_session(sn, 0);
    }
}

void http_auth_switch_II(http_sn* sn) {
    switch (sn->decision) {
    case HTTP_DECIDE_FORWARD:
        if (http_auth_before_forward(sn)) break;
        if (ahttpd_stages().forward) {
            ahttpd_stages().forward(sn);
            return;
        }
        http_handle_error(sn, 7);
        break;
    case HTTP_DECIDE_PAGE:
        break;
    case HTTP_DECIDE_CHALLENGE:
        http_challenge(sn);
        return;
    default:
        // Authentication forms are not served here yet.
        http_handle_error(sn, 7);
        break;
    }
    http_send_page(sn);
}

void ahttpd_register_dest() {
    ahttpd_set_continue(http_dest_continue);
    web_set_after_match(http_handle_rulebase_match_reply);
    ahttpd_stages().form_post = http_auth_form_request;
}
