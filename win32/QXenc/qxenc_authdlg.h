// The unified authentication dialog (211): a user name and password, or an
// Entrust profile and its password, written back into the site's entry.
// Which controls show and are enabled follows the dialog's mode, chosen
// from the request's class, the certificate choice and the hybrid flag.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/ui/uitypes.h"

struct SiteCredentials;
struct kvEntCntx;

constexpr int QXENC_IDD_AUTH = 211;
// Controls.
constexpr int QXENC_AUTH_LABEL = 1014;
constexpr int QXENC_AUTH_SITE = 1170;
constexpr int QXENC_AUTH_HELP = 57670;
constexpr int QXENC_AUTH_PROFILE = 1044;
constexpr int QXENC_AUTH_USE_CERT = 1033;
constexpr int QXENC_AUTH_VIEW_CERT = 1065;
constexpr int QXENC_AUTH_BROWSE = 1028;
constexpr int QXENC_AUTH_LATER = 1011;
constexpr int QXENC_AUTH_NOW = 1010;
constexpr int QXENC_AUTH_USER = 1007;
constexpr int QXENC_AUTH_PASSWORD = 1008;
constexpr int QXENC_AUTH_USER_LABEL = 1013;
constexpr int QXENC_AUTH_MESSAGE = 1109;
constexpr int QXENC_AUTH_PASSWORD_LABEL = 1164;
constexpr int QXENC_AUTH_FRAME = 1152;
constexpr int QXENC_AUTH_TOP_PICTURE = 1151;
constexpr int QXENC_AUTH_BOTTOM_PICTURE = 1150;
constexpr int QXENC_AUTH_GROUP = 1009;
constexpr int QXENC_AUTH_LOGO = 1149;

// 0 for types 3 and 10, 1 for 16 and 24, 2 for 14; -1 for others.
int qxenc_auth_class(int type);
// The mode (0, 1, 2, 3, 4 or 7).
int qxenc_auth_mode(int type, bool certificate, bool hybrid, bool has_user);
struct QxencAuthMasks {
    uint32_t show;
    uint32_t enable;
};
QxencAuthMasks qxenc_auth_masks(int mode);
// The controls of a mask bit (up to two; 0 for unused bits).
void qxenc_auth_bit_controls(int bit, int* first, int* second);

// The OK rule: whether OK is enabled.
bool qxenc_auth_ok_enabled(int mode, const std::string& user, const std::string& password, bool type_now,
                           const std::string& combo, bool chosen);
bool qxenc_auth_view_cert_enabled(bool has_context, const std::string& password, const std::string& combo,
                                  bool chosen);
// Validation on OK: 0, or the control that must be filled first.
int qxenc_auth_validate(int mode, const std::string& user, const std::string& password, bool type_now,
                        bool has_context);

// What the dialog reads and, on OK, gives back for the options.
struct QxencAuthDialogParams {
    bool type_now = true;       // option pwd_type
    bool use_cert = false;      // option use_cert
    std::string certfile;       // option certfile
    std::string entrust_ini;    // its path, empty when none
    bool zlan_enabled = false;  // the top picture
    bool on_user_desktop = true;
    std::string title;          // the product title
    std::string logo_path;      // logo.bmp of the installation (empty: none)
    // Set by the dialog: which options the user changed.
    bool store_type_now = false, store_cert = false;
};

// The image id the installation's logo is shown under.
constexpr int QXENC_AUTH_LOGO_IMAGE = 0x1149;

// Runs the dialog on the entry: IDOK (the entry holds the input) or
// IDCANCEL.
int qxenc_auth_dialog(HWND parent, SiteCredentials& entry, int type, bool authenticated,
                      QxencAuthDialogParams& params);
void qxenc_auth_dialog_template();
