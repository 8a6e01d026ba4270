#pragma once
// Socket options of the multicast discovery sockets, on a native descriptor,
// each a value result with the system's error text.
#include <cstdint>

#include <quillvane/util/ip_address.hpp>
#include "platform/socket_options.hpp"

namespace quillvane::platform {

// Joins `group` on the interface that owns `interface_address`.
[[nodiscard]] Result<void> join_multicast_v4(NativeSocket socket, const util::Ipv4Address& group,
                                             const util::Ipv4Address& interface_address);
// Sends multicast through the interface that owns `interface_address`.
[[nodiscard]] Result<void> set_multicast_interface_v4(NativeSocket socket, const util::Ipv4Address& interface_address);
[[nodiscard]] Result<void> set_multicast_loop_v4(NativeSocket socket, bool on);
[[nodiscard]] Result<void> set_multicast_ttl_v4(NativeSocket socket, int ttl);

[[nodiscard]] Result<void> join_multicast_v6(NativeSocket socket, const util::Ipv6Address& group,
                                             std::uint32_t interface_index);
[[nodiscard]] Result<void> set_multicast_interface_v6(NativeSocket socket, std::uint32_t interface_index);
[[nodiscard]] Result<void> set_multicast_loop_v6(NativeSocket socket, bool on);
[[nodiscard]] Result<void> set_multicast_hops_v6(NativeSocket socket, int hops);

// Linux delivers a datagram to every socket bound to the port once any socket
// of the machine joined its group (IP_MULTICAST_ALL / IPV6_MULTICAST_ALL on
// by default). Off, a socket hears only the groups it joined itself, on the
// interface it joined them on, so each datagram is handled once. Elsewhere,
// and on kernels without the option, this does nothing.
[[nodiscard]] Result<void> restrict_to_own_memberships_v4(NativeSocket socket);
[[nodiscard]] Result<void> restrict_to_own_memberships_v6(NativeSocket socket);

}  // namespace quillvane::platform
