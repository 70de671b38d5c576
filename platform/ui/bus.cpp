/*
 * Carries window messages between processes through one Unix datagram socket per process, named
 * after its process id. Message names travel instead of numbers: RegisterWindowMessage gives a
 * name its number through a table file shared by the session, and the receiver turns an incoming
 * name back into a number it knows itself. A post encodes the message and sends it; the other
 * side's receiver thread checks the sender, decodes and puts the message into thread queues. Where
 * locks nest, the order is the bus's, then the name registry's, then the window model's.
 */
#include "platform/ui/bus.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/ui/ui_internal.h"
#include "platform/win/handle.h"
#include "platform/win/rundir.h"

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The bounds serve both places a name is written: 255 fits the one length byte of the wire form,
// and without control characters a name cannot hold the newline that ends its line in the table
// file.
bool good_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char c : name)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// This process's cache of the shared table. It holds the names registered here, not all those in
// the file, and both maps change together under mu.
struct Registry {
    std::mutex mu;
    std::map<std::string, UINT> numbers;  // lower-case name
    std::map<UINT, std::string> names;
};

Registry& registry() {
    // Never destroyed, so a receiver thread still running while the process exits does not meet a
    // dead mutex or map.
    static Registry* r = new Registry;
    return *r;
}

// Looks the name up in the session's table, adding it when new.
UINT table_number(const std::string& name) {
    std::string path = qx_rundir_path("ui-messages", nullptr);
    if (path.empty()) return 0;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    UINT number = 0;
    // The lock spans both the search and the append; otherwise two processes could read the same
    // end of the file and give one number to two names.
    if (flock(fd, LOCK_EX) == 0) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        UINT index = 0;
        size_t start = 0;
        std::string key = lower(name);
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) break;  // a cut last line is not a name
            if (lower(text.substr(start, end - start)) == key) {
                // A name's number is its line's position, so lines must never be removed or
                // reordered. With "Foo" and "Bar" in the file, "bar" matches at index 1 and gets
                // WM_REGISTERED_FIRST + 1.
                number = WM_REGISTERED_FIRST + index;
                break;
            }
            ++index;
            start = end + 1;
        }
        // start is now the offset just past the last whole line and index the number of whole
        // lines. For "Foo\nBa" they are 4 and 1, so a new name is written over "Ba". A full number
        // range leaves number at 0.
        if (!number && WM_REGISTERED_FIRST + index <= WM_REGISTERED_LAST) {
            // A cut line left by a writer that died is overwritten.
            std::string line = name + "\n";
            if (pwrite(fd, line.data(), line.size(), static_cast<off_t>(start)) == static_cast<ssize_t>(line.size()))
                number = WM_REGISTERED_FIRST + index;
        }
        flock(fd, LOCK_UN);
    }
    close(fd);
    return number;
}

}  // namespace

UINT RegisterWindowMessage(const char* name) {
    if (!name || !good_name(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& r = registry();
    std::lock_guard lock(r.mu);
    std::string key = lower(name);
    auto it = r.numbers.find(key);
    if (it != r.numbers.end()) return it->second;
    UINT n = table_number(name);
    // A failure is not cached, so a later call tries the file again.
    if (!n) return 0;
    r.numbers[key] = n;
    r.names[n] = name;
    return n;
}

// Knows a number just when this process registered its name; one learned from another process
// gives an empty string.
std::string qx_registered_name(UINT message) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.names.find(message);
    return it == r.names.end() ? std::string() : it->second;
}

namespace qxui {

std::string registered_name(UINT message) { return qx_registered_name(message); }

// Looks up without adding, so names in incoming messages cannot fill the table. A process has to
// register a name before it can receive messages under it.
UINT registered_number(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.numbers.find(lower(name));
    return it == r.numbers.end() ? 0 : it->second;
}

}  // namespace qxui

// ---- system messages by name ----

namespace {

// The system messages allowed to cross between processes. Both directions use this list: the
// sender for the name, the receiver for the number.
const struct {
    const char* name;
    UINT number;
} kCarried[] = {{"WM_COMMAND", WM_COMMAND}};

UINT carried_number(const std::string& name) {
    for (const auto& c : kCarried)
        if (name == c.name) return c.number;
    return 0;
}

const char* carried_name(UINT message) {
    for (const auto& c : kCarried)
        if (message == c.number) return c.name;
    return nullptr;
}

}  // namespace

bool qx_bus_carries(UINT message) { return carried_name(message) != nullptr; }

// ---- the wire form ----

namespace {

// Lowest byte first whatever the machine's own order: 0x0102 becomes 02 01 and six zero bytes.
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

size_t qx_bus_encode(const QxBusMessage& msg, uint8_t* out, size_t size) {
    // After the four-byte mark come kind at 4, name length at 5, two zero bytes, thread id at 8,
    // wParam at 12, lParam at 20 and the name at QX_BUS_HEADER. qx_bus_decode reads the same
    // offsets, so the two must change together.
    size_t total = QX_BUS_HEADER + msg.name.size();
    if (!good_name(msg.name) || total > size) return 0;
    std::memcpy(out, "QXB1", 4);
    out[4] = msg.kind;
    out[5] = static_cast<uint8_t>(msg.name.size());
    out[6] = out[7] = 0;
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(msg.thread_id >> (8 * i));
    put64(out + 12, msg.wParam);
    put64(out + 20, static_cast<uint64_t>(msg.lParam));
    std::memcpy(out + QX_BUS_HEADER, msg.name.data(), msg.name.size());
    return total;
}

int qx_bus_decode(const uint8_t* data, size_t size, QxBusMessage* out) {
    if (!data || size < QX_BUS_HEADER || std::memcmp(data, "QXB1", 4) != 0) return -1;
    uint8_t kind = data[4];
    size_t name_len = data[5];
    if ((kind != QX_BUS_THREAD && kind != QX_BUS_WINDOWS && kind != QX_BUS_SYSTEM) || data[6] || data[7]) return -1;
    // The size has to match exactly, so both a cut name and bytes after the name are refused. out
    // is not touched until the name has passed as well.
    if (size != QX_BUS_HEADER + name_len) return -1;
    std::string_view name(reinterpret_cast<const char*>(data + QX_BUS_HEADER), name_len);
    if (!good_name(name)) return -1;
    out->kind = kind;
    out->thread_id = 0;
    for (int i = 0; i < 4; ++i) out->thread_id |= static_cast<DWORD>(data[8 + i]) << (8 * i);
    out->wParam = get64(data + 12);
    out->lParam = static_cast<int64_t>(get64(data + 20));
    out->name.assign(name);
    return 0;
}

// ---- the socket ----

namespace {

// mu guards starting and stopping. The receiver must not take it, since qx_bus_stop holds it while
// joining that thread; this is why refused is atomic and the receiver gets its descriptors as
// arguments.
struct Bus {
    std::mutex mu;
    int fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread receiver;
    std::string path;
    std::atomic<unsigned long> refused{0};
};

// Never deleted: destroying a std::thread that was not joined ends the process, which would happen
// at exit if the bus had not been stopped.
Bus* g_bus = new Bus;

Bus& bus() { return *g_bus; }

// A forked child has only the forking thread: the receiver, the socket and
// the stop pipe are the parent's. The child drops its copies, so that its
// start makes a socket of its own and its stop cannot end the parent's
// receiver or unlink the parent's socket. The locks the receiver takes are
// held across the fork (in the order a stop takes them: the bus's first), so
// that none is copied held by a thread the child does not have.
void fork_prepare() {
    // The bus's lock has to come first. A stop holds it while waiting for the receiver, which may
    // need the other two to finish its message; a fork holding those and waiting for this one
    // would block all three.
    g_bus->mu.lock();
    registry().mu.lock();
    qxui::model().mu.lock();
}
void fork_parent() {
    qxui::model().mu.unlock();
    registry().mu.unlock();
    g_bus->mu.unlock();
}
void fork_child() {
    qxui::forget_parent_queues();
    qxui::model().mu.unlock();
    registry().mu.unlock();
    Bus& b = *g_bus;
    if (b.fd >= 0) {
        close(b.fd);
        close(b.stop_pipe[0]);
        close(b.stop_pipe[1]);
        b.fd = -1;
        b.stop_pipe[0] = b.stop_pipe[1] = -1;
        b.path.clear();
        // The thread object names a thread that is not in this process; its
        // destructor would end the process, and it must never be joined.
        new (&b.receiver) std::thread;
    }
    b.refused = 0;
    b.mu.unlock();
}
// Stands after g_bus so that the bus exists by the time a handler can run.
[[maybe_unused]] const int g_fork_watch = pthread_atfork(fork_prepare, fork_parent, fork_child);

std::string socket_path(DWORD pid) { return qx_rundir_path(("ui-bus-" + std::to_string(pid)).c_str(), nullptr); }

bool make_address(const std::string& path, sockaddr_un* a) {
    // An equal size is refused too, because sun_path must keep room for the closing zero that the
    // memset provides.
    if (path.empty() || path.size() >= sizeof a->sun_path) return false;
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    std::memcpy(a->sun_path, path.c_str(), path.size());
    return true;
}

void deliver(const QxBusMessage& m, const ucred& from) {
    const bool system = m.kind == QX_BUS_SYSTEM;
    // The number is looked up in this process, so a name not registered here counts as refused.
    UINT number = system ? carried_number(m.name) : qxui::registered_number(m.name);
    if (!number) {
        ++bus().refused;
        return;
    }
    MSG msg;
    msg.message = number;
    msg.wParam = static_cast<WPARAM>(m.wParam);
    // A handle of the sender's names nothing here.
    msg.lParam = system ? 0 : static_cast<LPARAM>(m.lParam);
    // Sender id and user come from the credentials the kernel attached, not from anything in the
    // message.
    msg.sender_pid = static_cast<DWORD>(from.pid);
    msg.sender_uid = static_cast<DWORD>(from.uid);
    if (m.kind == QX_BUS_THREAD) {
        if (!qxui::enqueue(m.thread_id, msg)) ++bus().refused;
        return;
    }
    std::vector<std::pair<HWND, DWORD>> targets;
    {
        std::lock_guard lock(qxui::model().mu);
        // Windows without a parent are collected under the lock and served after its release. One
        // that closes in between is no error: the result of enqueue is not looked at.
        for (auto& [h, w] : qxui::model().windows)
            if (w->parent == 0) targets.emplace_back(h, w->tid);
    }
    for (auto [h, tid] : targets) {
        msg.hwnd = h;
        qxui::enqueue(tid, msg);
    }
}

void receive_loop(int fd, int stop_fd) {
    uint8_t buf[QX_BUS_MAX + 1];
    char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // A poll broken off by a signal is simply repeated.
        if (poll(p, 2, -1) < 0) continue;
        // The stop is tested before the socket, so datagrams still waiting at that moment are
        // dropped.
        if (p[1].revents) return;
        iovec iov{buf, sizeof buf};
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        // MSG_DONTWAIT matters because poll can report a datagram that is then not there; a
        // blocking read would leave the thread deaf to the stop pipe.
        ssize_t n = recvmsg(fd, &h, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) continue;
        ucred from{};
        bool have_cred = false;
        // The credentials arrive as a control message because qx_bus_start sets SO_PASSCRED.
        // Without them, or from a user that is neither this one nor root, the datagram is refused
        // below.
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                std::memcpy(&from, CMSG_DATA(c), sizeof from);
                have_cred = true;
            }
        QxBusMessage m;
        // MSG_TRUNC gives the datagram's real length, so a long one is seen.
        bool ok = have_cred && (from.uid == geteuid() || from.uid == 0) && !(h.msg_flags & MSG_TRUNC) &&
                  static_cast<size_t>(n) <= QX_BUS_MAX && qx_bus_decode(buf, static_cast<size_t>(n), &m) == 0;
        if (!ok) {
            ++bus().refused;
            continue;
        }
        deliver(m, from);
    }
}

int send_to(DWORD pid, const QxBusMessage& m) {
    uint8_t buf[QX_BUS_MAX];
    size_t n = qx_bus_encode(m, buf, sizeof buf);
    sockaddr_un a;
    if (!n || !make_address(socket_path(pid), &a)) return 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // A full queue at the receiver fails at once instead of holding up the sender. Success means
    // that the datagram was handed over, not that a window has seen it.
    ssize_t sent = sendto(fd, buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    return sent == static_cast<ssize_t>(n) ? 1 : 0;
}

// The process of a thread id, from /proc.
DWORD process_of(DWORD tid) {
    // The Tgid line names the process a thread belongs to: for "Tgid:\t1234" the five characters
    // are skipped, strtoul passes over the tab and gives 1234. A thread that does not exist gives
    // 0.
    std::ifstream in("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Tgid:", 0) == 0) return static_cast<DWORD>(std::strtoul(line.c_str() + 5, nullptr, 10));
    return 0;
}

std::vector<DWORD> listening_processes() {
    std::vector<DWORD> out;
    std::string dir = qx_rundir();
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "ui-bus-", 7) != 0) continue;
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name + 7, &end, 10);
        // The rest of the name must be a whole nonzero number, so "ui-bus-12x" and "ui-bus-" are
        // passed over. A socket file left by a dead process may be listed; sending to it fails and
        // is not counted.
        if (end && !*end && pid && pid != static_cast<unsigned long>(getpid())) out.push_back(static_cast<DWORD>(pid));
    }
    closedir(d);
    return out;
}

bool message_name(UINT message, QxBusMessage* m) {
    // Carried system messages go to windows only; posted to a thread, they need a registered name
    // like the rest. The change of kind makes the receiver look in kCarried and clear lParam.
    if (m->kind == QX_BUS_WINDOWS && message < WM_REGISTERED_FIRST && qx_bus_carries(message)) {
        m->kind = QX_BUS_SYSTEM;
        m->name = carried_name(message);
        return true;
    }
    m->name = qx_registered_name(message);
    if (m->name.empty()) {
        SetLastError(ERROR_INVALID_MESSAGE);
        return false;
    }
    return true;
}

}  // namespace

int qx_bus_start() {
    Bus& b = bus();
    std::lock_guard lock(b.mu);
    if (b.fd >= 0) return 1;
    sockaddr_un a;
    std::string path = socket_path(static_cast<DWORD>(getpid()));
    if (!make_address(path, &a)) return 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int on = 1;
    // bind fails when the path exists, even if no process listens there any more.
    unlink(path.c_str());  // left by an earlier process of the same id
    // SO_PASSCRED is set before bind gives the socket its name, so no datagram can arrive without
    // credentials.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || pipe2(b.stop_pipe, O_CLOEXEC) != 0) {
        close(fd);
        return 0;
    }
    chmod(path.c_str(), 0600);
    b.fd = fd;
    b.path = path;
    b.receiver = std::thread(receive_loop, fd, b.stop_pipe[0]);
    return 1;
}

void qx_bus_stop() {
    Bus& b = bus();
    std::lock_guard lock(b.mu);
    if (b.fd < 0) return;
    char c = 1;
    // If the byte cannot be written the receiver would not wake and the join would hang, so the
    // bus is left running.
    if (write(b.stop_pipe[1], &c, 1) != 1) return;
    // Joining comes before closing; otherwise the receiver could poll a descriptor number already
    // reused for something else.
    b.receiver.join();
    close(b.fd);
    close(b.stop_pipe[0]);
    close(b.stop_pipe[1]);
    unlink(b.path.c_str());
    b.fd = -1;
}

int qx_bus_post_thread(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam) {
    QxBusMessage m;
    m.kind = QX_BUS_THREAD;
    m.thread_id = thread_id;
    m.wParam = wParam;
    m.lParam = lParam;
    DWORD pid = process_of(thread_id);
    // Threads of this process are refused as well; the bus serves other processes.
    if (!pid || pid == static_cast<DWORD>(getpid())) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return 0;
    }
    if (!message_name(message, &m)) return 0;
    if (!send_to(pid, m)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return 0;
    }
    return 1;
}

int qx_bus_post_process(DWORD pid, UINT message, WPARAM wParam, LPARAM lParam) {
    QxBusMessage m;
    m.kind = QX_BUS_WINDOWS;
    m.wParam = wParam;
    m.lParam = lParam;
    if (!message_name(message, &m)) return 0;
    // A failed send returns 0 without setting an error code; message_name sets one when the
    // message has no name.
    return send_to(pid, m);
}

// Gives the number of processes that took the datagram, this one not included. A message without a
// name reaches none and gives 0.
int qx_bus_broadcast(UINT message, WPARAM wParam, LPARAM lParam) {
    int n = 0;
    for (DWORD pid : listening_processes()) n += qx_bus_post_process(pid, message, wParam, lParam);
    return n;
}

// Counts from the start of the process, or from the fork in a child; stopping and restarting the
// bus does not reset it.
unsigned long qx_bus_refused() { return bus().refused; }
