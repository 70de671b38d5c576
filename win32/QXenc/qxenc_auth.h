// Authentication requests of the engine and the password cache: each
// request becomes a cached answer, an answer of the session's credentials,
// of an authentication agent or of an Entelligence login, or a dialog, and
// the answer goes back to the engine as a command. The cache's entries are
// also what the Passwords menu sets and erases.
//
// Everything runs on the user-interface thread. The view hands each request
// to qxenc_auth_request; what the view, the document and the application
// provide comes through QxencAuthHost, so tests run the whole road on a test
// clock with a scripted dialog.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

class QxSet;
struct kvEntCntx;

// Request types (the report types of the engine) and type 14, the menu's
// set-password prompt.
constexpr int QXENC_AUTH_EXCHANGE = 3;
constexpr int QXENC_AUTH_CHALLENGE = 10;
constexpr int QXENC_AUTH_SET_PASSWORD = 14;
constexpr int QXENC_AUTH_IKE_FIRST = 16;
constexpr int QXENC_AUTH_IKE = 24;

// The prompt of a request that has none.
constexpr const char* QXENC_DEFAULT_PROMPT = "\n&Password:";

// Wipes a text's characters before it is emptied or dies.
void qxenc_wipe(std::string& text);

// One site's credentials.
struct SiteCredentials {
    SiteCredentials() = default;
    // A copy of another entry: its texts and flags, with a reference of its
    // own on the context; no agent session (that stays with the original).
    SiteCredentials(const SiteCredentials& other);
    SiteCredentials& operator=(const SiteCredentials&) = delete;
    // Wipes the password, releases the context and ends an open agent
    // session with status 1.
    ~SiteCredentials();

    // Replaces the context; a reference is taken on the new one (null: none).
    void set_context(kvEntCntx* context);
    void clear_secret() { qxenc_wipe(password); }

    std::string site;
    std::string user;
    std::string password;
    std::string prompt;
    std::string policy_message;
    bool authenticated = false;
    bool use_certificate = false;
    std::string profile_path;
    kvEntCntx* context = nullptr;
    int agent_state = -1;
    uintptr_t agent_session = 0;
    bool from_cache = false;
    bool hybrid = false;
    int64_t auth_time = 0;
    bool valid = false;
};

// An authentication agent (the first one the application's agent libraries
// registered). Statuses: 0 done, 1 cancelled, others unexpected.
struct QxencAuthAgent {
    int (*start)(const char* site, char* user, int user_size, uintptr_t* session) = nullptr;
    // Optional: the user name and response at once.
    int (*user_and_response)(const char* site, char* user, int user_size, char* response, int response_size) =
        nullptr;
    int (*respond)(uintptr_t session, const char* prompt, char* response, int response_size) = nullptr;
    int (*end)(uintptr_t session, int status, const char* text) = nullptr;
};

// The application's session credentials (the command line's or the logon's).
struct QxencSessionCredentials {
    std::string user;
    std::string password;
    bool use_certificate = false;
    std::string profile_path;
    kvEntCntx* context = nullptr;  // the application's reference
};

// Results of dialogs (IDOK / IDCANCEL) and boxes (IDYES / IDNO).
class QxencAuthHost {
public:
    virtual ~QxencAuthHost() = default;
    virtual int64_t now() = 0;
    // The site owning the gateway, empty when none.
    virtual std::string site_of_gateway(uint32_t gw) = 0;
    // Sends a command; the set's reference passes in every case. 0 or -1.
    virtual int send(int command, QxSet* set) = 0;
    // Message by string id (132 Internal Error, ...), or by text when id is 0.
    virtual void message(int string_id, const std::string& text) = 0;
    // A yes/no question by string id: 1 for yes.
    virtual int ask(int string_id) = 0;
    virtual void log(const std::string& text) = 0;

    // Option cache_passwords of the site.
    virtual bool cache_passwords(const std::string& site) = 0;
    // The password time limit: on, and its minutes.
    virtual bool time_limit(int* minutes) = 0;
    virtual bool use_entelligence() = 0;
    virtual bool silent() = 0;
    // The desktop-security state: policy messages are kept only at 0.
    virtual int zlan_state() = 0;
    // The document's state (6: the engine is told of changed passwords).
    virtual int document_state() = 0;
    virtual QxencSessionCredentials* session() = 0;
    virtual const QxencAuthAgent* agent() = 0;
    // The path of entrust.ini (empty when none).
    virtual std::string entrust_ini() = 0;
    // kvEntLogin; *context is set in every case (the caller releases it).
    virtual int entrust_login(const char* profile, const char* password, const char* ini, kvEntCntx** context,
                              std::string* msg);
    virtual std::string certificate_name(kvEntCntx* context);
    virtual void set_certfile(const std::string& path) = 0;
    // The Entelligence notice (dialog 227) with its text.
    virtual void entelligence_notice(const std::string& text) = 0;

    // The unified dialog (211) on the entry: IDOK or IDCANCEL.
    virtual int auth_dialog(SiteCredentials& entry, int type, bool authenticated) = 0;
    // The result dialog (129) of a completed authentication.
    virtual int result_dialog(SiteCredentials& entry, bool authenticated) = 0;
};

class PasswordCache {
public:
    explicit PasswordCache(QxencAuthHost& host) : host_(host) {}
    ~PasswordCache();
    PasswordCache(const PasswordCache&) = delete;
    PasswordCache& operator=(const PasswordCache&) = delete;

    // A request that passed the topology check; the set's reference passes.
    void enqueue(int type, QxSet* request);
    // The menu's Set Password for a site: 1 when a password was stored.
    int set_password(const std::string& site);
    // Erases every entry (asking first when ask): 1 when erased.
    int erase_passwords(bool ask);
    // Removes one site's entry: non-zero when there was one.
    int erase_site(const std::string& site);
    // The system time changed (with pwd_erase_on_time_change): every entry
    // counts as expired under a time limit.
    void time_changed();
    // Report type 15: the site is gone.
    void site_removed(const QxSet* report);

    const SiteCredentials* find(const std::string& site) const;
    size_t size() const { return entries_.size(); }
    size_t queued() const { return queue_.size(); }
    QxencAuthHost& host() { return host_; }
    bool busy() const { return busy_; }

private:
    struct Pending {
        int type;
        QxSet* set;
    };
    void handle(int type, QxSet* request);
    void prompt(int type, QxSet* request);
    bool expired(const SiteCredentials& e);
    void drop(const std::string& site);
    void refuse(int type, QxSet* request);
    enum AgentResult { kAgentNone, kAgentOk, kAgentCancel, kAgentFailed };
    AgentResult ask_agent(SiteCredentials& e, int type, bool done, bool authenticated);
    int entelligence(SiteCredentials& e);

    QxencAuthHost& host_;
    std::map<std::string, std::unique_ptr<SiteCredentials>> entries_;
    std::deque<Pending> queue_;
    bool busy_ = false;
    int64_t last_dequeue_ = 0;
    std::string dequeue_site_;
    int64_t last_cancel_ = 0;
};

// Takes a set handed with its one reference (or a new set of count 0) as
// the receiver's one reference.
void qxenc_adopt(QxSet* set);

// Topology check results.
constexpr int QXENC_TOPO_GO_ON = 1;
constexpr int QXENC_TOPO_REFUSE = 2;

// The refused answer to a request: type 3 an empty user name (command 4),
// types 10, 16 and 24 "canceled" under their own number; others none. The
// set's reference passes.
void qxenc_auth_refuse(QxencAuthHost& host, int type, QxSet* request);

// The view's entry point for a request of type 3, 10, 16 or 24 (after the
// topology check gave result): queues it, or answers it as refused. The
// set's reference passes.
int qxenc_auth_request(PasswordCache& cache, int type, QxSet* request, int topology_result = QXENC_TOPO_GO_ON);
