/*
 * Reads the system's interface addresses with getifaddrs and turns them into the program's own
 * address types. The raw list feeds the selection by filter, and the plain IPv4 list is taken from
 * that selection, so an enumeration error passes up through each step. The lookup by name stands
 * apart and reports an unknown interface as nothing, not as an error.
 */
#include <quillvane/platform/interface_addresses.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quillvane::platform {

using util::InterfaceAddress;
using util::IpAddress;
using util::Ipv4Address;
using util::Ipv6Address;

Result<std::vector<InterfaceAddress>> list_unicast_addresses() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    // errno is read first, before another library call can overwrite it.
    const std::error_code code(errno, std::system_category());
    return fail(Error(code.message(), code));
  }
  // The list is one allocation that must go back through freeifaddrs; the owner does this on every
  // way out, also when growing the vector throws.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(head, &freeifaddrs);

  std::vector<InterfaceAddress> out;
  for (const ifaddrs* item = head; item != nullptr; item = item->ifa_next) {
    // An interface without an address can be listed with a null ifa_addr, which the family check
    // below would dereference.
    if (item->ifa_addr == nullptr || item->ifa_name == nullptr) continue;
    // An interface that is down carries no traffic; neither multicast nor a scan can use it.
    if ((item->ifa_flags & IFF_UP) == 0) continue;
    IpAddress address;
    if (item->ifa_addr->sa_family == AF_INET) {
      Ipv4Address v4;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
      std::memcpy(v4.octets.data(), &sin->sin_addr, v4.octets.size());
      address = v4;
    } else if (item->ifa_addr->sa_family == AF_INET6) {
      Ipv6Address v6;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(item->ifa_addr);
      std::memcpy(v6.bytes.data(), &sin6->sin6_addr, v6.bytes.size());
      address = v6;
    } else {
      continue;  // link-layer entries
    }
    std::optional<std::uint32_t> index;
    // 0 means the lookup failed, for instance because the interface vanished since the listing;
    // the address is kept without an index.
    if (unsigned int i = if_nametoindex(item->ifa_name); i != 0) index = i;
    out.push_back(InterfaceAddress{item->ifa_name, address, index});
  }
  return out;
}

Result<util::MulticastInterfaces> list_multicast_interfaces(const util::InterfaceFilter& filter) {
  auto items = list_unicast_addresses();
  if (!items) return fail(items.error());
  return util::select_multicast_interfaces(*items, filter);
}

Result<std::vector<Ipv4Address>> list_interface_addresses(const util::InterfaceFilter& filter) {
  auto interfaces = list_multicast_interfaces(filter);
  if (!interfaces) return fail(interfaces.error());
  std::vector<Ipv4Address> out;
  out.reserve(interfaces->ipv4.size());
  for (const auto& entry : interfaces->ipv4) out.push_back(entry.address);
  return out;
}

std::optional<std::uint32_t> interface_index(std::string_view name) {
  // if_nametoindex reads a C string: a name holding a NUL would be another.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  // A string_view need not end in a NUL, hence the copy.
  const unsigned int index = if_nametoindex(std::string(name).c_str());
  if (index == 0) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

}  // namespace quillvane::platform
