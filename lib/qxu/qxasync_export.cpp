#include "lib/qxu/qxasync_export.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "lib/qxset/qxsetbin.h"
#include "lib/qxu/qxaddr.h"

namespace {

// The set in its encoded form, preceded by its length.
int send_encoded_set(qxasync_conn* conn, const void* set) {
    if (!set) return -1;
    size_t length = 0;
    std::unique_ptr<uint8_t, decltype(&std::free)> data(
        EncodeQxSet(static_cast<const QxSet*>(set), &length, 0, nullptr), &std::free);
    if (!data || length > static_cast<size_t>(QXASYNC_BUF_LIMIT)) return -1;
    return qxasync_conn_send_counted(conn, data.get(), static_cast<int>(length));
}

void destroy(qxasync_export* self) { std::unique_ptr<qxasync_export> owned(self); }

const qxasync_export_ops ops = {
    qxasync_accept,
    qxasync_set_events,
    qxasync_new_conn,
    qxasync_env_new_conn,
    qxasync_new_plain_conn,
    qxasync_connect,
    qxasync_do_connect,
    qxasync_do_connect,
    qxasync_make_connection,
    qxasync_create_socket,
    qxasync_abort_connect,
    qxasync_conn_pre_send_check,
    qxasync_conn_send,
    qxasync_conn_send_int,
    qxasync_conn_send_counted,
    qxasync_conn_send_string,
    send_encoded_set,
    qxasync_conn_suspend_read,
    qxasync_conn_suspend_write,
    qxasync_conn_resume_read,
    qxasync_conn_resume_write,
    qxasync_conn_pending,
    qxasync_set_opaque,
    qxasync_conn_read_pending,
    qxasync_end_conn,
    qxasync_conn_params,
    QxPeer_create,
    QxPeer_create_e,
    names_peer_label,
    qx_inet_ntoa,
    qx_ipaddr_sprint,
    qxasync_push_handler,
    qxasync_pop_handler,
    destroy,
};

}  // namespace

qxasync_export* qxasync_export_new() {
    auto* obj = new (std::nothrow) qxasync_export{&ops};
    return obj;
}
