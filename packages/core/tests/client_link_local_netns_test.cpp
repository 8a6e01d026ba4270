// A real request to a link-local IPv6 address with a zone, between two test
// hosts joined by veth (the whole program runs in a namespace of its own).
#include <gtest/gtest.h>

#include <net/if.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "http/client/address.hpp"
#include <quillvane/http/client/v2.hpp>
#include "support/client_support.hpp"
#include "support/client_test_server.hpp"
#include "support/netns.hpp"

namespace quillvane::http::client {
namespace {

namespace ct = quillvane::testing::client;

using model::ProtocolType;
using ct::ClientTestServer;
using quillvane::testing::NetnsHosts;
using ct::Reply;
using ct::SeenRequest;

// Host 2 runs the server and host 1 the client, and both calls go to host 2's link-local address
// with a zone. The checks come after the client block, so they also report a block that returned
// early.
TEST(ClientLinkLocal, RequestReachesAScopedAddress) {
  SKIP_UNLESS_NAMESPACES();
  NetnsHosts hosts(2);
  ASSERT_TRUE(hosts.ok()) << hosts.error();

  std::string out;
  // With -o each address is one line of output. The pattern captures the part before the prefix
  // length, so "inet6 fe80::1/64" gives "fe80::1".
  ASSERT_EQ(hosts.exec(2, "ip -6 -o addr show dev eth0 scope link", &out), 0) << out;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match, std::regex("inet6 (fe80:[0-9a-f:]+)/64"))) << out;
  const std::string peer_address = match[1];

  std::unique_ptr<ClientTestServer> server;
  // The listening socket has to be opened inside host 2 to belong to that host's network.
  hosts.run_in(2, [&] {
    server = std::make_unique<ClientTestServer>(ClientTestServer::Options{.bind_address = "::"},
                                                [](const SeenRequest&) { return Reply{.body = ct::kPeerRegisterAnswer}; });
  });

  std::string host;
  // Both results start as errors because a failed ASSERT in the lambda below leaves only the
  // lambda. The checks after it then fail instead of reading a result that was not set.
  ClientResult<RegisterOutcome> outcome = std::unexpected(ClientError::cancelled());
  ClientResult<HttpResponse> plain = std::unexpected(ClientError::cancelled());
  hosts.run_in(1, [&] {
    // Sockets are made on the runtime's threads, which start here, inside host 1.
    async::Runtime rt{1};
    // An interface index means something only within its own network namespace, so it is looked up
    // in host 1. Index 2 would give "fe80::1%2".
    host = fmt::format("{}%{}", peer_address, ::if_nametoindex("eth0"));
    auto client =
        create_client_v2(ct::client_key_pem(), ct::client_cert_pem(), ct::server_identity().fingerprint,
                         std::nullopt);
    ASSERT_TRUE(client);
    RegisterDtoV2 body{"Sender", "2.2", "CLI", model::DeviceType::Headless, "X", 53317, ProtocolType::Https, false};
    outcome = rt.block_on(send_register(*client, ProtocolType::Https, host, server->port(), body));
    HttpRequest request;
    request.url = build_api_url("https", host, server->port(), ApiVersion::V2, "/info");
    plain = rt.block_on(client->send(std::move(request)));
  });

  ASSERT_TRUE(outcome) << outcome.error().alternate_text();
  EXPECT_EQ(outcome->fingerprint, ct::server_identity().fingerprint);
  ASSERT_TRUE(plain) << plain.error().alternate_text();
  // The reported peer address is expected without the zone that the request's host carried.
  EXPECT_EQ(plain->remote_address, peer_address);
  ASSERT_TRUE(server->wait_for_requests(2));
  auto seen = server->requests();
  ASSERT_GE(seen.size(), 1u);
  // The two calls ran one after the other, so the first request seen is the register.
  EXPECT_EQ(seen[0].target, "/api/quillvane/v2/register");
  const std::optional<std::string> named = scoped_host_name(host);
  ASSERT_TRUE(named) << host;
  EXPECT_EQ(seen[0].headers["host"], fmt::format("{}:{}", *named, server->port()));
  hosts.run_in(2, [&] { server.reset(); });
}

}  // namespace
}  // namespace quillvane::http::client
