// The v3 nonce exchange and register routes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <quillvane/crypto/base64.hpp>
#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/pem.hpp>
#include <quillvane/http/dto.hpp>
#include "http/server/v3/v3.hpp"
#include <quillvane/log/log.hpp>
#include "support/server_harness.hpp"

namespace quillvane::http::server::v3 {
namespace {

namespace asio = boost::asio;
using server_testing::test_app_state;

// Describes a plain HTTP client without a certificate, so the routes know it by its address:
// client_at(20) is 192.168.1.20.
RequestClientInfo client_at(std::uint8_t last, std::uint8_t third = 1) {
  return RequestClientInfo{.client_cert = std::nullopt,
                           .peer_ip = util::Ipv4Address{{192, 168, third, last}},
                           .scope_id = std::nullopt,
                           .is_tls = false};
}

// Doubled braces are fmt's escape for literal ones. The text goes in without JSON escaping, which
// is enough for Base64 but not for quotes or backslashes.
std::string nonce_body(std::string_view text) { return fmt::format(R"({{"nonce":"{}"}})", text); }
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill = 0xA5) { return std::vector<std::uint8_t>(n, fill); }

// Runs route handlers directly, without a socket. GoogleTest builds a new fixture for each test,
// so every test calls test_app_state() anew for its state.
class V3Routes : public ::testing::Test {
 protected:
  HandlerResult call(RouteHandler handler, std::string body, RequestClientInfo client) {
    auto request = make_request("POST", "/x", {}, body_from_text(body));
    // The lambda captures nothing and takes everything by value. Parameters are copied into the
    // coroutine frame and live as long as it does, whereas captures would die with the lambda
    // object.
    auto task = [](RouteHandler h, Request r, AppState s, RequestClientInfo c) -> asio::awaitable<HandlerResult> {
      co_return co_await h(r, s, c);
    };
    // The handler runs on the runtime's threads while get() blocks the test thread, so its effects
    // on the caches are complete when call returns.
    return asio::co_spawn(runtime_.executor(), task(handler, std::move(request), state_, std::move(client)),
                          asio::use_future)
        .get();
  }
  // Gives null when the key is absent. The lock ends with this function, so the pointer may be
  // used only while no handler is changing the cache.
  const std::vector<std::uint8_t>* cached(NonceCache& cache, const std::string& key) {
    std::lock_guard lock(cache.mutex);
    return cache.entries.peek(key);
  }

  async::Runtime runtime_{2};
  AppState state_ = test_app_state();
};

struct NonceCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: accepted
};
std::ostream& operator<<(std::ostream& out, const NonceCase& c) { return out << c.name; }

class NonceForms : public V3Routes, public ::testing::WithParamInterface<NonceCase> {};

TEST_P(NonceForms, AcceptsOnlyUrlSafeUnpaddedNoncesOf16To128Bytes) {
  const auto& c = GetParam();
  // Must exist before the call, or the log lines counted below would be missed.
  log::Capture capture;
  auto result = call(&route_nonce_v3, nonce_body(c.text), client_at(20));
  if (c.error == nullptr) {
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->status, 200);
    EXPECT_NE(cached(*state_.received_nonces, "192.168.1.20"), nullptr);
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(), fmt::format("BadRequest(\"{}\")", c.error));
  // The two refusals differ in cause: text that cannot be decoded is a format error, while text
  // that decodes to the wrong number of bytes is an invalid nonce. Each logs its own message once.
  const bool format = std::string_view(c.error) == "Invalid nonce format";
  EXPECT_EQ(capture.count(format ? "Failed to decode nonce from base64" : "Invalid nonce received"), 1u);
  // A refused request must leave no trace in either cache, not even a nonce issued for an answer
  // that was never sent.
  EXPECT_EQ(state_.received_nonces->entries.size(), 0u);
  EXPECT_EQ(state_.issued_nonces->entries.size(), 0u);
}

// Sixteen bytes are 128 bits, so 22 characters hold them with 4 bits to spare, and those must be
// zero. LeftoverBits ends in B, value 1, which sets one of them. PaddedStandard fails on its
// padding alone, as bytes of A5 use no + or /. Empty text decodes to zero bytes and so fails on
// length, not format.
INSTANTIATE_TEST_SUITE_P(
    Nonces, NonceForms,
    ::testing::Values(NonceCase{"Bytes15", crypto::encode_base64_url(bytes_of(15)), "Invalid nonce"},
                      NonceCase{"Bytes16", crypto::encode_base64_url(bytes_of(16)), nullptr},
                      NonceCase{"Bytes128", crypto::encode_base64_url(bytes_of(128)), nullptr},
                      NonceCase{"Bytes129", crypto::encode_base64_url(bytes_of(129)), "Invalid nonce"},
                      NonceCase{"Empty", "", "Invalid nonce"},
                      NonceCase{"PaddedStandard", crypto::encode_base64(bytes_of(16)), "Invalid nonce format"},
                      NonceCase{"StandardAlphabet", crypto::encode_base64_url(bytes_of(16, 0xFB)) + "+/",
                                "Invalid nonce format"},
                      NonceCase{"LeftoverBits", crypto::encode_base64_url(bytes_of(16)).substr(0, 21) + "B",
                                "Invalid nonce format"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same client comes twice, and the second exchange must replace the first in both caches
// instead of adding an entry.
TEST_F(V3Routes, ExchangeStoresBothNoncesUnderTheClientKey) {
  log::Capture capture;
  std::set<std::string> answered;
  for (std::uint8_t fill : {1, 2}) {
    auto result = call(&route_nonce_v3, nonce_body(crypto::encode_base64_url(bytes_of(16, fill))), client_at(20));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result->header("Content-Type"), "application/json");
    auto answer = json::parse_record<NonceResponse>(result->body.bytes());
    ASSERT_TRUE(answer);
    // 43 unpadded characters are 32 bytes: 256 bits at 6 per character make 42.67, rounded up.
    EXPECT_EQ(answer->nonce.size(), 43u);
    answered.insert(answer->nonce);
    auto issued = crypto::decode_base64_url(answer->nonce);
    ASSERT_TRUE(issued);
    EXPECT_EQ(*cached(*state_.issued_nonces, "192.168.1.20"), *issued);
    EXPECT_EQ(*cached(*state_.received_nonces, "192.168.1.20"), bytes_of(16, fill));
  }
  // Two different answers show that the issued nonce is made anew for each exchange.
  EXPECT_EQ(answered.size(), 2u);
  EXPECT_EQ(state_.received_nonces->entries.size(), 1u);
  EXPECT_EQ(state_.issued_nonces->entries.size(), 1u);
  EXPECT_EQ(capture.count("Nonce exchange successful for client: 192.168.1.20 (ID: 192.168.1.20)"), 2u);
}

TEST_F(V3Routes, TheLeastRecentClientLeavesBothCachesAfter200Others) {
  const std::string nonce = nonce_body(crypto::encode_base64_url(bytes_of(16)));
  ASSERT_TRUE(call(&route_nonce_v3, nonce, client_at(0, 0)));
  for (int i = 1; i <= 200; ++i)
    ASSERT_TRUE(call(&route_nonce_v3, nonce, client_at(static_cast<std::uint8_t>(i % 250), 1 + i / 250)));
  EXPECT_EQ(cached(*state_.received_nonces, "192.168.0.0"), nullptr);
  EXPECT_EQ(cached(*state_.issued_nonces, "192.168.0.0"), nullptr);
  EXPECT_EQ(state_.received_nonces->entries.size(), 200u);
}

TEST_F(V3Routes, InvalidBodies) {
  // Empty text, a missing field, a wrong type, and a complete object with more data behind it. The
  // last nonce is 22 letters A, a well-formed 16 bytes, so only the trailing {} can be the reason
  // for refusal.
  for (const char* body : {"", "{}", R"({"nonce":1})", R"({"nonce":"AAAAAAAAAAAAAAAAAAAAAA"} {})"}) {
    auto result = call(&route_nonce_v3, body, client_at(20));
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().debug(), R"(BadRequest("Invalid JSON body"))") << body;
  }
}

TEST_F(V3Routes, RegisterAnswersThisDeviceWhateverTheToken) {
  const std::string body =
      R"({"alias":"Peer","version":"3.0","deviceModel":null,"deviceType":"DESKTOP","token":"%s","port":53317,"protocol":"HTTPS","hasWebInterface":false})";
  for (bool download : {false, true}) {
    WebShareConfig web;
    if (download) web.mode.value = WebShareModeConfig::Download{};
    // The state is replaced before call copies it, so both requests below see the chosen web share
    // mode.
    state_ = test_app_state(std::nullopt, std::move(web));
    // A set keeps equal answers once, so a size of 1 after two different tokens shows that the
    // token has no influence.
    std::set<std::string> answers;
    for (const char* token : {"anything", "sha256.x.y.ed25519.z"}) {
      std::string text = body;
      text.replace(text.find("%s"), 2, token);
      auto result = call(&route_register_v3, text, client_at(20));
      ASSERT_TRUE(result) << result.error().debug();
      answers.insert(result->body.bytes());
    }
    ASSERT_EQ(answers.size(), 1u);
    const auto info = server_testing::test_client_info();
    // The answer describes this device and not the peer, so it says version 2.2 although the peer
    // sent 3.0. The comparison is byte for byte: field order matters, and without download mode
    // hasWebInterface is left out, not sent as false.
    const std::string expected =
        fmt::format(R"({{"alias":"Test Device","version":"2.2","deviceModel":"CLI","deviceType":"HEADLESS","token":"{}"{}}})",
                    info.fingerprint, download ? R"(,"hasWebInterface":true)" : "");
    EXPECT_EQ(*answers.begin(), expected);
  }
  auto missing = call(&route_register_v3, R"({"alias":"Peer","version":"3.0","port":1,"protocol":"HTTP"})", client_at(20));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), R"(BadRequest("Invalid JSON body"))");
}

// Over TLS the key is the client certificate's public key; the routes need
// no receiving.
TEST(V3OverTls, NonceKeyIsTheClientsPublicKey) {
  // The test keeps its own copy of the state; the caches are reached through pointers shared with
  // the server, so what the route stores can be seen here.
  AppState state = test_app_state();
  server_testing::TestServer server(state, server_testing::server_tls());
  ASSERT_TRUE(server.ok());
  const auto& peer = server_testing::peer_identity();
  server_testing::TestConnection connection(
      "127.0.0.1", server.port(), server_testing::ClientTlsOptions{peer.cert_pem, peer.private_key_pem});
  ASSERT_TRUE(connection.ok()) << connection.error();
  auto reply = connection.request("POST", "/api/quillvane/v3/nonce",
                                  nonce_body(crypto::encode_base64_url(bytes_of(32))),
                                  {{"Content-Type", "application/json"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  // The server is still running, so the cache is read under its mutex. The lock is declared after
  // server and connection and is therefore released before either is torn down.
  std::lock_guard lock(state.received_nonces->mutex);
  auto block = crypto::first_pem_block(peer.cert_pem, {"CERTIFICATE"});
  ASSERT_TRUE(block);
  auto key = crypto::public_key_pem_from_cert(block->der);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->starts_with("-----BEGIN PUBLIC KEY-----"));
  EXPECT_NE(state.received_nonces->entries.peek(*key), nullptr);
  // A single entry shows that the nonce was not also stored under the client's address.
  EXPECT_EQ(state.received_nonces->entries.size(), 1u);
}

}  // namespace
}  // namespace quillvane::http::server::v3
