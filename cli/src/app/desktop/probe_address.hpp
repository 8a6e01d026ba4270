#pragma once
// The address a user types to look for one device: an IP address of the
// local network, with an optional port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <quillvane/util/ip_address.hpp>

namespace tallowmere_cli::desktop {

inline constexpr std::uint16_t kProbeDefaultPort = 53317;

struct ProbeTarget {
  std::string host;  // the address without brackets, "%zone" for a scoped IPv6 one
  std::uint16_t port = 0;
  friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};

// Loopback, private and link-local IPv4; loopback, unique-local and
// link-local IPv6.
[[nodiscard]] bool is_local_address(const quillvane::util::IpAddress& address);

// "a.b.c.d:port", "[v6]:port" or "[v6%zone]:port", else a bare IPv4 or IPv6
// address (no zone) on port 53317; white space around it is cut. Only local
// addresses and ports from 1 are taken.
[[nodiscard]] std::optional<ProbeTarget> parse_probe_address(std::string_view text);

}  // namespace tallowmere_cli::desktop
