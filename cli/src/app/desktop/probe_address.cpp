// Reading a probe address.
#include "app/desktop/probe_address.hpp"

#include <fmt/format.h>

namespace tallowmere_cli::desktop {

namespace {

using quillvane::util::IpAddress;
using quillvane::util::Ipv4Address;
using quillvane::util::Ipv6Address;

// Turns the address typed for a probe into a host and a port, taking only literal IP addresses in
// local ranges. `parse_probe_address` trims the text, tries the form with a port and then the bare
// form, and puts either result through the same range and port checks. The host is written anew
// from the parsed address, not copied from the input. A zone of 0 stands for no zone throughout.
struct SocketText {
  IpAddress address;
  std::uint32_t zone = 0;
  std::uint16_t port = 0;
};

// A fixed set that does not depend on the locale and, unlike `std::isspace`, is well defined for a
// negative char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits only, at most `max`.
template <class T>
std::optional<T> read_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` stays far below overflow however long the text is: with
    // a maximum of 65535, "65536" fails at its last digit. Leading zeros are accepted.
    if (value > max) return std::nullopt;
  }
  return static_cast<T>(value);
}

std::optional<SocketText> read_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[fe80::1%3]:8080" this is "fe80::1%3", which is then split into the address and zone 3.
    std::string_view inside = text.substr(1, close - 1);
    std::uint32_t zone = 0;
    if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
      // A zone must be a number: an interface name such as "%eth0" is refused.
      std::optional<std::uint32_t> read = read_decimal<std::uint32_t>(inside.substr(percent + 1), 0xFFFFFFFFu);
      if (!read) return std::nullopt;
      zone = *read;
      inside = inside.substr(0, percent);
    }
    std::optional<Ipv6Address> address = quillvane::util::parse_ipv6(inside);
    std::optional<std::uint16_t> port = read_decimal<std::uint16_t>(text.substr(close + 2), 0xFFFF);
    if (!address || !port) return std::nullopt;
    return SocketText{*address, zone, *port};
  }
  // A bare IPv6 address gets here too: "fe80::1" splits into "fe80:" and "1", fails as IPv4 and is
  // left to `read_bare_address`.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<Ipv4Address> address = quillvane::util::parse_ipv4(text.substr(0, colon));
  std::optional<std::uint16_t> port = read_decimal<std::uint16_t>(text.substr(colon + 1), 0xFFFF);
  if (!address || !port) return std::nullopt;
  return SocketText{*address, 0, *port};
}

std::optional<SocketText> read_bare_address(std::string_view text) {
  if (std::optional<Ipv4Address> v4 = quillvane::util::parse_ipv4(text)) return SocketText{*v4, 0, kProbeDefaultPort};
  if (std::optional<Ipv6Address> v6 = quillvane::util::parse_ipv6(text)) return SocketText{*v6, 0, kProbeDefaultPort};
  return std::nullopt;
}

}  // namespace

bool is_local_address(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) {
    const auto& o = v4->octets;
    // The mask keeps the high four bits, so 172.16 to 172.31 match: 20 & 0xF0 is 16, while 32 &
    // 0xF0 is 32.
    return o[0] == 127 || o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168) ||
           (o[0] == 169 && o[1] == 254);
  }
  const auto& b = std::get<Ipv6Address>(address).bytes;
  const Ipv6Address loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  if (std::get<Ipv6Address>(address) == loopback) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  // The first ten bits are compared, so the second byte may be 0x80 to 0xBF.
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;             // fe80::/10
}

std::optional<ProbeTarget> parse_probe_address(std::string_view text) {
  text = trim(text);
  std::optional<SocketText> read = read_socket_address(text);
  if (!read) read = read_bare_address(text);
  // `read_decimal` accepts 0, so port 0 has to be refused here.
  if (!read || !is_local_address(read->address) || read->port == 0) return std::nullopt;
  std::string host = quillvane::util::address_text(read->address);
  // The zone goes back on as a number, without brackets: "fe80::1%3". The port travels separately.
  if (read->zone != 0) host = fmt::format("{}%{}", host, read->zone);
  return ProbeTarget{std::move(host), read->port};
}

}  // namespace tallowmere_cli::desktop
