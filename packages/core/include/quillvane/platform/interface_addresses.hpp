#pragma once
// The machine's unicast interface addresses, as the operating system reports them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <quillvane/util/error.hpp>

namespace quillvane::platform {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// One address of one interface.
struct InterfaceAddress {
  std::string name;
  IpAddress address;
  std::optional<std::uint32_t> index;  // the index IPv6 multicast membership takes, when known
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// Every IPv4 and IPv6 address of the interfaces that are up, in the order the
// system lists them (`getifaddrs`); the index comes from `if_nametoindex`.
[[nodiscard]] Result<std::vector<InterfaceAddress>> list_unicast_addresses();

}  // namespace quillvane::platform
