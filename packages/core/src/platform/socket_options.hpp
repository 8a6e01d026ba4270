#pragma once
// Socket options on a native socket descriptor, each a value result with the
// system's error text.
#include <chrono>

#include <quillvane/util/error.hpp>

namespace quillvane::platform {

using NativeSocket = int;

// TCP keep-alive on, the first probe after `idle` of silence, then one every
// `interval`; the probe count stays the system default.
[[nodiscard]] Result<void> set_tcp_keepalive(NativeSocket socket, std::chrono::seconds idle,
                                             std::chrono::seconds interval);
[[nodiscard]] Result<void> set_tcp_nodelay(NativeSocket socket, bool on);
// SO_REUSEADDR: a listener can rebind its port while old connections linger.
[[nodiscard]] Result<void> set_reuse_address(NativeSocket socket, bool on);
// IPV6_V6ONLY: an IPv6 socket bound to [::] takes no IPv4-mapped connections.
[[nodiscard]] Result<void> set_ipv6_only(NativeSocket socket, bool on);
// SO_RCVLOWAT: a stream socket is readable once `bytes` are queued (or at
// its end); a non-blocking read still takes what is there.
[[nodiscard]] Result<void> set_receive_low_water(NativeSocket socket, int bytes);

}  // namespace quillvane::platform
