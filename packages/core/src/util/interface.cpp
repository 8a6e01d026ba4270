/*
 * Chooses the interfaces for multicast from a flat list of addresses. The addresses are grouped by
 * interface name without the loopback ones, the filter judges each group as a whole, and an
 * admitted group yields one entry per IPv4 address but a single entry for IPv6. Filter patterns
 * are compared with the text form of the addresses, where "*" stands for one or more characters
 * other than a dot.
 */
#include <quillvane/util/interface.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <quillvane/log/log.hpp>
#include <quillvane/util/peer_address.hpp>  // is_loopback

namespace quillvane::util {
namespace {

constexpr std::string_view kTarget = "quillvane::util::interface";

// Patterns and texts are short, but a pattern of many "*" would try
// combinations without end; each (pattern rest, text rest) pair is decided once.
class PatternMatcher {
 public:
  // Each cell is -1 for undecided, 0 for no match or 1 for a match. The extra row and column stand
  // for the positions just past the end. Both strings are only viewed, so they must outlive the
  // matcher.
  PatternMatcher(std::string_view pattern, std::string_view text)
      : pattern_(pattern), text_(text), memo_((pattern.size() + 1) * (text.size() + 1), -1) {}

  bool matches(std::size_t pattern_at, std::size_t text_at) {
    std::string_view pattern = pattern_.substr(pattern_at);
    std::string_view text = text_.substr(text_at);
    std::size_t star = pattern.find('*');
    // Without a star the rests must be equal, so a pattern has to cover the whole text and not
    // just its start.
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

bool interface_pattern_matches(std::string_view pattern, std::string_view text) {
  return PatternMatcher(pattern, text).matches(0, 0);
}

// One matching address decides for the whole interface, and deny wins over allow. A missing allow
// list admits everything, but one that is present and empty admits nothing, since no pattern can
// match.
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
    // Skipped before grouping, so an interface with only loopback addresses forms no group, and a
    // loopback address cannot sway the filter.
    if (is_loopback(item.address)) continue;
    // Entries of one interface need not be adjacent in the list; groups keep the order in which
    // their names first appear.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const InterfaceGroup& g) { return g.name == item.name; });
    if (group == groups.end()) {
      groups.push_back(InterfaceGroup{item.name, {}, std::nullopt});
      group = std::prev(groups.end());
    }
    group->addresses.push_back(item.address);
    // The first entry that has an index supplies it for the group.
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
    // IPv6 multicast names its interface by index. Without one only the IPv6 entry is lost; the
    // group's IPv4 addresses are already in the result.
    if (group.index)
      out.ipv6.push_back(Ipv6Interface{group.name, *group.index});
    else
      log::debug(kTarget, "Interface {} has no index, not using it for IPv6 multicast", group.name);
  }
  return out;
}

}  // namespace quillvane::util
