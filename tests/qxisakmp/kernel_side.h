// The kernel's side of a connection through the ISAKMP daemon to charon:
// the driver's tables, the scheme's request for a held packet and the client
// engine's receivers of the daemon's replies.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxipsec.h"
#include "lib/qxcrypto/schemes/qxipsec_spi.h"
#include "lib/qxcrypto/schemes/qxisakmp_recv.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxsys/qxkernel.h"
#include "platform/driver/qxdriver.h"
#include "qxisakmp/isakmp_qm.h"
#include "qxisakmp/isakmpd.h"
#include "tests/qxisakmp/charon_log.h"
#include "tests/qxisakmp/daemon_in_netns.h"
#include "tests/qxisakmp/netns_peer.h"


inline void receive_into_tables(const IsakmpdMessage* hdr, const uint8_t* body, size_t len) {
    qxisakmp_client_receive(hdr, body, len);
}
inline std::vector<int> g_reported;  // the answer types the engine reported as successes

// The kernel's side of a connection to charon: the driver's tables, the
// scheme's requests to the daemon and the engine's receivers of its replies.
struct KernelSide {
    std::shared_ptr<QxDriver> drv = qxdrv_load(QX_KERNEL_DEVICE);
    uint32_t id = 0;

    KernelSide() {
        drv->reset();
        qx_kernel_open();
        qxipsec_set_daemon_sender(qxike_send_request);
        qxike_set_client_receiver(receive_into_tables);
        QxIsakmpEngineCalls calls;
        calls.success = [](const IsakmpdMessage*, const uint8_t*, int type, const char*) {
            g_reported.push_back(type);
            return 0;
        };
        qxisakmp_set_engine_calls(calls);
        g_reported.clear();
        drv->record_calls(true);
    }
    ~KernelSide() {
        drv->record_calls(false);
        qxisakmp_set_engine_calls({});
        qxike_set_client_receiver(nullptr);
        qxipsec_set_daemon_sender(nullptr);
        if (id) qxdelhold(id);
        drv->reset();
    }
    // A held packet from own to gw and the scheme's request for it (the
    // gateway is the outer source of the request's addresses).
    int hold_and_request(uint32_t own, uint32_t gw) {
        id = drv->hold_packet({own, 1025, gw, 80, 6});
        QxCryptRequest* req = qxcrypt_request_new();
        req->conn = qxconn_make(0, 0, own, 1025, gw, 80, 6);
        req->range_used = 1;
        req->my_range = {own, own};
        req->peer_range = {gw, gw};
        return qxipsec_invoke(req, id, 1, 0, 0, htonl(gw), htonl(own), own, gw, 1025, 80, QX_SCHEME_ISAKMP);
    }
    // A held connection through the daemon to charon: true once the reply
    // has released the packet.
    bool connect(DaemonInNetns& daemon, Charon& peer) {
        const uint32_t own = ntohl(inet_addr(peer.client().addr.c_str()));
        const uint32_t gw = ntohl(inet_addr(peer.gw().addr.c_str()));
        qxike_set_force_udp_encapsulation(0);
        if (hold_and_request(own, gw) != 0) return false;
        return daemon.serve(300, [&](int) { return released(); });
    }
    bool released() const {
        for (const QxDrvCall& call : drv->calls()) {
            uint32_t w = 0;
            if (call.code == QXSENDHOLD && call.block.size() >= 4) std::memcpy(&w, call.block.data(), 4);
            if (w == id) return true;
        }
        return false;
    }
    bool has_row(const char* table, const std::string& spi) const { return record_of(table, spi).has_value(); }
    // The SA record a row keyed by the SPI (as charon logs it) names; for
    // outbound_SPI rows, the row's key record stands in.
    std::optional<std::vector<uint8_t>> record_of(const char* table, const std::string& spi) const {
        for (const auto& r : drv->table_rows(table))
            if (r.key.size() >= 2 && hex8(ntohl(r.key[1])) == spi) return drv->kbuf_bytes(r.value[0]);
        return std::nullopt;
    }
    // The one SA row of the ESP table.
    std::optional<EspSa> esp_row() const {
        const auto rows = drv->table_rows("ISAKMP_ESP_table");
        if (rows.size() != 1) return std::nullopt;
        return esp_of(drv->kbuf_bytes(rows[0].value[0]));
    }
};

