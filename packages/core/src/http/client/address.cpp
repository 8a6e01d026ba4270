/*
 * Builds API request URLs and turns them into text fit for error messages. A link-local IPv6
 * address with a zone travels as a DNS-style name: build_api_url encodes it through
 * scoped_host_name, and display_url reads it back through parse_scoped_host_parts. Both directions
 * pass the address through canonical_ipv6, so different spellings of one address give the same
 * text.
 */
#include "http/client/address.hpp"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace quillvane::http::client {

namespace {

// The whole text must be digits: "5x" fails on the end check, and 4294967296 fails because it
// overflows 32 bits. from_chars takes no leading space or sign here.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Canonical (RFC 5952) text of an IPv6 address, or none when not IPv6.
std::optional<std::string> canonical_ipv6(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string owned(text);
  in6_addr addr{};
  if (::inet_pton(AF_INET6, owned.c_str(), &addr) != 1) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &addr, buffer, sizeof buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// `form_urlencode(text)` appended to `out`.
void append_form_urlencoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::array<bool, 256> kKept = alphanumeric_and("*-._");
  // Runs of kept bytes (every byte of an id or a token) are copied whole.
  std::size_t run = 0;
  // `run` marks the first byte not yet copied. For "a b/c", the space flushes "a" and adds "+",
  // the slash (0x2F) flushes "b" and adds "%2F", and the append after the loop brings "c":
  // "a+b%2Fc".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kKept[c]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (c == ' ') {
      out += '+';
    } else {
      const char escape[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, 3);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

std::optional<std::string> scoped_host_name(std::string_view host) {
  auto percent = host.find('%');
  if (percent == std::string_view::npos) return std::nullopt;
  auto address = canonical_ipv6(host.substr(0, percent));
  auto zone = read_u32(host.substr(percent + 1));
  if (!address || !zone) return std::nullopt;
  if (address->find('.') != std::string::npos) return std::nullopt;
  std::string dashed = *address;
  for (char& c : dashed)
    if (c == ':') c = '-';
  return fmt::format("{}s{}{}", dashed, *zone, kScopedHostSuffix);
}

std::optional<ScopedHost> parse_scoped_host_parts(std::string_view host) {
  if (!host.ends_with(kScopedHostSuffix)) return std::nullopt;
  std::string_view rest = host.substr(0, host.size() - kScopedHostSuffix.size());
  // The first "s" is the separator, since hex digits and dashes contain none.
  auto s = rest.find('s');
  if (s == std::string_view::npos) return std::nullopt;
  std::string address(rest.substr(0, s));
  for (char& c : address)
    if (c == '-') c = ':';
  auto canonical = canonical_ipv6(address);
  auto zone = read_u32(rest.substr(s + 1));
  if (!canonical || !zone) return std::nullopt;
  return ScopedHost{*canonical, *zone};
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_form_urlencoded(out, text);
  return out;
}

// The zone test comes first, as an address with a zone also contains ":". The path is inserted as
// it stands, so the caller must have escaped it.
std::string build_api_url(std::string_view scheme, std::string_view host, std::uint16_t port, ApiVersion version,
                          std::string_view path, const QueryPairs& query) {
  std::string host_part;
  if (auto scoped = scoped_host_name(host))
    host_part = std::move(*scoped);
  else if (host.find(':') != std::string_view::npos)
    host_part = fmt::format("[{}]", host);
  else
    host_part = std::string(host);
  std::string url = fmt::format("{}://{}:{}/api/quillvane/{}{}", scheme, host_part, port,
                                version == ApiVersion::V2 ? "v2" : "v3", path);
  std::size_t length = url.size();
  // The 2 stands for the separator and the "=" of the pair.
  for (const auto& [name, value] : query) length += name.size() + value.size() + 2;
  url.reserve(length);  // enough unless something needs escaping
  char separator = '?';
  for (const auto& [name, value] : query) {
    url += separator;
    append_form_urlencoded(url, name);
    url += '=';
    append_form_urlencoded(url, value);
    separator = '&';
  }
  return url;
}

std::string display_url(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  // The scheme and "://", kept.
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out += rest.substr(0, scheme_end + 3);
    rest.remove_prefix(scheme_end + 3);
  }
  // The host: a scoped name as the address with its zone, in brackets.
  const auto host_end = rest.starts_with('[') ? rest.find(']') + 1 : rest.find_first_of(":/?#");
  // An opening bracket without a closing one gives npos + 1, which wraps to 0: the host is then
  // empty and the text passes through unchanged.
  const std::string_view host = rest.substr(0, host_end);
  if (auto scoped = parse_scoped_host_parts(host))
    out += fmt::format("[{}%{}]", scoped->address, scoped->scope_id);
  else
    out += host;
  rest.remove_prefix(host.size());
  // The query without its "token" pairs.
  const auto query_start = rest.find('?');
  out += rest.substr(0, query_start);
  if (query_start == std::string_view::npos) return out;
  std::string_view query = rest.substr(query_start + 1);
  std::string_view fragment;
  // Set aside first, or the last pair would swallow the fragment and a dropped token would take it
  // along.
  if (const auto hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  char separator = '?';
  // A skipped pair leaves the separator alone, so the first kept pair gets the "?": "?token=x&a=1"
  // becomes "?a=1", and "?token=x" vanishes with its question mark.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::string_view name = pair.substr(0, pair.find('='));
    if (name == "token") continue;
    out += separator;
    out += pair;
    separator = '&';
  }
  out += fragment;
  return out;
}

}  // namespace quillvane::http::client
