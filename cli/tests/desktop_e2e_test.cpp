// The desktop bridge end to end: bridges on test hosts (network namespaces),
// each driven over its pipes by desktop_driver.py as a desktop front end
// would; curl plays a foreign device. Each test is one scenario of the driver,
// which says what failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include <quillvane/json/json.hpp>

#include "support/netns.hpp"
#include "support/subprocess.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli {
namespace {

using quillvane::testing::NetnsHosts;

class DesktopBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_NAMESPACES();
    ASSERT_TRUE(hosts.ok()) << hosts.error();
  }

  void run_scenario(const std::string& name) {
    nlohmann::json config = {
        {"binary", TALLOWMERE_CLI_BINARY},
        {"hosts", {hosts.host(1), hosts.host(2), hosts.host(3)}},
        {"ipv4", {NetnsHosts::ipv4(1), NetnsHosts::ipv4(2), NetnsHosts::ipv4(3)}},
        {"ipv6", {NetnsHosts::ipv6(1), NetnsHosts::ipv6(2), NetnsHosts::ipv6(3)}},
        {"folder", folder.path().string()},
        {"texts", std::string(CLI_TEST_SOURCE_DIR) + "/golden/desktop-texts-pt-BR.txt"},
    };
    const std::string config_path = (folder.path() / "config.json").string();
    testing::write_file(config_path, config.dump());
    const testing::ProcessResult ran =
        testing::run_process("/usr/bin/timeout", {"240", "/usr/bin/python3", std::string(CLI_TEST_SOURCE_DIR) + "/desktop_driver.py", name, config_path},
                             {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    std::fputs(ran.out.c_str(), stdout);  // what the driver says about the run
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("OK"), std::string::npos) << ran.out << ran.err;
  }

  NetnsHosts hosts{3};
  testing::TempFolder folder;
};

TEST_F(DesktopBridge, SendsAcceptsRejectsAndRefusesBetweenTwoBridges) { run_scenario("transfer"); }

TEST_F(DesktopBridge, FindsDevicesByProbeWithoutMulticastWhileATransferReports) { run_scenario("probe"); }

TEST_F(DesktopBridge, AnnouncesInRoundsAndEndsOnShutdownEndOfInputBadInputAndClosedOutput) {
  run_scenario("lifecycle");
}

TEST_F(DesktopBridge, StartupFailuresAreReportedAndEndWithStatusOne) { run_scenario("startup"); }

TEST_F(DesktopBridge, SilentPeersEndTheReceiveOrTheOneShotSendWithinTheirLimits) { run_scenario("silence"); }

}  // namespace
}  // namespace tallowmere_cli
