// The core's client against the core's own HTTP(S) engine on loopback: TLS
// with both device certificates, pinning, a chunked 1 GiB upload hashed as it
// arrives, and a cancel in the middle of a body. The routes here are the
// test's own (the engine serves whatever table its state carries).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <quillvane/crypto/hash.hpp>
#include <quillvane/http/client/v2.hpp>
#include "http/server/common/collect_to_json.hpp"
#include "support/client_support.hpp"
#include "support/client_test_server.hpp"
#include "support/server_harness.hpp"

namespace quillvane::http::client {
namespace {

namespace ct = quillvane::testing::client;
namespace hs = quillvane::http::server;
namespace st = quillvane::server_testing;
namespace asio = boost::asio;
using model::ProtocolType;

struct Received {
  std::uint64_t bytes = 0;
  std::string sha256;
  bool complete = false;
};

// What the upload route saw, for the test to wait on.
struct Uploads {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Received> done;
  std::uint64_t bytes_in_flight = 0;
} uploads;

asio::awaitable<hs::HandlerResult> handle_register(hs::Request& request, const hs::AppState&,
                                                   const hs::RequestClientInfo& client) {
  auto text = co_await hs::collect_body(std::move(request.body));
  if (!text) co_return std::unexpected(text.error());
  auto body = hs::parse_json_body<RegisterDtoV2>(*text);
  if (!body) co_return std::unexpected(body.error());
  // Answers with the fingerprint the client's certificate proves.
  RegisterResponseDtoV2 answer{"Core", "2.2", "CLI", model::DeviceType::Headless,
                               hs::effective_fingerprint(client, body->fingerprint).value_or("none"), false};
  co_return hs::json_response(200, answer);
}

asio::awaitable<hs::HandlerResult> handle_upload(hs::Request& request, const hs::AppState&,
                                                 const hs::RequestClientInfo&) {
  crypto::Sha256Hasher hasher;
  Received received;
  for (;;) {
    auto chunk = co_await request.body->next_chunk();
    if (!chunk || !*chunk) {
      received.complete = chunk.has_value();
      break;
    }
    hasher.update(**chunk);
    received.bytes += (*chunk)->size();
    std::lock_guard lock(uploads.mutex);
    uploads.bytes_in_flight += (*chunk)->size();
  }
  auto digest = hasher.finish();
  received.sha256 = crypto::write_lower_hex(digest);
  {
    std::lock_guard lock(uploads.mutex);
    uploads.done.push_back(received);
    uploads.changed.notify_all();
  }
  if (!received.complete) co_return std::unexpected(hs::ServerError::status(400));
  co_return hs::Response{};
}

class ClientAgainstCoreServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(uploads.mutex);
    uploads.done.clear();
    uploads.bytes_in_flight = 0;
  }
  bool wait_uploads(std::size_t n) {
    std::unique_lock lock(uploads.mutex);
    return uploads.changed.wait_for(lock, std::chrono::seconds(60), [&] { return uploads.done.size() >= n; });
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  RegisterDtoV2 own() const {
    return RegisterDtoV2{"Sender", "2.2", "CLI", model::DeviceType::Headless, "claimed", 53317, ProtocolType::Https,
                         false};
  }

  async::Runtime rt{2};
  st::TestServer server{st::test_app_state(std::nullopt, {},
                                           std::vector<hs::Route>{
                                               {"POST", "/api/quillvane/v2/register", hs::RouteGate::None,
                                                handle_register},
                                               {"POST", "/api/quillvane/v2/upload", hs::RouteGate::None,
                                                handle_upload},
                                           }),
                        st::server_tls()};
  HttpClient client = *create_client_v2(ct::client_key_pem(), ct::client_cert_pem(),
                                        st::server_identity().fingerprint, std::nullopt);
};

TEST_F(ClientAgainstCoreServer, RegisterProvesBothCertificates) {
  ASSERT_TRUE(server.ok());
  auto outcome = run(send_register(client, ProtocolType::Https, "127.0.0.1", server.port(), own()));
  ASSERT_TRUE(outcome) << outcome.error().alternate_text();
  EXPECT_EQ(outcome->fingerprint, st::server_identity().fingerprint);
  EXPECT_EQ(outcome->response.fingerprint, ct::client_identity().fingerprint);

  auto wrong = *create_client_v2(ct::client_key_pem(), ct::client_cert_pem(), ct::client_identity().fingerprint,
                                 std::nullopt);
  auto refused = run(send_register(wrong, ProtocolType::Https, "127.0.0.1", server.port(), own()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_transport_failure(refused.error()));
  EXPECT_NE(refused.error().alternate_text().find("server certificate fingerprint mismatch"), std::string::npos);
}

TEST_F(ClientAgainstCoreServer, UploadsOneGibibyteChunked) {
  ASSERT_TRUE(server.ok());
  auto block = ct::noise_block(512 * 1024, 7);
  for (std::size_t count : {std::size_t{1}, std::size_t{2048}}) {
    auto result = run(send_upload(client, ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt, "s", "f",
                                  "t", ct::repeated_body(block, count), async::CancelToken()));
    ASSERT_TRUE(result) << result.error().alternate_text();
  }
  ASSERT_TRUE(wait_uploads(2));
  std::lock_guard lock(uploads.mutex);
  EXPECT_EQ(uploads.done[1].bytes, 1ull << 30);
  EXPECT_EQ(uploads.done[1].sha256, ct::repeated_sha256(*block, 2048));
  EXPECT_TRUE(uploads.done[1].complete);
}

TEST_F(ClientAgainstCoreServer, CancelInTheMiddleOfABody) {
  ASSERT_TRUE(server.ok());
  auto block = ct::noise_block(512 * 1024, 8);
  async::CancelToken cancel;
  auto body = ct::repeated_body(block, SIZE_MAX, [&](std::size_t i) {
    if (i != 16) return;
    for (;;) {
      std::lock_guard lock(uploads.mutex);
      if (uploads.bytes_in_flight >= 4 * block->size()) break;
    }
    cancel.cancel();
  });
  auto result = run(send_upload(client, ProtocolType::Https, "127.0.0.1", server.port(), std::nullopt, "s", "f", "t",
                                std::move(body), cancel));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  ASSERT_TRUE(wait_uploads(1));
  std::lock_guard lock(uploads.mutex);
  EXPECT_FALSE(uploads.done[0].complete);
  EXPECT_GE(uploads.done[0].bytes, 4 * block->size());
}

}  // namespace
}  // namespace quillvane::http::client
