// An RDP endpoint served by a thread of its own on its own environment, as
// another copy of the client serves its port while a test looks at it.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "lib/qxu/qxevent.h"
#include "qxd/rdp.h"

class ServedRdpEndpoint {
public:
    ServedRdpEndpoint() : env_(qxd_env_init()), ep_(std::make_unique<RdpEndpoint>(env_)) {
        if (ep_->open_socket(0) < 0 || ep_->start() < 0) return;
        loop_ = std::thread([this] { T_event_do_mainloop(env_); });
    }
    ~ServedRdpEndpoint() {
        if (loop_.joinable()) {
            T_event_do_exit(env_);
            loop_.join();
        }
        ep_.reset();
        qxd_env_destroy(env_);
    }
    ServedRdpEndpoint(const ServedRdpEndpoint&) = delete;
    ServedRdpEndpoint& operator=(const ServedRdpEndpoint&) = delete;
    // 0 when it could not be opened.
    uint16_t port() const { return loop_.joinable() ? ep_->port() : 0; }

private:
    T_env* env_;
    std::unique_ptr<RdpEndpoint> ep_;
    std::thread loop_;
};
