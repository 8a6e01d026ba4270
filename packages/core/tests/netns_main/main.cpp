// main() of the *_netns_test programs: the whole program moves into a fresh
// network namespace before any test runs, so whatever it sends stays on its
// own loopback (multicast routed over lo). Where that is not allowed the
// tests run on, and those that send skip themselves.
#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/netns.hpp"

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) == 0) {
    quillvane::testing::process_in_private_netns = true;
    int rc = std::system(
        "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"
        " && { ip -6 route add ff00::/8 dev lo table local 2>/dev/null; true; }");
    if (rc != 0) std::fprintf(stderr, "warning: loopback multicast routes could not be set up\n");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
