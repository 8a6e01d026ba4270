#pragma once
// A peer's IP address with its IPv6 scope id (present only when the socket
// address carries a non-zero one). Two values are equal when both parts are.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quillvane/util/ip_address.hpp>

namespace quillvane::util {

struct PeerAddress {
  IpAddress ip;
  std::optional<std::uint32_t> scope_id;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// The address in its usual form, then "%" and the scope id when there is one
// (fe80::1%12).
[[nodiscard]] std::string peer_text(const PeerAddress& peer);

// `peer_text` read back: an address (`parse_ip_address`), and for an IPv6
// one, optionally "%" and a scope id in decimal (1 to 4294967295, no leading
// zero). Nothing for any other text.
[[nodiscard]] std::optional<PeerAddress> parse_peer_text(std::string_view text);

// An IPv6 address, "%" and a zone of any form, as people write link-local
// addresses (fe80::1%eth0 as well as fe80::1%2): the address and the zone's
// text. Nothing when there is no "%", the zone is empty or the part before
// it is not an IPv6 address.
struct AddressZone {
  Ipv6Address address;
  std::string_view zone;
};
[[nodiscard]] std::optional<AddressZone> split_zone(std::string_view text);

// The IP address of a channel's host text: the part before its first "%",
// read by `parse_ip_address` (whatever follows the "%"). Nothing for a host
// name or any other text.
[[nodiscard]] std::optional<IpAddress> host_ip_address(std::string_view host);

// 127.0.0.0/8 and ::1.
[[nodiscard]] bool is_loopback(const IpAddress& ip);

// Orders addresses (every IPv4 one before every IPv6 one, then by bytes), so
// they can key a map.
struct IpAddressLess {
  bool operator()(const IpAddress& a, const IpAddress& b) const;
};

}  // namespace quillvane::util
