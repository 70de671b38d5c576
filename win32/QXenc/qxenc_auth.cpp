#include "win32/QXenc/qxenc_auth.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "platform/ui/uitypes.h"
#include "platform/win/token.h"
#include "qxuserc/client/qxuserc_entrust.h"

void qxenc_wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

SiteCredentials::SiteCredentials(const SiteCredentials& o)
    : site(o.site),
      user(o.user),
      password(o.password),
      prompt(o.prompt),
      policy_message(o.policy_message),
      authenticated(o.authenticated),
      use_certificate(o.use_certificate),
      profile_path(o.profile_path),
      from_cache(o.from_cache),
      hybrid(o.hybrid),
      auth_time(o.auth_time),
      valid(o.valid) {
    set_context(o.context);
}

SiteCredentials::~SiteCredentials() {
    qxenc_wipe(password);
    set_context(nullptr);
}

void SiteCredentials::set_context(kvEntCntx* c) {
    if (c == context) return;
    if (c && kvEntAddRefContext(c) != 0) c = nullptr;
    if (context) kvEntReleaseContext(&context);
    context = c;
}

int QxencAuthHost::entrust_login(const char* profile, const char* password, const char* ini, kvEntCntx** context,
                                 std::string* msg) {
    char text[256] = "";
    const int st = kvEntLogin(profile, password, ini, context, text, sizeof text);
    if (msg) *msg = text;
    return st;
}

std::string QxencAuthHost::certificate_name(kvEntCntx* context) {
    char name[1024] = "";
    if (kvEntGetUserName(context, name, sizeof name) != 0) return "";
    return name;
}

namespace {

// The members a request type needs.
bool has_required(int type, const QxSet* set) {
    static const char* const kExchange[] = {"src", "dst", "gw", "packet_id", nullptr};
    static const char* const kChallenge[] = {"gw", "packet_id", nullptr};
    static const char* const kIke[] = {"gw", nullptr};
    static const char* const kSite[] = {"sitename", nullptr};
    const char* const* names = nullptr;
    switch (type) {
    case QXENC_AUTH_EXCHANGE: names = kExchange; break;
    case QXENC_AUTH_CHALLENGE: names = kChallenge; break;
    case QXENC_AUTH_IKE_FIRST:
    case QXENC_AUTH_IKE: names = kIke; break;
    case QXENC_AUTH_SET_PASSWORD: names = kSite; break;
    default: return false;
    }
    for (; *names; ++names) {
        const char* v = qxobj_get_str(set, *names);
        if (!v || !*v) return false;
    }
    if (type == QXENC_AUTH_SET_PASSWORD) return true;
    // Addresses and ids are numbers (hex or decimal): anything else is a
    // damaged request, not address 0.
    for (const char* n : {"src", "dst", "gw", "packet_id"}) {
        const char* v = qxobj_get_str(set, n);
        if (!*v) continue;
        char* end = nullptr;
        (void)std::strtoul(v, &end, 0);
        if (*end) return false;
    }
    return true;
}

bool flag(const QxSet* set, const char* name) { return set && set->find_member(QxAtom(name)) != nullptr; }

std::string text_of(const QxSet* set, const char* name) {
    const char* v = set ? qxobj_get_str(set, name) : nullptr;
    return v ? v : "";
}

// The command that answers a request type.
int command_of(int type) { return type == QXENC_AUTH_EXCHANGE ? 4 : type; }

bool caches_by_prompt(const std::string& prompt) {
    for (const char* p : {"Ironmoss authentication", "Ironmoss password", "OS password"})
        if (prompt.find(p) != std::string::npos) return true;
    return false;
}

bool valid_ini(const std::string& ini) { return !ini.empty() && ini.size() <= 259; }

constexpr const char* kNoIni = "Could not find entrust.ini file.\nPlease specify its location from the main menu.";

}  // namespace

// Makes the caller's set ours with exactly one reference: a new set (count
// 0) gets its first one, a set handed with its reference keeps it.
void qxenc_adopt(QxSet* set) {
    if (set && QxSet_ref(set) > 1) QxSet_unref(set);
}

namespace {

// Owns the one reference of a request set.
struct Held {
    QxSet* set;
    explicit Held(QxSet* s) : set(s) { qxenc_adopt(set); }
    ~Held() { QxSet_unref(set); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

}  // namespace

void qxenc_auth_refuse(QxencAuthHost& host, int type, QxSet* request) {
    Held held(request);
    if (!request) return;
    QxSet* answer = qxobj_copy(request);
    if (type == QXENC_AUTH_EXCHANGE) qxobj_set_str(answer, "user_name", "");
    else if (type == QXENC_AUTH_CHALLENGE || type == QXENC_AUTH_IKE_FIRST || type == QXENC_AUTH_IKE)
        qxobj_set_str(answer, "canceled", "");
    else {
        QxSet_unref(answer);
        return;
    }
    if (host.send(command_of(type), answer) != 0) host.message(132, "");
}

int qxenc_auth_request(PasswordCache& cache, int type, QxSet* request, int topology_result) {
    if (topology_result == QXENC_TOPO_REFUSE) {
        qxenc_auth_refuse(cache.host(), type, request);
        return 0;
    }
    cache.enqueue(type, request);
    return 0;
}

PasswordCache::~PasswordCache() {
    for (Pending& p : queue_) QxSet_unref(p.set);
    while (!entries_.empty()) drop(entries_.begin()->first);
}

void PasswordCache::drop(const std::string& site) {
    auto it = entries_.find(site);
    if (it == entries_.end()) return;
    std::unique_ptr<SiteCredentials> gone = std::move(it->second);
    entries_.erase(it);
    const QxencAuthAgent* agent = host_.agent();
    if (gone->agent_session && agent && agent->end) agent->end(gone->agent_session, 1, "");
    gone->agent_session = 0;
}

bool PasswordCache::expired(const SiteCredentials& e) {
    int minutes = 0;
    if (!host_.time_limit(&minutes)) return false;
    return !e.valid || e.auth_time + static_cast<int64_t>(minutes) * 60 < host_.now();
}

const SiteCredentials* PasswordCache::find(const std::string& site) const {
    auto it = entries_.find(site);
    return it == entries_.end() ? nullptr : it->second.get();
}

void PasswordCache::enqueue(int type, QxSet* request) {
    if (last_dequeue_ == 0) dequeue_site_.clear();
    if (busy_) {
        qxenc_adopt(request);
        queue_.push_back({type, request});
        return;
    }
    handle(type, request);
}

void PasswordCache::handle(int type, QxSet* request) {
    busy_ = true;
    prompt(type, request);
    busy_ = false;
    while (!queue_.empty()) {
        if (host_.now() - last_dequeue_ >= 2) {
            last_dequeue_ = host_.now();
            Pending next = queue_.front();
            queue_.pop_front();
            dequeue_site_ = text_of(next.set, "sitename");
            busy_ = true;
            prompt(next.type, next.set);
            busy_ = false;
        } else {
            // Too many at once: the rest are refused, so the engine ends
            // their sessions now instead of holding packets until its
            // time-outs.
            std::deque<Pending> flushed;
            flushed.swap(queue_);
            for (Pending& p : flushed) qxenc_auth_refuse(host_, p.type, p.set);
        }
    }
}

PasswordCache::AgentResult PasswordCache::ask_agent(SiteCredentials& e, int type, bool done, bool authenticated) {
    const QxencAuthAgent* agent = host_.agent();
    if (!agent) return kAgentNone;
    int st = 0;
    if (done) {
        if (agent->end) st = agent->end(e.agent_session, authenticated ? 0 : -1, e.prompt.c_str());
        e.agent_state = -1;
        e.agent_session = 0;
        st = 0;
    } else if (!e.user.empty()) {
        const int size = type == QXENC_AUTH_EXCHANGE || type == QXENC_AUTH_CHALLENGE ? 108 : 4096;
        std::string response(static_cast<size_t>(size), '\0');
        st = agent->respond ? agent->respond(e.agent_session, e.prompt.c_str(), response.data(), size) : -1;
        if (st == 0) {
            qxenc_wipe(e.password);
            e.password.assign(response.c_str());
        }
        OPENSSL_cleanse(response.data(), response.size());
    } else if (type == QXENC_AUTH_SET_PASSWORD || (type == QXENC_AUTH_IKE_FIRST && !e.hybrid)) {
        if (!agent->user_and_response) return kAgentNone;
        char user[256] = "";
        char response[256] = "";
        st = agent->user_and_response(e.site.c_str(), user, sizeof user, response, sizeof response);
        user[255] = response[255] = 0;
        if (st == 0) {
            e.user = user;
            qxenc_wipe(e.password);
            e.password = response;
        }
        OPENSSL_cleanse(response, sizeof response);
    } else {
        char user[256] = "";
        uintptr_t session = 0;
        st = agent->start ? agent->start(e.site.c_str(), user, sizeof user, &session) : -1;
        user[255] = 0;
        if (st == 0) {
            e.user = user;
            e.agent_session = session;
            e.agent_state = 0;
        }
    }
    if (st == 0) return kAgentOk;
    if (st == 1) return kAgentCancel;
    host_.log("OnGetPasswordBody: Unexpected reply from GetResponseFromGuilib");
    return kAgentFailed;
}

int PasswordCache::entelligence(SiteCredentials& e) {
    const std::string ini = host_.entrust_ini();
    if (!valid_ini(ini)) {
        host_.message(0, kNoIni);
        return static_cast<int>(ini.size());
    }
    kvEntCntx* ctx = nullptr;
    std::string msg;
    const int st = host_.entrust_login(nullptr, nullptr, ini.c_str(), &ctx, &msg);
    if (st == 0) {
        e.use_certificate = true;
        e.profile_path.clear();
        qxenc_wipe(e.password);
        e.set_context(ctx);
        e.user = host_.certificate_name(ctx);
        char* name = nullptr;
        kvEntGetProfileName(ctx, &name);
        if (name) {
            host_.set_certfile(name);
            std::free(name);
        }
    } else if (st == -8598) {
        host_.entelligence_notice("You can change the selection also from 'Certificates' menu.");
    }
    if (ctx) kvEntReleaseContext(&ctx);
    return st;
}

void PasswordCache::prompt(int type, QxSet* request) {
    Held held(request);
    if (!request || !has_required(type, request)) {
        host_.message(132, "");
        return;
    }
    std::string site;
    if (type == QXENC_AUTH_SET_PASSWORD) {
        site = text_of(request, "sitename");
    } else {
        unsigned gw = 0;
        qxobj_get_uint(request, "gw", &gw);
        site = host_.site_of_gateway(gw);
    }
    if (site.empty()) {
        host_.message(132, "");
        return;
    }
    std::string prompt_text = text_of(request, "prompt");
    if (prompt_text.empty()) prompt_text = QXENC_DEFAULT_PROMPT;
    const std::string policy = host_.zlan_state() == 0 ? text_of(request, "policy_message") : "";

    if (const SiteCredentials* old = find(site); old && expired(*old)) drop(site);
    auto it = entries_.find(site);
    SiteCredentials* entry = it == entries_.end() ? nullptr : it->second.get();
    bool usable = entry != nullptr;
    if (usable && (type == QXENC_AUTH_CHALLENGE || type == QXENC_AUTH_IKE))
        usable = host_.cache_passwords(site) && !entry->password.empty();

    std::string user;
    bool done = false, authenticated = false, hybrid = false;
    if (type == QXENC_AUTH_CHALLENGE) {
        user = text_of(request->find_member(QxAtom("request")), "name");
        const QxSet* reply = request->find_member(QxAtom("reply"));
        done = flag(reply, "done");
        authenticated = flag(reply, "authenticated");
    } else if (type != QXENC_AUTH_EXCHANGE) {
        user = text_of(request, "user");
        done = flag(request, "done");
        authenticated = flag(request, "authenticated");
        hybrid = flag(request, "is_hybrid");
    }
    if (entry && done && !authenticated) usable = false;
    // An entry that kept no password (cache_passwords off) only fills the
    // dialog's user name: answering from it would send an empty password
    // for good.
    if (entry && (type == QXENC_AUTH_SET_PASSWORD || type == QXENC_AUTH_IKE_FIRST || type == QXENC_AUTH_EXCHANGE) &&
        !hybrid && !done && entry->password.empty() && !entry->context)
        usable = false;

    // The answer's credentials.
    std::string a_user, a_password, a_profile;
    bool a_cert = false;
    kvEntCntx* a_context = nullptr;
    bool ok = false;
    bool cached = false;
    auto take_entry = [&](const SiteCredentials& e) {
        a_user = e.user;
        a_password = e.password;
        a_cert = e.use_certificate;
        a_profile = e.profile_path;
        a_context = e.context;
    };
    QxencSessionCredentials* session = host_.session();
    bool answered = false;
    if (usable && !done) {
        take_entry(*entry);
        entry->from_cache = true;
        cached = true;
        ok = true;
        answered = true;
    } else if (session && (!session->user.empty() || session->use_certificate)) {
        if (session->use_certificate && !session->context) {
            const std::string ini = host_.entrust_ini();
            if (!valid_ini(ini)) return;
            kvEntCntx* ctx = nullptr;
            std::string msg;
            if (host_.entrust_login(session->profile_path.c_str(), session->password.c_str(), ini.c_str(), &ctx,
                                    &msg) != 0) {
                if (ctx) kvEntReleaseContext(&ctx);
                return;
            }
            session->context = ctx;
            session->user = host_.certificate_name(ctx);
        }
        a_user = session->user;
        a_password = session->password;
        a_cert = session->use_certificate;
        a_profile = session->profile_path;
        a_context = session->context;
        ok = !(done && !authenticated);
        answered = true;
    }

    if (!answered) {
        if (!entry) {
            auto made = std::make_unique<SiteCredentials>();
            made->site = site;
            made->user = user;
            made->auth_time = host_.now();
            made->valid = true;
            entry = made.get();
            entries_[site] = std::move(made);
        } else if (!user.empty()) {
            entry->user = user;
        }
        entry->prompt = prompt_text;
        entry->policy_message = policy;
        entry->authenticated = authenticated;
        entry->hybrid = hybrid;
        bool show = true;
        AgentResult agent = ask_agent(*entry, type, done, authenticated);
        if (agent == kAgentNone && type != QXENC_AUTH_IKE && type != QXENC_AUTH_CHALLENGE &&
            type != QXENC_AUTH_EXCHANGE && host_.use_entelligence() && !done) {
            const int st = entelligence(*entry);
            if (st == -8598) {
                agent = kAgentCancel;
            } else if (st != -8689) {
                agent = kAgentOk;
            }
        }
        if (agent == kAgentOk) {
            ok = true;
            show = false;
        } else if (agent != kAgentNone) {
            ok = false;
            show = false;
        }
        if (show) {
            const int64_t now = host_.now();
            if (last_cancel_ != 0 && now - last_cancel_ <= 2) {
                ok = false;
            } else if (entry->from_cache && done && authenticated && policy.empty()) {
                ok = true;
            } else if (host_.silent()) {
                ok = false;
            } else {
                const int r = done ? host_.result_dialog(*entry, authenticated)
                                   : host_.auth_dialog(*entry, type, authenticated);
                ok = r == IDOK;
                entry->from_cache = false;
            }
        }
        if (ok && done && !authenticated) ok = false;
        if (ok) {
            take_entry(*entry);
            bool keep = true;
            const bool by_prompt = type == QXENC_AUTH_CHALLENGE || (type == QXENC_AUTH_IKE && hybrid);
            const bool by_option = type == QXENC_AUTH_EXCHANGE || (type == QXENC_AUTH_IKE_FIRST && hybrid);
            if (by_prompt) keep = host_.cache_passwords(site) && caches_by_prompt(entry->prompt);
            else if (by_option) keep = host_.cache_passwords(site);
            if (!keep) entry->clear_secret();
            entry->prompt.clear();
            entry->policy_message.clear();
            if (done && authenticated) {
                entry->auth_time = host_.now();
                entry->valid = true;
            }
            cached = entry->from_cache;
        } else {
            const int64_t now = host_.now();
            if (now - last_cancel_ > 2) last_cancel_ = now;
            drop(site);
            entry = nullptr;
        }
    }
    if (!ok) {
        qxenc_wipe(a_user);
        qxenc_wipe(a_password);
        a_profile.clear();
        a_context = nullptr;
    }

    if (type == QXENC_AUTH_SET_PASSWORD) {
        qxenc_wipe(a_password);
        return;
    }
    QxSet* answer = qxobj_copy(request);
    qxobj_set_str(answer, "user_name", a_user.c_str());
    qxobj_set_str(answer, "user_password", a_password.c_str());
    qxenc_wipe(a_password);
    uint32_t token = 0;
    if (a_cert) {
        qxobj_set_str(answer, "auth_type", "certfile");
        // The engine releases the reference handed with the token.
        if (a_context && !done && kvEntAddRefContext(a_context) == 0) {
            token = qx_token_put(a_context);
            qxobj_set_typed(answer, "et_ctx", kQxTypedHex, static_cast<int32_t>(token));
        }
    } else {
        qxobj_set_str(answer, "auth_type", "static_password");
    }
    const SiteCredentials* now_entry = find(site);
    if (!cached || !now_entry || !now_entry->authenticated) qxobj_set_str(answer, "full_authentication", "");
    if (!ok && type != QXENC_AUTH_EXCHANGE) qxobj_set_str(answer, "canceled", "");
    if (host_.send(command_of(type), answer) != 0) {
        if (token) {
            auto* c = static_cast<kvEntCntx*>(qx_token_take(token));
            kvEntReleaseContext(&c);
        }
        host_.message(132, "");
    }
}

int PasswordCache::set_password(const std::string& site) {
    if (busy_) return 0;
    busy_ = true;
    auto fresh = std::make_unique<SiteCredentials>();
    const SiteCredentials* old = find(site);
    if (old) {
        fresh = std::make_unique<SiteCredentials>(*old);
        fresh->clear_secret();
    }
    fresh->site = site;
    fresh->prompt = QXENC_DEFAULT_PROMPT;
    int stored = 0;
    if (host_.auth_dialog(*fresh, QXENC_AUTH_SET_PASSWORD, false) == IDOK) {
        bool replace = true;
        if (old) replace = host_.ask(125) == 1;
        if (replace) {
            if (SiteCredentials* prev = old ? entries_[site].get() : nullptr) {
                fresh->agent_state = prev->agent_state;
                fresh->agent_session = prev->agent_session;
                prev->agent_session = 0;
            }
            fresh->prompt.clear();
            fresh->auth_time = host_.now();
            fresh->valid = true;
            entries_[site] = std::move(fresh);
            stored = 1;
        }
    }
    busy_ = false;
    // Requests that came while the dialog was open.
    if (!queue_.empty()) {
        Pending next = queue_.front();
        queue_.pop_front();
        last_dequeue_ = host_.now();
        handle(next.type, next.set);
    }
    return stored;
}

int PasswordCache::erase_passwords(bool ask) {
    if (ask && host_.ask(121) != 1) return 0;
    while (!entries_.empty()) drop(entries_.begin()->first);
    return 1;
}

int PasswordCache::erase_site(const std::string& site) {
    if (!find(site)) return 0;
    drop(site);
    if (host_.document_state() == 6 && host_.send(9, qxset_new("")) != 0) {
        host_.message(132, "");
        return 0;
    }
    return 1;
}

void PasswordCache::time_changed() {
    for (auto& [name, e] : entries_) e->valid = false;
}

void PasswordCache::site_removed(const QxSet* report) {
    const std::string site = text_of(report, "sitename");
    if (!site.empty()) drop(site);
}
