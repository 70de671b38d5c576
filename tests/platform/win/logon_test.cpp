// The logon stand-in's refusals that need no PAM service: bad arguments,
// unknown handles and identifiers that map to no account.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win/logon.h"

namespace {

TEST(LogonArgsTest, RefusedBeforeAnyCheck) {
    struct {
        const char* label;
        const char* user;
        const char* password;
        DWORD kind;
        DWORD provider;
        bool token_slot;
        uint32_t error;
    } cases[] = {
        {"no user", nullptr, "pw", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, true,
         ERROR_INVALID_PARAMETER},
        {"empty user", "", "pw", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, true, ERROR_INVALID_PARAMETER},
        {"no password", "u", nullptr, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, true,
         ERROR_INVALID_PARAMETER},
        {"no token slot", "u", "pw", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, false,
         ERROR_INVALID_PARAMETER},
        {"other provider", "u", "pw", LOGON32_LOGON_INTERACTIVE, 3, true, ERROR_INVALID_PARAMETER},
        {"batch logon", "u", "pw", 4, LOGON32_PROVIDER_DEFAULT, true, ERROR_LOGON_TYPE_NOT_GRANTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HANDLE token = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(LogonUserA(c.user, nullptr, c.password, c.kind, c.provider, c.token_slot ? &token : nullptr), 0);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.token_slot) {
            EXPECT_EQ(token, nullptr);
        }
    }
}

TEST(LogonArgsTest, TokenCallsRefuseOtherHandles) {
    alignas(8) BYTE buf[64];
    DWORD needed = 0;
    HANDLE event = CreateEvent(1, 0, nullptr);
    EXPECT_EQ(GetTokenInformation(event, TokenGroups, buf, sizeof buf, &needed), 0);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    EXPECT_EQ(GetTokenInformation(nullptr, TokenUser, buf, sizeof buf, &needed), 0);
}

TEST(LogonArgsTest, IdentifiersThatMapToNoAccount) {
    // S-1-22-2-<gid> of a group no name service holds, a SID of another
    // authority and one of another revision.
    alignas(4) BYTE unmapped[16] = {1, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0, 0xfe, 0xff, 0xff, 0x7f};
    alignas(4) BYTE other_authority[16] = {1, 2, 0, 0, 0, 0, 0, 5, 2, 0, 0, 0, 1, 0, 0, 0};
    alignas(4) BYTE other_revision[16] = {2, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0, 0, 0, 0, 0};
    struct {
        const BYTE* sid;
        uint32_t error;
    } cases[] = {
        {unmapped, ERROR_NONE_MAPPED},
        {other_authority, ERROR_INVALID_PARAMETER},
        {other_revision, ERROR_INVALID_PARAMETER},
        {nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        char name[64], domain[64];
        DWORD ns = sizeof name, ds = sizeof domain;
        SID_NAME_USE use;
        EXPECT_EQ(LookupAccountSidA(nullptr, reinterpret_cast<const SID*>(c.sid), name, &ns, domain, &ds, &use), 0);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The root group exists on every host: its name and the host's name.
    alignas(4) BYTE root_group[16] = {1, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0, 0, 0, 0, 0};
    char name[64], domain[64];
    DWORD ns = sizeof name, ds = sizeof domain;
    SID_NAME_USE use;
    ASSERT_EQ(LookupAccountSidA(nullptr, reinterpret_cast<const SID*>(root_group), name, &ns, domain, &ds, &use), 1);
    EXPECT_STREQ(name, "root");
    EXPECT_EQ(ns, 4u);
    EXPECT_EQ(use, SidTypeGroup);
    EXPECT_EQ(ds, std::strlen(domain));
    EXPECT_EQ(LookupAccountSidA("otherhost", reinterpret_cast<const SID*>(root_group), name, &ns, domain, &ds, &use),
              0);
}

}  // namespace
