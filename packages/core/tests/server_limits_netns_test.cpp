// The per-address connection limit, scoped IPv6 clients and devices that
// hold every slot from several addresses need addresses other than
// loopback: this program runs inside a network namespace of its own, where
// it gives lo a few more addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include <quillvane/async/runtime.hpp>
#include <quillvane/crypto/cert.hpp>
#include <quillvane/http/client/v2.hpp>
#include <quillvane/log/log.hpp>
#include "http/server/v2/v2.hpp"
#include "support/client_support.hpp"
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

std::atomic<int> g_registers{0};

// The register route, counting the heads it is given.
asio::awaitable<HandlerResult> counted_register(Request& request, const AppState& state,
                                                const RequestClientInfo& client) {
  ++g_registers;
  co_return co_await v2::handle_register(request, state, client);
}

// Eight devices hold every slot, eight connections each (the most one may
// hold), with heads of register requests that announce 100,000 bytes of body
// and send none. Their bodies would be waited for a minute: a ninth device
// registers at once with the core's client only by taking the slot of one
// that waits for its body.
TEST_F(NamespaceAddresses, HeadsWithoutBodiesFromEightDevicesLeaveANinthOneRegistering) {
  if (std::system("for i in 3 4 5 6 7 8 9; do ip addr add 198.18.0.$i/32 dev lo 2>/dev/null; done; "
                  "ip addr show dev lo | grep -q 198.18.0.9") != 0)
    GTEST_SKIP() << "could not add test addresses to lo";
  g_registers = 0;
  auto [events, events_rx] = async::channel<ServerEvent>(16);
  auto state = test_app_state(ReceiveSettings{.pin = std::nullopt, .events = events}, {},
                              std::vector<Route>{{"POST", "/api/quillvane/v2/register", RouteGate::Receive,
                                                  counted_register}});
  state.connection_limiter =
      ConnectionLimiter::create(64, 8, {.handshake = 60s, .header = 60s, .idle = 60s, .body_grace = 60s});
  auto limiter = state.connection_limiter;
  TestServer server(state, server_testing::server_tls());
  ASSERT_TRUE(server.ok());
  ClientTlsOptions peer{server_testing::peer_identity().cert_pem, server_testing::peer_identity().private_key_pem};
  std::vector<std::unique_ptr<TestConnection>> held;
  for (int device = 1; device <= 8; ++device) {
    const std::string address = fmt::format("198.18.0.{}", device);
    for (int i = 0; i < 8; ++i) {
      held.push_back(std::make_unique<TestConnection>(address, server.port(), peer, address));
      ASSERT_TRUE(held.back()->ok()) << address << ": " << held.back()->error();
      ASSERT_TRUE(held.back()->send("POST /api/quillvane/v2/register HTTP/1.1\r\nHost: x\r\n"
                                    "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n"));
    }
  }
  ASSERT_TRUE(wait_until([] { return g_registers == 64; }));  // every head has been read
  ASSERT_EQ(limiter->total(), 64u);

  async::Runtime runtime(1);
  auto client = client::create_client_v2(testing::client::client_key_pem(), testing::client::client_cert_pem(),
                                         server_testing::server_identity().fingerprint, std::nullopt);
  ASSERT_TRUE(client);
  // To the ninth address, so that the connection comes from it.
  auto registered = runtime.block_on(client::send_register(*client, model::ProtocolType::Https, "198.18.0.9",
                                                           server.port(), testing::client::own_register()));
  ASSERT_TRUE(registered) << registered.error().alternate_text();
  EXPECT_EQ(registered->response.alias, server_testing::test_client_info().alias);
  EXPECT_EQ(limiter->evictions(), 1u);
  std::size_t attackers = 0;
  for (int device = 1; device <= 8; ++device)
    attackers += limiter->count_of(util::Ipv4Address{{198, 18, 0, static_cast<std::uint8_t>(device)}});
  EXPECT_EQ(attackers, 63u);
}

}  // namespace
}  // namespace quillvane::http::server
