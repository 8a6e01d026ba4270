#pragma once
// The machine's unicast interface addresses, as the operating system reports
// them, and the interfaces discovery uses among them.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <quillvane/util/error.hpp>
#include <quillvane/util/interface.hpp>
#include <quillvane/util/ip_address.hpp>

namespace quillvane::platform {

// Every IPv4 and IPv6 address of the interfaces that are up, in the order the
// system lists them (`getifaddrs`); the index comes from `if_nametoindex`.
[[nodiscard]] Result<std::vector<util::InterfaceAddress>> list_unicast_addresses();

// `util::select_multicast_interfaces` over this machine's interfaces.
[[nodiscard]] Result<util::MulticastInterfaces> list_multicast_interfaces(const util::InterfaceFilter& filter);

// The IPv4 addresses of `list_multicast_interfaces`, in order.
[[nodiscard]] Result<std::vector<util::Ipv4Address>> list_interface_addresses(const util::InterfaceFilter& filter);

// The index of the interface named `name` (`if_nametoindex`), or nothing
// when no interface has that name.
[[nodiscard]] std::optional<std::uint32_t> interface_index(std::string_view name);

}  // namespace quillvane::platform
