/*
 * Builds the text of the start-up banner and the address lines that the browser links print as
 * well. `print_banner` asks the running server for its addresses and passes them to `banner_text`,
 * which puts together the coloured logo, the settings and the list of addresses. Nothing here
 * writes to the terminal: the functions return strings, and the settings must already hold an
 * identity.
 */
#include "banner.hpp"

#include <array>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli.hpp"
#include "terminal/style.hpp"
#include <quillvane/util/interface.hpp>

namespace tallowmere_cli {

namespace {

using quillvane::http::server::SocketAddress;
using quillvane::util::Ipv4Address;
using quillvane::util::Ipv6Address;
using terminal::Colour;
using terminal::coloured;

// Every row is nine columns wide, so the name and the version that `version_line` appends to rows
// 1 and 2 start in the same column. A row added above them would shift both.
constexpr std::array<std::string_view, 4> kLogo{
    " \u2584\u2580 \u2580 \u2580\u2584 ",
    "\u2584 \u2584\u2588\u2588\u2588\u2584 \u2584",
    "\u2580 \u2580\u2588\u2588\u2588\u2580 \u2580",
    " \u2580\u2584 \u2584 \u2584\u2580 ",
};

// The mask drops the lowest bit of the first byte, so 0xFC and 0xFD both match, which is the range
// fc00::/7; 0xFE and 0x20 do not.
bool is_unique_local(const Ipv6Address& address) { return (address.bytes[0] & 0xFE) == 0xFC; }

std::string label(std::string_view text) { return coloured(text, Colour::Green); }

}  // namespace

std::string version_line(std::size_t index, std::string_view line) {
  std::string out = coloured(line, Colour::Blue);
  if (index == 1) out += "  Tallowmere CLI";
  if (index == 2) out += fmt::format("  v{}", program_version);
  return out;
}

std::string collapsed_address_line(std::string_view text, std::size_t more) {
  if (more == 0) return std::string(text);
  return fmt::format("{} (+{} more)", text, more);
}

std::vector<std::string> listen_address_lines(const std::vector<SocketAddress>& addresses, std::string_view scheme) {
  struct Entry {
    std::string text;
    std::size_t more = 0;
  };
  std::vector<Entry> entries;
  std::optional<bool> previous_ipv6_unique_local;
  for (const SocketAddress& address : addresses) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address.ip)) {
      entries.push_back({fmt::format(" - {}://{}:{}", scheme, quillvane::util::address_text(*v4), address.port)});
      continue;
    }
    const auto& v6 = std::get<Ipv6Address>(address.ip);
    const bool unique_local = is_unique_local(v6);
    // Before the first IPv6 address the optional is empty and equals neither true nor false, so
    // that address gets its own line.
    if (previous_ipv6_unique_local == unique_local && !entries.empty()) {
      ++entries.back().more;
      continue;
    }
    previous_ipv6_unique_local = unique_local;
    // The core lists no link-local addresses, so no scope id is ever shown.
    entries.push_back({fmt::format(" - {}://[{}]:{}", scheme, quillvane::util::address_text(v6), address.port)});
  }
  // The text is finished in a second pass because an entry's count is known only after the
  // addresses that follow it.
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const Entry& entry : entries) lines.push_back(collapsed_address_line(entry.text, entry.more));
  return lines;
}

std::string banner_text(const storage::Settings& settings, const std::vector<SocketAddress>& addresses) {
  std::string logo;
  for (std::size_t i = 0; i < kLogo.size(); ++i) {
    if (i > 0) logo += '\n';
    logo += version_line(i, kLogo[i]);
  }
  // The scheme is `https` here, unlike in the browser links, which pass `http` to the same
  // function.
  const std::vector<std::string> lines = listen_address_lines(addresses, "https");
  std::string listening = lines.empty() ? std::string(" - (no network interface found)") : fmt::format("{}", fmt::join(lines, "\n"));
  return fmt::format("{}\n\n{} {}\n{} {}\n{} {}\n{} {}\n{}\n{}\n\nReady to accept requests.\n\n", logo,
                     label("Alias:"), settings.identity->alias, label("Port:"), settings.identity->port,
                     label("Destination:"), settings.destination.string(), label("Config:"),
                     settings.config_folder.string(), label("Listening on:"), listening);
}

std::string print_banner(const storage::Settings& settings, const quillvane::http::server::ServerHandle& server) {
  return banner_text(settings, quillvane::http::server::local_addresses(server));
}

}  // namespace tallowmere_cli
