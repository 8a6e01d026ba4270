// Construction, pinning, client certificate, ALPN and time-outs of the HTTP
// client: against the test server and against `openssl s_server`.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/pem.hpp>
#include "http/client/server_cert_verifier.hpp"
#include <quillvane/http/client/v2.hpp>
#include <quillvane/log/log.hpp>
#include "support/client_support.hpp"
#include "support/client_test_server.hpp"

namespace quillvane::http::client {
namespace {

namespace ct = quillvane::testing::client;

namespace asio = boost::asio;
using model::ProtocolType;
using ct::ClientTestServer;
using ct::Reply;
using ct::SeenRequest;
using ct::kPeerRegisterAnswer;
using ct::own_register;

// Holds the runtime alone. Each test starts its own server, because the tests differ in the
// server's options and in the pins of their clients.
class ClientTls : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  // Returns the result unopened, so that a test can assert on construction apart from the call.
  // There is no overall time-out, which the connect time-out test depends on.
  ClientResult<HttpClient> make(std::optional<std::string> fingerprint) {
    return create_client_v2(ct::client_key_pem(), ct::client_cert_pem(), std::move(fingerprint),
                            std::nullopt);
  }
  async::Runtime rt{2};
};

TEST_F(ClientTls, TheRightFingerprintConnects) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = kPeerRegisterAnswer}; });
  auto client = make(ct::server_identity().fingerprint);
  ASSERT_TRUE(client);
  auto outcome = run(send_register(*client, ProtocolType::Https, "127.0.0.1", server.port(), own_register()));
  ASSERT_TRUE(outcome) << outcome.error().alternate_text();
  // This fingerprint is taken from the certificate of the connection, not from the answer's JSON,
  // which carries a fingerprint text of its own.
  EXPECT_EQ(outcome->fingerprint, ct::server_identity().fingerprint);
}

struct PinCase {
  const char* name;
  std::string pin;
};
// Lets GoogleTest print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& os, const PinCase& c) { return os << c.name; }

class WrongPins : public ClientTls, public ::testing::WithParamInterface<PinCase> {};

// Any pin text is accepted at construction; the comparison happens in the handshake. The call must
// then fail as a transport failure, with the same mismatch text in the error chain and in the log.
TEST_P(WrongPins, FailTheHandshakeWithTheMismatchText) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = kPeerRegisterAnswer}; });
  // Created before the call, so that the warning written during the handshake is caught.
  log::Capture capture;
  auto client = make(GetParam().pin);
  ASSERT_TRUE(client);
  auto outcome = run(send_register(*client, ProtocolType::Https, "127.0.0.1", server.port(), own_register()));
  ASSERT_FALSE(outcome);
  // The pin appears exactly as it was given, which shows that it is not normalised before the
  // comparison.
  std::string mismatch = fmt::format("server certificate fingerprint mismatch: expected {}, got {}", GetParam().pin,
                                     ct::server_identity().fingerprint);
  EXPECT_TRUE(is_transport_failure(outcome.error())) << outcome.error().debug_text();
  EXPECT_NE(outcome.error().alternate_text().find(mismatch), std::string::npos) << outcome.error().alternate_text();
  auto warnings = capture.of_target(kServerCertVerifierTarget);
  // Exactly one: a failed pin is neither tried again nor logged twice.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].message, mismatch);
  // The handshake failed first, so no part of the HTTP request reached the peer.
  EXPECT_EQ(server.requests().size(), 0u);
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Puts a colon between pairs of characters: "ABCD" becomes "AB:CD". No colon is written at index
// 0.
std::string with_colons(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) out += (i ? ":" : "") + s.substr(i, 2);
  return out;
}

// One pin belongs to another device; the other three are the right fingerprint in lower case, with
// colons, or with a leading blank. All must fail, since the pin is compared as exact text. The
// last argument names the tests after the cases.
INSTANTIATE_TEST_SUITE_P(Cases, WrongPins,
                         ::testing::Values(PinCase{"another_device", ct::client_identity().fingerprint},
                                           PinCase{"lower_case", lower(ct::server_identity().fingerprint)},
                                           PinCase{"separators", with_colons(ct::server_identity().fingerprint)},
                                           PinCase{"blank", " " + ct::server_identity().fingerprint}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three clients talk to one server with the right pin, a wrong one and none. The second round
// repeats the calls when each client already has a history, so a connection or check left over
// from the first round must not change an answer or pass to another client.
TEST_F(ClientTls, ClientsPinIndependently) {
  ClientTestServer server({}, [](const SeenRequest&) { return Reply{.body = kPeerRegisterAnswer}; });
  auto right = make(ct::server_identity().fingerprint);
  auto wrong = make(ct::client_identity().fingerprint);
  auto any = make(std::nullopt);
  ASSERT_TRUE(right && wrong && any);
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(run(send_register(*right, ProtocolType::Https, "127.0.0.1", server.port(), own_register())));
    EXPECT_FALSE(run(send_register(*wrong, ProtocolType::Https, "127.0.0.1", server.port(), own_register())));
    EXPECT_TRUE(run(send_register(*any, ProtocolType::Https, "127.0.0.1", server.port(), own_register())));
  }
}

// A bad identity must be reported when the client is made, before any network use, and as kind
// Other, so that callers do not take it for an unreachable peer.
TEST_F(ClientTls, UnreadableIdentityFailsConstructionAsOther) {
  const auto& id = ct::client_identity();
  const auto& other = ct::server_identity();
  struct Case {
    const char* name;
    // Same order as the first two arguments of create_client_v2. In the third case both texts are
    // readable, but the key does not belong to the certificate.
    std::string key, cert;
  } cases[] = {
      {"no_certificate_block", id.private_key_pem, id.private_key_pem},
      {"no_key_block", id.cert_pem, id.cert_pem},
      {"key_of_another_certificate", other.private_key_pem, id.cert_pem},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto client = create_client_v2(c.key, c.cert, std::nullopt, std::nullopt);
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().kind(), ClientError::Kind::Other) << c.name << ": " << client.error().debug_text();
  }
}

TEST_F(ClientTls, PeerCertificateHelpersNeedTls) {
  // Responses are filled in by hand, step by step, so no server is needed: first no TLS info at
  // all, then TLS info without a certificate, then a full one.
  HttpResponse plain;
  plain.status = 200;
  EXPECT_EQ(check_server_certificate(plain, std::nullopt).error().text(), "TLS info not found");
  EXPECT_EQ(server_fingerprint(plain).error().text(), "TLS info not found");
  HttpResponse no_cert = plain;
  no_cert.tls_info = TlsInfo{};
  EXPECT_EQ(check_server_certificate(no_cert, std::nullopt).error().text(), "Certificate not found");
  EXPECT_EQ(server_fingerprint(no_cert).error().text(), "Certificate not found");
  HttpResponse with_cert = plain;
  // The response holds the certificate as DER, so the PEM block is decoded first.
  with_cert.tls_info = TlsInfo{crypto::first_pem_block(ct::server_identity().cert_pem)->der};
  EXPECT_EQ(server_fingerprint(with_cert), ct::server_identity().fingerprint);
  // Without an expected key the check returns the certificate's own key. Given back as the
  // expected key, that text must match, which is how a caller can hold a peer to the key it saw
  // first.
  auto key = check_server_certificate(with_cert, std::nullopt);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(check_server_certificate(with_cert, *key), *key);
}

// Checked certificates are remembered; a repeated one still gets the answer
// a first check would give, for each expected key.
TEST_F(ClientTls, RepeatedChecksOfOneCertificateGiveTheFirstChecksAnswers) {
  HttpResponse answer;
  answer.status = 200;
  answer.tls_info = TlsInfo{crypto::first_pem_block(ct::server_identity().cert_pem)->der};
  const auto other_der = crypto::first_pem_block(ct::client_identity().cert_pem)->der;
  // Both keys are worked out straight from the certificates, so the expected values do not depend
  // on anything the check remembers.
  const std::string own_key = *crypto::public_key_pem_from_cert(answer.tls_info->peer_certificate.value());
  const std::string other_key = *crypto::public_key_pem_from_cert(other_der);
  // Later rounds meet a certificate that has been checked before. The mismatch in the middle of
  // each round must not be remembered as the certificate's answer, or the right key after it would
  // be refused.
  for (int round = 0; round < 3; ++round) {
    auto key = check_server_certificate(answer, std::nullopt);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, own_key);
    auto mismatch = check_server_certificate(answer, other_key);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().text(), "Public key mismatch");
    // On an error value_or gives "?", which equals no key, so the failure shows up as a plain
    // comparison.
    EXPECT_EQ(check_server_certificate(answer, *key).value_or("?"), *key);
  }
  // A second certificate must get its own key, not the one remembered for the first.
  HttpResponse other = answer;
  other.tls_info = TlsInfo{other_der};
  EXPECT_EQ(check_server_certificate(other, std::nullopt).value_or("?"), other_key);
}

// The connect time-out (5 s) applies only when a fingerprint is expected: a
// peer that accepts TCP but never shakes hands fails the pinned call, while
// the unpinned one keeps waiting until its caller gives up.
TEST_F(ClientTls, ConnectTimeOutOnlyWithAFingerprint) {
  ClientTestServer silent({.silent = true}, [](const SeenRequest&) { return Reply{}; });
  auto pinned = make(ct::server_identity().fingerprint);
  auto unpinned = make(std::nullopt);
  ASSERT_TRUE(pinned && unpinned);
  async::CancelToken give_up;
  auto started = std::chrono::steady_clock::now();
  // Started before the pinned call and run beside it, so the unpinned call has waited at least as
  // long when the pinned one fails.
  auto waiting = asio::co_spawn(
      rt.executor(),
      send_prepare_upload(*unpinned, ProtocolType::Https, "127.0.0.1", silent.port(), std::nullopt, {}, std::nullopt,
                          give_up),
      asio::use_future);
  auto outcome = run(send_register(*pinned, ProtocolType::Https, "127.0.0.1", silent.port(), own_register()));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().as_transport()->kind, TransportKind::Timeout) << outcome.error().debug_text();
  EXPECT_TRUE(is_transport_failure(outcome.error()));
  // The lower bound sits 100 ms below the 5 s time-out for timer tolerance; the upper one leaves 3
  // s for a loaded machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(8));

  // At least 4.9 s have passed, so with these 300 ms the unpinned call has waited 5.2 s or more
  // and is still not ended by a connect time-out.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Must come before get(), which would otherwise wait on a handshake that never happens.
  give_up.cancel();
  auto unpinned_outcome = waiting.get();
  ASSERT_FALSE(unpinned_outcome);
  EXPECT_TRUE(unpinned_outcome.error().is_cancelled());
}

TEST_F(ClientTls, BuildPinnedClientTakesAConnectTimeOut) {
  ClientTestServer silent({.silent = true}, [](const SeenRequest&) { return Reply{}; });
  // No fingerprint is given here, yet the call must time out: a connect time-out passed explicitly
  // applies without a pin, unlike the default one of create_client_v2.
  auto client = build_pinned_client(ct::client_key_pem(), ct::client_cert_pem(), std::nullopt, std::nullopt,
                                    std::chrono::milliseconds(100));
  ASSERT_TRUE(client);
  auto outcome = run(send_cancel(*client, ProtocolType::Https, "127.0.0.1", silent.port(), "s"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().as_transport()->kind, TransportKind::Timeout) << outcome.error().debug_text();
}

// A probe client's reach bounds only getting the TCP connection: a host that
// took it has the whole time-out for its handshake and its answer.
TEST_F(ClientTls, AProbeClientsReachBoundsOnlyTheConnection) {
  // The answer takes 400 ms, eight times the reach of 50 ms but well inside the whole time-out of
  // 1500 ms, so the call must succeed.
  ClientTestServer slow({}, [](const SeenRequest&) {
    return Reply{.body = kPeerRegisterAnswer, .delay = std::chrono::milliseconds(400)};
  });
  ClientTestServer silent({.silent = true}, [](const SeenRequest&) { return Reply{}; });
  auto client = create_probe_client(ct::client_key_pem(), ct::client_cert_pem(), std::chrono::milliseconds(50),
                                    std::chrono::milliseconds(1500));
  ASSERT_TRUE(client);
  auto answered = run(send_register(*client, ProtocolType::Https, "127.0.0.1", slow.port(), own_register()));
  EXPECT_TRUE(answered) << answered.error().debug_text();

  const auto started = std::chrono::steady_clock::now();
  auto outcome = run(send_register(*client, ProtocolType::Https, "127.0.0.1", silent.port(), own_register()));
  ASSERT_FALSE(outcome);
  ASSERT_NE(outcome.error().as_transport(), nullptr) << outcome.error().debug_text();
  EXPECT_EQ(outcome.error().as_transport()->kind, TransportKind::Timeout) << outcome.error().debug_text();
  // The silent host accepts TCP within the reach, so the call has to last for the whole 1500 ms.
  // An end near 50 ms would mean that the reach also covered the handshake.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1450));
}

// ---- a foreign server: openssl s_server with a self-signed certificate ----

class ForeignServer {
 public:
  // Makes a certificate, finds a free port, starts the server and waits until it accepts. Any
  // failing step leaves ok() false, so a test must ask ok() before it uses the rest.
  explicit ForeignServer(const std::filesystem::path& dir) {
    cert_ = dir / "c.pem";
    key_ = dir / "k.pem";
    std::string make = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout {} -out {} -days 2 -subj /CN=foreign 2>/dev/null", key_.string(),
        cert_.string());
    ok_ = std::system(make.c_str()) == 0;
    if (!ok_) return;
    {
      asio::io_context io;
      // Binding to port 0 lets the system choose a free port. The block closes the probe again, so
      // that the server can bind that number.
      asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
      port_ = probe.local_endpoint().port();
    }
    // The output must arrive unbuffered, or the ACCEPT line could stay in the server's buffer
    // while the constructor waits for it. With -Verify the server demands a client certificate,
    // -www makes it answer with a status page, and -naccept 1 ends it after one connection.
    std::string command = fmt::format(
        "stdbuf -o0 openssl s_server -accept 127.0.0.1:{} -cert {} -key {} -Verify 1 -alpn http/1.1 -www -naccept 1 "
        "2>&1",
        port_, cert_.string(), key_.string());
    pipe_ = ::popen(command.c_str(), "r");
    // Returns when the server listens, so that the first connection is not refused.
    ok_ = pipe_ != nullptr && read_until("ACCEPT");
  }
  ~ForeignServer() {
    // pclose waits for the process to end, which it does by itself after its one connection.
    if (pipe_) ::pclose(pipe_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // The file is written by the constructor's first command, so this needs ok() to be true.
  std::string cert_pem() const {
    std::FILE* f = std::fopen(cert_.c_str(), "r");
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }
  // Everything the server printed until it ended (it serves one connection).
  std::string rest() {
    // Blocks until the pipe closes, that is until the server has ended, so call it after the one
    // connection was used. The lines already read while waiting for ACCEPT are put in front.
    std::string text;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe_)) text += line;
    return output_ + text;
  }

 private:
  bool read_until(std::string_view marker) {
    char line[4096];
    while (std::fgets(line, sizeof line, pipe_)) {
      // Kept for rest(), since a line read from the pipe cannot be read again.
      output_ += line;
      if (std::string_view(line).starts_with(marker)) return true;
    }
    // The pipe closed before the marker came: the server ended early, for example because it could
    // not bind its port.
    return false;
  }
  std::filesystem::path cert_, key_;
  std::uint16_t port_ = 0;
  std::FILE* pipe_ = nullptr;
  std::string output_;
  bool ok_ = false;
};

TEST_F(ClientTls, ForeignServerSeesOurCertificateAndAlpn) {
  // The process id keeps test processes that run at the same time out of each other's key files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("client_tls_{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    ForeignServer server(dir);
    ASSERT_TRUE(server.ok()) << "openssl s_server did not start";
    // The pin comes from the file openssl wrote, so the client is checked against a certificate
    // this library did not make.
    auto fingerprint = crypto::cert_fingerprint(crypto::first_pem_block(server.cert_pem())->der);
    auto client = make(fingerprint);
    ASSERT_TRUE(client);
    HttpRequest request;
    request.method = "GET";
    request.url = fmt::format("https://127.0.0.1:{}/", server.port());
    auto response = run(client->send(std::move(request)));
    ASSERT_TRUE(response) << response.error().alternate_text();
    EXPECT_EQ(response->status, 200);
    ASSERT_TRUE(response->tls_info && response->tls_info->peer_certificate);
    EXPECT_EQ(crypto::cert_fingerprint(*response->tls_info->peer_certificate), fingerprint);
    ASSERT_TRUE(response->body) << response->body.error().alternate_text();
    // The status page shows the client certificate it was given.
    EXPECT_NE(response->body->find("Client certificate"), std::string::npos);
    EXPECT_NE(response->body->find("Subject: CN=Quillvane User"), std::string::npos) << *response->body;
    // The line "-----BEGIN CERTIFICATE-----" has 27 characters and its newline makes 28, so this
    // takes the first full PEM line of 64 base64 characters. Finding it on the page shows that the
    // very certificate arrived, not just one with the same subject.
    std::string client_body_line = ct::client_cert_pem().substr(28, 64);
    EXPECT_NE(response->body->find(client_body_line), std::string::npos);
    auto printed = server.rest();
    EXPECT_NE(printed.find("ALPN protocols advertised by the client: http/1.1\n"), std::string::npos) << printed;
  }
  // Runs after the block has ended the server, which reads its key and certificate from this
  // directory.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillvane::http::client
