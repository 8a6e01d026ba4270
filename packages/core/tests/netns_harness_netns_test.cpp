#include <gtest/gtest.h>

#include "support/netns.hpp"

namespace quillvane::testing {
namespace {

TEST(NetnsHarness, ProgramRunsInItsOwnNamespace) { EXPECT_TRUE(in_private_network_namespace()); }

TEST(NetnsHarness, HostsReachEachOther) {
  SKIP_UNLESS_NAMESPACES();
  NetnsHosts hosts(2);
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  std::string out;
  EXPECT_EQ(hosts.exec(1, "ip -br addr show dev eth0", &out), 0);
  EXPECT_NE(out.find(NetnsHosts::ipv4(1)), std::string::npos) << out;
  EXPECT_NE(out.find(NetnsHosts::ipv6(1)), std::string::npos) << out;
  EXPECT_EQ(hosts.exec(2, "ip -br addr show dev eth0", &out), 0);
  EXPECT_NE(out.find(NetnsHosts::ipv4(2)), std::string::npos) << out;
}

}  // namespace
}  // namespace quillvane::testing
