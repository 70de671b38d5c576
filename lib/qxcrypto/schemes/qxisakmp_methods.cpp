/*
 * Turns the settings of an encrypt action or a user into the 8-byte methods descriptor, and a
 * descriptor back into readable text. The user path picks the user's settings, fills in a missing
 * encryption, clears the descriptor and then runs the action path, so both go through the same
 * checks. Algorithms are stored as one-byte table rows, and the text path looks their names up
 * again from those rows. No state is kept between calls.
 */
#include "lib/qxcrypto/schemes/qxisakmp_methods.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"
#include "lib/qxobj/qxobjdb.h"

namespace {

// Mode of qxskipcrypt_param that gives the ESP transform number.
constexpr int kEspNumber = 3;
// Stored when the MAC lookup finds no row. mac_name tests for it first, so that 0xff is not looked
// up as a row.
constexpr uint8_t kNoMac = 0xff;

const char* mac_name(uint8_t row) {
    const char* n = row == kNoMac ? nullptr : qxskipmac_name(row);
    return n ? n : "NONE";
}

}  // namespace

// Every error returns before the first write, so -1 leaves methods as it was. ESP writes bytes 0-3
// and AH bytes 4-6; the rest keeps the caller's values, which is why the caller zeroes them first.
int qxisakmp_methods_from_action(const QxSet* action, uint8_t* methods) {
    const char* transform = qxcrypt_attr(action, "isakmp.transform");
    if (!transform || !*transform) {
        QXDEBUG("qxisakmp_methods_from_action: No transform");
        return -1;
    }
    const char* pfs_text = qxcrypt_attr(action, "isakmp.use_pfs");
    const uint8_t pfs = pfs_text && strcasecmp(pfs_text, "true") == 0 ? 1 : 0;
    const char* mac = qxcrypt_attr(action, "isakmp.data.integrity");
    // Case matters here, unlike for the transform: "esp" is accepted, "sha1" is not.
    if (!mac || (std::strcmp(mac, "MD5") != 0 && std::strcmp(mac, "SHA1") != 0 && std::strcmp(mac, "NONE") != 0)) {
        QXDEBUG("qxisakmp_methods_from_action: no such mac method %s", mac ? mac : "");
        return -1;
    }
    const int mac_row = qxskipmac_by_name(mac);
    const uint8_t mac_byte = mac_row < 0 ? kNoMac : static_cast<uint8_t>(mac_row);
    if (strcasecmp(transform, "ESP") == 0) {
        const char* enc = qxcrypt_attr(action, "isakmp.encryption");
        if (!enc || !*enc) {
            QXDEBUG("qxisakmp_methods_from_action: no encalg");
            return -1;
        }
        const int row = qxskipcrypt_by_name(enc);
        // The row must exist, be allowed and have an IKE identifier; a cipher failing one of these
        // is refused by name.
        if (row < 0 || qxskipcrypt_allowed(row) != 1 || qxskipcrypt_has_ike_id(row) != 1) {
            QXDEBUG("qxisakmp_methods_from_action: no such encalg %s", enc);
            return -1;
        }
        methods[0] = static_cast<uint8_t>(qxskipcrypt_param(row, kEspNumber));
        methods[1] = static_cast<uint8_t>(row);
        methods[2] = mac_byte;
        methods[3] = pfs;
        return 0;
    }
    if (strcasecmp(transform, "AH") == 0) {
        // "MD5" and "NONE" both give 2; byte 5 tells them apart when their lookups differ.
        methods[4] = std::strcmp(mac, "SHA1") == 0 ? 3 : 2;
        methods[5] = mac_byte;
        methods[6] = pfs;
    }
    return 0;
}

int qxisakmp_methods_from_user(const QxSet* user, uint8_t* methods) {
    if (!user) {
        QXDEBUG("qxisakmp_methods_from_user: No user given");
        return -1;
    }
    QxSet* action = qxobj_find_or_add(const_cast<QxSet*>(user), "userc", 0);
    if (!action) {
        QXDEBUG("qxisakmp_methods_from_user: Can't read action");
        return -1;
    }
    const char* enc = qxcrypt_attr(action, "isakmp.encryption");
    if (!enc || !*enc) {
        // The default is written back into the user's "userc" set, so later readers of that set
        // see it too.
        const char* fallback = qxcrypt_attr(qxobj_db_class("props"), "isakmp.encryption");
        qxobj_set_str(action, "isakmp.encryption", fallback && *fallback ? fallback : "DES");
    }
    std::memset(methods, 0, QXISAKMP_METHODS);
    return qxisakmp_methods_from_action(action, methods) == 0 ? 0 : -1;
}

char* qxisakmp_getmethod(const uint8_t* methods, char* text) {
    text[0] = '\0';
    // Combined ESP is tested first and wins when both halves are filled. Bytes {3, row, 0xff, 1}
    // give "Combined ESP: <cipher> + NONE + PFS". Plain ESP (byte 0 is 1) is reached only when
    // byte 4 is 0 or 1.
    if (methods[0] != 0 && methods[0] != 1) {
        const char* cipher = qxskipcrypt_name(methods[1]);
        std::snprintf(text, QXISAKMP_METHOD_TEXT, "Combined ESP: %s + %s%s", cipher ? cipher : "NONE",
                      mac_name(methods[2]), methods[3] == 1 ? " + PFS" : "");
    } else if (methods[4] != 0 && methods[4] != 1) {
        std::snprintf(text, QXISAKMP_METHOD_TEXT, "AH: %s%s", mac_name(methods[5]), methods[6] == 1 ? " + PFS" : "");
    } else if (methods[0] == 1) {
        std::snprintf(text, QXISAKMP_METHOD_TEXT, "ESP: ");
        if (qxskipcrypt_allowed(methods[1]) != 1) {
            QXDEBUG("qxisakmp_getmethod: Error: method unsupported.");
            return text;
        }
        const std::string name = qxskipcrypt_name(methods[1]);
        if (name == "DES" || name == "DES-IV32" || name == "CLEAR" || name == "RC4-40")
            std::snprintf(text, QXISAKMP_METHOD_TEXT, "ESP: %s", name.c_str());
    } else {
        QXDEBUG("qxisakmp_getmethod: Error: unknown method.");
        return text;
    }
    QXDEBUG("qxisakmp_getmethod: %s", text);
    return text;
}
