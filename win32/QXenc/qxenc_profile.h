// Certificates > Create... / Recover...: the Entrust profile form (dialog
// 184) and the worker thread that runs the profile operation with it.
#pragma once

#include <string>

#include "platform/ui/uitypes.h"

constexpr int QXENC_IDD_PROFILE = 184;
constexpr int QXENC_PROFILE_GROUP = 1044;
constexpr int QXENC_PROFILE_FILE = 1045;
constexpr int QXENC_PROFILE_BROWSE = 1046;
constexpr int QXENC_PROFILE_PASSWORD = 1047;
constexpr int QXENC_PROFILE_REFERENCE = 1048;
constexpr int QXENC_PROFILE_AUTHORIZATION = 1049;
constexpr int QXENC_PROFILE_VERIFY = 1080;
constexpr int QXENC_PROFILE_TO_FILE = 1081;
constexpr int QXENC_PROFILE_TO_TOKEN = 1082;
constexpr int QXENC_PROFILE_HELP = 1083;

constexpr UINT QXENC_ID_CREATE_PROFILE = 32805;
constexpr UINT QXENC_ID_RECOVER_PROFILE = 32806;
constexpr UINT QXENC_ID_CERT_UTILITY = 32821;
// The platform's help command the Help button sends the frame.
constexpr UINT QXENC_ID_HELP = 57670;

struct QxencProfileForm {
    bool token = false;  // "Save to hardware token"
    std::string file, password, reference, authorization;
    ~QxencProfileForm();
};

// The form: IDOK with *form filled, IDCANCEL.
int qxenc_profile_dialog(HWND parent, bool create, QxencProfileForm* form);

// The profile thread's body, run on the calling thread: 1 when a profile
// was made (option certfile set), 0 otherwise.
int qxenc_profile_run(HWND frame, bool create);
// Starts it on its own thread; false while one is still running.
bool qxenc_profile_start(HWND frame, bool create);
// Waits for a started one, cancelling the form or message it shows (exit:
// the worker must not outlive what it uses).
void qxenc_profile_join();

// Offline Registration Utility: "<install dir>/bin/Entrust/etcertut" started
// (as the user when on the user's desktop before logon). install_dir empty:
// none is known. 1 when started; 0 after telling the user why not.
int qxenc_cert_utility(const std::string& install_dir);

// The profile operation (kvEntProfileErrorText's form); null restores it.
using QxencProfileOperation = int (*)(const char* reference_number, const char* authorization_code,
                                      const char* password, const char* ini, const char* profile, int create,
                                      char* msg, int size);
void qxenc_profile_set_operation(QxencProfileOperation op);
