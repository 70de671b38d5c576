// The shared PKI's profile (valid.p12, CA A) logged in for the length of a
// scope: its context signs as the client in IKE.
#pragma once

#include <string>

#include "qxuserc/client/qxuserc_entrust.h"
#include "tests/platform/entrust/pki_fixture.h"

class ProfileLogin {
public:
    ProfileLogin() {
        entpki::Pki& pki = entpki::Pki::get();
        if (!pki.ok() || kvEntLockCreate() != 0) {
            error_ = "no PKI or no lock";
            return;
        }
        locked_ = true;
        char msg[256] = {};
        if (kvEntLogin(pki.path("valid.p12").c_str(), entpki::kPassword, pki.ini().c_str(), &ent_, msg, sizeof msg) != 0)
            error_ = msg;
    }
    ~ProfileLogin() {
        if (ent_ != nullptr) kvEntReleaseContext(&ent_);
        if (locked_) kvEntDestroylock();
    }
    ProfileLogin(const ProfileLogin&) = delete;
    ProfileLogin& operator=(const ProfileLogin&) = delete;

    kvEntCntx* get() const { return ent_; }
    // "" when logged in.
    const std::string& error() const { return error_; }

private:
    kvEntCntx* ent_ = nullptr;
    bool locked_ = false;
    std::string error_;
};
