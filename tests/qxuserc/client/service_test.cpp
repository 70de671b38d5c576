// Service routines over the service manager, and the policy agent.
#include "platform/win/service.h"
#include "qxuserc/client/qxuserc_service.h"
#include "tests/platform/win/rundir_fixture.h"

namespace {

int g_sleeps = 0;
void count_sleep(unsigned) { ++g_sleeps; }

class ServiceTest : public RunDirTest {
protected:
    void SetUp() override {
        RunDirTest::SetUp();
        qxuserc_svc_set_sleep(count_sleep);
        g_sleeps = 0;
    }
    void TearDown() override {
        qxuserc_svc_set_sleep(nullptr);
        qx_service_reset();
        RunDirTest::TearDown();
    }
    static void define(const char* name, DWORD state) {
        qx_service_script s;
        s.state = state;
        ASSERT_EQ(qx_service_set_script(name, s), 1);
    }
    static qx_service_info info(const char* name) {
        qx_service_info i;
        EXPECT_EQ(qx_service_info_get(name, &i), 1) << name;
        return i;
    }
};

TEST_F(ServiceTest, StartAndStopWaitOutPendingStates) {
    qx_service_script s;
    s.on_start = {SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_RUNNING};
    ASSERT_EQ(qx_service_set_script("DHCP", s), 1);
    EXPECT_EQ(qxuserc_svc_start("DHCP"), 1);
    EXPECT_EQ(info("DHCP").state, SERVICE_RUNNING);
    EXPECT_GE(g_sleeps, 2);
    // Already running: nothing is sent.
    EXPECT_EQ(qxuserc_svc_start("DHCP"), 1);
    EXPECT_EQ(info("DHCP").starts, 1u);
    EXPECT_EQ(qxuserc_svc_stop("DHCP"), 1);
    EXPECT_EQ(info("DHCP").state, SERVICE_STOPPED);
    EXPECT_EQ(info("DHCP").stops, 1u);
    DWORD state = 0;
    EXPECT_EQ(qxuserc_svc_query("DHCP", &state), 1);
    EXPECT_EQ(state, SERVICE_STOPPED);
}

// A service met while pending is waited out before anything is sent.
TEST_F(ServiceTest, PendingServiceIsWaitedOutBeforeTheStop) {
    qx_service_script s;
    s.state = SERVICE_START_PENDING;
    s.pending = {SERVICE_START_PENDING, SERVICE_RUNNING};
    ASSERT_EQ(qx_service_set_script("DHCP", s), 1);
    EXPECT_EQ(qxuserc_svc_stop("DHCP"), 1);
    EXPECT_EQ(info("DHCP").state, SERVICE_STOPPED);
    EXPECT_GE(g_sleeps, 1);
}

TEST_F(ServiceTest, Failures) {
    DWORD state = 0;
    EXPECT_EQ(qxuserc_svc_query("Missing", &state), 0);
    EXPECT_EQ(qxuserc_svc_start("Missing"), 0);
    EXPECT_EQ(qxuserc_svc_stop("Missing"), 0);

    qx_service_script refused;
    refused.start_error = 1058;
    ASSERT_EQ(qx_service_set_script("DHCP", refused), 1);
    EXPECT_EQ(qxuserc_svc_start("DHCP"), 0);
    EXPECT_EQ(info("DHCP").state, SERVICE_STOPPED);

    // A start that settles stopped again is no success.
    qx_service_script falls;
    falls.on_start = {SERVICE_START_PENDING, SERVICE_STOPPED};
    ASSERT_EQ(qx_service_set_script("DHCP", falls), 1);
    EXPECT_EQ(qxuserc_svc_start("DHCP"), 0);
}

// The agent is started again only when the engine stopped it.
TEST_F(ServiceTest, PolicyAgentIsResumedOnlyWhenTheEngineStoppedIt) {
    define("PolicyAgent", SERVICE_STOPPED);
    EXPECT_TRUE(qxuserc_stop_policy_agent());
    EXPECT_TRUE(ResumeIPSECPolicyAgent());
    EXPECT_EQ(info("PolicyAgent").starts, 0u);

    define("PolicyAgent", SERVICE_RUNNING);
    EXPECT_TRUE(qxuserc_stop_policy_agent());
    EXPECT_EQ(info("PolicyAgent").state, SERVICE_STOPPED);
    EXPECT_TRUE(ResumeIPSECPolicyAgent());
    EXPECT_EQ(info("PolicyAgent").state, SERVICE_RUNNING);
    EXPECT_TRUE(ResumeIPSECPolicyAgent());  // already running
    EXPECT_EQ(info("PolicyAgent").starts, 1u);

    // A stop that leaves the agent running fails, and the agent is not
    // counted as stopped by the engine.
    qx_service_script stuck;
    stuck.state = SERVICE_RUNNING;
    stuck.on_stop = {SERVICE_STOP_PENDING, SERVICE_RUNNING};
    ASSERT_EQ(qx_service_set_script("PolicyAgent", stuck), 1);
    EXPECT_FALSE(qxuserc_stop_policy_agent());
    define("PolicyAgent", SERVICE_STOPPED);
    EXPECT_TRUE(ResumeIPSECPolicyAgent());
    EXPECT_EQ(info("PolicyAgent").starts, 0u);
}

}  // namespace
