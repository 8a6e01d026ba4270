#pragma once
// The UDP sockets of multicast discovery: one per usable IPv4 address and one
// per usable IPv6 interface, each bound to the discovery port on the wildcard
// address, sending through its interface with loopback on and a hop limit of
// 1. Only the first socket of an interface joins the group there: each
// membership gets its own copy of every datagram, so an interface with many
// addresses would hand one announcement to discovery once per address.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <quillvane/util/error.hpp>
#include <quillvane/util/interface.hpp>

namespace quillvane::multicast {

using util::Ipv4Address;
using util::Ipv6Address;
using UdpSocket = boost::asio::ip::udp::socket;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

struct MulticastSocket {
  // "eth0 (192.168.1.20)" or "eth0 (IPv6, if-index 7)".
  std::string label;
  // Where announcements go: the group and port (IPv6: scope id = interface index).
  UdpEndpoint target;
  // Shared by the socket's receive task and the announcement sender.
  std::shared_ptr<UdpSocket> socket;
};

// Opens the sockets for the interfaces the filter admits: every IPv4 socket
// first, then (only with an IPv6 group) the IPv6 ones. A socket that cannot be
// set up is skipped with a warning; the only error is the interface
// enumeration's. `first_failure`, when given, receives the error of the first
// socket that could not be set up, so that an empty list can say why.
[[nodiscard]] Result<std::vector<MulticastSocket>> bind_multicast_sockets(
    const boost::asio::any_io_executor& executor, const Ipv4Address& ipv4_group,
    const std::optional<Ipv6Address>& ipv6_group, std::uint16_t port, const util::InterfaceFilter& filter,
    std::optional<Error>* first_failure = nullptr);

[[nodiscard]] Result<UdpSocket> bind_multicast_v4(const boost::asio::any_io_executor& executor, const Ipv4Address& group,
                                                  std::uint16_t port, const Ipv4Address& interface_address,
                                                  bool join = true);
[[nodiscard]] Result<UdpSocket> bind_multicast_v6(const boost::asio::any_io_executor& executor, const Ipv6Address& group,
                                                  std::uint16_t port, std::uint32_t interface_index);

// Socket-address text: "192.168.1.20:53317", "[fe80::1%12]:53317" (the
// scope id as a number, shown when not 0).
[[nodiscard]] std::string endpoint_text(const UdpEndpoint& endpoint);

}  // namespace quillvane::multicast
