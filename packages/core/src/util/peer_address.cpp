/*
 * Converts peer addresses to and from text, with the scope id as a number after "%", and offers
 * small helpers to split off a zone, detect loopback and order addresses. Reading a peer is strict
 * about the scope, while split_zone hands over the zone as it stands, so an interface name fits
 * there too.
 */
#include <quillvane/util/peer_address.hpp>

#include <fmt/format.h>

namespace quillvane::util {

std::string peer_text(const PeerAddress& peer) {
  std::string text = address_text(peer.ip);
  if (peer.scope_id) text += fmt::format("%{}", *peer.scope_id);
  return text;
}

std::optional<PeerAddress> parse_peer_text(std::string_view text) {
  const std::size_t percent = text.find('%');
  auto ip = parse_ip_address(text.substr(0, percent));
  if (!ip) return std::nullopt;
  if (percent == std::string_view::npos) return PeerAddress{*ip, std::nullopt};
  const std::string_view scope = text.substr(percent + 1);
  // Only IPv6 has scopes. Ten digits suffice for 4294967295 and keep the 64-bit sum from
  // overflowing. Refusing a leading zero leaves one spelling per id and rules out 0.
  if (!std::holds_alternative<Ipv6Address>(*ip) || scope.empty() || scope.size() > 10 || scope.front() == '0')
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : scope) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still exceed 32 bits, as 9999999999 does.
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return PeerAddress{*ip, static_cast<std::uint32_t>(value)};
}

std::optional<AddressZone> split_zone(std::string_view text) {
  const std::size_t percent = text.find('%');
  if (percent == std::string_view::npos || percent + 1 == text.size()) return std::nullopt;
  auto address = parse_ipv6(text.substr(0, percent));
  if (!address) return std::nullopt;
  return AddressZone{*address, text.substr(percent + 1)};
}

// Whatever follows "%" is dropped unchecked: "fe80::1%eth0" gives fe80::1.
std::optional<IpAddress> host_ip_address(std::string_view host) { return parse_ip_address(host.substr(0, host.find('%'))); }

// For IPv4 all of 127.x.x.x counts, for IPv6 only ::1.
bool is_loopback(const IpAddress& ip) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&ip)) return v4->octets[0] == 127;
  const auto& v6 = std::get<Ipv6Address>(ip).bytes;
  for (std::size_t i = 0; i < 15; ++i)
    if (v6[i] != 0) return false;
  return v6[15] == 1;
}

bool IpAddressLess::operator()(const IpAddress& a, const IpAddress& b) const {
  // Different kinds are settled here, so std::get below meets the kind it asks for and cannot
  // throw.
  if (a.index() != b.index()) return a.index() < b.index();
  if (const auto* x = std::get_if<Ipv4Address>(&a)) return x->octets < std::get<Ipv4Address>(b).octets;
  return std::get<Ipv6Address>(a).bytes < std::get<Ipv6Address>(b).bytes;
}

}  // namespace quillvane::util
