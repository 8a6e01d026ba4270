#include <quillvane/util/ip_address.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace quillvane::util {

std::string address_text(const Ipv4Address& address) {
  const auto& o = address.octets;
  return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

std::string address_text(const Ipv6Address& address) {
  const auto& b = address.bytes;
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);

  // The longest run of zero groups, the first one on a tie; a single zero group stays.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  if (best_length < 2) best_start = 8;

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string address_text(const IpAddress& address) {
  return std::visit([](const auto& a) { return address_text(a); }, address);
}

}  // namespace quillvane::util
