#pragma once
// IP addresses as plain values, and their text forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillvane::util {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// Dotted decimal without leading zeros.
[[nodiscard]] std::string address_text(const Ipv4Address& address);
// RFC 5952: lower case, the longest run of two or more zero groups as "::",
// IPv4-mapped as ::ffff:a.b.c.d. Never carries a zone.
[[nodiscard]] std::string address_text(const Ipv6Address& address);
[[nodiscard]] std::string address_text(const IpAddress& address);

// The address that `text` is, whole, in one of the usual text forms (IPv4
// dotted decimal of four parts; IPv6 with "::" and an optional dotted IPv4
// tail, either case), or nothing: no blanks, brackets, zone, port or NUL.
[[nodiscard]] std::optional<Ipv4Address> parse_ipv4(std::string_view text);
[[nodiscard]] std::optional<Ipv6Address> parse_ipv6(std::string_view text);
[[nodiscard]] std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace quillvane::util
