// The IP and peer-address text readers: whatever reads as an address or a
// peer is written back (address_text, peer_text) as a text that reads as the
// same value and is written the same again; the readers agree with the
// system's reader on texts it can take whole; a channel host's address and
// its rank follow from the part before its "%".
#include <arpa/inet.h>

#include <array>
#include <optional>
#include <string>

#include <quillvane/discovery/store.hpp>
#include <quillvane/util/ip_address.hpp>
#include <quillvane/util/peer_address.hpp>

#include "check.hpp"

namespace {

namespace util = quillvane::util;

// The system's reader on a text it can take whole: no NUL, not too long.
std::optional<util::IpAddress> system_reader(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.size() > 64) return std::nullopt;
  const std::string c_text(text);
  util::Ipv4Address v4;
  if (::inet_pton(AF_INET, c_text.c_str(), v4.octets.data()) == 1) return util::IpAddress(v4);
  util::Ipv6Address v6;
  if (::inet_pton(AF_INET6, c_text.c_str(), v6.bytes.data()) == 1) return util::IpAddress(v6);
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);

  const std::optional<util::IpAddress> address = util::parse_ip_address(text);
  fuzz::require(address == system_reader(text), "the reader agrees with the system's");
  if (address) {
    const std::string written = util::address_text(*address);
    fuzz::require(util::parse_ip_address(written) == address, "an address read back is itself");
    fuzz::require(util::address_text(*util::parse_ip_address(written)) == written, "its text is canonical");
  }

  if (const std::optional<util::PeerAddress> peer = util::parse_peer_text(text)) {
    const std::string written = util::peer_text(*peer);
    fuzz::require(util::parse_peer_text(written) == peer, "a peer read back is itself");
    if (peer->scope_id) {
      fuzz::require(!address && std::holds_alternative<util::Ipv6Address>(peer->ip), "only IPv6 has a scope");
    } else {
      fuzz::require(address == peer->ip, "a peer without a scope is its address");
    }
    fuzz::require(util::host_ip_address(text) == peer->ip, "a peer's host is its address");
  }

  const std::optional<util::IpAddress> host = util::host_ip_address(text);
  fuzz::require(host == util::parse_ip_address(text.substr(0, text.find('%'))), "a host is read up to its %");
  const int rank = quillvane::discovery::host_address_rank(text);
  fuzz::require(rank >= 0 && rank <= 2, "a rank is 0, 1 or 2");
  fuzz::require(host || rank == 0, "a host that is no address ranks 0");
  if (host && std::holds_alternative<util::Ipv4Address>(*host)) fuzz::require(rank == 1, "IPv4 ranks 1");

  // Any 16 bytes and scope as a peer: its text reads back as itself.
  if (size >= 20) {
    util::Ipv6Address v6;
    std::copy(data, data + 16, v6.bytes.begin());
    std::uint32_t scope = 0;
    for (int i = 0; i < 4; ++i) scope = scope << 8 | data[16 + i];
    const util::PeerAddress peer{v6, scope == 0 ? std::nullopt : std::optional<std::uint32_t>(scope)};
    fuzz::require(util::parse_peer_text(util::peer_text(peer)) == peer, "any peer's text reads back");
    const util::Ipv4Address v4{{data[0], data[1], data[2], data[3]}};
    fuzz::require(util::parse_ip_address(util::address_text(v4)) == util::IpAddress(v4), "any IPv4 text reads back");
  }
  return 0;
}
