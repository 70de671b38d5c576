/*
 * Runs the start-up checks one after another and decides which sites need their topology fetched
 * again. qxenc_startup_checks calls CheckTopology, which gathers names through
 * CheckTopoExpiration, asks the user once about the whole list and then takes the sites through
 * the site dialog one by one. The steps share state through the database: the routing step may set
 * the policy to 0 and the notice step after it reads that policy, so their order matters.
 */
#include "win32/QXenc/qxenc_startchk.h"

#include <ctime>
#include <mutex>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resource.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_bindings.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_manager.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "win32/QXenc/mainfrm.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_options.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"
#include "win32/QXenc/qxenc_sitedlg.h"
#include "win32/QXenc/qxenc_swver.h"

namespace {

// Called from both public functions that show these texts, since CheckTopology can also run on its
// own; the once flag stops a second registration.
void strings() {
    static std::once_flag once;
    std::call_once(once, [] {
        qx_ui_add_string(131, "The site database seems to be damaged.\nDo you want to continue?");
        qx_ui_add_string(147,
                         "IP forwarding is enabled on this computer.\nDesktop security stays inactive until IP "
                         "forwarding is disabled.");
        qx_ui_add_string(148, "The security policy on your computer has been disabled.");
        qx_ui_add_string(180, "is about to update the following site(s):");
    });
}

// Fills the dialog on opening and leaves other messages, the two buttons included, to the dialog's
// default handling. data is the names vector on CheckTopology's stack, which outlives the modal
// run.
LRESULT update_req_proc(HWND dlg, UINT msg, WPARAM, LPARAM, void* data) {
    if (msg != WM_INITDIALOG) return 0;
    const auto& names = *static_cast<const std::vector<std::string>*>(data);
    const std::string title = qxenc_product_title();
    SetWindowText(dlg, title.c_str());
    SetDlgItemText(dlg, QXENC_TOPOUPD_LABEL, (title + " " + qx_ui_string(180)).c_str());
    HWND list = GetDlgItem(dlg, QXENC_TOPOUPD_LIST);
    for (const std::string& n : names)
        if (qx_item_add(list, n.c_str(), 0) < 0) {
            qx_error_log(0, 0, "TopologyUpdateReq::OnInitDialog: Error presenting site in dialog.");
            break;
        }
    return 1;
}

void update_req_template() {
    if (qx_ui_dialog_template(QXENC_IDD_TOPOLOGY_UPDATE)) return;
    constexpr UINT tab = QX_WS_TABSTOP;
    qx_ui_add_dialog_template({QXENC_IDD_TOPOLOGY_UPDATE, "Request for Update", 220, 120,
                               {{QXENC_TOPOUPD_LABEL, QX_CTL_STATIC, "", 8, 6, 204, 20, 0, 0},
                                {QXENC_TOPOUPD_LIST, QX_CTL_LISTBOX, "", 8, 28, 204, 62, 0, 0},
                                {IDOK, QX_CTL_BUTTON, "&Update Now", 100, 98, 56, 14, tab | QX_BS_DEFAULT, 0},
                                {IDCANCEL, QX_CTL_BUTTON, "Cancel", 162, 98, 50, 14, tab, 0}}});
}

int64_t wall_clock() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

bool qxenc_topology_due(const QxSet* m, int64_t now, bool restart) {
    // The order of the tests decides. A disabled site or a restart ends the matter first; a
    // partial topology is due whatever the silent-update setting says, because it is tested before
    // it.
    if (!m || qxobj_get_bool(m, "disable") || restart) return false;
    if (qxobj_get_bool(m, "partial_topo")) return true;
    if (qxuserc_db_get_silent_topo_update()) return false;
    const int frequency = qxuserc_manager_get_update_frequency(m);
    // -1 means no frequency, so age does not count. Otherwise a site falls due at about half its
    // period: with 86400 the limit is 86400 / 2 - 10 = 43190 seconds since its date. Below 10 it
    // is due at once, without a look at the date.
    if (frequency != -1 && (frequency < 10 || now - qxuserc_manager_getdate(m) > frequency / 2 - 10)) return true;
    return qxobj_get_bool(m, "update_topo_at_start") || qxuserc_db_get_update_topo_at_start();
}

int CheckTopoExpiration(std::vector<std::string>* names, int64_t now, bool restart) {
    names->clear();
    const int count = qxenc_site_count();
    if (count == -1) {
        qx_error_log(0, 0, "CheckTopoExpiration: Error getting number of sites.");
        return 0;
    }
    for (int i = 0; i < count && names->size() < QXENC_MAX_DUE_SITES; ++i) {
        QxencSiteHandle site = QxencSiteHandle::at(i);
        if (!site.found()) {
            qx_error_log(0, 0, "CheckTopoExpiration: Error getting site.");
            // Names found so far are dropped, so the caller's vector agrees with the 0 returned.
            names->clear();
            return 0;
        }
        if (qxenc_topology_due(site.manager(), now, restart)) names->push_back(site.name());
    }
    return static_cast<int>(names->size());
}

int CheckTopology(HWND frame, int64_t now, bool restart) {
    std::vector<std::string> names;
    if (CheckTopoExpiration(&names, now, restart) == 0) return 0;
    strings();
    update_req_template();
    if (qxenc_do_modal(QXENC_IDD_TOPOLOGY_UPDATE, frame, update_req_proc, &names) != IDOK) return 0;
    int updated = 0;
    // Sites are looked up again by name, so an update that changes their positions does not lead
    // to the wrong one.
    for (const std::string& name : names) {
        QxencSiteHandle site = QxencSiteHandle::named(name.c_str());
        if (!site.found()) {
            qx_error_log(0, 0, "CheckTopology: Error creating site.");
            break;
        }
        // A cancelled or failed fetch skips just this site, while a failed store below ends the
        // run; the sites counted before it stay updated.
        if (qxenc_site_dialog(frame, site, QXENC_SITE_AUTO) != IDOK) continue;
        if (qxenc_site_update(site) != 0) {
            qx_error_log(0, 0, "CheckTopology: Error updating DB.");
            break;
        }
        qxenc_doc_refresh();
        // Reached once the store has worked, so a failed one leaves the partial mark, which makes
        // qxenc_topology_due report a site whatever its date.
        qxuserc_db_partial_topology(name.c_str(), "false");
        ++updated;
    }
    return updated;
}

void qxenc_startup_checks(const QxencStartChecks& c) {
    strings();
    // 1. A damaged database is kept only when the user goes on.
    if (qxuserc_db_is_dirty()) {
        if (show_message_id(131, MB_YESNO | MB_ICONERROR, 0) == IDNO) {
            if (c.kill) c.kill();
            return;
        }
        qxuserc_db_flush();
    }
    // 2. The default policy server.
    if (const uint32_t ps = qxuserc_db_get_default_ps(); ps && c.zlan == 0 && qxuserc_db_getgw_by_ip(ps, 0) &&
                                                          !qxuserc_db_managername_by_ip(ps).empty())
        qxenc_doc_exec(QXUSERC_CMD_POLICY_LOGIN, qxenc_lms_gw(ps));
    // 3. IP forwarding leaves desktop security inactive.
    const int routing = c.ip_routing ? c.ip_routing() : qxuserc_get_routing_enabled();
    // Runs before the policy notice, so a policy set to 0 here gives no notice below. A background
    // or restarted run skips both the message and the change of policy.
    if (!c.background && !c.restart && c.zlan != 2 && routing > 0) {
        std::string text = qx_ui_string(147);
        if (qxuserc_db_get_policy() != 0) {
            qxuserc_db_set_policy(0);
            text += '\n';
            text += qx_ui_string(148);
        }
        show_message_text(text.c_str(), MB_OK | MB_ICONWARNING, 0);
    }
    // 4. The notice of a policy in force.
    if (qxuserc_db_get_policy() != 0 && c.zlan == 0 && c.frame) PostMessage(c.frame, QXENC_WM_POLICY_NOTICE, 0, 0);
    // 5. Topologies, then the build.
    CheckTopology(c.frame, c.now ? c.now() : wall_clock(), c.restart);
    // Comes after the updates, so it reads the sites as they stand once fetched data is stored.
    qxenc_check_software_version(c.frame);
}
