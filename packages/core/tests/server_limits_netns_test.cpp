// The per-address connection limit and scoped IPv6 clients need addresses
// other than loopback: this program runs inside a network namespace of its
// own, where it gives lo a few more addresses.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/log/log.hpp>
#include "support/netns.hpp"
#include "support/server_harness.hpp"

namespace quillvane::http::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server_testing::ClientTlsOptions;
using server_testing::TestConnection;
using server_testing::TestServer;
using server_testing::test_app_state;
using server_testing::wait_until;

asio::awaitable<HandlerResult> echo_handler(Request&, const AppState&, const RequestClientInfo& client) {
  co_return text_response(200, fmt::format("ip={} key={}", peer_text(client.peer()), client_identity_key(client)),
                          "text/plain");
}

std::vector<Route> routes() { return {{"GET", "/echo", RouteGate::None, echo_handler}}; }

class NamespaceAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_NETNS();
    static const bool added = std::system("ip addr add 198.18.0.1/32 dev lo 2>/dev/null; "
                                          "ip addr add 198.18.0.2/32 dev lo 2>/dev/null; "
                                          "ip addr show dev lo | grep -q 198.18.0.2") == 0;
    if (!added) GTEST_SKIP() << "could not add test addresses to lo";
  }
};

IpAddress first_address() { return util::Ipv4Address{{198, 18, 0, 1}}; }
IpAddress second_address() { return util::Ipv4Address{{198, 18, 0, 2}}; }

TEST_F(NamespaceAddresses, TheNinthConnectionFromOneAddressIsClosedBeforeAnyTlsByte) {
  auto state = test_app_state(std::nullopt, {}, routes());
  auto limiter = state.connection_limiter;
  log::Capture capture;
  TestServer server(state, server_testing::server_tls());
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<TestConnection>("198.18.0.1", server.port(), std::nullopt, "198.18.0.1"));
    ASSERT_TRUE(held.back()->ok()) << held.back()->error();
  }
  ASSERT_TRUE(wait_until([&] { return limiter->count_of(first_address()) == 8; }));

  TestConnection ninth("198.18.0.1", server.port(), std::nullopt, "198.18.0.1");
  ASSERT_TRUE(ninth.ok());
  EXPECT_TRUE(ninth.wait_closed(5s));
  EXPECT_TRUE(ninth.pending().empty());
  EXPECT_EQ(capture.count("Refusing connection from 198.18.0.1: 8 of its connections are being served"), 1u);
  for (const auto& r : capture.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;

  // Another address is still admitted; the total counts both.
  ClientTlsOptions peer{server_testing::peer_identity().cert_pem, server_testing::peer_identity().private_key_pem};
  TestConnection other("198.18.0.1", server.port(), peer, "198.18.0.2");
  ASSERT_TRUE(other.ok()) << other.error();
  auto reply = other.request("GET", "/echo");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with("ip=198.18.0.2 key=-----BEGIN PUBLIC KEY-----")) << reply->body;
  EXPECT_EQ(limiter->count_of(second_address()), 1u);
  EXPECT_EQ(limiter->total(), 9u);

  // Closing one of the eight admits the next one from that address.
  held.pop_back();
  ASSERT_TRUE(wait_until([&] { return limiter->count_of(first_address()) == 7; }));
  TestConnection next("198.18.0.1", server.port(), peer, "198.18.0.1");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next.request("GET", "/echo"));

  held.clear();
  next.close();
  other.close();
  EXPECT_TRUE(wait_until([&] { return limiter->total() == 0 && limiter->tracked_addresses() == 0; }));
}

TEST_F(NamespaceAddresses, AScopedIpv6ClientIsNamedWithItsScope) {
  if (std::system("ip -6 addr add fe80::1/64 dev lo nodad 2>/dev/null; ip -6 addr show dev lo | grep -q fe80::1") != 0)
    GTEST_SKIP() << "no link-local address on lo here";
  TestServer server(test_app_state(std::nullopt, {}, routes()), std::nullopt);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server.handle().ipv6_enabled);
  TestConnection client("fe80::1%1", server.port(), std::nullopt, "fe80::1%1");
  ASSERT_TRUE(client.ok()) << client.error();
  auto reply = client.request("GET", "/echo");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ip=fe80::1%1 key=fe80::1%1");  // plain HTTP: the key is the address text
}

}  // namespace
}  // namespace quillvane::http::server
