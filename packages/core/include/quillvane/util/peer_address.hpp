#pragma once
// A peer's IP address with its IPv6 scope id (present only when the socket
// address carries a non-zero one). Two values are equal when both parts are.
#include <cstdint>
#include <optional>
#include <string>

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

// 127.0.0.0/8 and ::1.
[[nodiscard]] bool is_loopback(const IpAddress& ip);

// Orders addresses (every IPv4 one before every IPv6 one, then by bytes), so
// they can key a map.
struct IpAddressLess {
  bool operator()(const IpAddress& a, const IpAddress& b) const;
};

}  // namespace quillvane::util
