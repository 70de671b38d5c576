#include "qxisakmp/isakmp_engine_frame.h"

#include <arpa/inet.h>

#include "qxisakmp/isakmp_assoc.h"
#include "qxisakmp/isakmp_sarows.h"

int qxike_engine_run(IkeEngineRun* run, QxIkeNegCxt** slot, int initiator) {
    QxIkeCall call;
    call.initiator = initiator;
    call.in = run->in;
    call.in_len = run->in_len;
    call.out = run->out;
    call.out_size = run->out_room;
    call.peer = run->peer;
    if (run->ids != nullptr) {
        call.ranges.used = static_cast<int>(run->ids[0]);
        call.ranges.own_first = run->ids[1];
        call.ranges.own_last = run->ids[2];
        call.ranges.peer_first = run->ids[3];
        call.ranges.peer_last = run->ids[4];
    }
    call.phase1_only = run->hosts_request;
    call.peer_port = run->peer_port != 0 ? run->peer_port : 500;
    if (run->send_delete) {
        call.send_info = 1;
        call.delete_flag = 1;
        call.esp_spi = run->own_esp != nullptr ? ntohl(run->own_esp->spi) : 0;
        call.ah_spi = run->own_ah != nullptr ? ntohl(run->own_ah->spi) : 0;
    }
    int rc = QXIKE_ERROR;
    if (EngineLoop(&rc, slot, &call) != 0) rc = QXIKE_ERROR;
    run->out_len = call.out_len;
    if (call.peer_port_present) run->new_peer_port = static_cast<uint16_t>(call.peer_port_out);
    QxIkeNegCxt* cxt = *slot;
    if (cxt != nullptr && cxt->p2 && rc == QXIKE_RCV_DELETE_SA) run->delete_spis = cxt->p2->info_spis;
    if (cxt != nullptr && cxt->p1) run->xauth_pending = cxt->p1->xauth_state != 0;
    return rc;
}

IkeEngine qxike_frame_engine() {
    IkeEngine e;
    e.run = [](IkeEngineRun* run) {
        return run->neg == nullptr ? static_cast<int>(QXIKE_ERROR)
                                   : qxike_engine_run(run, &run->neg->cxt, run->neg->request_type != NEG_BY_PEER);
    };
    e.destroy = [](QxIkeNegCxt* cxt) { QxIkeDeleteNegCxt(cxt); };
    e.has_spi = [](const QxIkeNegCxt* cxt, uint32_t spi, int initiator) { return qxike_neg_has_spi(cxt, initiator, spi); };
    e.state_id = [](const QxIkeNegCxt* cxt) {
        return cxt != nullptr && cxt->engine ? qxike_machine(const_cast<QxIkeNegCxt*>(cxt))->id : 0u;
    };
    return e;
}
