// The small dialogs of the Tools menu and the desktop-security notices: the
// options (162), the default key scheme (212), the automatic sites update
// (180), the security-policy notice (236), the download-policy question
// (238) and the choice of a policy server (240). Values go through the site
// database's option accessors, which save userc.C themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

constexpr int QXENC_IDD_OPTIONS = 162;
constexpr int QXENC_IDD_TOPOLOGIES = 180;
constexpr int QXENC_IDD_KEY_SCHEME = 212;
constexpr int QXENC_IDD_POLICY_NOTICE = 236;
constexpr int QXENC_IDD_DOWNLOAD_POLICY = 238;
constexpr int QXENC_IDD_CHOOSE_PS = 240;

// Options.
constexpr int QXENC_OPT_UNLIMITED = 1013;
constexpr int QXENC_OPT_LIMITED = 1014;
constexpr int QXENC_OPT_MINUTES = 1015;
constexpr int QXENC_OPT_CACHE = 1016;
constexpr int QXENC_OPT_SCHEME = 1017;
// Default key scheme.
constexpr int QXENC_SCHEME_IKE = 1120;
constexpr int QXENC_SCHEME_QXZ = 1121;
// Topologies.
constexpr int QXENC_TOPO_AUTO = 1060;
constexpr int QXENC_TOPO_DAYS = 1061;
constexpr int QXENC_TOPO_HOURS = 1062;
// Notices: the "don't show" box.
constexpr int QXENC_NOTICE_DONT_SHOW = 1134;
// Choose policy server: the list.
constexpr int QXENC_PS_LIST = 1140;

// The shortest limited time the options accept, in minutes.
constexpr int QXENC_MIN_EXPIRE_MINUTES = 13;

// Options (32795): IDOK or IDCANCEL; *refresh set when the limited or
// unlimited choice changed (the caller refreshes the view).
intptr_t qxenc_options_dialog(HWND parent, bool* refresh);
// Default key scheme (32823).
intptr_t qxenc_key_scheme_dialog(HWND parent);
// Automatic sites update (32803): on OK the time-out and the flag are
// stored; *hours and *on (when given) receive them for the document.
intptr_t qxenc_topologies_dialog(HWND parent, int* hours, bool* on);

// A notice's show-state under SOFTWARE\Marvisk\ZLan\Usability: the DWORD
// named by the dialog id in lower-case hexadecimal, 1 (written when
// missing) to show, 0 never again.
bool qxenc_notice_wanted(int dialog_id);
// The security-policy notice (message 1040): IDOK, or 0 when not shown.
intptr_t qxenc_policy_notice(HWND parent);
// The download-policy question for a site that was added or updated: on
// OK the user's policy server (chosen among several) is logged in to.
// IDOK when a log-in went out, IDCANCEL otherwise, 0 when not shown.
intptr_t qxenc_download_policy(const std::string& site);

// One policy server of a site: the part of its name after the site's name
// and its separator, and its address (host order).
struct QxencPolicyServer {
    std::string label;
    uint32_t address = 0;
};
// The site's enabled policy servers, read under the database lock; an
// unreadable name or address is logged and ends the list with false.
bool qxenc_site_policy_servers(const std::string& site, std::vector<QxencPolicyServer>* out);
// Choose policy server: the chosen address, 0 on Cancel or a failed set-up.
uint32_t qxenc_choose_policy_server(HWND parent, const std::string& site);
// The set "LMS GW" with LMS_ip for a log-in to that server.
class QxSet;
QxSet* qxenc_lms_gw(uint32_t address);
