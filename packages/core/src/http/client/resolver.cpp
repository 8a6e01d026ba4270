/*
 * Turns a host name into endpoints with port 0. A scoped name is answered from its own text
 * without a lookup, and only a name that fails that parse goes to the system resolver.
 */
#include "http/client/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client/address.hpp"

namespace quillvane::http::client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<tcp::endpoint> parse_scoped_host(std::string_view host) {
  auto parts = parse_scoped_host_parts(host);
  if (!parts) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v6(parts->address, ec);
  // Text of the scoped form whose address part is not IPv6 counts as an ordinary name, so resolve
  // still looks it up.
  if (ec) return std::nullopt;
  address.scope_id(parts->scope_id);
  return tcp::endpoint(address, 0);
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> ScopedHostResolver::resolve(std::string host) {
  if (auto scoped = parse_scoped_host(host)) co_return std::vector<tcp::endpoint>{*scoped};
  // Asio runs getaddrinfo on a resolver thread of its own, never on ours.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple delivers a failed lookup as a value instead of an exception.
  auto [ec, results] = co_await resolver.async_resolve(host, "0", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

}  // namespace quillvane::http::client
