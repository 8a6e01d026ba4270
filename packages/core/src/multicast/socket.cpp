/*
 * Opens the UDP sockets for multicast, one per IPv4 interface address and one per IPv6 interface
 * index. bind_multicast_sockets lists the interfaces and calls the v4 or v6 function for each
 * entry. Those configure a raw descriptor step by step and hand it to adopt, which turns it into
 * an asio socket. An entry that fails is logged and skipped, so the others still work. Each result
 * pairs the shared socket with the group endpoint that announcements are sent to.
 */
#include "multicast/socket.hpp"

#include <cerrno>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <quillvane/log/log.hpp>
#include <quillvane/platform/file_descriptor.hpp>
#include <quillvane/platform/interface_addresses.hpp>
#include "platform/multicast_options.hpp"
#include "platform/socket_options.hpp"

namespace quillvane::multicast {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillvane::multicast::socket";

using platform::FileDescriptor;

// SOCK_CLOEXEC is set at creation, so no program started in between can inherit the descriptor.
Result<FileDescriptor> udp_socket(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(os_error(errno));
  return Result<FileDescriptor>(std::in_place, fd);
}

Result<void> bind_to(int fd, const sockaddr* address, socklen_t size) {
  if (::bind(fd, address, size) != 0) return fail(os_error(errno));
  return {};
}

// Non-blocking, owned by the runtime from here on.
Result<UdpSocket> adopt(const asio::any_io_executor& executor, FileDescriptor& fd, const asio::ip::udp& protocol) {
  UdpSocket socket(executor);
  boost::system::error_code ec;
  // When assign fails, the descriptor still belongs to fd. Ownership moves only after success, so
  // release must not come earlier, and from then on the asio socket closes it.
  socket.assign(protocol, fd.get(), ec);
  if (ec) return fail(Error(ec.message()));
  (void)fd.release();  // the socket owns it now
  socket.non_blocking(true, ec);
  if (ec) return fail(Error(ec.message()));
  return socket;
}

asio::ip::address_v4 to_asio(const Ipv4Address& a) { return asio::ip::address_v4(a.octets); }
// The scope is the interface index; 0 means none.
asio::ip::address_v6 to_asio(const Ipv6Address& a, std::uint32_t scope = 0) {
  return asio::ip::address_v6(a.bytes, scope);
}

}  // namespace

// IPv6 hosts go in brackets, so that the colons of the address are not confused with the one
// before the port. A nonzero scope is added inside them, as in [host%2]:5000.
std::string endpoint_text(const UdpEndpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) {
    return fmt::format("{}:{}", util::address_text(Ipv4Address{address.to_v4().to_bytes()}), endpoint.port());
  }
  const auto v6 = address.to_v6();
  std::string host = util::address_text(Ipv6Address{v6.to_bytes()});
  if (v6.scope_id() != 0) host += fmt::format("%{}", v6.scope_id());
  return fmt::format("[{}]:{}", host, endpoint.port());
}

// The interface is chosen by its address. With join false no group membership is requested, but
// the socket is otherwise set up the same way, including for sending.
Result<UdpSocket> bind_multicast_v4(const asio::any_io_executor& executor, const Ipv4Address& group, std::uint16_t port,
                                    const Ipv4Address& interface_address, bool join) {
  auto fd = udp_socket(AF_INET);
  if (!fd) return fail(fd.error());
  // Only borrowed: fd stays the owner through the early returns below, until adopt takes over.
  const int s = fd->get();
  // Has to come before bind to have an effect. The sockets for the different interfaces share the
  // same wildcard address and port, so without it the second bind would fail.
  if (auto r = platform::set_reuse_address(s, true); !r) return fail(r.error());
  if (auto r = platform::restrict_to_own_memberships_v4(s); !r) return fail(r.error());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (auto r = bind_to(s, reinterpret_cast<const sockaddr*>(&any), sizeof any); !r) return fail(r.error());
  if (join)
    if (auto r = platform::join_multicast_v4(s, group, interface_address); !r) return fail(r.error());
  // Chooses the interface for outgoing datagrams, which joining a group does not do.
  if (auto r = platform::set_multicast_interface_v4(s, interface_address); !r) return fail(r.error());
  // Lets other programs on this host hear the announcements. The device hears its own too, and
  // receive_multicast drops those by fingerprint.
  if (auto r = platform::set_multicast_loop_v4(s, true); !r) return fail(r.error());
  // A TTL of 1 keeps datagrams on the local network, since routers do not forward them.
  if (auto r = platform::set_multicast_ttl_v4(s, 1); !r) return fail(r.error());
  return adopt(executor, *fd, asio::ip::udp::v4());
}

// Unlike IPv4, the interface is chosen by index, and the group is joined on each call.
Result<UdpSocket> bind_multicast_v6(const asio::any_io_executor& executor, const Ipv6Address& group, std::uint16_t port,
                                    std::uint32_t interface_index) {
  auto fd = udp_socket(AF_INET6);
  if (!fd) return fail(fd.error());
  const int s = fd->get();
  // Keeps this wildcard socket off IPv4 traffic, which has its own sockets. Linux does not allow
  // the option to change after bind.
  if (auto r = platform::set_ipv6_only(s, true); !r) return fail(r.error());
  if (auto r = platform::set_reuse_address(s, true); !r) return fail(r.error());
  if (auto r = platform::restrict_to_own_memberships_v6(s); !r) return fail(r.error());
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(port);
  any.sin6_addr = in6addr_any;
  if (auto r = bind_to(s, reinterpret_cast<const sockaddr*>(&any), sizeof any); !r) return fail(r.error());
  if (auto r = platform::join_multicast_v6(s, group, interface_index); !r) return fail(r.error());
  if (auto r = platform::set_multicast_interface_v6(s, interface_index); !r) return fail(r.error());
  if (auto r = platform::set_multicast_loop_v6(s, true); !r) return fail(r.error());
  if (auto r = platform::set_multicast_hops_v6(s, 1); !r) return fail(r.error());
  return adopt(executor, *fd, asio::ip::udp::v6());
}

// Fails only when the interfaces cannot be listed. If no socket could be set up, the result is an
// empty list, and start_multicast_listener uses first_failure to tell the user why.
Result<std::vector<MulticastSocket>> bind_multicast_sockets(const asio::any_io_executor& executor,
                                                            const Ipv4Address& ipv4_group,
                                                            const std::optional<Ipv6Address>& ipv6_group,
                                                            std::uint16_t port, const util::InterfaceFilter& filter,
                                                            std::optional<Error>* first_failure) {
  // Keeps the first error and ignores later ones; the caller may pass null if it does not need the
  // cause.
  auto note_failure = [first_failure](const Error& error) {
    if (first_failure != nullptr && !*first_failure) *first_failure = error;
  };
  auto interfaces = platform::list_multicast_interfaces(filter);
  if (!interfaces) return fail(interfaces.error());

  std::vector<MulticastSocket> sockets;
  const std::string group4 = util::address_text(ipv4_group);
  std::set<std::string> joined;  // interfaces whose group membership one socket holds
  for (const auto& [name, address] : interfaces->ipv4) {
    std::string label = fmt::format("{} ({})", name, util::address_text(address));
    // An interface with two addresses gets two sockets but one membership. If both joined, the
    // same datagram would be delivered to each and reported twice.
    const bool join = !joined.contains(name);
    auto socket = bind_multicast_v4(executor, ipv4_group, port, address, join);
    if (!socket) {
      log::warn(kTarget, "Could not bind UDP multicast socket (interface: {}, group: {}, port: {}): {}", label, group4,
                port, error_chain_text(socket.error()));
      note_failure(socket.error());
      continue;
    }
    log::info(kTarget, "Bound UDP multicast socket (interface: {}, group: {}, port: {})", label, group4, port);
    // Recorded only after success: if the socket for the first address fails, the one for the next
    // address of that interface joins instead.
    joined.insert(name);
    sockets.push_back(MulticastSocket{std::move(label), UdpEndpoint(to_asio(ipv4_group), port),
                                      std::make_shared<UdpSocket>(std::move(*socket))});
  }
  if (ipv6_group) {
    const std::string group6 = util::address_text(*ipv6_group);
    for (const auto& [name, index] : interfaces->ipv6) {
      std::string label = fmt::format("{} (IPv6, if-index {})", name, index);
      auto socket = bind_multicast_v6(executor, *ipv6_group, port, index);
      if (!socket) {
        log::warn(kTarget, "Could not bind UDP multicast socket (interface: {}, group: {}, port: {}): {}", label,
                  group6, port, error_chain_text(socket.error()));
        note_failure(socket.error());
        continue;
      }
      log::info(kTarget, "Bound UDP multicast socket (interface: {}, group: {}, port: {})", label, group6, port);
      // The index goes into the target as its scope. It ties the group address to this interface
      // when sending and is what receive_multicast compares with the sender's scope.
      sockets.push_back(MulticastSocket{std::move(label), UdpEndpoint(to_asio(*ipv6_group, index), port),
                                        std::make_shared<UdpSocket>(std::move(*socket))});
    }
  }
  return sockets;
}

}  // namespace quillvane::multicast
