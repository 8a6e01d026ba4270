#include <quillvane/util/ip_address.hpp>

#include <arpa/inet.h>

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

namespace {

// The longest text form of an address (an IPv6 one with an IPv4 tail) is 45
// characters; a longer text is none.
constexpr std::size_t kLongestText = 46;

// `text` as the NUL-terminated string the system's reader takes; nothing
// when it is too long or holds a NUL, which the reader would take for its
// end (so "10.0.0.1\0anything" would read as 10.0.0.1).
std::optional<std::array<char, kLongestText + 1>> terminated(std::string_view text) {
  if (text.size() > kLongestText || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::array<char, kLongestText + 1> out{};
  std::copy(text.begin(), text.end(), out.begin());
  return out;
}

}  // namespace

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  const auto c_text = terminated(text);
  Ipv4Address address;
  if (!c_text || ::inet_pton(AF_INET, c_text->data(), address.octets.data()) != 1) return std::nullopt;
  return address;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  const auto c_text = terminated(text);
  Ipv6Address address;
  if (!c_text || ::inet_pton(AF_INET6, c_text->data(), address.bytes.data()) != 1) return std::nullopt;
  return address;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return IpAddress(*v4);
  if (auto v6 = parse_ipv6(text)) return IpAddress(*v6);
  return std::nullopt;
}

}  // namespace quillvane::util
