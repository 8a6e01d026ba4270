#include <quillvane/util/peer_address.hpp>

#include <fmt/format.h>

namespace quillvane::util {

std::string peer_text(const PeerAddress& peer) {
  std::string text = address_text(peer.ip);
  if (peer.scope_id) text += fmt::format("%{}", *peer.scope_id);
  return text;
}

bool is_loopback(const IpAddress& ip) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&ip)) return v4->octets[0] == 127;
  const auto& v6 = std::get<Ipv6Address>(ip).bytes;
  for (std::size_t i = 0; i < 15; ++i)
    if (v6[i] != 0) return false;
  return v6[15] == 1;
}

bool IpAddressLess::operator()(const IpAddress& a, const IpAddress& b) const {
  if (a.index() != b.index()) return a.index() < b.index();
  if (const auto* x = std::get_if<Ipv4Address>(&a)) return x->octets < std::get<Ipv4Address>(b).octets;
  return std::get<Ipv6Address>(a).bytes < std::get<Ipv6Address>(b).bytes;
}

}  // namespace quillvane::util
