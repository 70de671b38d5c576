// The service records live in "<rundir>/scm.services", one line a service,
// fields separated by tabs; "<rundir>/scm.lock" is flock-ed around every
// read-change-write, and the file is replaced by write-then-rename.

#include "platform/win/service.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/win/object.h"
#include "platform/win/rundir.h"

namespace qxwin {

namespace {

// The loader stops reading at this count, so code that adds records must keep to it: a record past
// the limit would be lost at the next rewrite.
constexpr size_t kMaxServices = 1024;
constexpr size_t kMaxStates = 64;
// Together with kMaxStates this keeps a stored line shorter than the read buffer in with_db; raise
// either only along with that buffer.
constexpr size_t kMaxText = 1024;

// One line of the store in memory. A new field has to go into format and parse at the same
// position, and the field count in parse must rise with it.
struct Record {
    std::string name, display, binary, deps;
    DWORD start_type = SERVICE_DEMAND_START;
    DWORD state = SERVICE_STOPPED;
    // pending holds the states still to come; the four on_ lists are copied from, not used up, so
    // a script can be played again.
    std::vector<DWORD> pending, on_start, on_stop, on_pause, on_continue;
    DWORD start_error = 0;
    DWORD starts = 0, stops = 0, pauses = 0, continues = 0;
    // Set while a service program reports its own states.
    long reporter = 0;
    // These count only while reporter is set; fill leaves them out otherwise.
    DWORD accepted = 0, checkpoint = 0, wait_hint = 0, exit_code = 0;
};

// Serves for manager and service handles alike, told apart by manager_. It holds the name and not
// the record: state is read from the store on each call, so a handle can outlive its service.
class ScmObject : public Object {
public:
    ScmObject(bool manager, std::string name, DWORD access)
        : manager_(manager), name_(std::move(name)), access_(access) {}
    int fd() const override { return -1; }
    bool signalled() override { return false; }
    bool acquire() override { return false; }
    bool manager() const { return manager_; }
    const std::string& name() const { return name_; }
    // All bits of right must be in the access given at opening. A right of 0 always passes, which
    // the second step of ControlService relies on.
    bool may(DWORD right) const { return (access_ & right) == right; }

private:
    bool manager_;
    std::string name_;
    DWORD access_;
};

// A status handle of a service program.
class StatusObject : public Object {
public:
    explicit StatusObject(std::string name) : name_(std::move(name)) {}
    int fd() const override { return -1; }
    bool signalled() override { return false; }
    bool acquire() override { return false; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// Control characters are refused because tab and newline separate the fields and records of the
// store; one inside a name or path would split its line.
bool text_ok(const char* s, size_t max) {
    if (!s) return false;
    size_t n = std::strlen(s);
    if (n > max) return false;
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and being
    // refused where char is signed.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) < 0x20) return false;
    return true;
}

// Windows refuses '/' and '\\' in service names.
bool name_ok(const char* s) { return text_ok(s, 256) && *s && !std::strpbrk(s, "/\\"); }

// The states 2 and 4 become "2,4"; an empty list becomes an empty field, which split_states reads
// back as an empty list.
std::string join(const std::vector<DWORD>& v) {
    std::string out;
    for (DWORD d : v) {
        if (!out.empty()) out += ',';
        out += std::to_string(d);
    }
    return out;
}

bool split_states(const std::string& text, std::vector<DWORD>* out) {
    out->clear();
    if (text.empty()) return true;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        char* end = nullptr;
        unsigned long v = std::strtoul(item.c_str(), &end, 10);
        // strtoul turns an empty item into 0 without complaint, so emptiness is tested by itself:
        // "2,,4" is refused instead of being read as 2, 0, 4.
        if (item.empty() || *end || v > 0xFFFFFFFFul || out->size() >= kMaxStates) return false;
        out->push_back(static_cast<DWORD>(v));
    }
    return true;
}

// The whole text must be one number: "12x" fails because parsing stops at the x. *out is written
// only on success.
bool number(const std::string& text, DWORD* out) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end || v > 0xFFFFFFFFul) return false;
    *out = static_cast<DWORD>(v);
    return true;
}

// The field order here is the file format that parse reads by index. on_service also compares two
// results of this function to see whether a record changed, so a field left out would be neither
// saved nor noticed.
std::string format(const Record& r) {
    std::string line = r.name + '\t' + r.display + '\t' + r.binary + '\t' + r.deps;
    for (DWORD d : {r.start_type, r.state}) line += '\t' + std::to_string(d);
    for (const auto* v : {&r.pending, &r.on_start, &r.on_stop, &r.on_pause, &r.on_continue}) line += '\t' + join(*v);
    for (DWORD d : {r.start_error, r.starts, r.stops, r.pauses, r.continues}) line += '\t' + std::to_string(d);
    line += '\t' + std::to_string(r.reporter);
    for (DWORD d : {r.accepted, r.checkpoint, r.wait_hint, r.exit_code}) line += '\t' + std::to_string(d);
    return line + '\n';
}

// A line that does not read back whole is dropped: a damaged record must
// not reach a caller half-filled.
bool parse(const std::string& line, Record* r) {
    // Splitting by hand keeps empty fields: two tabs in a row give an empty string, which is how
    // an empty script or missing dependencies are stored.
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    // The 21 fields are 4 texts, start type and state, 5 lists, the start error with 4 counters,
    // the reporter and 4 reported values.
    if (f.size() != 21 || !name_ok(f[0].c_str())) return false;
    r->name = f[0];
    r->display = f[1];
    r->binary = f[2];
    r->deps = f[3];
    DWORD reporter = 0;
    // The chain ends at the first bad field and leaves the later ones unset, so a caller must
    // discard the record when this returns false.
    bool ok = number(f[4], &r->start_type) && number(f[5], &r->state) && split_states(f[6], &r->pending) &&
              split_states(f[7], &r->on_start) && split_states(f[8], &r->on_stop) &&
              split_states(f[9], &r->on_pause) && split_states(f[10], &r->on_continue) &&
              number(f[11], &r->start_error) && number(f[12], &r->starts) && number(f[13], &r->stops) &&
              number(f[14], &r->pauses) && number(f[15], &r->continues) && number(f[16], &reporter) &&
              number(f[17], &r->accepted) && number(f[18], &r->checkpoint) && number(f[19], &r->wait_hint) &&
              number(f[20], &r->exit_code);
    r->reporter = static_cast<long>(reporter);
    return ok;
}

// Runs fn over every record with the lock held; fn returns whether it
// changed them. false (with the last error set) when the store cannot be used.
bool with_db(const std::function<bool(std::vector<Record>&)>& fn) {
    // fn must not call anything that comes back into with_db. Each call opens the lock file anew,
    // and flock treats two opens as rivals even within one process, so a nested call would wait
    // for itself forever.
    std::string lock_path = qx_rundir_path("scm", ".lock");
    std::string data_path = qx_rundir_path("scm", ".services");
    if (lock_path.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // The lock has a file of its own because the rename below replaces the data file, and a lock
    // on the old one would no longer keep out those who open the new one. O_CLOEXEC keeps a
    // started program from inheriting the descriptor and with it the lock.
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // A signal can interrupt the wait, which is then taken up again.
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::vector<Record> recs;
    // A store that does not exist yet reads as an empty list, so the first writer creates it.
    if (FILE* f = std::fopen(data_path.c_str(), "re")) {
        char buf[8192];
        // A full record fits the buffer: a name of 256, three texts of 1024, five lists of 64
        // numbers at up to 11 characters each (3520) and a dozen single numbers come to about 7000
        // bytes.
        while (std::fgets(buf, sizeof buf, f) && recs.size() < kMaxServices) {
            std::string line(buf);
            if (line.empty() || line.back() != '\n') continue;
            line.pop_back();
            Record r;
            if (parse(line, &r)) recs.push_back(std::move(r));
        }
        std::fclose(f);
    }
    // The result tells whether the store could be used, not whether fn found its service; callers
    // carry that out through captured variables such as found or err.
    bool ok = true;
    if (fn(recs)) {
        std::string tmp = data_path + ".new";
        // O_TRUNC clears what an interrupted earlier write may have left under this name.
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        std::string all;
        for (const auto& r : recs) all += format(r);
        // A short write counts as a failure, since renaming a partial file would lose the records
        // at its end.
        ok = fd >= 0 && write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
        if (fd >= 0) close(fd);
        // rename swaps the file in one step, so a process that dies before it leaves the old
        // records in place.
        ok = ok && rename(tmp.c_str(), data_path.c_str()) == 0;
        if (!ok) {
            unlink(tmp.c_str());
            SetLastError(ERROR_ACCESS_DENIED);
        }
    }
    close(lock);  // drops the flock
    return ok;
}

// The pointer goes into the vector: it holds only until recs grows or shrinks, and not beyond the
// with_db callback.
Record* find(std::vector<Record>& recs, const std::string& name) {
    for (auto& r : recs)
        if (strcasecmp(r.name.c_str(), name.c_str()) == 0) return &r;
    return nullptr;
}

bool pending_state(DWORD s) {
    return s == SERVICE_START_PENDING || s == SERVICE_STOP_PENDING || s == SERVICE_CONTINUE_PENDING ||
           s == SERVICE_PAUSE_PENDING;
}

// A service program that died without reporting stopped has stopped.
bool drop_dead_reporter(Record& r) {
    // Signal 0 sends nothing and just asks whether the process exists. EPERM means that it does
    // but belongs to another user, so it still counts as alive.
    if (r.reporter == 0 || kill(static_cast<pid_t>(r.reporter), 0) == 0 || errno == EPERM) return false;
    r.reporter = 0;
    r.state = SERVICE_STOPPED;
    r.pending.clear();
    return true;
}

// A reporting program supplies its own figures. For a scripted service the accepted controls
// follow from the state: none while stopped or pending, stop and pause/continue while running or
// paused.
void fill(const Record& r, SERVICE_STATUS* s) {
    *s = SERVICE_STATUS{};
    s->dwCurrentState = r.state;
    if (r.reporter) {
        s->dwControlsAccepted = r.accepted;
        s->dwCheckPoint = r.checkpoint;
        s->dwWaitHint = r.wait_hint;
        s->dwWin32ExitCode = r.exit_code;
    } else if (!pending_state(r.state) && r.state != SERVICE_STOPPED) {
        s->dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
    }
}

// Enters a scripted sequence: its first state now, the rest queued.
void enter(Record& r, const std::vector<DWORD>& seq) {
    // An empty script leaves the state and the queue as they were; the control still succeeds.
    if (seq.empty()) return;
    r.state = seq.front();
    // With the default start script 2, 4 the state becomes 2 and 4 waits in pending. assign also
    // drops whatever an earlier script had left.
    r.pending.assign(seq.begin() + 1, seq.end());
}

// Handlers of the services whose program runs in this process.
struct Handlers {
    // ControlService takes this mutex while it holds the store's lock. RegisterServiceCtrlHandler
    // takes it only after its store access is over, so the two locks are never taken in opposite
    // order.
    std::mutex mutex;
    std::map<std::string, qx_service_handler> map;  // by lower-case name
};

Handlers& handlers() {
    static Handlers h;
    return h;
}

// Keys of the handler map go through here so that they match without regard to case, as find does.
// tolower needs the unsigned cast, being undefined for negative values other than EOF.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Turns a handle into a service object that holds the given right. A manager handle has the same
// type, so it must be turned away by its flag.
std::shared_ptr<ScmObject> service_of(HANDLE h, DWORD right) {
    auto obj = lookup_as<ScmObject>(h);
    if (obj && obj->manager()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (obj && !obj->may(right)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return obj;
}

}  // namespace

}  // namespace qxwin

using namespace qxwin;

// The requested access is only stored here and is tested when a call needs it. The store is not
// touched, so success says nothing about the run directory.
HANDLE OpenSCManager(const char* machine, const char* database, DWORD access) {
    if (machine && *machine) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (database && std::strcmp(database, "ServicesActive") != 0) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    HANDLE h = make_handle(std::make_shared<ScmObject>(true, std::string(), access));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE OpenService(HANDLE manager, const char* name, DWORD access) {
    auto m = lookup_as<ScmObject>(manager);
    if (!m) return nullptr;
    if (!m->manager()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!name_ok(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Stored names are never empty, as name_ok refuses those, so an empty found means no such
    // service. The handle then carries the stored spelling, not the caller's.
    std::string found;
    if (!with_db([&](std::vector<Record>& recs) {
            if (Record* r = find(recs, name)) found = r->name;
            return false;
        }))
        return nullptr;
    if (found.empty()) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    HANDLE h = make_handle(std::make_shared<ScmObject>(false, found, access));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

int CloseServiceHandle(HANDLE h) {
    // The lookup comes first so that only manager and service handles go on to CloseHandle.
    if (!lookup_as<ScmObject>(h)) return 0;
    return CloseHandle(h);
}

namespace {

// Runs fn on the service's record; fn returns 0 on success or the error.
int on_service(HANDLE service, DWORD right, const std::function<int(Record&)>& fn) {
    auto s = service_of(service, right);
    if (!s) return 0;
    // Stays in place when the record is gone, for instance after DeleteService through another
    // handle.
    int err = ERROR_SERVICE_DOES_NOT_EXIST;
    bool changed = false;
    if (!with_db([&](std::vector<Record>& recs) {
            Record* r = find(recs, s->name());
            if (!r) return false;
            // Done before fn runs, so fn never sees a dead program's state; a service left running
            // by one can be started again at once.
            changed = drop_dead_reporter(*r);
            std::string before = format(*r);
            err = fn(*r);
            // The file is rewritten only when something changed, whatever fn returned: a start
            // that fails with the scripted error still has its counter saved.
            return changed || format(*r) != before;
        }))
        return 0;
    SetLastError(static_cast<uint32_t>(err));
    return err == 0 ? 1 : 0;
}

}  // namespace

int QueryServiceStatus(HANDLE service, SERVICE_STATUS* status) {
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return on_service(service, SERVICE_QUERY_STATUS, [&](Record& r) {
        fill(r, status);
        // The move comes after fill, so each state is seen at least once. After a default start
        // the first query reports 2 and moves on to 4; the second reports 4 and, with the queue
        // empty, so do later ones.
        if (!r.pending.empty()) {
            r.state = r.pending.front();
            r.pending.erase(r.pending.begin());
        }
        return 0;
    });
}

int StartService(HANDLE service, DWORD, const char**) {
    return on_service(service, SERVICE_START, [&](Record& r) {
        if (r.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
        if (r.start_type == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
        // Counted before the scripted error is looked at, so failed attempts show in starts;
        // refusals for a running or disabled service do not.
        ++r.starts;
        if (r.start_error) return static_cast<int>(r.start_error);
        enter(r, r.on_start);
        return 0;
    });
}

int ControlService(HANDLE service, DWORD control, SERVICE_STATUS* status) {
    // A control outside these four leaves right at 0 and is refused below.
    DWORD right = control == SERVICE_CONTROL_STOP                                          ? SERVICE_STOP
                  : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE ? SERVICE_PAUSE_CONTINUE
                  : control == SERVICE_CONTROL_INTERROGATE                                  ? SERVICE_INTERROGATE
                                                                                            : 0;
    if (!status || right == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    qx_service_handler deliver = nullptr;
    std::string name;
    int ok = on_service(service, right, [&](Record& r) {
        if (r.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
        // Answered from the record even when a program reports the state; its handler is not
        // called.
        if (control == SERVICE_CONTROL_INTERROGATE) {
            fill(r, status);
            return 0;
        }
        if (r.reporter) {
            // The program decides; only one running here can be reached.
            Handlers& h = handlers();
            std::lock_guard lock(h.mutex);
            auto it = h.map.find(lower(r.name));
            // Handlers are plain function pointers of this process, so the reporter must be this
            // process and must have registered one.
            if (r.reporter != getpid() || it == h.map.end()) return ERROR_SERVICE_REQUEST_TIMEOUT;
            DWORD need = control == SERVICE_CONTROL_STOP ? SERVICE_ACCEPT_STOP : SERVICE_ACCEPT_PAUSE_CONTINUE;
            if (!(r.accepted & need)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            // Only noted here and called after on_service has returned, when both the mutex and
            // the store's lock are free.
            deliver = it->second;
            name = r.name;
            return 0;
        }
        if (pending_state(r.state)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        if (control == SERVICE_CONTROL_STOP) {
            ++r.stops;
            enter(r, r.on_stop);
        } else if (control == SERVICE_CONTROL_PAUSE) {
            ++r.pauses;
            // Pausing a service that is already paused succeeds and is counted but changes
            // nothing; continue below does the same for a running one.
            if (r.state == SERVICE_RUNNING) enter(r, r.on_pause);
        } else {
            ++r.continues;
            if (r.state == SERVICE_PAUSED) enter(r, r.on_continue);
        }
        fill(r, status);
        return 0;
    });
    if (!ok || !deliver) return ok;
    // The handler reports through SetServiceStatus, which takes the lock.
    deliver(control);
    // Reads the record again to return what the handler reported. The right was checked in the
    // first step, hence 0. Counting here means that refused controls are not counted.
    return on_service(service, 0, [&](Record& r) {
        if (control == SERVICE_CONTROL_STOP) ++r.stops;
        if (control == SERVICE_CONTROL_PAUSE) ++r.pauses;
        if (control == SERVICE_CONTROL_CONTINUE) ++r.continues;
        fill(r, status);
        return 0;
    });
}

HANDLE CreateService(HANDLE manager, const char* name, const char* display_name, DWORD access, DWORD,
                     DWORD start_type, DWORD, const char* binary_path, const char* dependencies) {
    auto m = lookup_as<ScmObject>(manager);
    if (!m) return nullptr;
    if (!m->manager()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!m->may(SC_MANAGER_CREATE_SERVICE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The binary path is required, as text_ok refuses null, while display name and dependencies
    // may be null. Start types 0 to 4 pass.
    if (!name_ok(name) || (display_name && !text_ok(display_name, kMaxText)) || !text_ok(binary_path, kMaxText) ||
        (dependencies && !text_ok(dependencies, kMaxText)) || start_type > SERVICE_DISABLED) {
        SetLastError(!name_ok(name) ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Set inside the callback because with_db returns true when fn merely declines to write.
    int err = 0;
    if (!with_db([&](std::vector<Record>& recs) {
            // Looked up and added under one lock, so two processes cannot both create the same
            // name.
            if (find(recs, name)) {
                err = ERROR_SERVICE_EXISTS;
                return false;
            }
            if (recs.size() >= kMaxServices) {
                err = ERROR_NOT_ENOUGH_MEMORY;
                return false;
            }
            Record r;
            r.name = name;
            r.display = display_name ? display_name : name;
            r.binary = binary_path;
            r.deps = dependencies ? dependencies : "";
            r.start_type = start_type;
            // A new service plays the default scripts, so it can be started and stopped without
            // qx_service_set_script.
            qx_service_script defaults;
            r.on_start = defaults.on_start;
            r.on_stop = defaults.on_stop;
            r.on_pause = defaults.on_pause;
            r.on_continue = defaults.on_continue;
            recs.push_back(std::move(r));
            return true;
        }))
        return nullptr;
    if (err) {
        SetLastError(static_cast<uint32_t>(err));
        return nullptr;
    }
    HANDLE h = make_handle(std::make_shared<ScmObject>(false, name, access));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

int DeleteService(HANDLE service) {
    auto s = service_of(service, SERVICE_DELETE);
    if (!s) return 0;
    bool found = false;
    if (!with_db([&](std::vector<Record>& recs) {
            // Removal does not wait for the service to stop or for other handles to close; calls
            // through those then find no record.
            found = std::erase_if(recs, [&](const Record& r) {
                        return strcasecmp(r.name.c_str(), s->name().c_str()) == 0;
                    }) > 0;
            return found;
        }))
        return 0;
    SetLastError(found ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST);
    return found ? 1 : 0;
}

int StartServiceCtrlDispatcher(const char* name, qx_service_main main) {
    if (!name_ok(name) || !main) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    qx_service_info info;
    // Used to check that the service is installed and to get its stored spelling for argv[0].
    if (!qx_service_info_get(name, &info)) return 0;
    std::string arg0 = info.name;
    // argv points into a local string, so main must not keep it after returning. The list ends in
    // null, as for a C main.
    char* argv[] = {arg0.data(), nullptr};
    main(1, argv);
    return 1;
}

HANDLE RegisterServiceCtrlHandler(const char* name, qx_service_handler handler) {
    if (!name_ok(name) || !handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    qx_service_info info;
    if (!qx_service_info_get(name, &info)) return nullptr;
    {
        Handlers& h = handlers();
        std::lock_guard lock(h.mutex);
        // Registering again for the same service replaces the earlier handler.
        h.map[lower(info.name)] = handler;
    }
    return make_handle(std::make_shared<StatusObject>(info.name));
}

int SetServiceStatus(HANDLE status_handle, const SERVICE_STATUS* status) {
    auto st = lookup_as<StatusObject>(status_handle);
    if (!st) return 0;
    // States run from 1 to 7 without gaps, so the two comparisons cover them all.
    if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool found = false;
    if (!with_db([&](std::vector<Record>& recs) {
            Record* r = find(recs, st->name());
            if (!r) return false;
            found = true;
            r->state = status->dwCurrentState;
            r->pending.clear();
            // From here on controls go to this process's handler instead of the scripts. Reporting
            // stopped clears the mark, so the next StartService plays the start script again.
            r->reporter = status->dwCurrentState == SERVICE_STOPPED ? 0 : getpid();
            r->accepted = status->dwControlsAccepted;
            r->checkpoint = status->dwCheckPoint;
            r->wait_hint = status->dwWaitHint;
            r->exit_code = status->dwWin32ExitCode;
            return true;
        }))
        return 0;
    SetLastError(found ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST);
    return found ? 1 : 0;
}

int qx_service_set_script(const char* name, const qx_service_script& s) {
    auto states_ok = [](const std::vector<DWORD>& v) { return v.size() <= kMaxStates; };
    if (!name_ok(name) || !states_ok(s.pending) || !states_ok(s.on_start) || !states_ok(s.on_stop) ||
        !states_ok(s.on_pause) || !states_ok(s.on_continue)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return with_db([&](std::vector<Record>& recs) {
               Record* r = find(recs, name);
               if (!r) {
                   if (recs.size() >= kMaxServices) return false;
                   recs.emplace_back();
                   r = &recs.back();
                   r->name = name;
                   r->display = name;
               }
               // An installed service keeps its display name, binary and dependencies. All else is
               // reset through a fresh Record, which also zeroes the counters and forgets a
               // reporting program.
               std::string display = r->display, binary = r->binary, deps = r->deps;
               *r = Record{};
               r->name = name;
               r->display = display;
               r->binary = binary;
               r->deps = deps;
               r->start_type = s.start_type;
               r->state = s.state;
               r->pending = s.pending;
               r->on_start = s.on_start;
               r->on_stop = s.on_stop;
               r->on_pause = s.on_pause;
               r->on_continue = s.on_continue;
               r->start_error = s.start_error;
               return true;
           })
               ? 1
               : 0;
}

// Unlike QueryServiceStatus this leaves the script where it is, so a test can look at state and
// pending without using them up. info stays untouched when the service is not found.
int qx_service_info_get(const char* name, qx_service_info* info) {
    if (!name_ok(name) || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool found = false;
    if (!with_db([&](std::vector<Record>& recs) {
            Record* r = find(recs, name);
            if (!r) return false;
            found = true;
            // A dead program's state is corrected before the copy, and returning changed saves the
            // correction.
            bool changed = drop_dead_reporter(*r);
            info->name = r->name;
            info->display_name = r->display;
            info->binary_path = r->binary;
            info->dependencies = r->deps;
            info->start_type = r->start_type;
            info->state = r->state;
            info->pending = r->pending;
            info->starts = r->starts;
            info->stops = r->stops;
            info->pauses = r->pauses;
            info->continues = r->continues;
            return changed;
        }))
        return 0;
    SetLastError(found ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST);
    return found ? 1 : 0;
}

void qx_service_reset() {
    // Writes an empty store instead of deleting the file. Handlers registered in this process stay
    // in their map.
    with_db([](std::vector<Record>& recs) {
        recs.clear();
        return true;
    });
}
