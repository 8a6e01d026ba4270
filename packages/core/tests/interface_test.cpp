/*
 * Checks address patterns, the text forms and readers of IP addresses, the allow and deny filter,
 * and the choice of interfaces for multicast. The early tests are pure computation, with addresses
 * built by v4 and v6 and the expected results held in tables. The last ones call the platform from
 * a thread that has moved into its own network namespace, so the host's interfaces stay out of the
 * results. There the body stores results in locals of the test, and the checks follow once the
 * thread has joined and a failed set-up has become a skip.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <net/if.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <quillvane/log/log.hpp>
#include <quillvane/platform/interface_addresses.hpp>
#include <quillvane/util/interface.hpp>
#include <quillvane/util/peer_address.hpp>

namespace quillvane::util {
namespace {

// Log target the selection tests filter by, so that records written under other targets don't
// enter their counts.
constexpr std::string_view kTarget = "quillvane::util::interface";

Ipv4Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4Address{{a, b, c, d}}; }

// Takes the groups in written order and stores each one high byte first: 0xfe80 as group 0 gives
// bytes[0] = 0xfe and bytes[1] = 0x80. The loop writes all 16 bytes.
Ipv6Address v6(std::array<std::uint16_t, 8> groups) {
  Ipv6Address out;
  for (std::size_t i = 0; i < 8; ++i) {
    out.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

struct PatternCase {
  const char* pattern;
  const char* text;
  bool matches;
  // gtest prints a parameter through this operator, so a failing row shows its pattern and text
  // instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const PatternCase& c) {
    return os << "'" << c.pattern << "' " << (c.matches ? "matches" : "does not match") << " '" << c.text << "'";
  }
};

class InterfacePattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(InterfacePattern, MatchesAddressText) {
  EXPECT_EQ(interface_pattern_matches(GetParam().pattern, GetParam().text), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterfacePattern,
    ::testing::Values(PatternCase{"192.168.1.*", "192.168.1.20", true},
                      PatternCase{"192.168.*", "192.168.1.20", false},
                      PatternCase{"192.168.*.*", "192.168.1.20", true},
                      PatternCase{"192.168.1.2*", "192.168.1.20", true},
                      PatternCase{"192.168.1.2*", "192.168.1.2", false},
                      PatternCase{"*.168.1.20", "192.168.1.20", true},
                      PatternCase{"1*2.168.1.20", "192.168.1.20", true},
                      PatternCase{"*", "10.0.0.1", false},
                      PatternCase{"*", "fe80::1", true},
                      PatternCase{"*", "::ffff:10.0.0.1", false},
                      PatternCase{"*", "", false},
                      PatternCase{"", "", true},
                      PatternCase{"fe80:*", "fe80::1c2b:3cff:fe4d:5e6f", true},
                      PatternCase{"fe80::*", "fe80::", false},
                      PatternCase{"fe80::*", "fe80::1", true},
                      PatternCase{"FE80:*", "fe80::1", false},
                      PatternCase{"*:5e6f", "fe80::1c2b:3cff:fe4d:5e6f", true},
                      PatternCase{"*::*:*", "fe80::1c2b:3cff", true},
                      PatternCase{"10.0.0.5", "10.0.0.5", true},
                      PatternCase{"10.0.0.5", "10.0.0.50", false},
                      PatternCase{"10.0.0.5 ", "10.0.0.5", false},
                      PatternCase{"10.*.*.*", "10.1.2.3", true},
                      PatternCase{"10.*.*.*", "10.1.2", false},
                      PatternCase{"10.**.0.1", "10.20.0.1", true},
                      PatternCase{"10.**.0.1", "10.2.0.1", false},
                      // many stars against a long text: decided, not stuck
                      PatternCase{"****************************************x", "2001:db8:1234:5678:9abc:def0:1234:5678", false}));

struct TextCase {
  Ipv6Address address;
  const char* text;
  friend std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << c.text; }
};

class Ipv6Text : public ::testing::TestWithParam<TextCase> {};

TEST_P(Ipv6Text, IsTheRfc5952Form) { EXPECT_EQ(address_text(GetParam().address), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv6Text,
    ::testing::Values(TextCase{v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
                      TextCase{v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
                      TextCase{v6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
                      TextCase{v6({0xfe80, 0, 0, 0, 0x1c2b, 0x3cff, 0xfe4d, 0x5e6f}), "fe80::1c2b:3cff:fe4d:5e6f"},
                      TextCase{v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
                      TextCase{v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
                      TextCase{v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
                      TextCase{v6({0x2001, 0xDB8, 0xABCD, 0x12, 0, 0, 0, 0}), "2001:db8:abcd:12::"},
                      TextCase{v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
                      TextCase{v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304"},
                      TextCase{v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"}));

TEST(Ipv4Text, IsDottedDecimalWithoutLeadingZeros) {
  EXPECT_EQ(address_text(v4(10, 0, 0, 5)), "10.0.0.5");
  // Wrapped as an IpAddress, the value must give the same form as a plain Ipv4Address.
  EXPECT_EQ(address_text(IpAddress{v4(255, 1, 20, 0)}), "255.1.20.0");
}

// The text readers: what reads as an address (shown by its text form), as a
// peer, and as a channel host's address; an empty expectation reads as none.
struct ReadCase {
  std::string text;
  std::string address;  // parse_ip_address
  std::string peer;     // parse_peer_text
  std::string host;     // host_ip_address
  friend std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.text; }
};

// The readers differ in what they do with a zone after "%". parse_ip_address refuses one;
// parse_peer_text takes a decimal index from 1 to 4294967295 without leading zeros, and only after
// IPv6; host_ip_address drops the zone whatever it says and keeps the address.
TEST(AddressTextReaders, TakeTheWholeTextAndNothingElse) {
  const std::vector<ReadCase> cases{
      {"10.0.0.5", "10.0.0.5", "10.0.0.5", "10.0.0.5"},
      {"255.255.255.255", "255.255.255.255", "255.255.255.255", "255.255.255.255"},
      {"FE80::1", "fe80::1", "fe80::1", "fe80::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"fe80::1%12", "", "fe80::1%12", "fe80::1"},
      {"fe80::1%4294967295", "", "fe80::1%4294967295", "fe80::1"},
      {"fe80::1%4294967296", "", "", "fe80::1"},
      {"fe80::1%0", "", "", "fe80::1"},
      {"fe80::1%012", "", "", "fe80::1"},
      {"fe80::1%eth0", "", "", "fe80::1"},
      {"fe80::1%", "", "", "fe80::1"},
      {"10.0.0.5%3", "", "", "10.0.0.5"},
      {"%3", "", "", ""},
      {std::string("10.0.0.1\0junk", 13), "", "", ""},
      {std::string("fe80::1%1\0", 10), "", "", "fe80::1"},
      {" 10.0.0.5", "", "", ""},
      {"010.0.0.5", "", "", ""},
      {"10.0.5", "", "", ""},
      {"[::1]", "", "", ""},
      {"::1:", "", "", ""},
      {"1:2:3:4:5:6:7:8:9", "", "", ""},
      {"printer.local", "", "", ""},
      {"", "", "", ""},
      {"1111:2222:3333:4444:5555:6666:255.255.255.255", "1111:2222:3333:4444:5555:6666:ffff:ffff",
       "1111:2222:3333:4444:5555:6666:ffff:ffff", "1111:2222:3333:4444:5555:6666:ffff:ffff"},
      {"0000:0000:0000:0000:0000:0000:0000:0000:0", "", "", ""},
  };
  // An absent result becomes "", matching the table's mark for none. The branch is chosen at
  // compile time, so a PeerAddress is written by peer_text, which keeps the zone, and the other
  // results by address_text.
  auto shown = [](const auto& read) -> std::string {
    if (!read) return "";
    if constexpr (std::is_same_v<std::decay_t<decltype(*read)>, PeerAddress>) {
      return peer_text(*read);
    } else {
      return address_text(*read);
    }
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(shown(parse_ip_address(c.text)), c.address) << c;
    EXPECT_EQ(shown(parse_peer_text(c.text)), c.peer) << c;
    EXPECT_EQ(shown(host_ip_address(c.text)), c.host) << c;
  }
  // A reader for one family returns nothing for the other family's text; it doesn't convert.
  EXPECT_EQ(parse_ipv4("::1"), std::nullopt);
  EXPECT_EQ(parse_ipv6("10.0.0.1"), std::nullopt);
  EXPECT_EQ(parse_ipv4("10.0.0.1"), v4(10, 0, 0, 1));
}

// How people write a link-local address with its interface: the address
// and the zone's text, of any form; nothing without an IPv6 address and a zone.
TEST(SplitZone, TakesAnIpv6AddressAndWhateverZoneFollows) {
  struct Case {
    std::string text;
    std::string address;  // empty: none
    std::string zone;
  };
  // The zone starts after the first "%", so "fe80::1%eth0%1" has the zone "eth0%1". It may hold
  // spaces but may not be empty.
  const std::vector<Case> cases{
      {"fe80::1%eth0", "fe80::1", "eth0"},
      {"FE80::A%2", "fe80::a", "2"},
      {"fe80::1%wl p0", "fe80::1", "wl p0"},
      {"fe80::1%eth0%1", "fe80::1", "eth0%1"},
      {"fe80::1%", "", ""},
      {"fe80::1", "", ""},
      {"10.0.0.1%eth0", "", ""},
      {"laptop%eth0", "", ""},
      {"%eth0", "", ""},
      {"[fe80::1]%eth0", "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<AddressZone> split = split_zone(c.text);
    // No split shows as "" for address and zone alike, so a row that expects none leaves both
    // fields empty.
    EXPECT_EQ(split ? address_text(split->address) : "", c.address) << c.text;
    EXPECT_EQ(split ? std::string(split->zone) : "", c.zone) << c.text;
  }
}

struct FilterCase {
  const char* label;
  // The rows fill this with the allow list first, then the deny list. An absent list sets no
  // limit, but an empty allow list admits nothing.
  InterfaceFilter filter;
  bool allowed;
  friend std::ostream& operator<<(std::ostream& os, const FilterCase& c) { return os << c.label; }
};

class InterfaceAllowed : public ::testing::TestWithParam<FilterCase> {};

// The addresses belong to one interface, and a match on one of them is enough for either list to
// take effect on the whole interface.
TEST_P(InterfaceAllowed, AppliesAllowThenDeny) {
  const std::vector<IpAddress> addresses = {v4(192, 168, 1, 20), v4(10, 1, 2, 3), v6({0xfe80, 0, 0, 0, 0, 0, 0, 1})};
  EXPECT_EQ(is_interface_allowed(GetParam().filter, addresses), GetParam().allowed);
}

using Patterns = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, InterfaceAllowed,
    ::testing::Values(FilterCase{"no lists", {}, true},
                      FilterCase{"allow one address matches", {Patterns{"10.*.*.*"}, std::nullopt}, true},
                      FilterCase{"allow ipv6 text matches", {Patterns{"fe80::1"}, std::nullopt}, true},
                      FilterCase{"allow nothing matches", {Patterns{"172.16.*.*"}, std::nullopt}, false},
                      FilterCase{"allow empty", {Patterns{}, std::nullopt}, false},
                      FilterCase{"deny one address matches", {std::nullopt, Patterns{"10.*.*.*"}}, false},
                      FilterCase{"deny nothing matches", {std::nullopt, Patterns{"172.16.*.*"}}, true},
                      FilterCase{"deny empty", {std::nullopt, Patterns{}}, true},
                      FilterCase{"allowed then denied", {Patterns{"192.168.1.*"}, Patterns{"10.1.2.3"}}, false},
                      FilterCase{"allowed, deny misses", {Patterns{"192.168.1.*"}, Patterns{"10.1.2.4"}}, true}));

// With no address there is nothing to match, so even "*" neither denies nor allows.
TEST(InterfaceAllowed, AnInterfaceWithoutAddressesPassesOnlyWithoutAllow) {
  EXPECT_TRUE(is_interface_allowed({std::nullopt, Patterns{"*"}}, {}));
  EXPECT_FALSE(is_interface_allowed({Patterns{"*"}, std::nullopt}, {}));
}

class SelectMulticastInterfaces : public ::testing::Test {
 protected:
  // eth0 is reported twice apart, first without an index; wlan0 has IPv4 only;
  // tun0 has IPv6 without an index; lo must vanish whatever the filter says.
  std::vector<InterfaceAddress> items = {
      {"lo", v4(127, 0, 0, 1), 1},
      {"eth0", v4(192, 168, 1, 20), std::nullopt},
      {"wlan0", v4(10, 1, 2, 3), 3},
      {"eth0", v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 2},
      {"lo", v6({0, 0, 0, 0, 0, 0, 0, 1}), 1},
      {"eth0", v4(192, 168, 1, 21), 2},
      {"tun0", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 7}), std::nullopt},
      {"lo2", v4(127, 9, 9, 9), 9},
  };
  // Built with the fixture, before the test body runs, so it records what the selection logs from
  // the first call on.
  log::Capture capture;
};

TEST_F(SelectMulticastInterfaces, GroupsByNameInFirstSeenOrder) {
  auto got = select_multicast_interfaces(items, {});
  EXPECT_EQ(got.ipv4, (std::vector<Ipv4InterfaceAddress>{
                          {"eth0", v4(192, 168, 1, 20)}, {"eth0", v4(192, 168, 1, 21)}, {"wlan0", v4(10, 1, 2, 3)}}));
  // Index 2 comes from a later eth0 record, since the first has none. An interface is listed once
  // here, without its addresses.
  EXPECT_EQ(got.ipv6, (std::vector<Ipv6Interface>{{"eth0", 2}}));
  auto logs = capture.of_target(kTarget);
  // Exactly one record also means that lo and lo2 are dropped without a log line.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::Debug);
  EXPECT_EQ(logs[0].message, "Interface tun0 has no index, not using it for IPv6 multicast");
}

TEST_F(SelectMulticastInterfaces, LogsEachSkippedInterfaceWithItsAddresses) {
  auto got = select_multicast_interfaces(items, {std::nullopt, Patterns{"10.*.*.*"}});
  EXPECT_EQ(got.ipv4, (std::vector<Ipv4InterfaceAddress>{{"eth0", v4(192, 168, 1, 20)}, {"eth0", v4(192, 168, 1, 21)}}));
  EXPECT_EQ(capture.count("Ignoring network interface wlan0 ([10.1.2.3])"), 1u);

  // Without this, the wlan0 line from the first call would show up in the exact list compared
  // below.
  capture.clear();
  got = select_multicast_interfaces(items, {Patterns{}, std::nullopt});
  EXPECT_TRUE(got.ipv4.empty());
  EXPECT_TRUE(got.ipv6.empty());
  std::vector<std::string> messages;
  for (const auto& r : capture.of_target(kTarget)) messages.push_back(r.message);
  // The addresses keep their reported order with both families mixed. tun0 gets only this line and
  // none about its missing index, because the filter has already dropped it.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Ignoring network interface eth0 ([192.168.1.20, fe80::1, 192.168.1.21])",
                          "Ignoring network interface wlan0 ([10.1.2.3])",
                          "Ignoring network interface tun0 ([2001:db8::7])",
                      }));
}

TEST_F(SelectMulticastInterfaces, LoopbackNeverAppearsEvenWhenAllowed) {
  auto got = select_multicast_interfaces(items, {Patterns{"127.*.*.*", "::1"}, std::nullopt});
  EXPECT_TRUE(got.ipv4.empty());
  EXPECT_TRUE(got.ipv6.empty());
  // Looks at records of any target and for the letters "lo" anywhere, which covers lo2 as well. A
  // new log text containing these letters would fail here.
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("lo"), std::string::npos) << r.message;
}

// Runs `setup` then `body` on a thread of its own inside a fresh network
// namespace (commands started from that thread run there too). Returns why it
// could not, or nothing.
std::optional<std::string> in_new_network_namespace(const char* setup, const std::function<void()>& body) {
  std::optional<std::string> problem;
  std::thread thread([&] {
    // unshare moves only the calling thread, hence the thread of its own: the rest of the process
    // keeps its namespace. Without the needed privilege the call fails and the caller gets a
    // reason to skip.
    if (unshare(CLONE_NEWNET) != 0) {
      problem = std::string("cannot create a network namespace: ") + std::strerror(errno);
      return;
    }
    // With "set -e" the shell stops at the first failing command and returns its status; otherwise
    // only the last command's status would count.
    std::string command = std::string("set -e; ") + setup + " >/dev/null 2>&1";
    // The number is the raw wait status, so a command that exits with 1 is reported as 256.
    if (int rc = std::system(command.c_str()); rc != 0) {
      problem = "namespace set-up failed (needs ip and veth): status " + std::to_string(rc);
      return;
    }
    body();
  });
  // The thread writes problem and the caller's locals through references. They may be read only
  // after this join.
  thread.join();
  return problem;
}

TEST(ListMulticastInterfaces, OnlyLoopbackGivesTwoEmptyLists) {
  // Both start as errors, so a body that never assigned them would fail the checks below with "not
  // run".
  Result<MulticastInterfaces> got = fail("not run");
  Result<std::vector<InterfaceAddress>> raw = fail("not run");
  auto problem = in_new_network_namespace("ip link set lo up", [&] {
    raw = platform::list_unicast_addresses();
    got = platform::list_multicast_interfaces({});
  });
  // Has to come before the checks, since after a failed set-up the results still hold "not run".
  if (problem) GTEST_SKIP() << *problem;
  ASSERT_TRUE(raw) << raw.error().text();
  // The platform does report lo; the selection drops it.
  EXPECT_NE(std::find(raw->begin(), raw->end(), InterfaceAddress{"lo", v4(127, 0, 0, 1), 1}), raw->end());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->ipv4.empty());
  EXPECT_TRUE(got->ipv6.empty());
}

TEST(InterfaceIndex, OnlyAnInterfaceOfThatExactNameHasOne) {
  std::optional<std::uint32_t> v0, lo, unknown, empty, cut, longer;
  unsigned v0_index = 0;
  // v0 is created but never brought up, so an index must be found for an interface that is down
  // too.
  auto problem = in_new_network_namespace("ip link set lo up; ip link add v0 type veth peer name v1", [&] {
    // Asks the C library for the same index, as an independent value to compare with.
    v0_index = if_nametoindex("v0");
    v0 = platform::interface_index("v0");
    lo = platform::interface_index("lo");
    unknown = platform::interface_index("v2");
    empty = platform::interface_index("");
    // The view holds four characters: v, 0, a NUL and x. Passed on as a C string it would end at
    // the NUL and wrongly find v0.
    cut = platform::interface_index(std::string_view("v0\0x", 4));
    // Thirty characters, more than the 15 Linux allows in an interface name.
    longer = platform::interface_index("v0-and-far-too-long-for-a-name");
  });
  if (problem) GTEST_SKIP() << *problem;
  // if_nametoindex returns 0 when it fails, and that must not serve as the expected value.
  ASSERT_NE(v0_index, 0u);
  EXPECT_EQ(v0, v0_index);
  EXPECT_EQ(lo, 1u);
  EXPECT_EQ(unknown, std::nullopt);
  EXPECT_EQ(empty, std::nullopt);
  EXPECT_EQ(cut, std::nullopt);
  EXPECT_EQ(longer, std::nullopt);
}

// The sysctl defaults are set before the links are added, because a new interface takes its
// settings from them at creation. "nodad" spares 2001:db8::1 the duplicate check, during which it
// would be tentative.
TEST(ListMulticastInterfaces, ReadsTheAddressesOfInterfacesThatAreUp) {
  // v0: two IPv4 and one IPv6 address; v1: one IPv4 address; w0: down.
  // No automatic link-local addresses, so the lists are exact.
  constexpr const char* kSetup =
      "ip link set lo up;"
      "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0"
      " net.ipv6.conf.default.addr_gen_mode=1;"
      "ip link add v0 type veth peer name v1;"
      "ip link add w0 type veth peer name w1;"
      "ip addr add 198.18.0.1/24 dev v0;"
      "ip addr add 198.18.0.2/24 dev v0;"
      "ip addr add 2001:db8::1/64 dev v0 nodad;"
      "ip addr add 198.18.0.9/24 dev v1;"
      "ip addr add 198.18.0.20/24 dev w0;"
      "ip link set v0 up;"
      "ip link set v1 up";
  Result<MulticastInterfaces> all = fail("not run"), allowed = fail("not run"), denied = fail("not run");
  Result<std::vector<Ipv4Address>> addresses = fail("not run");
  unsigned v0_index = 0, v1_index = 0;
  // Lives on the test's thread but must also record what the namespace thread logs.
  log::Capture capture;
  auto problem = in_new_network_namespace(kSetup, [&] {
    // The indexes are read inside the body because a name is looked up in the namespace of the
    // calling thread.
    v0_index = if_nametoindex("v0");
    v1_index = if_nametoindex("v1");
    all = platform::list_multicast_interfaces({});
    // Matches one of v0's addresses, yet v0 is expected with both IPv4 addresses and its IPv6
    // entry.
    allowed = platform::list_multicast_interfaces({Patterns{"198.18.0.2"}, std::nullopt});
    // Matches v0's IPv6 address only, and must take its IPv4 addresses away as well.
    denied = platform::list_multicast_interfaces({std::nullopt, Patterns{"2001:db8::*"}});
    addresses = platform::list_interface_addresses({});
  });
  if (problem) GTEST_SKIP() << *problem;
  ASSERT_NE(v0_index, 0u);

  const std::vector<Ipv4InterfaceAddress> v0_entries = {{"v0", v4(198, 18, 0, 1)}, {"v0", v4(198, 18, 0, 2)}};
  const std::vector<Ipv4InterfaceAddress> v1_entries = {{"v1", v4(198, 18, 0, 9)}};
  // The platform lists interfaces by index.
  std::vector<Ipv4InterfaceAddress> expected_ipv4;
  // Which end of the veth pair has the lower index isn't assumed: the indexes just read decide
  // whether v0's or v1's entries come first.
  for (const auto* part : v0_index < v1_index ? std::array{&v0_entries, &v1_entries} : std::array{&v1_entries, &v0_entries})
    expected_ipv4.insert(expected_ipv4.end(), part->begin(), part->end());

  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->ipv4, expected_ipv4);
  EXPECT_EQ(all->ipv6, (std::vector<Ipv6Interface>{{"v0", v0_index}}));

  ASSERT_TRUE(allowed) << allowed.error().text();
  EXPECT_EQ(allowed->ipv4, v0_entries);
  EXPECT_EQ(allowed->ipv6, (std::vector<Ipv6Interface>{{"v0", v0_index}}));
  // The capture spans all the list calls above, so a count of 1 also says that the others did not
  // ignore v1.
  EXPECT_EQ(capture.count("Ignoring network interface v1 ([198.18.0.9])"), 1u);

  ASSERT_TRUE(denied) << denied.error().text();
  EXPECT_EQ(denied->ipv4, v1_entries);
  EXPECT_TRUE(denied->ipv6.empty());
  EXPECT_EQ(capture.count("Ignoring network interface v0 ([198.18.0.1, 198.18.0.2, 2001:db8::1])"), 1u);

  ASSERT_TRUE(addresses) << addresses.error().text();
  std::vector<Ipv4Address> expected_addresses;
  // list_interface_addresses gives the same IPv4 addresses in the same order, without the names.
  for (const auto& e : expected_ipv4) expected_addresses.push_back(e.address);
  EXPECT_EQ(*addresses, expected_addresses);
}

}  // namespace
}  // namespace quillvane::util
