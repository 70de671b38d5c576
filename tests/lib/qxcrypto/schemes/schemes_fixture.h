// The in-process driver, an installation of its own whose key record gives
// this host its encryption domain (10.1.0.0/16), and the printers' log.
#pragma once

#include <gtest/gtest.h>

#include "lib/qxcrypto/schemes/qxcrypt_domain.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxkernel.h"
#include "platform/driver/qxdriver.h"
#include "tests/lib/qxu/log_capture.h"
#include "tests/platform/driver/kbuf_check.h"
#include "tests/qxauth/userdb_fixture.h"

class SchemesTest : public UserDbTest {
  protected:
    // The base class goes first, and the user database is opened before set_domain, which writes a
    // record into it.
    void SetUp() override {
        UserDbTest::SetUp();
        drv = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv);
        drv->reset();
        ASSERT_EQ(qx_kernel_open(), 0);
        ASSERT_EQ(qxa_db_init(0), 0);
        set_domain("(encdomain :type (group) : (inside :type (network) :ipaddr (10.1.0.0) :netmask (255.255.0.0)))");
    }
    void TearDown() override {
        qxcrypt_local_encdomain_reset();
        expect_no_kernel_buffer_left(drv);
        UserDbTest::TearDown();
    }
    // Replaces the record LocalHost_hash with one whose encryption domain is read from text. The
    // reset follows the update so that the next use takes the domain from the new record. A failed
    // update ends this helper but not its caller, as ASSERT only returns from the function it
    // stands in.
    static void set_domain(const char* text) {
        QxSet* rec = qxset_new("LocalHost_hash");
        qxobj_set_member(rec, "encdomain", qxset_read_text(text));
        ASSERT_EQ(qxa_keyh_update(rec), 0);
        qxset_free(rec);
        qxcrypt_local_encdomain_reset();
    }
    std::shared_ptr<QxDriver> drv;
    LogCapture log;
};
