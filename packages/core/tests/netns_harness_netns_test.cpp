#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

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

// A test process that crashed never took its hosts down: the next start of
// the harness removes them, and leaves those of live processes alone.
TEST(NetnsHarness, HostsOfAProcessThatIsGoneAreReapedAtTheNextStart) {
  SKIP_UNLESS_NAMESPACES();
  std::string name;
  // The shell names its hosts after its own pid, as a test process does, sees
  // them made, and ends without taking them down. (Once it has ended, any
  // test's start may reap them.)
  ASSERT_EQ(run_command(fmt::format("sh -c '{} up tmt$$x0 1 >/dev/null && ip netns list | grep -q \"^tmt$$x0-hub\" && "
                                    "echo tmt$$x0'",
                                    netns_script()),
                        &name),
            0)
      << name;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  ASSERT_FALSE(name.empty());

  NetnsHosts hosts(1);
  std::string listed;
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  ASSERT_EQ(run_command("ip netns list", &listed), 0);
  EXPECT_EQ(listed.find(name + "-"), std::string::npos) << listed;
  EXPECT_NE(listed.find(hosts.host(1)), std::string::npos) << listed;
  (void)run_command(fmt::format("{} down {}", netns_script(), name));  // should the reap have missed them
}

}  // namespace
}  // namespace quillvane::testing
