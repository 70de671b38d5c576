/*
 * Turns numeric message codes into user-visible text and into owned error records. Code minus 1000
 * indexes a fixed table; the text found there serves as a printf format, filled from the caller's
 * variable arguments. Lookup, formatting and record creation are stacked, so a code without a
 * message fails at the lowest step and comes out at the top as a null record. The table is
 * constant and nothing else is shared, so the order of calls does not matter.
 */
#include "qxuserc/client/qxuserc_error.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "lib/qxu/qxprint.h"

namespace {

// Indexed by code - 1000; 1038 has no message.
const char* const kMessages[50] = {
    "O.K.",
    "Internal problem.",
    "No answer received from a Ironmoss \nat site %s.\nIf this problem persists, please \ncontact your system administrator.",
    "Exchanging keys with a Ironmoss.",
    "Communication with site %s has failed.",
    "Site %s has failed to sign its message.",
    "Site %s says that it is not a Certificate Authority. \nCheck whether you have got the right IP-address for %s, \nand check with the IM9 system manager there whether %s is indeed\na IM9 control station",
    "Site %s has failed on error %d.",
    "Site %s reply is in bad format.",
    "Site %s signature is bad.",
    "Querying site %s.",
    "Site %s has changed.\nDo an update on it.",
    "The encryption domain of site %s overlaps \nthe encryption domain of site %s.",
    "The IP address (%s) of site %s\nis the same as the IP address of site %s.",
    "Site %s has at least two gateways\nwith a partially overlapping encryption domain.",
    "Program already running.",
    "Driver not found,\nCheck network configuration and re-install Kestrevane.\nYou should uninstall Kestrevane if this message continue to appear.",
    "Data base was corrupted.",
    "For Help, press F1",
    "The site %s reports a firewalled gateway \nthat is already reported by site %s. \n Erase both sites and redefine them.",
    "The authentication scheme you are using \nis not supported.",
    "The site %s will not allow the selected \nauthentication scheme.",
    "Unknown User Name.",
    "Authentication failed.",
    "The site %s refused to authenticate you.",
    "The site %s failed to authenticate itself.",
    "Could not login to Entrust Profile.",
    "Could not create RSA key.",
    "Could not get my certificate.",
    "%s's certificate is invalid.",
    "Server did not send CRL.",
    "Internal authentication error.",
    "The site %s could not authenticate you.",
    "The site does not agree with you on the authentication scheme.",
    "%s \n",
    "An error accured while negotiating with a gw at site %s \nThe error is: \n%s \n",
    "Connection with firewall timed-out.\nPlease Retry.\n",
    "Host %s is unknown.\nMake sure you typed the right name.\n",
    nullptr,
    "A gateway at site %s does not\nsupport any known key scheme.\n",
    "Failed to load security policy.\n",
    "Note that not all network/modem interfaces are protected by\nthe new security policy.\n",
    "Note that you are using non-IP protocols that will not be\nsecured by the current policy.\n",
    "Note that you are using non-IP protocols and that there are\nnetwork/modem interfaces that will not be secured by the\ncurrent policy.\n",
    "You can not complete the autentication, because your\nKestrevane is not loaded with an up to date policy.\n\nIn order to load a policy, do a 'Login to Policy Server'\nfrom the 'Policy' menu in the Kestrevane window, or right\nclick on its icon.",
    "Creating profile, please wait...",
    "Recovering profile, please wait...",
    "Kestrevane is installed only on the Dialup adapter, but no Dialup adapter is installed!",
    "Could not start IKE server \n",
    "You have no rights to access hosts file. Please contact your system administrator. \n",
};

}  // namespace

// Code 1000 gives index 0 and 1049 gives index 49, the last of the table. The log shows the index,
// not the code: 1050 is reported as 50 and 999 as -1. Code 1038 is in range, so its null comes
// back without a log line here.
const char* get_message(int code) {
    if (code < 1000 || code > 1049) {
        qx_error_log(0, 0, "get_message: message code %d is out of range.", code - 1000);
        return nullptr;
    }
    return kMessages[code - 1000];
}

// The arguments must match the message's conversions in number and type, since nothing checks them
// at run time: 1007 takes a string and then an int, 1013 takes three strings. On -1, out is not
// written.
int qxuserc_format_message(const char* who, char* out, size_t size, int code, va_list args) {
    const char* format = get_message(code);
    if (!format) {
        qx_error_log(0, 0, "%s: can't get format.", who);
        return -1;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // This uses up args, so the caller may only end the list afterwards. The result is ignored, so
    // a text cut to size - 1 characters still counts as success.
    std::vsnprintf(out, size, format, args);
#pragma GCC diagnostic pop
    return 0;
}

std::unique_ptr<QxusercError> qxuserc_error_new(int code, ...) {
    char text[512];
    va_list args;
    va_start(args, code);
    int r = qxuserc_format_message("qxuserc_error_new", text, sizeof text, code, args);
    // Ended before the status is looked at, so that both the failing and the successful path close
    // the list.
    va_end(args);
    // The text buffer is uninitialised when formatting failed, so it must not be read past this
    // point.
    if (r != 0) return nullptr;
    auto error = std::unique_ptr<QxusercError>(new (std::nothrow) QxusercError{code, text});
    if (!error) qx_error_log(0, 0, "qxuserc_error_new: can't allocate error.");
    return error;
}
