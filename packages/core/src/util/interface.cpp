#include <quillvane/util/interface.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <quillvane/log/log.hpp>

namespace quillvane::util {
namespace {

constexpr std::string_view kTarget = "quillvane::util::interface";

bool is_loopback(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return v4->octets[0] == 127;
  Ipv6Address loopback;
  loopback.bytes[15] = 1;
  return std::get<Ipv6Address>(address) == loopback;
}

// Patterns and texts are short, but a pattern of many "*" would try
// combinations without end; each (pattern rest, text rest) pair is decided once.
class PatternMatcher {
 public:
  PatternMatcher(std::string_view pattern, std::string_view text)
      : pattern_(pattern), text_(text), memo_((pattern.size() + 1) * (text.size() + 1), -1) {}

  bool matches(std::size_t pattern_at, std::size_t text_at) {
    std::string_view pattern = pattern_.substr(pattern_at);
    std::string_view text = text_.substr(text_at);
    std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == text;
    std::int8_t& known = memo_[pattern_at * (text_.size() + 1) + text_at];
    if (known >= 0) return known == 1;
    bool result = false;
    if (text.starts_with(pattern.substr(0, star))) {
      std::string_view rest = text.substr(star);
      std::size_t limit = std::min(rest.find('.'), rest.size());
      for (std::size_t count = 1; count <= limit && !result; ++count)
        result = matches(pattern_at + star + 1, text_at + star + count);
    }
    known = result ? 1 : 0;
    return result;
  }

 private:
  std::string_view pattern_;
  std::string_view text_;
  std::vector<std::int8_t> memo_;
};

bool any_address_matches(const std::vector<std::string>& patterns, std::span<const std::string> texts) {
  for (const auto& text : texts)
    for (const auto& pattern : patterns)
      if (interface_pattern_matches(pattern, text)) return true;
  return false;
}

struct InterfaceGroup {
  std::string name;
  std::vector<IpAddress> addresses;
  std::optional<std::uint32_t> index;
};

}  // namespace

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

bool interface_pattern_matches(std::string_view pattern, std::string_view text) {
  return PatternMatcher(pattern, text).matches(0, 0);
}

bool is_interface_allowed(const InterfaceFilter& filter, std::span<const IpAddress> addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const auto& a : addresses) texts.push_back(address_text(a));
  if (filter.allow && !any_address_matches(*filter.allow, texts)) return false;
  if (filter.deny && any_address_matches(*filter.deny, texts)) return false;
  return true;
}

MulticastInterfaces select_multicast_interfaces(std::span<const InterfaceAddress> items,
                                                const InterfaceFilter& filter) {
  std::vector<InterfaceGroup> groups;
  for (const auto& item : items) {
    if (is_loopback(item.address)) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const InterfaceGroup& g) { return g.name == item.name; });
    if (group == groups.end()) {
      groups.push_back(InterfaceGroup{item.name, {}, std::nullopt});
      group = std::prev(groups.end());
    }
    group->addresses.push_back(item.address);
    if (!group->index) group->index = item.index;
  }

  MulticastInterfaces out;
  for (const auto& group : groups) {
    if (!is_interface_allowed(filter, group.addresses)) {
      if (log::enabled()) {
        std::vector<std::string> texts;
        for (const auto& a : group.addresses) texts.push_back(address_text(a));
        log::debug(kTarget, "Ignoring network interface {} ([{}])", group.name, fmt::join(texts, ", "));
      }
      continue;
    }
    bool has_ipv6 = false;
    for (const auto& address : group.addresses) {
      if (const auto* v4 = std::get_if<Ipv4Address>(&address))
        out.ipv4.push_back(Ipv4InterfaceAddress{group.name, *v4});
      else
        has_ipv6 = true;
    }
    if (!has_ipv6) continue;
    if (group.index)
      out.ipv6.push_back(Ipv6Interface{group.name, *group.index});
    else
      log::debug(kTarget, "Interface {} has no index, not using it for IPv6 multicast", group.name);
  }
  return out;
}

Result<MulticastInterfaces> list_multicast_interfaces(const InterfaceFilter& filter) {
  auto items = platform::list_unicast_addresses();
  if (!items) return fail(items.error());
  return select_multicast_interfaces(*items, filter);
}

Result<std::vector<Ipv4Address>> list_interface_addresses(const InterfaceFilter& filter) {
  auto interfaces = list_multicast_interfaces(filter);
  if (!interfaces) return fail(interfaces.error());
  std::vector<Ipv4Address> out;
  out.reserve(interfaces->ipv4.size());
  for (const auto& entry : interfaces->ipv4) out.push_back(entry.address);
  return out;
}

}  // namespace quillvane::util
