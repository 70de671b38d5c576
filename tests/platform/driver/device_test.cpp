#include <cerrno>

#include "platform/win/handle.h"

#include "tests/platform/driver/driver_test_util.h"

TEST(DriverDevice, OpensByDosNameOnlyWhenLoaded) {
    ASSERT_TRUE(qxdrv_define_dos_device(QXDRV_RAW_TARGET_PATH, "QXDEV1", "\\Device\\QXDEV1"));
    errno = 0;
    EXPECT_EQ(qxdrv_create_file("\\\\.\\QXDEV1"), QXDRV_INVALID_HANDLE);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(qxdrv_create_file("\\\\.\\NOALIAS"), QXDRV_INVALID_HANDLE);

    auto drv = qxdrv_load("\\Device\\QXDEV1");
    EXPECT_EQ(qxdrv_load("\\Device\\QXDEV1"), drv);  // loading again gives the same driver
    QxDrvHandle h = qxdrv_create_file("\\\\.\\QXDEV1");
    ASSERT_NE(h, QXDRV_INVALID_HANDLE);
    EXPECT_GE(qxdrv_log_fd(h), 0);

    uint8_t buf[1] = {0x55};
    uint32_t got = 0;
    ASSERT_TRUE(qxdrv_device_io_control(h, 0x50000120, buf, 1, buf, 1, &got));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_TRUE(drv->settings().engine_up);

    // Once unloaded, the open handle fails every request.
    ASSERT_EQ(qxdrv_unload("\\Device\\QXDEV1"), 0);
    errno = 0;
    EXPECT_FALSE(qxdrv_device_io_control(h, 0x50000120, buf, 1, buf, 1, &got));
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(GetLastError(), 21u);
    EXPECT_TRUE(qxdrv_close_handle(h));
    EXPECT_FALSE(qxdrv_close_handle(h));
    EXPECT_EQ(qxdrv_unload("\\Device\\QXDEV1"), -1);
}

TEST_F(DriverTest, RefusesCallsThatDoNotMatchTheCode) {
    uint8_t buf[8] = {};
    uint32_t got = 7;
    // The buffer must be the status byte and exactly the block the code names.
    EXPECT_FALSE(qxdrv_device_io_control(h, 0x50040854, buf, 4, buf, 4, &got));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(qxdrv_device_io_control(h, 0x50040854, buf, 5, buf, 4, &got));
    // A code the driver does not serve fails the call and is still recorded.
    EXPECT_FALSE(qxdrv_device_io_control(h, 0x50000124, buf, 1, buf, 1, &got));
    ASSERT_EQ(drv->calls().size(), 1u);
    EXPECT_EQ(drv->calls()[0].status, -1);
    EXPECT_FALSE(qxdrv_device_io_control(12345, 0x50000120, buf, 1, buf, 1, &got));
    EXPECT_EQ(errno, EBADF);
}

TEST_F(DriverTest, RecordsEveryCallAndInjectsStatuses) {
    RawBlock seed(4);
    seed.word(0, 0xabcdef01);
    EXPECT_EQ(send(0x50040854, seed), 0);
    drv->inject_status(0x50040854, 5);
    EXPECT_EQ(send(0x50040854, seed), 5);
    EXPECT_EQ(send(0x50040854, seed), 0);  // the injection is spent
    auto calls = drv->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].code, 0x50040854u);
    EXPECT_EQ(calls[0].block, seed.b);
    EXPECT_EQ(calls[1].status, 5);
    // The injected request did nothing.
    EXPECT_EQ(drv->settings().seeds, (std::vector<uint32_t>{0xabcdef01, 0xabcdef01}));
}

// qxenc runs for days on this driver: what it keeps of its requests must
// not grow with them. Calls are kept only while recording; the settings keep
// the latest seeds, downloads and unloads.
TEST_F(DriverTest, WhatTheDriverKeepsOfItsRequestsIsBounded) {
    constexpr uint32_t kRounds = 5000;
    for (bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "recording" : "not recording");
        drv->reset();
        drv->record_calls(recording);
        drv->define_table("enc_timer", {{256, 5, 0}});
        for (uint32_t i = 0; i < kRounds; ++i) {
            // The icon timer's look-up, the seed of an encryption, a policy load.
            RawBlock found(192);
            ASSERT_EQ(table(3, "enc_timer", {1}, 1, 0, &found), QXDRV_NO_ENTRY);
            RawBlock seed(4), desc(124), unload(84);
            seed.word(0, i);
            desc.word(0, i);
            unload.word(0, i);
            ASSERT_EQ(send(0x50040854, seed), 0);
            ASSERT_EQ(send(0x507c0808, desc), 0);
            ASSERT_EQ(send(0x5054081c, unload), 0);
        }
        EXPECT_EQ(drv->calls().size(), recording ? 4 * kRounds : 0u);
        QxDrvSettings s = drv->settings();
        ASSERT_EQ(s.seeds.size(), QXDRV_SETTINGS_KEPT);
        EXPECT_EQ(s.seeds.front(), kRounds - QXDRV_SETTINGS_KEPT);
        EXPECT_EQ(s.seeds.back(), kRounds - 1);
        ASSERT_EQ(s.downloads.size(), QXDRV_SETTINGS_KEPT);
        ASSERT_EQ(s.unloads.size(), QXDRV_SETTINGS_KEPT);
        RawBlock last(124);
        last.word(0, kRounds - 1);
        EXPECT_EQ(s.downloads.back(), last.b);
    }
    // Turning recording off forgets what was kept.
    drv->record_calls(false);
    EXPECT_TRUE(drv->calls().empty());
    drv->record_calls(true);
}

TEST_F(DriverTest, SettingsRequests) {
    RawBlock none(0), port(2), level(4), dom(12);
    uint16_t p = 0xf401;
    std::memcpy(port.b.data(), &p, 2);
    level.word(0, 7);
    dom.word(0, 0x0100007f);
    dom.word(4, 1);
    dom.word(8, 0x30);
    EXPECT_EQ(send(0x5000016c, none), 0);
    EXPECT_TRUE(drv->settings().dns_translation);
    EXPECT_EQ(send(0x50000170, none), 0);
    EXPECT_EQ(send(0x50020938, port), 0);
    EXPECT_EQ(send(0x50040c14, level), 0);
    EXPECT_EQ(send(0x500c082c, dom), 0);
    RawBlock desc(124), unload(84), offset(40);
    desc.word(0, 0x11223344);
    offset.word(0, static_cast<uint32_t>(-2));
    offset.word(4, 255);
    drv->set_filter_offset(4096);
    EXPECT_EQ(send(0x507c0808, desc), 0);
    EXPECT_EQ(send(0x5054081c, unload), 0);
    EXPECT_EQ(send(0x50280c64, offset), 0);
    EXPECT_EQ(offset.word(0), 4096u);
    QxDrvSettings s = drv->settings();
    EXPECT_FALSE(s.dns_translation);
    EXPECT_EQ(s.ike_port, p);
    EXPECT_EQ(s.debug_level, 7u);
    EXPECT_EQ(s.domains.at(0x0100007f), 0x30u);
    ASSERT_EQ(s.downloads.size(), 1u);
    EXPECT_EQ(s.downloads[0], desc.b);
    EXPECT_EQ(s.unloads.size(), 1u);
}

// A policy's download brings its tables: one the driver lacks is made with
// the attributes sent, one it has keeps its attributes and rows.
TEST_F(DriverTest, ADownloadDefinesTheTablesItCarries) {
    drv->define_table("kept", {{256, 5, 0}});
    ASSERT_EQ(drv->table_put("kept", {7}, {1}, 0, 0), 0);
    std::vector<uint8_t> defs(2 * 216);
    auto def = [&](size_t i, const char* name, std::vector<QxDrvAttr> attrs) {
        uint8_t* d = defs.data() + i * 216;
        std::memcpy(d, name, std::strlen(name));
        const uint32_t n = static_cast<uint32_t>(attrs.size());
        std::memcpy(d + 80, &n, 4);
        for (size_t a = 0; a < attrs.size(); ++a) {
            const uint32_t w[3] = {attrs[a].id, attrs[a].value, attrs[a].third};
            std::memcpy(d + 84 + 12 * a, w, 12);
        }
    };
    def(0, "made", {{256, 5, 0}, {257, 9, 1}});
    def(1, "kept", {{256, 1, 0}});
    QxDrvToken tok(defs.data());
    RawBlock desc(124);
    desc.word(84, tok.id());
    desc.word(88, 2);
    ASSERT_EQ(send(0x507c0808, desc), 0);
    ASSERT_EQ(drv->table_put("made", {1}, {2}, 0, 0), 0);
    EXPECT_TRUE(drv->table_get("made", std::vector<uint32_t>{1}));
    EXPECT_TRUE(drv->table_get("kept", std::vector<uint32_t>{7}));
    // Attribute count and the value word of the last attribute, as the
    // table status gives them.
    auto attrs = [&](const char* name) {
        RawBlock st(216);
        st.text(0, name);
        EXPECT_EQ(send(0x50d80c60, st), 0);
        const uint32_t n = st.word(76);
        return std::pair<uint32_t, uint32_t>{n, n ? st.word(80 + 12 * (n - 1) + 4) : 0};
    };
    EXPECT_EQ(attrs("made"), (std::pair<uint32_t, uint32_t>{2, 9}));
    EXPECT_EQ(attrs("kept"), (std::pair<uint32_t, uint32_t>{1, 5}));
}

TEST_F(DriverTest, BufferTokensResolveOnlyWhileRegistered) {
    uint8_t out[40];
    uint32_t gone;
    {
        QxDrvToken tok(out);
        gone = tok.id();
        RawBlock rnd(8);
        rnd.word(0, tok.id());
        rnd.word(4, 1000);  // more than 40 asked: 40 given
        EXPECT_EQ(send(0x50080dc0, rnd), 0);
        EXPECT_EQ(rnd.word(4), 40u);
    }
    RawBlock rnd(8);
    rnd.word(0, gone);
    rnd.word(4, 8);
    EXPECT_EQ(send(0x50080dc0, rnd), QXDRV_BAD_TOKEN);
    rnd.word(4, 0);  // nothing to write: no buffer needed
    EXPECT_EQ(send(0x50080dc0, rnd), 0);
}

TEST_F(DriverTest, LogicalServerChoiceRewritesDestination) {
    drv->set_logical_server(0x0a000001, 80, 0x0a000063, 8080);
    uint32_t six[6] = {0xc0a80001, 1234, 0x0a000001, 80, 6, 0};
    QxDrvToken tok(six);
    RawBlock blk(8);
    blk.word(0, tok.id());
    blk.word(4, 6);
    EXPECT_EQ(send(0x50080cd0, blk), 0);
    EXPECT_EQ(six[2], 0x0a000063u);
    EXPECT_EQ(six[3], 8080u);
    EXPECT_EQ(six[0], 0xc0a80001u);
    EXPECT_EQ(send(0x50080cd0, blk), QXDRV_NO_ENTRY);  // the real server is no logical one
    blk.word(4, 5);
    EXPECT_EQ(send(0x50080cd0, blk), QXDRV_BAD_BLOCK);
}

TEST_F(DriverTest, DomainDataAsksForRoom) {
    drv->set_domain_data(std::vector<uint8_t>(20000, 0x5a));
    std::vector<uint8_t> small(16484), big(20000);
    QxDrvToken ts(small.data()), tb(big.data());
    RawBlock blk(8);
    blk.word(0, ts.id());
    blk.word(4, 16484);
    EXPECT_EQ(send(0x50080c70, blk), QXDRV_NO_ROOM);
    EXPECT_EQ(blk.word(4), 20000u);
    blk.word(0, tb.id());
    EXPECT_EQ(send(0x50080c70, blk), 0);
    EXPECT_EQ(big[19999], 0x5a);
}

TEST_F(DriverTest, InterfaceListPagesByTwelve) {
    std::vector<std::string> names;
    for (int i = 0; i < 14; ++i) names.push_back("if" + std::to_string(i));
    names.push_back(std::string(25, 'x'));  // longer than a slot: cut at 20 bytes
    drv->set_interfaces(names);
    RawBlock blk(244);
    EXPECT_EQ(send(0x50f40c58, blk), 0);
    EXPECT_EQ(blk.word(0), 12u);
    EXPECT_STREQ(reinterpret_cast<const char*>(blk.b.data() + 4 + 20 * 11), "if11");
    blk.word(0, 12);
    EXPECT_EQ(send(0x50f40c58, blk), 0);
    EXPECT_EQ(blk.word(0), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blk.b.data() + 44), 20), std::string(20, 'x'));
    blk.word(0, 15);
    EXPECT_EQ(send(0x50f40c58, blk), 0);
    EXPECT_EQ(blk.word(0), 0u);
}
