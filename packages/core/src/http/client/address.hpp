#pragma once
// Request URLs of the API and the scoped host names that carry link-local
// IPv6 addresses with a zone through URLs as ordinary DNS-style names.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillvane::http::client {

enum class ApiVersion { V2, V3 };

// A byte table: true for ASCII letters and digits and for the bytes of `also`.
constexpr std::array<bool, 256> alphanumeric_and(std::string_view also) {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : also) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// The suffix of every scoped host name.
inline constexpr std::string_view kScopedHostSuffix = ".scoped.quillvane.internal";

// "fe80::1%5" -> "fe80--1s5.scoped.quillvane.internal"; none when the text
// has no "%", the address is not IPv6, the zone is not a 32-bit decimal
// number, or the address is written with an embedded IPv4 part.
[[nodiscard]] std::optional<std::string> scoped_host_name(std::string_view host);

// An IPv6 address with its zone, as read back from a scoped host name.
struct ScopedHost {
  std::string address;     // canonical text, no zone
  std::uint32_t scope_id = 0;
  friend bool operator==(const ScopedHost&, const ScopedHost&) = default;
};

// The inverse of `scoped_host_name`: "fe80--1s5.scoped.quillvane.internal"
// -> fe80::1 with zone 5. The suffix must match exactly (case matters).
[[nodiscard]] std::optional<ScopedHost> parse_scoped_host_parts(std::string_view host);

// Names and values of a query, viewed: they must outlive the call they go to.
using QueryPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// application/x-www-form-urlencoded: letters, digits and * - . _ stay,
// space becomes "+", every other byte is percent-encoded.
std::string form_urlencode(std::string_view text);

// "{scheme}://{host}:{port}/api/quillvane/{v2|v3}{path}" plus "?" and the
// form-encoded query pairs in order when there are any. A host with a zone
// becomes its scoped name; another host with ":" is put in brackets.
// A request URL as error texts show it: a scoped host name as the address
// with its zone in brackets ("https://[fe80::1%5]:53317/..."), and the query
// without its "token" pairs (an upload's token is a credential).
[[nodiscard]] std::string display_url(std::string_view url);

std::string build_api_url(std::string_view scheme, std::string_view host, std::uint16_t port, ApiVersion version,
                          std::string_view path, const QueryPairs& query = {});

}  // namespace quillvane::http::client
