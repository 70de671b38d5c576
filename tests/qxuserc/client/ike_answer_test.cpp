// Certificate answers to the IKE prompts (commands 16 and 24): the Entrust
// context comes as the handle-table token the user interface hands out with
// one reference, as with command 4; the token is taken and its reference
// released whatever the answer, and a number that is no token is no context.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "platform/win/token.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "tests/lib/qxu/log_capture.h"

namespace {

TEST(IkeAnswerContext, TheTokenIsTakenAndItsReferenceReleased) {
    ASSERT_EQ(kvEntLockCreate(), 0);
    enum Et { kToken, kNeverHanded, kAddress, kNone };
    const struct {
        const char* what;
        int command;
        Et et_ctx;
        bool authenticated;  // the acknowledgement of a success
        int result;
    } rows[] = {
        {"command 16 with the handed token", 16, kToken, false, 0},
        {"command 24 with the handed token", 24, kToken, false, 0},
        {"an acknowledgement still lets the token go", 16, kToken, true, 0},
        {"a token never handed out", 16, kNeverHanded, false, -1},
        {"the context's address instead of a token", 24, kAddress, false, -1},
        {"no et_ctx", 16, kNone, false, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto* context = new kvEntCntx;
        context->refs = 1;  // the test's own
        uint32_t token = 0;
        QxSet* set = qxset_new("");
        qxobj_set_str(set, "gw", "2130706433");
        qxobj_set_str(set, "user_name", "cn=Alice, o=acme");
        qxobj_set_str(set, "auth_type", "certfile");
        if (row.authenticated) qxobj_set_str(set, "authenticated", "");
        if (row.et_ctx == kToken) {
            ASSERT_EQ(kvEntAddRefContext(context), 0);  // the one handed
            token = qx_token_put(context);
            qxobj_set_typed(set, "et_ctx", kQxTypedHex, static_cast<int32_t>(token));
        } else if (row.et_ctx == kNeverHanded) {
            qxobj_set_typed(set, "et_ctx", kQxTypedHex, 0x7ffffff0);
        } else if (row.et_ctx == kAddress) {
            qxobj_set_typed(set, "et_ctx", kQxTypedHex,
                            static_cast<int32_t>(reinterpret_cast<uintptr_t>(context) & 0x7fffffff));
        }
        std::string log;
        int rc;
        {
            LogCapture capture;
            rc = qxuserc_exec_switch(row.command, nullptr, 0, set);
            log = capture.text();
        }
        EXPECT_EQ(rc, row.result);
        EXPECT_EQ(log.find("missing et_ctx") != std::string::npos, row.result != 0) << log;
        EXPECT_EQ(context->refs, 1) << "only the test's own reference is left";
        if (token) {
            EXPECT_EQ(qx_token_get(token), nullptr) << "the token stays in the table";
        }
        qxset_free(set);
        kvEntReleaseContext(&context);
    }
    kvEntDestroylock();
}

}  // namespace
