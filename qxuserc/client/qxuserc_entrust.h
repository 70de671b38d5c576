// The engine's layer over the certificate toolkit: a process-wide lock,
// reference-counted login contexts and one routine per toolkit service.
// Statuses of the toolkit come back sign-extended (failures are negative);
// the layer's own failures are -1. Every routine with a null context, or a
// context whose login failed, fails.
#pragma once

#include <cstdint>

#include "platform/entrust/kmpapi.h"

// A login shared by the user interface's caches and the IKE negotiations.
struct kvEntCntx {
    IKMPHandle handle = nullptr;  // null until the login succeeded
    int32_t refs = 0;
};

// The lock around the contexts' reference counts: recursive per thread, the
// outermost take waits at most 10000 ms. 0 or -1; a take that times out
// holds nothing.
int kvEntLockCreate();
// The same with another wait (a test's short one).
int kvEntLockCreateWait(int wait_ms);
int kvEntDestroylock();
int kvEntLock();
int kvEntUnLock();

// The engine's start and stop of the toolkit: the lock, and the calls that
// the certificate library's toolkit road makes (installed at start, removed
// at stop). 0 or -1.
int qxuserc_entrust_start();
int qxuserc_entrust_stop();

// Logs in; *context is set to a new context even when the login fails (the
// caller releases it). msg (size bytes) receives the toolkit's text or a
// validity warning. 0, a warning status of the toolkit, a failure status, or
// -1 (the certificate has expired or is not yet valid, or its key has).
int kvEntLogin(const char* profile, const char* password, const char* ini, kvEntCntx** context, char* msg,
               int size);
// Under the lock; -1 (nothing counted) when the lock cannot be had.
int kvEntAddRefContext(kvEntCntx* context);
// Under the lock: one reference less; the last one logs out (when the login
// had succeeded) and frees the context. *context becomes null in every case;
// when the lock cannot be had the reference is kept (never freed under
// another holder) and -1 given.
int kvEntReleaseContext(kvEntCntx** context);
// "cn=<name>, <rest of the subject>" into buffer (size bytes with the NUL);
// -1 when it does not fit (the buffer is left as it was).
int kvEntGetUserName(kvEntCntx* context, char* buffer, int size);
// A new copy of the profile's file name (free it with std::free), or null.
void kvEntGetProfileName(kvEntCntx* context, char** name);
const char* kvEntQueryVersion();

// Certificates (DER) into the caller's buffers; each length is the room in
// and the length out. -1 when one does not fit (nothing is written).
int kvEntGetCerts(kvEntCntx* context, uint8_t* own, int* own_length, uint8_t* ca, int* ca_length);
int kvEntGetCert(kvEntCntx* context, uint8_t* buffer, int* length);
int kvEntGetCACert(kvEntCntx* context, uint8_t* buffer, int* length);
// The subject's DER name of a certificate; 0 or -1.
int kvEntGetASN1DN(kvEntCntx* context, const uint8_t* cert, int length, uint8_t* dn, int* dn_length);
// Validates a certificate with the login's CA and revocation lists and gives
// its subject's text. dn_length is the room in; on success it is set to 0,
// and a text that does not fit gives -1 with the length it needs (with its
// NUL) in dn_length. A toolkit failure gives its status.
int kvEntValidateCertExtendedError(kvEntCntx* context, const uint8_t* cert, int length, char* dn, int* dn_length);
// 0 when the validation gives 0, else -1.
int kvEntLoadCertificate(kvEntCntx* context, const uint8_t* cert, int length, char* dn, int* dn_length);
// A new copy (std::free) of the subject's text of a certificate the toolkit
// loads, in *dn when dn is given; 0, a toolkit status or -1.
int kvGetDN(kvEntCntx* context, const uint8_t* cert, int length, char** dn);
int kvEntAddCRL(kvEntCntx* context, const uint8_t* crl, int length);

// Signs IKE data (a hash) with the profile's key; signature_length is the
// room in and the length out. 0 or -1.
int kvEntSignData(kvEntCntx* context, const uint8_t* data, int length, uint8_t* signature, int* signature_length);

// The routines of an SSL key object whose private operation is a signature
// by the login's profile (the certificate login of the topology download).
// The context is the kvEntCntx the key holds one reference on. Action 1
// signs data into out (*out_length the room in, the length out): 0 or -1;
// every other action fails.
int kvRsaKeyAction(void* context, int action, const unsigned char* data, int length, unsigned char* out,
                   int* out_length);
// Drops the key's reference on its context; 0.
int kvRsaKeyRelease(void* context);

// Creates (create 1) or recovers (0) a profile; msg (when given) is emptied,
// then receives the status's text when it fits. The reference number text
// must be a whole number (null: none).
int kvEntProfileErrorText(const char* reference_number, const char* authorization_code, const char* password,
                          const char* ini, const char* profile, int create, char* msg, int size);
int kvEntGetNumberOfTokenProfiles(const char* ini);
int kvEntGetTokenProfileName(const char* ini, int index, char* name, int size);
int kvEntGetTokenProfileInfo(const char* ini, const char* name, char* info, int size, long* value);

// The path of entrust.ini: option entrust_inifile, else "entrust.ini" in the
// Windows directory. Copied when it fits size; its length when the file
// exists, else 0.
int qxuserc_get_entrust_ini_path(char* buffer, int size);
