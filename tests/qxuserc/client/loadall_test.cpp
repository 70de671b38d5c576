// The policy-load commands install a compiled policy in the driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qxuserc/client/qxuserc_dispatch.h"
#include "tests/qxuserc/client/engine_fixture.h"

namespace {

using engine_test::EngineTest;

class LoadallTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        drv->set_interfaces({"lo", "eth0"});
        std::filesystem::create_directories(dir_ + "/state");
        put("pol.lg", "formats\nline\n");
        put("pol.fc", "# code\n%%interface: 0 eth0\n1\n2\n");
        put("pol.tab", "%name t\n1\n");
    }
    // userc.C with these option lines.
    void options(const std::string& lines) {
        std::ofstream(dir_ + "/database/userc.C", std::ios::trunc)
            << "(database\n\t:gws ()\n\t:managers ()\n\t:policy_servers ()\n\t:options (\n" << lines << "\t)\n)\n";
    }
    void put(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/state/" + name, std::ios::binary | std::ios::trunc) << text;
    }
    void start() {
        ASSERT_EQ(qxuserc_goingup(0), 0);
        thread_ = qxuserc_engine_start_thread(QXUSERC_START_DRIVER);
        ASSERT_NE(thread_, nullptr);
        engine_test::wait_until_running(sink);
    }
    // Runs the command on the engine thread and waits until it has ended.
    void run(int command, const char* policy) { engine_test::exec_and_wait(sink, command, qxset_new(policy)); }
    void TearDown() override {
        goingdown();
        if (thread_) CloseHandle(thread_);
        EngineTest::TearDown();
    }
    HANDLE thread_ = nullptr;
};

TEST_F(LoadallTest, CommandsInstallThePolicy) {
    options("\t\t:policy (1)\n");
    start();
    for (int command : {8, 23}) {
        SCOPED_TRACE(command);
        drv->reset();
        drv->set_interfaces({"lo", "eth0"});
        std::filesystem::remove(dir_ + "/state/default.bin");
        run(command, "pol");
        auto filters = drv->settings().filters;
        ASSERT_EQ(filters.size(), 1u);
        EXPECT_EQ(filters[0].filters.size(), 4u);
        EXPECT_TRUE(std::filesystem::exists(dir_ + "/state/default.bin"));
        EXPECT_EQ(log_text().find("Failed to read compiled filter"), std::string::npos);
    }
    EXPECT_EQ(qxuserc_policy_load_silent(), 0);
}

TEST_F(LoadallTest, DamagedPolicyInstallsNothing) {
    put("pol.fc", "1\nnot code\n");
    start();
    run(8, "pol");
    EXPECT_TRUE(drv->settings().filters.empty());
    EXPECT_TRUE(drv->settings().unloads.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/state/default.bin"));
    std::string log = log_text();
    EXPECT_NE(log.find("Failed to read compiled filter 'pol'"), std::string::npos);
    EXPECT_NE(log.find("qxuserc_exec: Failed to load filter."), std::string::npos);
    EXPECT_EQ(qxuserc_policy_load_silent(), 0);
}

TEST_F(LoadallTest, SilentFailuresAreMarked) {
    put("pol.fc", "1\nnot code\n");
    options("\t\t:load_fail_silent (true)\n");
    start();
    run(8, "pol");
    EXPECT_EQ(qxuserc_policy_load_silent(), 1);
}

}  // namespace
