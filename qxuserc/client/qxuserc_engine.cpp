/*
 * Brings the client engine up, runs its event loop on a thread of its own and takes everything
 * down again. The state sits in one mutex-guarded object: goingup fills in the hooks, debug levels
 * and event environment, the engine thread copies them under the lock and works from the copies,
 * and goingdown acts only on an engine marked as up. Commands reach the loop through a semaphore,
 * while timers drive the icon and the keep-alive. The order is goingup first and the thread
 * second; shutdown ends the thread before it closes what the thread uses.
 */
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_encrypt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxos.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"
#include "platform/win/thread.h"
#include "platform/win/token.h"
#include "qxuserc/client/qxuserc_ask.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_engine_hooks.h"
#include "qxuserc/client/qxuserc_error.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_topo.h"

namespace {

constexpr uint32_t kIconTickMs = 500;
constexpr uint32_t kBindingCheckMs = 60000;
// After its loop the engine thread stays this long, unless shutdown has
// begun, so that a user interface watching it does not close too early.
constexpr uint32_t kAfterLoopMs = 12130;

// The mutex guards the other members. Hooks are called with it released, on values copied out
// beforehand, so a hook may use the getters at the end of this file without deadlock.
struct Engine {
    std::mutex mutex;
    int32_t kernel_level = 0;
    int ike_verbose = 0;
    bool driver = false;
    bool boot = false;
    std::unique_ptr<QxusercError> start_error;
    int force_udp = 0;
    int icon_state = 0;
    // Counts the goingdown calls since the last goingup, so that only the first one does the work,
    // for example when the program calls it and the exit handler calls it again.
    int shutdowns = 0;
    // Set once the database, the key client and the command channel are all open; until then a
    // failing goingup cleans up by itself and goingdown returns at once.
    bool up = false;
    T_env* env = nullptr;
    HANDLE thread = nullptr;      // the engine thread, kept for the join
    uint32_t thread_id = 0;
    HANDLE stop_event = nullptr;  // set when shutdown begins
    uint16_t rdp_port = 259;
    uint32_t keep_alive_ms = 0;
    QxusercEngineHooks hooks;     // as read at the thread's start
};

Engine& engine() {
    static Engine e;
    return e;
}

void set_start_error(std::unique_ptr<QxusercError> error) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    e.start_error = std::move(error);
}

void set_start_error(int code) { set_start_error(qxuserc_error_new(code)); }

// Why the RDP port could not be bound. Another copy of the program is told
// as such only when the port's holder answers RDP: another program's socket,
// a port that needs root, or a bad setting would otherwise all read as a
// second copy running.
std::unique_ptr<QxusercError> rdp_bind_error(int result, int why, uint16_t port, const QxusercEngineHooks& hooks) {
    constexpr uint32_t kProbeMs = 600;
    // A result of -2 means this process holds the socket already, so no probe is needed. Port 0 is
    // left out of the probe because it names no particular port whose holder could be asked.
    if (result == -2 || (why == EADDRINUSE && port != 0 && hooks.rdp_answers && hooks.rdp_answers(port, kProbeMs)))
        return qxuserc_error_new(1015);
    char text[400];
    if (port != 0)
        std::snprintf(text, sizeof text,
                      "Cannot bind UDP port %u for RDP: %s.\nAnother program may hold it; QXENC_RDP_PORT names "
                      "another port (0: any free one).",
                      static_cast<unsigned>(port), std::strerror(why));
    else
        std::snprintf(text, sizeof text, "Cannot bind a free UDP port for RDP: %s.", std::strerror(why));
    return qxuserc_error_new(1034, text);
}

void icon_tick(void*) { UpdateIcon(); }

void skipped(const char* what) {
    if (qx_verbose) qx_debug_log(0, 0, "qxuserc_start_slave: %s not built, skipped", what);
}

// The flags travel inside the pointer-sized thread argument and are unpacked here. A result of -1
// becomes the thread's exit code 0xffffffff.
uint32_t slave_thread(void* arg) {
    return static_cast<uint32_t>(qxuserc_start_slave(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))));
}

void goingdown_at_exit() { goingdown(); }

// An exit handler runs before the destructors of the objects made before it
// was registered, and after those of the objects made later. So everything
// goingdown reads is made first: the engine's state with its stop event, the
// channel's and the status lines' stores, and the handle and token tables
// that the channel's records and semaphores live in.
void register_goingdown_at_exit() {
    Engine& e = engine();
    {
        std::lock_guard lock(e.mutex);
        if (!e.stop_event) e.stop_event = CreateEvent(1, 0, nullptr);
    }
    qxuserc_slave_semaphore();
    qxuserc_status_depth();
    // The entry is taken out again at once; the pair is here only to bring the token table into
    // being before the handler is registered.
    qx_token_take(qx_token_put(&e));
    std::atexit(goingdown_at_exit);
}

}  // namespace

int IndicateKvToKernel() {
    if (qx_kernel_ioctl(QXSTARTKESTREVANE, nullptr) != 0) {
        qx_error_log(0, 0, "IndicateKvToKernel: qxioctl QXSTARTKESTREVANE failed.");
        return -1;
    }
    return 0;
}

// Opens things in the order Entrust lock, sockets, database, key client, command channel, and
// marks the engine up last. The result is that of the driver notice: -1 from it still leaves the
// engine up, so goingdown is needed after that failure, whereas the earlier failures have already
// undone their steps.
int qxuserc_goingup(int32_t level) {
    static std::once_flag at_exit;
    // One registration serves the whole process, however often the engine is started and stopped.
    std::call_once(at_exit, register_goingdown_at_exit);
    Engine& e = engine();
    QxusercEngineHooks hooks = qxuserc_engine_hooks();
    {
        std::lock_guard lock(e.mutex);
        e.shutdowns = 0;  // a new life: the next goingdown works again
        e.hooks = hooks;
    }
    if (hooks.ent_createlock) hooks.ent_createlock();
    // A start that fails takes back what it had done, as goingdown would:
    // the engine is not up, so goingdown will not.
    int stage = 0;  // 1: database open, 2: key client made
    // Captures stage by reference, so it sees the value at the time of the call and undoes just
    // the steps that were completed, newest first. If the key client cannot be made, stage is 1:
    // the database is closed and the lock destroyed, but the key client is not touched.
    auto fail = [&]() {
        if (stage >= 2 && hooks.key_client_destroy) hooks.key_client_destroy();
        if (stage >= 1 && qxuserc_db_close() != 0) qx_error_log(0, 0, "qxuserc_goingup: Failed to close userc db");
        if (hooks.ent_destroylock) hooks.ent_destroylock();
        return -1;
    };
    QxWinsockInit();
    if (qxuserc_db_open() != 0) {
        qx_error_log(0, 0, "qxuserc_goingup: userc db open failed");
        return fail();
    }
    stage = 1;
    // A site added, updated or switched on reaches the driver's tables.
    qxuserc_set_topology_loader(qxuserc_loadtopo);
    // Held first packets and gateway choices reach the key exchange.
    qxuserc_encrypt_register();
    // A missing hook counts as success, and stage still becomes 2; that is why the cleanup tests
    // the destroy hook separately.
    if (hooks.key_client_create && hooks.key_client_create("unknown", "unknown") != 0) {
        qx_error_log(0, 0, "qxuserc_goingup: Failed to initalize.");
        return fail();
    }
    stage = 2;
    {
        std::lock_guard lock(e.mutex);
        // Any non-zero level turns on both verbose flags, but only a positive one is kept for the
        // driver. So -1 gives verbose logging with kernel level 0, and 0x20000 gives verbose
        // logging with kernel level 0x20000.
        qx_verbose = level != 0;
        e.ike_verbose = level != 0;
        e.kernel_level = level < 0 ? 0 : level;
    }
    if (qxuserc_msg_start() != 0) {
        qx_error_log(0, 0, "qxuserc_goingup: failed to satrt msg.");
        return fail();
    }
    int told = IndicateKvToKernel();
    T_env* env = T_event_default_env();
    {
        std::lock_guard lock(e.mutex);
        e.env = env;
        e.up = true;
    }
    return told;
}

// Runs on the engine thread and returns when the loop has ended, or -1 when a required step fails.
// A failed step does not close the RDP socket bound before it; that is left to goingdown. Boot
// mode leaves out the socket, the timers, the keep-alive and the IKE daemon, but still serves
// commands.
int qxuserc_start_slave(uint32_t flags) {
    Engine& e = engine();
    QxusercEngineHooks hooks;
    T_env* env;
    HANDLE stop;
    uint16_t port;
    int32_t level;
    {
        // The settings are read once here, so a port or level changed later takes effect at the
        // next start.
        std::lock_guard lock(e.mutex);
        e.driver = flags & QXUSERC_START_DRIVER;
        e.boot = flags & QXUSERC_START_BOOT;
        hooks = e.hooks;
        env = e.env ? e.env : T_event_default_env();
        stop = e.stop_event;
        port = e.rdp_port;
        level = e.kernel_level;
    }
    const bool boot = flags & QXUSERC_START_BOOT;
    const bool driver = flags & QXUSERC_START_DRIVER;

    if (!boot && hooks.rdp_open_socket) {
        const int bound = hooks.rdp_open_socket(port);
        if (bound < 0) {
            // errno has to be saved before the logging call, which may overwrite it; the saved
            // value decides between the error texts.
            const int why = errno;
            qx_error_log(0, -1, "qxuserc_start_slave: cannot bind to rdp protocol");
            set_start_error(rdp_bind_error(bound, why, port, hooks));
            return -1;
        }
    }
    if (!os_is_nt5_or_later() && !boot && hooks.dhcp_restart) hooks.dhcp_restart();

    HANDLE sem = qxuserc_slave_semaphore();
    // From here on the loop runs qxuserc_slave_callback when the command semaphore is signalled.
    // Without this wait the engine could not be given any work, so failing to set it up ends the
    // thread.
    if (!sem || !NT_semaphore(env, sem, qxuserc_slave_callback)) {
        qx_error_log(0, 0, "qxuserc_start_slave: cannot wait for commands");
        return -1;
    }
    if (driver && level != 0) {
        uint32_t word = static_cast<uint32_t>(level);
        if (qx_kernel_ioctl(QX_IOCTL_DEBUG, &word) != 0) {
            qx_error_log(0, 0, "qxuserc_start_slave: Failed to set debug level %08x.", static_cast<unsigned>(level));
            set_start_error(1016);
            return -1;
        }
    }
    if (hooks.qxlog_open_local) hooks.qxlog_open_local(0);
    else skipped("local logging");
    if (!boot) {
        // A missing rdp_start is only logged, but one that is present and fails ends the thread.
        if (!hooks.rdp_start) {
            skipped("rdp");
        } else if (hooks.rdp_start() < 0) {
            qx_error_log(0, 0, "qxuserc_start_slave: Failed to init rdp");
            return -1;
        }
        // The first tick comes 500 ms from now and the next ones at the same interval. Timers run
        // on this thread's loop, so their handlers do not overlap with commands.
        T_event_do_sched(env, T_event_now(env) + kIconTickMs, kIconTickMs, icon_tick, nullptr, 0);
        if (os_is_nt5_or_later()) {
            if (hooks.check_bindings)
                T_event_do_sched(env, T_event_now(env) + kBindingCheckMs, kBindingCheckMs, hooks.check_bindings,
                                 nullptr, 0);
            else skipped("binding check");
        }
    }
    if (qx_verbose) qx_debug_log(0, 0, "qxuserc_start_slave: Schedueled Update Icon periodically");
    if (!boot && qxuserc_db_get_keep_alive()) {
        // The database holds seconds and the timer takes milliseconds: an interval of 20 becomes
        // 20000.
        uint32_t ms = static_cast<uint32_t>(qxuserc_db_get_keep_alive_interval()) * 1000u;
        {
            std::lock_guard lock(e.mutex);
            e.keep_alive_ms = ms;
        }
        if (hooks.keep_alive) T_event_do_sched(env, T_event_now(env) + ms, ms, hooks.keep_alive, nullptr, 0);
        else skipped("keep-alive");
    }
    {
        // The option is read before the lock is taken, so the engine's mutex is not held during a
        // database call.
        int force = qxuserc_db_force_udp_encapsulation();
        std::lock_guard lock(e.mutex);
        e.force_udp = force;
    }
    if (!boot) {
        static const char* const kArgs[] = {""};
        // A daemon that is absent or fails to start is reported to the user as error 1048, and the
        // engine carries on without it.
        if (!hooks.qxisakmpd_init || hooks.qxisakmpd_init(1, kArgs) < 0)
            qxuserc_post_to_gui(5, qxuserc_error_new(1048), nullptr);
        if (const char* tz = std::getenv("TZ"); tz && qx_verbose)
            qx_debug_log(0, 0, "The TZ enviroment is set to: %s.", tz);
    }

    // Shutdown may have begun before the loop could be told to end.
    if (!stop || WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) T_event_do_mainloop(env);

    // The timers were put on an environment that outlives this thread. Left there, they would fire
    // beside the new ones when the engine is started again.
    T_event_do_untimeout(env, icon_tick, nullptr);
    if (hooks.check_bindings) T_event_do_untimeout(env, hooks.check_bindings, nullptr);
    if (hooks.keep_alive) T_event_do_untimeout(env, hooks.keep_alive, nullptr);
    if (hooks.qxlog_close_local) hooks.qxlog_close_local();
    if (boot) return 0;
    if (qx_verbose) qx_debug_log(0, 0, "qxuserc_start_slave:T_event_mainloop returned,sleeping");
    // Returns at once when shutdown has set the event; otherwise the thread lingers for the full
    // time.
    if (stop) WaitForSingleObject(stop, kAfterLoopMs);
    if (qx_verbose) qx_debug_log(0, 0, "qxuserc_start_slave: T_event_mainloop returned, sleep done");
    return 0;
}

// The lock is held across the thread's creation. The new thread takes the same lock first in
// qxuserc_start_slave, so it cannot go on before its handle and id have been stored.
HANDLE qxuserc_engine_start_thread(uint32_t flags) {
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    // The stored handle is cleared only by qxuserc_engine_stop, so a thread that ended by itself
    // still blocks a new start until that has been called.
    if (e.thread) return nullptr;
    if (!e.stop_event) e.stop_event = CreateEvent(1, 0, nullptr);
    else ResetEvent(e.stop_event);
    HANDLE t = CreateThread(slave_thread, reinterpret_cast<void*>(static_cast<uintptr_t>(flags)), &e.thread_id);
    if (!t) return nullptr;
    // The engine keeps its own handle, so the caller may close the returned one at any time
    // without spoiling the join in qxuserc_engine_stop.
    e.thread = DuplicateHandle(t);
    return t;
}

// Sets the stop event first, which covers a thread that has not reached its loop or is lingering
// after it, and then asks the loop itself to exit.
int qxuserc_engine_stop() {
    Engine& e = engine();
    HANDLE thread;
    uint32_t id;
    T_env* env;
    {
        std::lock_guard lock(e.mutex);
        thread = e.thread;
        id = e.thread_id;
        env = e.env;
        if (e.stop_event) SetEvent(e.stop_event);
    }
    if (!thread) return -1;
    // The engine thread cannot wait for its own end. Called from there, this function sets the
    // event and drops the handle, but does not ask the loop to exit.
    if (id != GetCurrentThreadId()) {
        // The loop may not have begun when the first exit is asked for.
        while (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
            // An exit request made before the loop runs may be lost, so it is repeated every 50 ms
            // until the thread's handle is signalled.
            T_event_do_exit(env);
            WaitForSingleObject(thread, 50);
        }
    }
    std::lock_guard lock(e.mutex);
    CloseHandle(e.thread);
    e.thread = nullptr;
    return 0;
}

// Works from copies of the hooks and the driver flag taken under the lock. A failing step is
// logged and the next one still runs, so one error does not keep the rest open.
void goingdown() {
    Engine& e = engine();
    QxusercEngineHooks hooks;
    bool driver;
    {
        std::lock_guard lock(e.mutex);
        if (e.shutdowns++ > 0 || !e.up) return;
        e.up = false;
        hooks = e.hooks;
        driver = e.driver;
    }
    // Nothing below may run while the engine thread still uses it.
    qxuserc_engine_stop();

    const uint32_t mode[] = {4, 1};
    qx_dtab_set("userc_mode", mode, 1, 2);
    if (hooks.ent_destroylock) hooks.ent_destroylock();
    if (qx_verbose) qx_debug_log(0, 0, "goingdown:");
    // The name translation and the kernel tables are undone only when the engine thread was
    // started with the driver flag.
    if (driver) {
        if (hooks.dns_disable_xlate && hooks.dns_disable_xlate() != 0)
            qx_error_log(0, 0, "goingdown: qxuserc_dns_disable_dns_xlate failed.");
        if (hooks.cleartables && hooks.cleartables() != 0) qx_error_log(0, 0, "goingdown: qxuserc_cleartables failed.");
    }
    if (qxuserc_msg_end() != 0) qx_error_log(0, 0, "goingdown: Failed to close msg.");
    if (hooks.key_client_destroy) hooks.key_client_destroy();
    if (qxuserc_db_close() != 0) qx_error_log(0, 0, "goingdown: Failed to close userc db");
    if (hooks.free_key_caches) hooks.free_key_caches();
    if (hooks.dns_delete) hooks.dns_delete();
    if (hooks.rdp_close) hooks.rdp_close();
    qxuserc_status_clear();
    std::lock_guard lock(e.mutex);
    e.start_error.reset();
    e.icon_state = 0;
}

// Makes the icon blink while traffic is encrypted. An entry in enc_timer switches state 0 to 1,
// but the next tick switches 1 back to 0 whether or not there is an entry. With entries at ticks 1
// to 3 and none afterwards, the states are 1, 0, 1, 0 and the messages 12, 11, 12, 11; then
// nothing more is posted.
void UpdateIcon() {
    Engine& e = engine();
    const uint32_t key[] = {1};
    bool changed = false;
    int state;
    std::vector<uint32_t> value;
    int count = 0;
    bool encrypting = qx_dtab_get("enc_timer", key, 1, &value, &count) >= 0;
    {
        std::lock_guard lock(e.mutex);
        if (encrypting && e.icon_state != 1) {
            e.icon_state = 1;
            changed = true;
        }
        if (!changed && e.icon_state != 0) {
            e.icon_state = 0;
            changed = true;
        }
        state = e.icon_state;
    }
    // Deleting the entry makes the next tick ask whether there was traffic since this one.
    if (encrypting) qx_dtab_del("enc_timer", key, 1);
    if (changed && qxuserc_post_to_gui(state == 0 ? 11 : 12, nullptr, nullptr) != 0)
        qx_error_log(0, 0, "UpdateIcon: failed to pass message.");
}

// Returns 1 when the reload has been queued and 0 when it could not be, in which case the user is
// told here.
int qxuserc_reload_policy_on_ifchange() {
    QxSet* set = qxset_new("userc");
    // The load itself tells the user once it has succeeded; queuing it is
    // no success yet.
    if (set) qxobj_set_str(set, "_ifchange", "true");
    if (!set || qxuserc_exec(8, set) != 0) {
        qxuserc_ask_notice("Kestrevane", "Failed to reload the policy on interface change!");
        return 0;
    }
    return 1;
}

int qxuserc_reload_state() {
    objfile_reload(nullptr);
    // The authentication key databases are read again on their next use.
    qxauth_forget_keys();
    // Reads the hook table in use now, not the copy the engine took at its start, so this also
    // works while no engine is up.
    QxusercEngineHooks hooks = qxuserc_engine_hooks();
    if (hooks.reload_database) hooks.reload_database(1);
    else if (qx_verbose) qx_debug_log(0, 0, "qxuserc_reload_state: local database reload not built, skipped");
    return 0;
}

T_env* qxuserc_engine_env() {
    std::lock_guard lock(engine().mutex);
    return engine().env;
}
int qxuserc_driver_flag() {
    std::lock_guard lock(engine().mutex);
    return engine().driver;
}
uint32_t qxuserc_kernel_debug_level() {
    std::lock_guard lock(engine().mutex);
    return static_cast<uint32_t>(engine().kernel_level);
}
int qxuserc_ike_verbose() {
    std::lock_guard lock(engine().mutex);
    return engine().ike_verbose;
}
int qxuserc_force_udp_encapsulation() {
    std::lock_guard lock(engine().mutex);
    return engine().force_udp;
}
int qxuserc_icon_state() {
    std::lock_guard lock(engine().mutex);
    return engine().icon_state;
}
// Only the code and the text are handed out, as copies made under the lock; the error object
// itself may be replaced or freed by another thread.
int qxuserc_start_error_code() {
    std::lock_guard lock(engine().mutex);
    return engine().start_error ? engine().start_error->code : -1;
}
std::string qxuserc_start_error_text() {
    std::lock_guard lock(engine().mutex);
    return engine().start_error ? engine().start_error->text : std::string();
}
void qxuserc_set_rdp_port(uint16_t port) {
    std::lock_guard lock(engine().mutex);
    engine().rdp_port = port;
}
// Gives the configured port. With 0 configured it stays 0; the number actually bound comes from
// qxuserc_rdp_bound_port.
uint16_t qxuserc_rdp_port() {
    std::lock_guard lock(engine().mutex);
    return engine().rdp_port;
}
