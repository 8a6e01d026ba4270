// Real TLS handshakes on loopback through Asio: the client-certificate
// verifier on the server side, the pinned verifier on the client side, and
// openssl s_client / s_server as the foreign peer.
#include <quillvane/crypto/tls.hpp>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <functional>

#include <quillvane/crypto/cert.hpp>
#include "http/client/server_cert_verifier.hpp"
#include "http/server/common/client_cert_verifier.hpp"
#include <quillvane/log/log.hpp>
#include "support/tls_certs.hpp"
#include "support/tls_process.hpp"

namespace quillvane {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::string_view kServerTarget = http::client::kServerCertVerifierTarget;
constexpr std::string_view kClientTarget = http::server::common::kClientCertVerifierTarget;

struct Identity {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};

Identity from_generated() {
  auto generated = crypto::generate_identity();
  if (!generated) std::abort();
  return {generated->cert_pem, generated->private_key_pem, generated->fingerprint};
}

Identity from_test(test::TestCertOptions options, crypto::EvpPkeyPtr key) {
  auto made = test::make_test_identity(std::move(options), std::move(key));
  return {made.cert_pem, made.key_pem, made.fingerprint};
}

// Each made on first use: RSA key generation dominates the time of a case.
struct Identities {
  static const Identity& server() {
    static const Identity id = from_generated();
    return id;
  }
  static const Identity& peer() {
    static const Identity id = from_generated();
    return id;
  }
  static const Identity& expired() {
    static const Identity id = from_test({.not_before = test::test_now() - 7200, .not_after = test::test_now() - 3600},
                                         test::make_test_key(test::TestKeyType::EcP256));
    return id;
  }
  static const Identity& foreign_signed() {
    static const Identity id = [] {
      auto signer = test::make_test_key(test::TestKeyType::EcP256);
      return from_test({.signer = signer.get()}, test::make_test_key(test::TestKeyType::EcP256));
    }();
    return id;
  }
};

Identities identities() { return {}; }

ssl::context server_context(const Identity& identity, bool mandatory) {
  ssl::context ctx(ssl::context::tls_server);
  auto used = crypto::use_tls_identity(ctx.native_handle(), identity.cert_pem, identity.key_pem);
  EXPECT_TRUE(used.has_value()) << error_chain_text(used.error());
  auto installed =
      http::server::common::install_client_cert_verifier(ctx.native_handle(), identity.cert_pem, mandatory);
  EXPECT_TRUE(installed.has_value());
  SSL_CTX_set_num_tickets(ctx.native_handle(), 0);
  return ctx;
}

// `identity` null: a client that presents no certificate.
ssl::context client_context(const Identity* identity, std::optional<std::string> pin) {
  ssl::context ctx(ssl::context::tls_client);
  if (identity != nullptr) {
    auto configured =
        http::client::configure_client_tls(ctx.native_handle(), identity->key_pem, identity->cert_pem, pin);
    EXPECT_TRUE(configured.has_value()) << error_chain_text(configured.error());
  } else {
    http::client::install_pinned_server_verifier(ctx.native_handle(), std::move(pin));
  }
  return ctx;
}

struct ServerOutcome {
  bool done = false;
  error_code handshake;
  std::optional<std::vector<std::uint8_t>> peer_cert;
};

struct ClientOutcome {
  bool done = false;
  error_code handshake;
  error_code read;
  std::string received;
  std::string alpn;

  bool ok() const { return done && !handshake && !read; }
};

// The server side: handshake, then "ok", then wait for the client to go.
class TestServer {
 public:
  TestServer(asio::io_context& io, ssl::context& ctx)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), stream_(io, ctx) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const ServerOutcome& outcome() const { return outcome_; }

  void start() {
    acceptor_.async_accept(stream_.next_layer(), [this](error_code ec) {
      if (ec) return finish(ec);
      stream_.async_handshake(ssl::stream_base::server, [this](error_code ec) {
        if (ec) return finish(ec);
        outcome_.peer_cert = crypto::peer_certificate_der(stream_.native_handle());
        outcome_.done = true;
        asio::async_write(stream_, asio::buffer("ok", 2), [this](error_code ec, std::size_t) {
          if (ec) return stream_.next_layer().close();
          stream_.async_read_some(asio::buffer(buffer_),
                                  [this](error_code, std::size_t) { stream_.next_layer().close(); });
        });
      });
    });
  }

 private:
  void finish(error_code ec) {
    outcome_.handshake = ec;
    outcome_.done = true;
    stream_.next_layer().close();
  }

  tcp::acceptor acceptor_;
  ssl::stream<tcp::socket> stream_;
  ServerOutcome outcome_;
  char buffer_[64];
};

// The client side: handshake, send `request` if any, then read `read_exactly`
// bytes (0: until the server ends the stream).
class TestClient {
 public:
  TestClient(asio::io_context& io, ssl::context& ctx, std::string request = {}, std::size_t read_exactly = 2)
      : stream_(io, ctx), request_(std::move(request)), read_exactly_(read_exactly) {}

  const ClientOutcome& outcome() const { return outcome_; }

  void start(std::uint16_t port) {
    stream_.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, [this](error_code ec) {
      if (ec) return fail_handshake(ec);
      stream_.async_handshake(ssl::stream_base::client, [this](error_code ec) {
        if (ec) return fail_handshake(ec);
        const unsigned char* alpn = nullptr;
        unsigned int alpn_size = 0;
        SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpn_size);
        outcome_.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_size);
        if (request_.empty()) return read();
        asio::async_write(stream_, asio::buffer(request_), [this](error_code ec, std::size_t) {
          if (ec) return finish_read(ec);
          read();
        });
      });
    });
  }

 private:
  void read() {
    if (read_exactly_ > 0) {
      outcome_.received.resize(read_exactly_);
      asio::async_read(stream_, asio::buffer(outcome_.received), [this](error_code ec, std::size_t n) {
        outcome_.received.resize(n);
        finish_read(ec);
      });
    } else {
      asio::async_read(stream_, asio::dynamic_buffer(outcome_.received), [this](error_code ec, std::size_t) {
        // The foreign server may just close: the content is what counts.
        finish_read(ec == asio::error::eof || ec == ssl::error::stream_truncated ? error_code() : ec);
      });
    }
  }
  void fail_handshake(error_code ec) {
    outcome_.handshake = ec;
    outcome_.done = true;
    stream_.next_layer().close();
  }
  void finish_read(error_code ec) {
    outcome_.read = ec;
    outcome_.done = true;
    stream_.next_layer().close();
  }

  ssl::stream<tcp::socket> stream_;
  std::string request_;
  std::size_t read_exactly_;
  ClientOutcome outcome_;
};

// ---- our client against our server ----

enum class ServerCert { Own, Expired, ForeignSigned };
enum class ClientCert { None, Peer, ServerOwn, Expired, ForeignSigned, PeerWithIntermediate };
enum class Pin { None, Right, Wrong, LowerCase };

struct HandshakeCase {
  const char* name;
  ServerCert server_cert;
  bool mandatory;
  ClientCert client_cert;
  Pin pin;
  bool server_ok;
  bool client_ok;
  const char* client_cert_warning;  // on the server's verifier target; nullptr: none
  const char* server_cert_warning;  // on the client's verifier target, exact ({fp}: the server's); nullptr: none
  friend std::ostream& operator<<(std::ostream& os, const HandshakeCase& c) { return os << c.name; }
};

const Identity& server_identity(ServerCert which) {
  switch (which) {
    case ServerCert::Own: return identities().server();
    case ServerCert::Expired: return identities().expired();
    case ServerCert::ForeignSigned: return identities().foreign_signed();
  }
  return identities().server();
}

const Identity* client_identity(ClientCert which) {
  switch (which) {
    case ClientCert::None: return nullptr;
    case ClientCert::Peer:
    case ClientCert::PeerWithIntermediate: return &identities().peer();
    case ClientCert::ServerOwn: return &identities().server();
    case ClientCert::Expired: return &identities().expired();
    case ClientCert::ForeignSigned: return &identities().foreign_signed();
  }
  return nullptr;
}

std::optional<std::string> pin_for(Pin pin, const Identity& server) {
  switch (pin) {
    case Pin::None: return std::nullopt;
    case Pin::Right: return server.fingerprint;
    case Pin::Wrong: return identities().peer().fingerprint;
    case Pin::LowerCase: {
      std::string lower = server.fingerprint;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }
  }
  return std::nullopt;
}

std::string fill(std::string text, const Identity& server, const std::optional<std::string>& pin) {
  if (auto at = text.find("{pin}"); at != std::string::npos) text.replace(at, 5, pin.value_or(""));
  if (auto at = text.find("{fp}"); at != std::string::npos) text.replace(at, 4, server.fingerprint);
  return text;
}

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, VerifiersDecide) {
  const auto& c = GetParam();
  const Identity& server_id = server_identity(c.server_cert);
  const Identity* client_id = client_identity(c.client_cert);
  auto pin = pin_for(c.pin, server_id);

  auto server_ctx = server_context(server_id, c.mandatory);
  auto client_ctx = client_context(client_id, pin);
  if (c.client_cert == ClientCert::PeerWithIntermediate) {
    // An extra certificate in the chain that would fail every check.
    auto extra = crypto::read_certificate_pem(identities().expired().cert_pem);
    ASSERT_TRUE(extra.has_value());
    ASSERT_EQ(SSL_CTX_add1_chain_cert(client_ctx.native_handle(), extra->get()), 1);
  }

  log::Capture capture;
  asio::io_context io;
  TestServer server(io, server_ctx);
  TestClient client(io, client_ctx);
  server.start();
  client.start(server.port());
  io.run_for(10s);

  ASSERT_TRUE(server.outcome().done) << "server did not finish";
  ASSERT_TRUE(client.outcome().done) << "client did not finish";
  EXPECT_EQ(!server.outcome().handshake, c.server_ok) << server.outcome().handshake.message();
  EXPECT_EQ(client.outcome().ok(), c.client_ok)
      << "handshake: " << client.outcome().handshake.message() << ", read: " << client.outcome().read.message();
  if (c.client_ok) {
    EXPECT_EQ(client.outcome().received, "ok");
    EXPECT_EQ(client.outcome().alpn, "");  // the server announces no protocol
  }
  if (c.server_ok) {
    const auto& peer_cert = server.outcome().peer_cert;
    if (client_id == nullptr) {
      EXPECT_FALSE(peer_cert.has_value());
    } else {
      ASSERT_TRUE(peer_cert.has_value());
      EXPECT_EQ(crypto::cert_fingerprint(*peer_cert), client_id->fingerprint);
    }
  }

  auto client_cert_events = capture.of_target(kClientTarget);
  if (c.client_cert_warning == nullptr) {
    EXPECT_TRUE(client_cert_events.empty()) << client_cert_events[0].message;
  } else {
    ASSERT_EQ(client_cert_events.size(), 1u);
    EXPECT_EQ(client_cert_events[0].level, log::Level::Warn);
    // A text ending in ": " is followed by OpenSSL's own reasons.
    std::string_view expected = c.client_cert_warning;
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(client_cert_events[0].message.starts_with(expected)) << client_cert_events[0].message;
    } else {
      EXPECT_EQ(client_cert_events[0].message, expected);
    }
  }
  auto server_cert_events = capture.of_target(kServerTarget);
  if (c.server_cert_warning == nullptr) {
    EXPECT_TRUE(server_cert_events.empty()) << server_cert_events[0].message;
  } else {
    ASSERT_EQ(server_cert_events.size(), 1u);
    EXPECT_EQ(server_cert_events[0].level, log::Level::Warn);
    EXPECT_EQ(server_cert_events[0].message, fill(c.server_cert_warning, server_id, pin));
  }
}

constexpr const char* kExpiredClient = "Client certificate verification failed: Time validity error";

INSTANTIATE_TEST_SUITE_P(
    Loopback, Handshake,
    ::testing::Values(
        // Client certificates: any valid self-signed one, whoever made it.
        HandshakeCase{"mandatory_peer_cert", ServerCert::Own, true, ClientCert::Peer, Pin::None, true, true, nullptr,
                      nullptr},
        HandshakeCase{"mandatory_servers_own_cert", ServerCert::Own, true, ClientCert::ServerOwn, Pin::None, true, true,
                      nullptr, nullptr},
        HandshakeCase{"intermediates_are_ignored", ServerCert::Own, true, ClientCert::PeerWithIntermediate, Pin::None,
                      true, true, nullptr, nullptr},
        HandshakeCase{"mandatory_no_cert", ServerCert::Own, true, ClientCert::None, Pin::None, false, false, nullptr,
                      nullptr},
        HandshakeCase{"optional_no_cert", ServerCert::Own, false, ClientCert::None, Pin::None, true, true, nullptr,
                      nullptr},
        HandshakeCase{"optional_peer_cert", ServerCert::Own, false, ClientCert::Peer, Pin::None, true, true, nullptr,
                      nullptr},
        HandshakeCase{"mandatory_expired_cert", ServerCert::Own, true, ClientCert::Expired, Pin::None, false, false,
                      kExpiredClient, nullptr},
        // A certificate that is presented is checked even when none is required.
        HandshakeCase{"optional_expired_cert", ServerCert::Own, false, ClientCert::Expired, Pin::None, false, false,
                      kExpiredClient, nullptr},
        HandshakeCase{"foreign_signed_client_cert", ServerCert::Own, true, ClientCert::ForeignSigned, Pin::None, false,
                      false,
                      "Client certificate verification failed: Certificate signature verification failed: ", nullptr},
        // Server certificates and the pin.
        HandshakeCase{"pin_right", ServerCert::Own, true, ClientCert::Peer, Pin::Right, true, true, nullptr, nullptr},
        HandshakeCase{"pin_wrong", ServerCert::Own, true, ClientCert::Peer, Pin::Wrong, false, false, nullptr,
                      "server certificate fingerprint mismatch: expected {pin}, got {fp}"},
        HandshakeCase{"pin_lower_case", ServerCert::Own, true, ClientCert::Peer, Pin::LowerCase, false, false, nullptr,
                      "server certificate fingerprint mismatch: expected {pin}, got {fp}"},
        HandshakeCase{"no_pin_any_valid_server", ServerCert::Own, false, ClientCert::None, Pin::None, true, true,
                      nullptr, nullptr},
        HandshakeCase{"expired_server_right_pin", ServerCert::Expired, true, ClientCert::Peer, Pin::Right, false, false,
                      nullptr, "server certificate is not valid: Time validity error"},
        HandshakeCase{"foreign_signed_server", ServerCert::ForeignSigned, true, ClientCert::Peer, Pin::None, false,
                      false, nullptr, "server certificate is not valid: Certificate signature verification failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- openssl as the foreign side ----

bool have_openssl_tool() { return test::run_tls_command({"openssl", "version"}).status == 0; }

struct ForeignClientCase {
  const char* name;
  bool mandatory;
  bool present_cert;
  bool server_ok;
  friend std::ostream& operator<<(std::ostream& os, const ForeignClientCase& c) { return os << c.name; }
};

class ForeignClient : public ::testing::TestWithParam<ForeignClientCase> {};

TEST_P(ForeignClient, MeetsOurServer) {
  if (!have_openssl_tool()) GTEST_SKIP() << "no openssl command";
  const auto& c = GetParam();
  const Identity& server_id = identities().server();
  const Identity& client_id = identities().peer();
  test::TlsTempDir dir;
  std::string cert = dir.write("cert.pem", client_id.cert_pem);
  std::string key = dir.write("key.pem", client_id.key_pem);

  auto server_ctx = server_context(server_id, c.mandatory);
  asio::io_context io;
  TestServer server(io, server_ctx);
  server.start();
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", server.port())};
  if (c.present_cert) argv.insert(argv.end(), {"-cert", cert, "-key", key});
  auto s_client = test::TlsProcess::start(argv);
  io.run_for(10s);
  s_client.wait(10s);

  ASSERT_TRUE(server.outcome().done) << s_client.output();
  EXPECT_EQ(!server.outcome().handshake, c.server_ok) << server.outcome().handshake.message() << "\n"
                                                      << s_client.output();
  if (c.server_ok) {
    ASSERT_EQ(server.outcome().peer_cert.has_value(), c.present_cert);
    if (c.present_cert) {
      EXPECT_EQ(crypto::cert_fingerprint(*server.outcome().peer_cert), client_id.fingerprint);
    }
  }
  // The acceptable issuer is the server's own subject.
  EXPECT_NE(s_client.output().find("Acceptable client certificate CA names\nCN = Quillvane User"), std::string::npos)
      << s_client.output();
}

INSTANTIATE_TEST_SUITE_P(SClient, ForeignClient,
                         ::testing::Values(ForeignClientCase{"mandatory_with_cert", true, true, true},
                                           ForeignClientCase{"mandatory_without_cert", true, false, false},
                                           ForeignClientCase{"optional_without_cert", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ForeignServerCase {
  const char* name;
  Pin pin;
  bool client_ok;
  friend std::ostream& operator<<(std::ostream& os, const ForeignServerCase& c) { return os << c.name; }
};

class ForeignServer : public ::testing::TestWithParam<ForeignServerCase> {};

TEST_P(ForeignServer, MeetsOurClient) {
  if (!have_openssl_tool()) GTEST_SKIP() << "no openssl command";
  const auto& c = GetParam();
  const Identity& server_id = identities().server();
  const Identity& client_id = identities().peer();
  test::TlsTempDir dir;
  std::string cert = dir.write("cert.pem", server_id.cert_pem);
  std::string key = dir.write("key.pem", server_id.key_pem);

  // -www answers "GET /" with a status page that shows the client's certificate.
  auto s_server = test::TlsProcess::start({"openssl", "s_server", "-cert", cert, "-key", key, "-accept", "127.0.0.1:0",
                                           "-naccept", "1", "-www", "-verify", "1", "-alpn", "http/1.1"});
  auto accept_line = s_server.wait_for_line("ACCEPT", 10s);
  ASSERT_TRUE(accept_line.has_value()) << s_server.output();
  auto port = static_cast<std::uint16_t>(std::stoi(accept_line->substr(accept_line->rfind(':') + 1)));

  auto pin = pin_for(c.pin, server_id);
  auto client_ctx = client_context(&client_id, pin);
  log::Capture capture;
  asio::io_context io;
  TestClient client(io, client_ctx, "GET / HTTP/1.0\r\n\r\n", 0);
  client.start(port);
  io.run_for(10s);

  ASSERT_TRUE(client.outcome().done);
  EXPECT_EQ(client.outcome().ok(), c.client_ok) << client.outcome().handshake.message() << "\n" << s_server.output();
  auto events = capture.of_target(kServerTarget);
  if (c.client_ok) {
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(client.outcome().alpn, "http/1.1");
    EXPECT_TRUE(client.outcome().received.starts_with("HTTP/1.0 200 ok")) << client.outcome().received;
    // Our client presented its own certificate.
    std::string body = client_id.cert_pem;
    std::string second_line = body.substr(body.find('\n') + 1, 64);
    EXPECT_NE(client.outcome().received.find(second_line), std::string::npos) << client.outcome().received;
  } else {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message,
              fmt::format("server certificate fingerprint mismatch: expected {}, got {}", *pin, server_id.fingerprint));
  }
}

INSTANTIATE_TEST_SUITE_P(SServer, ForeignServer,
                         ::testing::Values(ForeignServerCase{"pin_right", Pin::Right, true},
                                           ForeignServerCase{"pin_absent", Pin::None, true},
                                           ForeignServerCase{"pin_wrong", Pin::Wrong, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientContexts, PinsStayIndependent) {
  const Identity& server_id = identities().server();
  auto server_ctx = server_context(server_id, false);
  auto right = client_context(&identities().peer(), server_id.fingerprint);
  auto wrong = client_context(&identities().peer(), identities().peer().fingerprint);
  // Installing again replaces the pin of that context only.
  auto replaced = client_context(&identities().peer(), identities().peer().fingerprint);
  http::client::install_pinned_server_verifier(replaced.native_handle(), server_id.fingerprint);

  asio::io_context io;
  struct Run {
    ssl::context* ctx;
    bool ok;
  } runs[] = {{&right, true}, {&wrong, false}, {&replaced, true}};
  for (auto& run : runs) {
    TestServer server(io, server_ctx);
    TestClient client(io, *run.ctx);
    server.start();
    client.start(server.port());
    io.restart();
    io.run_for(10s);
    EXPECT_EQ(client.outcome().ok(), run.ok);
  }
}

}  // namespace
}  // namespace quillvane
