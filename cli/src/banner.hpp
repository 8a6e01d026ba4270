#pragma once
// The start-up banner of the interactive mode: the logo with the program's
// name and version, the run's settings and the addresses the server can be
// reached at.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <quillvane/http/server/server.hpp>
#include "storage/settings.hpp"

namespace tallowmere_cli {

// One logo line (counted from 0) in blue, with the name after line 1 and
// the version after line 2.
std::string version_line(std::size_t index, std::string_view line);

// " - {scheme}://{address}" per address, in the given order; IPv6 addresses
// of the same kind (unique-local or not) as the IPv6 address before them are
// counted into that line's "(+{} more)" instead of getting their own.
std::vector<std::string> listen_address_lines(const std::vector<quillvane::http::server::SocketAddress>& addresses,
                                              std::string_view scheme);

// One address line, with its count of collapsed addresses when above 0.
std::string collapsed_address_line(std::string_view text, std::size_t more);

// The banner for the settings and these server addresses.
std::string banner_text(const storage::Settings& settings,
                        const std::vector<quillvane::http::server::SocketAddress>& addresses);

// The banner for the settings and the running server's reachable addresses.
std::string print_banner(const storage::Settings& settings, const quillvane::http::server::ServerHandle& server);

}  // namespace tallowmere_cli
