/*
 * Sets the multicast options of a socket through setsockopt, with an IPv4 and an IPv6 form of each
 * step. The IPv4 calls name an interface by an address it owns, the IPv6 calls by its index. Small
 * helpers turn a failed call into an error made from errno, and only the restriction to own
 * memberships accepts a kernel that lacks the option. Nothing is kept between calls, and each one
 * changes just the socket it is given.
 */
#include "platform/multicast_options.hpp"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace quillvane::platform {

namespace {

Result<void> set_option(NativeSocket socket, int level, int name, const void* value, socklen_t size) {
  if (::setsockopt(socket, level, name, value, size) != 0) return fail(os_error(errno));
  return {};
}

// The option size passed on is that of an int, so this fits only options the kernel reads as an
// int.
Result<void> set_int(NativeSocket socket, int level, int name, int value) {
  return set_option(socket, level, name, &value, sizeof value);
}

// The octets are already in network byte order, as in_addr wants them, so no byte swap may be
// added.
in_addr to_in_addr(const util::Ipv4Address& address) {
  in_addr a{};
  std::memcpy(&a, address.octets.data(), 4);
  return a;
}

// Missing options (older kernels) leave the default behaviour.
[[maybe_unused]] Result<void> set_int_if_supported(NativeSocket socket, int level, int name, int value) {
  if (::setsockopt(socket, level, name, &value, sizeof value) != 0) {
    // errno is copied before anything else runs. ENOPROTOOPT is the kernel's answer to an option
    // it does not know; any other code is still an error.
    const int code = errno;
    if (code == ENOPROTOOPT) return {};
    return fail(os_error(code));
  }
  return {};
}

}  // namespace

// Joining governs only what is received. The interface for sending is a separate option, so a
// socket that does both needs both calls.
Result<void> join_multicast_v4(NativeSocket socket, const util::Ipv4Address& group, const util::Ipv4Address& interface_address) {
  ip_mreq request{};
  request.imr_multiaddr = to_in_addr(group);
  request.imr_interface = to_in_addr(interface_address);
  return set_option(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

Result<void> set_multicast_interface_v4(NativeSocket socket, const util::Ipv4Address& interface_address) {
  const in_addr address = to_in_addr(interface_address);
  return set_option(socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
}

Result<void> set_multicast_loop_v4(NativeSocket socket, bool on) {
  return set_int(socket, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

// The TTL falls by one at each router, so 1 keeps datagrams on the local network.
Result<void> set_multicast_ttl_v4(NativeSocket socket, int ttl) {
  return set_int(socket, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

// Index 0 would leave the choice of interface to the system.
Result<void> join_multicast_v6(NativeSocket socket, const util::Ipv6Address& group, std::uint32_t interface_index) {
  ipv6_mreq request{};
  std::memcpy(&request.ipv6mr_multiaddr, group.bytes.data(), 16);
  request.ipv6mr_interface = interface_index;
  return set_option(socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request);
}

Result<void> set_multicast_interface_v6(NativeSocket socket, std::uint32_t interface_index) {
  const unsigned int index = interface_index;
  return set_option(socket, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
}

Result<void> set_multicast_loop_v6(NativeSocket socket, bool on) {
  return set_int(socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0);
}

Result<void> set_multicast_hops_v6(NativeSocket socket, int hops) {
  return set_int(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}

// The macro covers headers without the option and the helper covers kernels without it, so a build
// with newer headers still works on an older kernel.
Result<void> restrict_to_own_memberships_v4([[maybe_unused]] NativeSocket socket) {
#ifdef IP_MULTICAST_ALL
  return set_int_if_supported(socket, IPPROTO_IP, IP_MULTICAST_ALL, 0);
#else
  return {};
#endif
}

Result<void> restrict_to_own_memberships_v6([[maybe_unused]] NativeSocket socket) {
#ifdef IPV6_MULTICAST_ALL
  return set_int_if_supported(socket, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
#else
  return {};
#endif
}

}  // namespace quillvane::platform
