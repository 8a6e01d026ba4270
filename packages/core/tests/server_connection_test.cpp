// Serving connections over real sockets: TLS and client certificates, what
// a request sees of its client, the connection limit on loopback, abandoned
// requests, request bodies left unread, 100-continue, the body cap, response
// streams, and curl / openssl s_client as foreign clients.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/hash.hpp>
#include "http/server/common/collect_to_json.hpp"
#include "http/server/common/request_head.hpp"
#include <quillvane/log/log.hpp>
#include "support/server_harness.hpp"
#include "support/tls_process.hpp"

namespace quillvane::http::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server_testing::ClientTlsOptions;
using server_testing::TestConnection;
using server_testing::TestServer;
using server_testing::test_app_state;
using server_testing::wait_until;

std::atomic<int> g_waiting{0};
std::atomic<int> g_abandoned{0};

struct AbandonFlag {
  ~AbandonFlag() { ++g_abandoned; }
};

asio::awaitable<HandlerResult> echo_handler(Request&, const AppState&, const RequestClientInfo& client) {
  std::string cert = client.client_cert ? crypto::cert_fingerprint(*client.client_cert) : "none";
  co_return text_response(200, fmt::format("tls={} cert={} ip={}", client.is_tls ? 1 : 0, cert, peer_text(client.peer())),
                          "text/plain");
}

std::atomic<int> g_collecting{0};

asio::awaitable<HandlerResult> collect_handler(Request& request, const AppState&, const RequestClientInfo&) {
  ++g_collecting;  // its head has been read
  auto body = co_await collect_body(std::move(request.body));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return text_response(200, std::to_string(body->size()), "text/plain");
}

// Answers the SHA-256 of the body and the number of pieces it came in.
asio::awaitable<HandlerResult> digest_handler(Request& request, const AppState&, const RequestClientInfo&) {
  crypto::Sha256Hasher hasher;
  for (;;) {
    auto chunk = co_await request.body->next_chunk();
    if (!chunk) co_return std::unexpected(ServerError::message(500, chunk.error().message()));
    if (!*chunk) break;
    if ((*chunk)->empty()) co_return std::unexpected(ServerError::message(500, "empty chunk"));
    hasher.update(**chunk);
  }
  co_return text_response(200, crypto::write_lower_hex(hasher.finish()), "text/plain");
}

std::atomic<std::uint64_t> g_counted{0};

// Counts the body's bytes as they reach it, then answers their number.
asio::awaitable<HandlerResult> count_handler(Request& request, const AppState&, const RequestClientInfo&) {
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await request.body->next_chunk();
    if (!chunk) co_return std::unexpected(ServerError::message(500, chunk.error().message()));
    if (!*chunk) break;
    total += (*chunk)->size();
    g_counted = total;
  }
  co_return text_response(200, std::to_string(total), "text/plain");
}

asio::awaitable<HandlerResult> ignore_handler(Request&, const AppState&, const RequestClientInfo&) {
  co_return text_response(200, "ignored", "text/plain");
}

asio::awaitable<HandlerResult> refuse_handler(Request&, const AppState&, const RequestClientInfo&) {
  co_return std::unexpected(ServerError::message(403, "Invalid token or IP address"));
}

// Reads the body, then waits for an answer that never comes.
asio::awaitable<HandlerResult> wait_handler(Request& request, const AppState&, const RequestClientInfo&) {
  auto body = co_await collect_body(std::move(request.body));
  if (!body) co_return std::unexpected(std::move(body.error()));
  AbandonFlag flag;
  ++g_waiting;
  async::CancelToken never;
  co_await never.cancelled();
  co_return Response{};
}

// Reads the body, then answers once the test lets it.
async::CancelToken g_hold_released;
std::atomic<int> g_holding{0};
asio::awaitable<HandlerResult> hold_handler(Request& request, const AppState&, const RequestClientInfo&) {
  auto body = co_await collect_body(std::move(request.body));
  if (!body) co_return std::unexpected(std::move(body.error()));
  ++g_holding;
  co_await g_hold_released.cancelled();
  co_return text_response(200, "held", "text/plain");
}

class Pieces final : public ChunkStream {
 public:
  explicit Pieces(std::vector<std::string> pieces, bool fail = false) : pieces_(std::move(pieces)), fail_(fail) {}
  asio::awaitable<Result<std::optional<Bytes>>> next() override {
    if (index_ < pieces_.size()) {
      const auto& p = pieces_[index_++];
      co_return std::optional<Bytes>(Bytes(p.begin(), p.end()));
    }
    if (fail_) co_return fail("read failed");
    co_return std::optional<Bytes>();
  }

 private:
  std::vector<std::string> pieces_;
  bool fail_;
  std::size_t index_ = 0;
};

asio::awaitable<HandlerResult> stream_handler(Request& request, const AppState&, const RequestClientInfo&) {
  auto query = decode_query(request.query());
  Response response{.status = 200, .headers = {}, .body = ResponseBody(std::make_shared<Pieces>(
                                                           std::vector<std::string>{"ab", "cd", "e"},
                                                           query.contains("fail")))};
  response.set_header("Content-Type", "application/octet-stream");
  if (query.contains("length")) response.set_header("Content-Length", query.at("length"));
  co_return response;
}

std::vector<Route> test_routes() {
  return {{"GET", "/echo", RouteGate::None, echo_handler},       {"POST", "/collect", RouteGate::None, collect_handler},
          {"POST", "/digest", RouteGate::None, digest_handler},  {"POST", "/count", RouteGate::None, count_handler},
          {"POST", "/ignore", RouteGate::None, ignore_handler},  {"POST", "/refuse", RouteGate::None, refuse_handler},
          {"POST", "/wait", RouteGate::None, wait_handler},      {"GET", "/stream", RouteGate::None, stream_handler},
          {"POST", "/hold", RouteGate::None, hold_handler}};
}

WebShareConfig web_mode(int mode) {
  WebShareConfig config;
  if (mode == 1) {
    auto [tx, rx] = async::channel<WebShareEvent>(1);
    config.mode.value = WebShareModeConfig::Download{WebDownloadConfig{.pin = std::nullopt, .files = {}, .web_events = tx}};
  } else if (mode == 2) {
    config.mode.value = WebShareModeConfig::Upload{};
  }
  return config;
}

// The test routes' state, its connections held to `timeouts`.
AppState state_with(ConnectionTimeouts timeouts) {
  auto state = test_app_state(std::nullopt, web_mode(0), test_routes());
  state.connection_limiter =
      ConnectionLimiter::create(ConnectionLimiter::kMaxTotal, ConnectionLimiter::kMaxPerAddress, timeouts);
  return state;
}

ClientTlsOptions with_peer_cert() {
  return ClientTlsOptions{server_testing::peer_identity().cert_pem, server_testing::peer_identity().private_key_pem};
}

// ---- TLS and client certificates ----

TEST(ServerTls, WithTheWebShareOffAClientWithoutCertificateIsRefused) {
  log::Capture capture;
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), server_testing::server_tls());
  ASSERT_TRUE(server.ok());
  {
    // TLS 1.3: the client learns of the refusal on its first read.
    TestConnection bare("127.0.0.1", server.port(), ClientTlsOptions{});
    if (bare.ok()) {
      EXPECT_FALSE(bare.request("GET", "/echo"));
    }
  }
  EXPECT_TRUE(wait_until([&] {
    for (const auto& r : capture.of_target("quillvane::http::server"))
      if (r.level == log::Level::Warn && r.message.starts_with("TLS handshake error: ")) return true;
    return false;
  }));

  TestConnection peer("127.0.0.1", server.port(), with_peer_cert());
  ASSERT_TRUE(peer.ok()) << peer.error();
  auto reply = peer.request("GET", "/echo");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, fmt::format("tls=1 cert={} ip=127.0.0.1", server_testing::peer_identity().fingerprint));
}

class OptionalCertificate : public ::testing::TestWithParam<int> {};

TEST_P(OptionalCertificate, DownloadAndUploadModesServeClientsWithoutCertificate) {
  TestServer server(test_app_state(std::nullopt, web_mode(GetParam()), test_routes()), server_testing::server_tls());
  ASSERT_TRUE(server.ok());
  TestConnection bare("127.0.0.1", server.port(), ClientTlsOptions{});
  ASSERT_TRUE(bare.ok()) << bare.error();
  auto reply = bare.request("GET", "/echo");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "tls=1 cert=none ip=127.0.0.1");

  TestConnection peer("127.0.0.1", server.port(), with_peer_cert());
  auto with_cert = peer.request("GET", "/echo");
  ASSERT_TRUE(with_cert);
  EXPECT_EQ(with_cert->body, fmt::format("tls=1 cert={} ip=127.0.0.1", server_testing::peer_identity().fingerprint));
}

INSTANTIATE_TEST_SUITE_P(Modes, OptionalCertificate, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "Download" : "Upload"; });

TEST(ServerTls, PlainHttpAndIpv6ClientsAreDescribed) {
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), std::nullopt);
  ASSERT_TRUE(server.ok());
  TestConnection v4("127.0.0.1", server.port());
  EXPECT_EQ(v4.request("GET", "/echo")->body, "tls=0 cert=none ip=127.0.0.1");
  if (server.handle().ipv6_enabled) {
    TestConnection v6("::1", server.port());
    EXPECT_EQ(v6.request("GET", "/echo")->body, "tls=0 cert=none ip=::1");
  }
}

// ---- the connection limit on loopback ----

// Each holds its slot in the middle of a request: the header is complete and
// the body has not come, so the handler, which streams it (as an upload
// does), waits for it.
std::unique_ptr<TestConnection> busy_connection(std::uint16_t port) {
  auto c = std::make_unique<TestConnection>("127.0.0.1", port);
  if (c->ok()) (void)c->send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  return c;
}

TEST(ConnectionLimit, The65thConnectionIsClosedBeforeAnyByteAndWarnedOnceWhileAllServe) {
  auto state = test_app_state(std::nullopt, web_mode(0), test_routes());
  auto limiter = state.connection_limiter;
  log::Capture capture;
  TestServer server(state, std::nullopt);
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(busy_connection(server.port()));
    ASSERT_TRUE(held.back()->ok()) << i;
    // Admitted one at a time, so that each has sent its header before the next comes.
    ASSERT_TRUE(wait_until([&] { return limiter->total() == static_cast<std::size_t>(i + 1); }));
  }
  ASSERT_TRUE(wait_until([&] { return limiter->waiting() == 0; }));  // every header has been read
  const std::string warning = "Refusing connections: 64 connections are being served";
  for (int i = 0; i < 2; ++i) {
    TestConnection refused("127.0.0.1", server.port());
    ASSERT_TRUE(refused.ok());
    EXPECT_TRUE(refused.wait_closed(5s));
    EXPECT_TRUE(refused.pending().empty());  // not a single byte
  }
  EXPECT_EQ(capture.count(warning), 1u);
  EXPECT_EQ(limiter->tracked_addresses(), 0u);  // loopback counts toward the total only
  EXPECT_EQ(limiter->evictions(), 0u);         // a request in progress keeps its slot

  // The requests in progress still complete.
  ASSERT_TRUE(held.back()->send("0123456789"));
  auto finished = held.back()->read_reply();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->body, "10");
  held.pop_back();
  ASSERT_TRUE(wait_until([&] { return limiter->total() == 63; }));
  TestConnection admitted("127.0.0.1", server.port());
  ASSERT_TRUE(admitted.ok()) << admitted.error();
  EXPECT_TRUE(admitted.request("GET", "/echo"));
  ASSERT_TRUE(wait_until([&] { return limiter->waiting() == 1; }));  // kept alive, waiting for its next request
  held.push_back(busy_connection(server.port()));  // the 64th again: `admitted` is idle and gives way
  ASSERT_TRUE(admitted.wait_closed(5s));
  ASSERT_TRUE(wait_until([&] { return limiter->evictions() == 1; }));
  held.clear();
}

// A flood of 64 connections that never send a byte. A client
// that comes afterwards takes the slot of the one that has waited longest.
TEST(ConnectionLimit, SilentConnectionsGiveTheirSlotsToALegitimateClient) {
  // The silent ones would hold their slots for a minute: the client is
  // answered within its read time-out only by taking the oldest one's slot.
  auto state = state_with({.handshake = 60s, .header = 60s, .idle = 60s});
  auto limiter = state.connection_limiter;
  TestServer server(state, server_testing::server_tls());
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<TestConnection>> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(std::make_unique<TestConnection>("127.0.0.1", server.port()));
    ASSERT_TRUE(silent.back()->ok()) << i;
    ASSERT_TRUE(wait_until([&] { return limiter->total() == static_cast<std::size_t>(i + 1); }));
  }
  TestConnection client("127.0.0.1", server.port(), with_peer_cert());
  ASSERT_TRUE(client.ok()) << client.error();
  auto reply = client.request("GET", "/echo");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(silent.front()->wait_closed(5s));  // the oldest gave its slot
  EXPECT_EQ(limiter->total(), 64u);
  EXPECT_EQ(limiter->evictions(), 1u);
}

// The head of a request whose body is read whole (a JSON record).
constexpr std::string_view kHeadWithoutBody = "POST /collect HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";

// 64 heads whose bodies never come: each connection is closed, unanswered,
// once its body falls behind its pace, with no newcomer needed.
TEST(ConnectionLimit, HeadsWhoseBodiesNeverComeAreClosedAtTheirPace) {
  g_collecting = 0;
  auto state = state_with({.handshake = 60s, .header = 60s, .idle = 60s, .body_grace = 300ms});
  auto limiter = state.connection_limiter;
  TestServer server(state, std::nullopt);
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<TestConnection>("127.0.0.1", server.port()));
    ASSERT_TRUE(held.back()->ok()) << i;
    ASSERT_TRUE(held.back()->send(kHeadWithoutBody));
  }
  ASSERT_TRUE(wait_until([] { return g_collecting == 64; }));
  for (auto& c : held) {
    ASSERT_TRUE(c->wait_closed(5s));
    EXPECT_TRUE(c->pending().empty());
  }
  EXPECT_TRUE(wait_until([&] { return limiter->total() == 0; }));
  EXPECT_EQ(limiter->evictions(), 0u);
}

// ---- time-outs of the handshake, the header and idle connections ----

struct TimeoutCase {
  const char* name;
  bool tls;
  const char* sent;  // what the client sends, then nothing more
  friend std::ostream& operator<<(std::ostream& os, const TimeoutCase& c) { return os << c.name; }
};

class Timeouts : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(Timeouts, AConnectionThatStopsShortIsClosedAfterItsTimeOut) {
  const auto& c = GetParam();
  auto state = state_with({.handshake = 300ms, .header = 300ms, .idle = 600ms, .body_grace = 300ms});
  auto limiter = state.connection_limiter;
  TestServer server(state, c.tls ? std::optional(server_testing::server_tls()) : std::nullopt);
  ASSERT_TRUE(server.ok());
  // A TLS client that never shakes hands: a raw TCP connection to the TLS port.
  const bool handshake = c.tls && std::string_view(c.sent) != "nothing";
  TestConnection client("127.0.0.1", server.port(), handshake ? std::optional(with_peer_cert()) : std::nullopt);
  ASSERT_TRUE(client.ok()) << client.error();
  const std::string_view sent = c.sent;
  if (sent == "idle after a request") {
    auto reply = client.request("GET", "/echo");
    ASSERT_TRUE(reply);
  } else if (sent != "nothing") {
    ASSERT_TRUE(client.send(sent));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.wait_closed(5s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, 200ms);
  EXPECT_TRUE(wait_until([&] { return limiter->total() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Timeouts,
    ::testing::Values(TimeoutCase{"NoHandshake", true, "nothing"}, TimeoutCase{"NoRequest", false, "nothing"},
                      TimeoutCase{"TlsNoRequest", true, "G"},
                      TimeoutCase{"HalfAHeader", false, "GET /echo HTTP/1.1\r\nHost: x\r\n"},
                      TimeoutCase{"IdleAfterARequest", true, "idle after a request"},
                      TimeoutCase{"PlainIdleAfterARequest", false, "idle after a request"},
                      TimeoutCase{"JsonBodyNeverComes", false,
                                  "POST /collect HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"},
                      TimeoutCase{"TlsJsonBodyNeverComes", true,
                                  "POST /collect HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"},
                      TimeoutCase{"ChunkedJsonBodyStops", false,
                                  "POST /collect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}),
    [](const auto& info) { return std::string(info.param.name); });

// A body read whole that comes a byte at a time falls behind its pace and
// is closed, although each byte comes soon after the one before.
TEST(Timeouts, ATrickledJsonBodyIsClosedOnceItFallsBehindItsPace) {
  auto state = state_with({.handshake = 60s, .header = 60s, .idle = 60s, .body_grace = 300ms, .body_rate = 1024});
  auto limiter = state.connection_limiter;
  TestServer server(state, std::nullopt);
  ASSERT_TRUE(server.ok());
  TestConnection client("127.0.0.1", server.port());
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(client.send("POST /collect HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  // A byte every 50 ms (the trickle's own pace), for at most 10 s, until the
  // server has closed the connection.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    if (!client.send("x") || client.readable()) break;
  }
  EXPECT_TRUE(client.wait_closed(5s));
  EXPECT_TRUE(client.pending().empty());  // no answer
  EXPECT_TRUE(wait_until([&] { return limiter->total() == 0; }));
}

// A slow but live body outlasts every time-out: a streamed one (an upload)
// has no pace of the connection's, and one read whole that keeps to its
// pace is read to its end.
struct SlowBodyCase {
  const char* name;
  const char* route;
  std::uint64_t rate;  // of the pace: bytes a second
  friend std::ostream& operator<<(std::ostream& os, const SlowBodyCase& c) { return os << c.name; }
};

class SlowBody : public ::testing::TestWithParam<SlowBodyCase> {};

TEST_P(SlowBody, IsNeverCut) {
  const auto& c = GetParam();
  auto state =
      state_with({.handshake = 200ms, .header = 200ms, .idle = 200ms, .body_grace = 200ms, .body_rate = c.rate});
  TestServer server(state, server_testing::server_tls());
  ASSERT_TRUE(server.ok());
  TestConnection client("127.0.0.1", server.port(), with_peer_cert());
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(client.send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n", c.route)));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(150ms);  // the pace of the body itself: every step lasts
    ASSERT_TRUE(client.send("x"));
  }
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "8");
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SlowBody,
    // 8 bytes in 1.2 s: far below 1 KiB a second, and each byte buys a second at 1 byte a second.
    ::testing::Values(SlowBodyCase{"Streamed", "/count", 1024}, SlowBodyCase{"ReadWholeWithinItsPace", "/collect", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- abandoned requests ----

struct AbandonCase {
  const char* name;
  bool tls;
  bool reset;
  friend std::ostream& operator<<(std::ostream& os, const AbandonCase& c) { return os << c.name; }
};

class Abandon : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(Abandon, AClientThatGoesAwayWhileItsHandlerWaitsAbandonsTheRequest) {
  const auto& c = GetParam();
  g_waiting = 0;
  g_abandoned = 0;
  auto state = test_app_state(std::nullopt, web_mode(0), test_routes());
  TestServer server(state, c.tls ? std::optional(server_testing::server_tls()) : std::nullopt);
  ASSERT_TRUE(server.ok());
  auto client = std::make_unique<TestConnection>("127.0.0.1", server.port(),
                                                 c.tls ? std::optional(with_peer_cert()) : std::nullopt);
  ASSERT_TRUE(client->ok()) << client->error();
  ASSERT_TRUE(client->send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_TRUE(wait_until([] { return g_waiting == 1; }));
  EXPECT_EQ(g_abandoned, 0);
  if (c.reset)
    client->reset();
  else
    client->close();
  EXPECT_TRUE(wait_until([] { return g_abandoned == 1; }));
  EXPECT_TRUE(wait_until([&] { return state.connection_limiter->total() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Clients, Abandon,
                         ::testing::Values(AbandonCase{"PlainClose", false, false},
                                           AbandonCase{"PlainReset", false, true},
                                           AbandonCase{"TlsClose", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Abandon, APipelinedRequestIsNotMistakenForAnEnd) {
  g_waiting = 0;
  g_abandoned = 0;
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), std::nullopt);
  ASSERT_TRUE(server.ok());
  TestConnection client("127.0.0.1", server.port());
  ASSERT_TRUE(client.send("POST /collect HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                          "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = client.read_reply();
  auto second = client.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "3");
  EXPECT_EQ(second->body, "tls=0 cert=none ip=127.0.0.1");
}

// The next request, sent while the handler of the one before still waits,
// is read by the watch on the client and served after that answer.
class PipelinedWhileWaiting : public ::testing::TestWithParam<bool> {};  // TLS

TEST_P(PipelinedWhileWaiting, IsServedAfterTheAnswer) {
  g_holding = 0;
  g_hold_released = async::CancelToken();
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()),
                    GetParam() ? std::optional(server_testing::server_tls()) : std::nullopt);
  ASSERT_TRUE(server.ok());
  TestConnection client("127.0.0.1", server.port(), GetParam() ? std::optional(with_peer_cert()) : std::nullopt);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(client.send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
  ASSERT_TRUE(wait_until([] { return g_holding == 1; }));
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  g_hold_released.cancel();
  auto first = client.read_reply();
  auto second = client.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "held");
  EXPECT_TRUE(second->body.starts_with(GetParam() ? "tls=1 " : "tls=0 ")) << second->body;
}

INSTANTIATE_TEST_SUITE_P(Connections, PipelinedWhileWaiting, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Tls") : std::string("Plain"); });

// ---- request bodies ----

TEST(RequestBody, AnUnreadBodyClosesTheConnectionAReadOneKeepsIt) {
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), std::nullopt);
  ASSERT_TRUE(server.ok());
  TestConnection kept("127.0.0.1", server.port());
  auto read = kept.request("POST", "/collect", "0123456789");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "10");
  EXPECT_EQ(read->header("Connection"), nullptr);
  auto again = kept.request("POST", "/collect", "abc");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "3");

  TestConnection unread("127.0.0.1", server.port());
  auto ignored = unread.request("POST", "/ignore", std::string(100000, 'x'));
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->body, "ignored");
  ASSERT_NE(ignored->header("Connection"), nullptr);
  EXPECT_EQ(*ignored->header("Connection"), "close");
  EXPECT_TRUE(unread.wait_closed());
}

TEST(RequestBody, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), std::nullopt);
  ASSERT_TRUE(server.ok());
  TestConnection client("127.0.0.1", server.port());
  ASSERT_TRUE(client.send("POST /collect HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(client.wait_for_bytes("\r\n\r\n"));
  EXPECT_TRUE(client.pending().starts_with("HTTP/1.1 100 Continue\r\n")) << client.pending();
  ASSERT_TRUE(client.send("body"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "4");

  // A handler that answers without reading: no 100, the answer, then the end.
  TestConnection refused("127.0.0.1", server.port());
  ASSERT_TRUE(refused.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto answer = refused.read_reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, R"({"message":"Invalid token or IP address"})");
  EXPECT_TRUE(refused.wait_closed());
}

// A body that arrives in pieces of every size, with pauses between some of
// them, reaches the handler whole and in order: the reader takes what has
// arrived and waits only when nothing has. Long chunk extensions put much
// framing between the pieces of body, which the reader moves out of the way.
struct TrickleCase {
  const char* name;
  bool tls;
  bool chunked;
  std::size_t extension = 0;  // bytes of chunk extension on each chunk-size line
};

// A server with the test routes and one connection to it, TLS or plain.
class BodyOverConnection : public ::testing::TestWithParam<TrickleCase> {
 protected:
  void SetUp() override {
    const bool tls = GetParam().tls;
    server_.emplace(test_app_state(std::nullopt, web_mode(0), test_routes()),
                    tls ? std::optional(server_testing::server_tls()) : std::nullopt);
    ASSERT_TRUE(server_->ok());
    client_.emplace("127.0.0.1", server_->port(), tls ? std::optional(with_peer_cert()) : std::nullopt);
    ASSERT_TRUE(client_->ok()) << client_->error();
  }

  // The connection stays usable for the next request.
  void expect_next_request_answered() {
    auto again = client_->request("POST", "/collect", "abc");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "3");
  }

  std::optional<TestServer> server_;
  std::optional<TestConnection> client_;
};

class TrickledBody : public BodyOverConnection {};

TEST_P(TrickledBody, ArrivesWholeAndInOrder) {
  const auto& c = GetParam();
  TestConnection& client = *client_;

  std::string body;
  for (std::size_t i = 0; body.size() < 700 * 1024; ++i) body.push_back(static_cast<char>((i * 131 + i / 7) % 251));
  crypto::Sha256Hasher hasher;
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  const std::string expected = crypto::write_lower_hex(hasher.finish());

  ASSERT_TRUE(client.send(c.chunked ? "POST /digest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    : fmt::format("POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                                                  body.size())));
  const std::size_t sizes[] = {1, 7, 16384, 3, 65536, 16385, 200000, 5, 300000};
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], body.size() - at);
    const std::string piece = body.substr(at, n);
    const std::string extension = c.extension > 0 ? ";x=" + std::string(c.extension, 'e') : "";
    ASSERT_TRUE(client.send(c.chunked ? fmt::format("{:x}{}\r\n{}\r\n", n, extension, piece) : piece));
    at += n;
    if (i % 3 == 0) std::this_thread::sleep_for(2ms);  // let the reader find nothing waiting
  }
  if (c.chunked) {
    ASSERT_TRUE(client.send("0\r\n\r\n"));
  }
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body, expected);
  expect_next_request_answered();
}

INSTANTIATE_TEST_SUITE_P(Bodies, TrickledBody,
                         ::testing::Values(TrickleCase{"TlsLength", true, false}, TrickleCase{"TlsChunked", true, true},
                                           TrickleCase{"PlainLength", false, false},
                                           TrickleCase{"PlainChunked", false, true},
                                           TrickleCase{"TlsChunkedLongExtensions", true, true, 3000},
                                           TrickleCase{"PlainChunkedLongExtensions", false, true, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A large body is read with few wake-ups while much of it is still to come:
// the socket wakes its reader only once it holds what the reader's chunk
// lacks. Here the body comes in two parts, the second once the reader has
// taken what it could of the first and waits. (A chunked body comes as one
// HTTP chunk.)
class BodyInTwoParts : public BodyOverConnection {
 protected:
  // The answer of /count to a body of `first` and `rest` bytes.
  std::optional<server_testing::HttpReply> send_in_two_parts(std::size_t first, std::size_t rest) {
    TestConnection& client = *client_;
    const std::size_t size = first + rest;
    g_counted = 0;
    const bool head_sent = client.send(
        GetParam().chunked
            ? fmt::format("POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n", size)
            : fmt::format("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size));
    if (!head_sent || !client.send(std::string(first, 'a'))) return std::nullopt;
    if (!wait_until([&] { return g_counted.load() + kBodyChunkSize >= first; })) return std::nullopt;
    if (!client.send(std::string(rest, 'b') + (GetParam().chunked ? "\r\n0\r\n\r\n" : ""))) return std::nullopt;
    return client.read_reply();
  }
};

// The rest arrives at once and is read without another wait: the
// connection's next request is still read at its first byte.
TEST_P(BodyInTwoParts, AnEndThatComesAtOnceLeavesTheNextRequestUnheld) {
  auto reply = send_in_two_parts(1024 * 1024, 2 * 1024 * 1024);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::to_string(3 * 1024 * 1024));
  expect_next_request_answered();
}

// The rest is less than the reader's chunk lacks: the socket must not wait
// for more than will come.
TEST_P(BodyInTwoParts, AnEndShorterThanTheChunksLackStillWakesTheReader) {
  auto reply = send_in_two_parts(1024 * 1024, 100 * 1024);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::to_string(1124 * 1024));
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyInTwoParts,
                         ::testing::Values(TrickleCase{"TlsLength", true, false}, TrickleCase{"TlsChunked", true, true},
                                           TrickleCase{"PlainLength", false, false},
                                           TrickleCase{"PlainChunked", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestBody, AnAnnouncedBodyOverTheCapGets413WithoutBeingRead) {
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), std::nullopt);
  ASSERT_TRUE(server.ok());
  TestConnection client("127.0.0.1", server.port());
  ASSERT_TRUE(client.send(fmt::format("POST /collect HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n"
                                      "Expect: 100-continue\r\n\r\n",
                                      kMaxCollectedBody + 1)));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, R"({"message":"Status code: 413 Payload Too Large"})");
  EXPECT_TRUE(client.wait_closed());
}

TEST(RequestBody, MalformedRequestGets400AndTheConnectionEnds) {
  log::Capture capture;
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), std::nullopt);
  ASSERT_TRUE(server.ok());
  TestConnection client("127.0.0.1", server.port());
  ASSERT_TRUE(client.send("NOT A REQUEST\r\n\r\n"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(wait_until([&] {
    for (const auto& r : capture.of_target("quillvane::http::server"))
      if (r.message.starts_with("Failed to serve connection: ")) return true;
    return false;
  }));
}

// A body framed wrongly is the client's error: 400, and the connection ends.
struct MalformedCase {
  const char* name;
  const char* body;
  friend std::ostream& operator<<(std::ostream& os, const MalformedCase& c) { return os << c.name; }
};

class MalformedChunkedBody : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedChunkedBody, Gets400) {
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), std::nullopt);
  ASSERT_TRUE(server.ok());
  TestConnection client("127.0.0.1", server.port());
  ASSERT_TRUE(client.send(std::string("POST /collect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") +
                          GetParam().body));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, R"({"message":"Status code: 400 Bad Request"})");
  EXPECT_TRUE(client.wait_closed());
}

INSTANTIATE_TEST_SUITE_P(Bodies, MalformedChunkedBody,
                         ::testing::Values(MalformedCase{"BadSize", "zz\r\n{}\r\n0\r\n\r\n"},
                                           MalformedCase{"SizeOverflow", "ffffffffffffffffff\r\n{}\r\n0\r\n\r\n"},
                                           MalformedCase{"MissingCrlf", "2\r\n{}XX0\r\n\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A head over 8 KiB is refused however it comes. The engine alone bounds the
// fields apart from the start line when the start line comes whole, so this
// head, whose fields alone are within the bound, was read when it came at
// once and refused when it came in pieces.
class OversizedHead : public ::testing::TestWithParam<std::size_t> {};  // the size of the pieces; 0: all at once

TEST_P(OversizedHead, Gets431) {
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), std::nullopt);
  ASSERT_TRUE(server.ok());
  TestConnection client("127.0.0.1", server.port());
  const std::string head = "GET /echo HTTP/1.1\r\nHost: x\r\nA: " + std::string(8170, 'a') + "\r\n\r\n";
  ASSERT_GT(head.size(), 8192u);
  const std::size_t piece = GetParam() == 0 ? head.size() : GetParam();
  for (std::size_t at = 0; at < head.size(); at += piece) ASSERT_TRUE(client.send(std::string_view(head).substr(at, piece)));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(client.wait_closed());
}

INSTANTIATE_TEST_SUITE_P(Pieces, OversizedHead, ::testing::Values(0, 7),
                         [](const auto& info) { return info.param == 0 ? std::string("AtOnce") : std::string("InPieces"); });

// The end of an empty chunked body a byte at a time, each byte read on its
// own: the test runs the connection's turns itself, until it waits for the
// client again, before it sends the next byte. (The engine's parser asserts
// when it is handed the bytes of that end this way.)
TEST(RequestBody, TheEndOfAnEmptyChunkedBodyMayComeAByteAtATime) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TestConnection client("127.0.0.1", acceptor.local_endpoint().port());
  ASSERT_TRUE(client.ok()) << client.error();
  tcp::socket socket = acceptor.accept();
  auto state = test_app_state(std::nullopt, web_mode(0), test_routes());
  auto slot = state.connection_limiter->try_acquire(util::Ipv4Address{{127, 0, 0, 1}});
  ASSERT_TRUE(slot);
  const RequestClientInfo info{
      .client_cert = std::nullopt, .peer_ip = util::Ipv4Address{{127, 0, 0, 1}}, .scope_id = std::nullopt, .is_tls = false};
  bool ended = false;
  asio::co_spawn(io, serve_http(socket, info, state, *slot), [&](std::exception_ptr, std::optional<Error>) { ended = true; });
  const auto settle = [&] {
    while (io.poll() > 0) {
    }
  };
  for (std::string_view piece :
       {"POST /digest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "\r", "\n"}) {
    ASSERT_TRUE(client.send(piece));
    settle();
  }
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, crypto::write_lower_hex(crypto::Sha256Hasher().finish()));
  client.close();
  ASSERT_TRUE(wait_until([&] {
    settle();
    return ended;
  }));
}

// ---- streamed responses ----

TEST(ResponseStream, StreamsWithTheAnnouncedLengthOrChunked) {
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), std::nullopt);
  ASSERT_TRUE(server.ok());
  TestConnection client("127.0.0.1", server.port());
  auto sized = client.request("GET", "/stream?length=5");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->body, "abcde");
  EXPECT_EQ(*sized->header("Content-Length"), "5");
  auto chunked = client.request("GET", "/stream");  // same connection: kept alive
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "abcde");
  EXPECT_EQ(*chunked->header("Transfer-Encoding"), "chunked");

  // A source that fails, or delivers other than announced, ends the connection.
  TestConnection failing("127.0.0.1", server.port());
  EXPECT_FALSE(failing.request("GET", "/stream?length=9&fail=1"));
  TestConnection longer("127.0.0.1", server.port());
  auto cut = longer.request("GET", "/stream?length=3");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, "abc");
  EXPECT_TRUE(longer.wait_closed());
}

// ---- foreign clients ----

class ForeignClients : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.write("peer.pem", server_testing::peer_identity().cert_pem);
    key_ = dir_.write("peer.key", server_testing::peer_identity().private_key_pem);
  }
  test::TlsTempDir dir_;
  std::string cert_, key_;
};

TEST_F(ForeignClients, CurlWithAndWithoutCertificate) {
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), server_testing::server_tls());
  ASSERT_TRUE(server.ok());
  const std::string url = fmt::format("https://127.0.0.1:{}/echo", server.port());
  auto with_cert = test::run_tls_command({"curl", "-sS", "-k", "--cert", cert_, "--key", key_, url});
  EXPECT_EQ(with_cert.status, 0) << with_cert.output;
  EXPECT_EQ(with_cert.output, fmt::format("tls=1 cert={} ip=127.0.0.1", server_testing::peer_identity().fingerprint));
  auto without = test::run_tls_command({"curl", "-sS", "-k", url});
  EXPECT_NE(without.status, 0) << without.output;

  TestServer download(test_app_state(std::nullopt, web_mode(1), test_routes()), server_testing::server_tls());
  auto optional = test::run_tls_command({"curl", "-sS", "-k", fmt::format("https://127.0.0.1:{}/echo", download.port())});
  EXPECT_EQ(optional.status, 0) << optional.output;
  EXPECT_EQ(optional.output, "tls=1 cert=none ip=127.0.0.1");
}

TEST_F(ForeignClients, CurlGets413ForAnOversizedJsonBody) {
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), std::nullopt);
  ASSERT_TRUE(server.ok());
  const std::string big = dir_.write("big.json", std::string(kMaxCollectedBody + 1, ' '));
  auto result = test::run_tls_command({"curl", "-sS", "-w", "\n%{http_code}", "--data-binary", "@" + big,
                                       fmt::format("http://127.0.0.1:{}/collect", server.port())});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "{\"message\":\"Status code: 413 Payload Too Large\"}\n413");
}

// 64 connections hold every slot with heads whose bodies never come, and
// each time one goes another takes its place. Their bodies would be waited
// for a minute, so curl is answered (within its own time limit), each time it
// comes, only by taking the slot of one that waits for its body.
TEST_F(ForeignClients, HeadsWhoseBodiesNeverComeLeaveASlotToCurl) {
  g_collecting = 0;
  auto state = state_with({.handshake = 60s, .header = 60s, .idle = 60s, .body_grace = 60s});
  auto limiter = state.connection_limiter;
  TestServer server(state, server_testing::server_tls());
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<TestConnection>> held;
  const auto hold_one_more = [&] {
    held.push_back(std::make_unique<TestConnection>("127.0.0.1", server.port(), with_peer_cert()));
    return held.back()->ok() && held.back()->send(kHeadWithoutBody);
  };
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(hold_one_more()) << i << ": " << held.back()->error();
  const std::string url = fmt::format("https://127.0.0.1:{}/echo", server.port());
  for (std::size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(wait_until([&] { return g_collecting == static_cast<int>(63 + round); }));  // every head has been read
    ASSERT_EQ(limiter->total(), 64u);
    auto honest = test::run_tls_command({"curl", "-sS", "-k", "--max-time", "10", "--cert", cert_, "--key", key_, url});
    EXPECT_EQ(honest.status, 0) << honest.output;
    EXPECT_EQ(honest.output, fmt::format("tls=1 cert={} ip=127.0.0.1", server_testing::peer_identity().fingerprint));
    EXPECT_EQ(limiter->evictions(), round);
    // The attack goes on: the slot curl gave back is taken again.
    ASSERT_TRUE(wait_until([&] { return limiter->total() == 63; }));
    ASSERT_TRUE(hold_one_more());
  }
}

TEST_F(ForeignClients, OpensslSClient) {
  TestServer server(test_app_state(std::nullopt, web_mode(0), test_routes()), server_testing::server_tls());
  ASSERT_TRUE(server.ok());
  const std::string address = fmt::format("127.0.0.1:{}", server.port());
  const std::string request = "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto with_cert = test::run_tls_command(
      {"openssl", "s_client", "-connect", address, "-cert", cert_, "-key", key_, "-quiet", "-ign_eof"}, request);
  EXPECT_NE(with_cert.output.find(fmt::format("tls=1 cert={}", server_testing::peer_identity().fingerprint)),
            std::string::npos)
      << with_cert.output;
  auto without = test::run_tls_command({"openssl", "s_client", "-connect", address, "-quiet", "-ign_eof"}, request);
  EXPECT_EQ(without.output.find("tls=1"), std::string::npos) << without.output;
  EXPECT_NE(without.output.find("certificate required"), std::string::npos) << without.output;
}

}  // namespace
}  // namespace quillvane::http::server
