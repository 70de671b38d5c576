// The server with real forwarding: a stand-in destination step makes a
// resolved entry for the literal address of each request (or the next
// proxy's), keeps TLS sessions per server as the real table does, and
// leaves each entry to its session, which frees it.
#pragma once

#include <map>
#include <memory>

#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "platform/driver/qxdriver.h"
#include "qxauth/ahttpd/ahttpd_dest.h"
#include "qxauth/ahttpd/ahttpd_entry.h"
#include "qxauth/ahttpd/ahttpd_forward.h"
#include "qxauth/ahttpd/rule_match_table.h"
#include "qxauth/ahttpd/web_match.h"
#include "tests/qxauth/ahttpd/ahttpd_fixture.h"
#include "tests/qxauth/ahttpd/nginx_peer.h"

namespace ahttpd_test {

// host:port and the path from a request's URI ("/host:port/path" or, for
// CONNECT, "host:port").
inline bool split_target(const std::string& uri, std::string* host, uint16_t* port, std::string* path) {
    size_t s = uri.empty() || uri[0] != '/' ? 0 : 1;
    size_t slash = uri.find('/', s);
    std::string hp = uri.substr(s, slash == std::string::npos ? std::string::npos : slash - s);
    *path = slash == std::string::npos ? "/" : uri.substr(slash);
    size_t colon = hp.find(':');
    *host = hp.substr(0, colon);
    *port = colon == std::string::npos ? 80 : static_cast<uint16_t>(atoi(hp.c_str() + colon + 1));
    return !host->empty();
}

class ForwardTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ahttpd_register_forwarding();
        ahttpd_stages().keep_ssl_session = keep_session;
        self() = this;
        continue_action() = [this](http_sn* sn) { return route(sn); };
    }
    void TearDown() override {
        if (destination_) {
            run_until([] { return http_count.sessions_allocated == 0; }, 2000);
            web_set_after_match(nullptr);
            web_set_rule_table(nullptr);
            http_dest_reset();
            QxSet_unref(destination_->all);
            destination_.reset();
        }
        if (http_conf.ssl_mode & 2) {
            // Closing TLS toward a server is an exchange on the loop: it
            // finishes before the loop goes.
            run_until([] { return http_count.sessions_allocated == 0; }, 2000);
            run_for(300);
        }
        ServerTest::TearDown();
        for (auto& [k, s] : sessions_) qxSSL_session_free(s);
        ahttpd_stages() = http_stages{};
        ahttpd_free_server_ssl();
        self() = nullptr;
    }

    static ForwardTest*& self() {
        static ForwardTest* t = nullptr;
        return t;
    }
    static void keep_session(http_sn* sn) {
        http_server_entry* e = sn->server_entry;
        std::string key = e->name + ":" + std::to_string(ntohs(e->port));
        auto& slot = self()->sessions_[key];
        if (slot) return;
        qxSSL_session_ref(e->ssl_session);
        slot = e->ssl_session;
    }

    // The destination step's part: a resolved entry for the request's host.
    int route(http_sn* sn) {
        if (make_compare_uri(sn) == -2) return 1;
        std::string host, path;
        uint16_t port = 0;
        if (!split_target(sn->uri, &host, &port, &path)) return http_no_destination(sn);
        http_server_entry e;
        e.name = host;
        e.port = htons(port);
        e.path = path;
        e.state = HTTP_RESOLVE_DONE;
        e.addr.sin_family = AF_INET;
        if (inet_pton(AF_INET, host.c_str(), &e.addr.sin_addr) != 1) return http_no_destination(sn);
        e.addr.sin_port = e.port;
        if (next_proxy_port_ && !sn->scheme.empty()) {
            e.kind = HTTP_ENTRY_NEXT_PROXY;
            e.path.clear();
            inet_pton(AF_INET, "127.0.0.1", &e.addr.sin_addr);
            e.addr.sin_port = htons(next_proxy_port_);
        }
        auto it = sessions_.find(host + ":" + std::to_string(port));
        if (it != sessions_.end()) e.ssl_session = it->second;
        http_server_entry* copy = http_entry_copy(e);
        e.ssl_session = nullptr;
        sn->server_entry = copy;
        if (!track_.empty()) sn->track = track_;
        if (!response_.empty()) sn->response = qxset_read_text(("(response " + response_ + ")").c_str());
        return ahttpd_stages().forward(sn);
    }

    // Requests go through the server's own destination step and rule
    // matching, on a rule base that lets everything through.
    void use_destination_step() {
        if (destination_) QxSet_unref(destination_->all);
        destination_ = std::make_unique<Destination>();
        open_kernel_driver(&destination_->drv);
        destination_->all = qxset_read_text("(all :type (uri) :connection_method ( : (Transparent) : (Proxy) : "
                                            "(Tunneling)) :scheme (\"*\") :method (\"*\") :path (\"*\") :host (\"*:*\"))");
        ASSERT_NE(destination_->all, nullptr);
        QxSet_ref(destination_->all);
        rule_match_entry rule;
        rule.flags = 0x1;
        rule.number = 1;
        rule.services.emplace_back();
        rule.services.back().resources.push_back({destination_->all, 0});
        destination_->table.rules.push_back(rule);
        http_dest_reset();
        web_set_rule_table(&destination_->table);
        web_set_after_match(http_handle_rulebase_match_reply);
        continue_action() = http_dest_continue;
    }

    std::string converse(const std::string& request, const std::vector<size_t>& cuts = {}) {
        return exchange(request, cuts, false);
    }

    std::string curl(const std::string& args, int* status = nullptr) {
        return sh("curl -sS -x " + proxy() + " " + args + " 2>&1", status);
    }

    struct Destination {
        std::shared_ptr<QxDriver> drv;
        QxSet* all = nullptr;
        rule_match_table table;
    };
    std::unique_ptr<Destination> destination_;
    std::map<std::string, SSL_SESSION*> sessions_;
    uint16_t next_proxy_port_ = 0;
    std::string response_;  // the matched resource's reply settings; empty: none
    std::string track_;     // the matched rule's track
};

// Bytes that compress badly and repeat nowhere soon.
inline std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

}  // namespace ahttpd_test
