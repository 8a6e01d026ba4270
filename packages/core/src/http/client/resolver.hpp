#pragma once
// Name resolution of the HTTP client: scoped host names (address.hpp) stand
// for exactly their link-local address and zone; every other name goes to the
// system resolver, which runs off the calling task.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <quillvane/util/error.hpp>

namespace quillvane::http::client {

// The address of a scoped host name as an IPv6 endpoint with its zone as
// scope id and port 0, or none for any other name.
[[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> parse_scoped_host(std::string_view host);

struct ScopedHostResolver {
  // The endpoints of `host`, with port 0 (the caller puts in the URL's port),
  // in the system's order; a scoped host name gives its one address.
  [[nodiscard]] static boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
      std::string host);
};

}  // namespace quillvane::http::client
