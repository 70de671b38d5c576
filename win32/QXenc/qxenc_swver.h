// The software upgrade: the build comparison, the check that looks for a
// site announcing a newer build, and the upgrade dialog (244), whose
// "Go to URL now" hands the site's location to the user's browser.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

constexpr int QXENC_IDD_SW_VERSION = 244;
constexpr int QXENC_SW_LOCATION = 1111;
constexpr int QXENC_SW_MESSAGE = 1143;
constexpr int QXENC_SW_NOTE = 1145;
constexpr int QXENC_SW_GO = 1146;
constexpr int QXENC_SW_LOCATION_LABEL = 1147;
constexpr int QXENC_SW_HELP = 9;

// -1, 0 or 1 as a is older than, the same as or newer than b. Two builds
// made only of digits compare as numbers (1000 is newer than 999); other
// texts character by character, the longer text newer when one begins the
// other.
int qxenc_compare_builds(const std::string& a, const std::string& b);

// A location the browser may be given: http or https, printable, no blank
// or quote, at most 259 characters.
bool qxenc_upgrade_location_ok(const std::string& location);

// How a location is opened: the program and its words, never through a
// shell. Null puts back the default (xdg-open, in the logged-on user's
// context when the program runs for another desktop). 0 on success.
using QxencShellOpen = int (*)(const std::vector<std::string>& argv);
void qxenc_set_shell_open(QxencShellOpen open);

// The dialog for the required build and its location (empty: none).
intptr_t qxenc_sw_version_dialog(HWND parent, const std::string& build, const std::string& location);

// The check: the newest build the enabled sites announce; the dialog when
// it is newer than this program's. Once the dialog was shown, and while a
// check runs, further calls return at once. 1 when the dialog was shown.
int qxenc_check_software_version(HWND parent);
// Lets a new run of the check start over (tests).
void qxenc_reset_software_check();
