#pragma once
// Which network interfaces of this machine take part in discovery: every
// interface with a non-loopback address, narrowed by optional allow and deny
// lists of address patterns.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quillvane/util/ip_address.hpp>

namespace quillvane::util {

// One address of one interface, as the platform lists them
// (`platform::list_unicast_addresses`).
struct InterfaceAddress {
  std::string name;
  IpAddress address;
  std::optional<std::uint32_t> index;  // the index IPv6 multicast membership takes, when known
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// Patterns match the text form of an interface's addresses (`address_text`);
// each "*" stands for one or more characters other than ".".
struct InterfaceFilter {
  std::optional<std::vector<std::string>> allow;  // present: an address must match one pattern
  std::optional<std::vector<std::string>> deny;   // present: no address may match any pattern
};

struct Ipv4InterfaceAddress {
  std::string name;
  Ipv4Address address;
  friend bool operator==(const Ipv4InterfaceAddress&, const Ipv4InterfaceAddress&) = default;
};

struct Ipv6Interface {
  std::string name;
  std::uint32_t index = 0;
  friend bool operator==(const Ipv6Interface&, const Ipv6Interface&) = default;
};

struct MulticastInterfaces {
  std::vector<Ipv4InterfaceAddress> ipv4;  // one per IPv4 address of each usable interface
  std::vector<Ipv6Interface> ipv6;         // one per usable interface with an IPv6 address and an index
};

[[nodiscard]] bool interface_pattern_matches(std::string_view pattern, std::string_view text);
[[nodiscard]] bool is_interface_allowed(const InterfaceFilter& filter, std::span<const IpAddress> addresses);

// Groups the platform's addresses by interface name (loopback addresses left
// out), applies the filter and picks the multicast addresses and indexes.
[[nodiscard]] MulticastInterfaces select_multicast_interfaces(std::span<const InterfaceAddress> items,
                                                              const InterfaceFilter& filter);

}  // namespace quillvane::util
