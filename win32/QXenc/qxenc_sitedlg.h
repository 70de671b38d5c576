// The site dialog (140): a new site defined by name or address with its
// topology fetched from its management station, or an existing site's data
// fetched again. The engine's answer comes back through the view while the
// dialog is the open site dialog; the key it shows is for the user to
// verify. In the silent and automatic modes the dialog runs unseen and is
// shown only when a key needs the user's eye.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/uitypes.h"

class QxSet;
class QxencSiteHandle;
class QxusercReport;

constexpr int QXENC_IDD_SITE = 140;

enum QxencSiteMode {
    QXENC_SITE_ADD = 0,
    QXENC_SITE_UPDATE_NOW = 1,  // fetches on opening
    QXENC_SITE_UPDATE = 2,
    QXENC_SITE_SILENT = 3,
    QXENC_SITE_AUTO = 4,          // the start-up's update of due sites
    QXENC_SITE_AUTO_REQUEST = 5,  // a connection's update request
};

// Controls.
constexpr int QXENC_SITE_ADDRESS = 1001;
constexpr int QXENC_SITE_KEY = 1002;
constexpr int QXENC_SITE_KEY_DATE = 1003;
constexpr int QXENC_SITE_LAST_UPDATE = 1004;
constexpr int QXENC_SITE_STATUS = 1005;
constexpr int QXENC_SITE_NICKNAME = 1006;
constexpr int QXENC_SITE_INFO_GROUP = 1007;
constexpr int QXENC_SITE_LAST_UPDATE_LABEL = 1009;
constexpr int QXENC_SITE_ADDRESS_LABEL = 1010;
constexpr int QXENC_SITE_KEY_LABEL = 1035;
constexpr int QXENC_SITE_KEY_DATE_LABEL = 1036;
constexpr int QXENC_SITE_NICKNAME_CHECK = 1171;
constexpr int QXENC_SITE_NICKNAME_LABEL = 1172;
constexpr int QXENC_SITE_UPDATE_BUTTON = 3;
constexpr int QXENC_SITE_HELP = 9;

// The dialog's third result: the fetch failed.
constexpr int QXENC_SITE_FAILED = 3;
// What Help answers with.
constexpr unsigned QXENC_SITE_HELP_CONTEXT = 0x2008C;

// Runs the dialog on the handle (an empty one in mode 0). IDOK leaves the
// fetched records in the handle for the caller to store; IDCANCEL or
// QXENC_SITE_FAILED leave it as it was.
intptr_t qxenc_site_dialog(HWND owner, QxencSiteHandle& site, int mode);

// The view's hand-over of an engine answer (report types 1 and 2): it goes
// to the open site dialog, or is dropped when none is open.
void qxenc_site_dialog_answer(std::unique_ptr<QxusercReport> report);
HWND qxenc_open_site_dialog();

// The topology check before a credential request of type 3 or 16 is
// queued: a site whose topology is due (its update frequency passed, or a
// partial topology) is updated first with the dialog in mode 5. Results:
// 1 go on, 2 answer the request as refused, 3 go on (the fetch failed).
// Other types give 1. now is the time in seconds.
int CheckTopologyOfSite(int type, const QxSet* request, int64_t now);

// The help context Help last answered with (0 before).
unsigned qxenc_site_dialog_help();

// The dialog's texts (the strings it shows).
void qxenc_site_dialog_strings();
