// The verifiers' own checks and their log events, and the errors of setting
// them up; the handshakes themselves are in tls_test.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/tls.hpp>
#include "http/client/server_cert_verifier.hpp"
#include "http/server/common/client_cert_verifier.hpp"
#include <quillvane/log/log.hpp>
#include "support/tls_certs.hpp"

namespace quillvane {
namespace {

using test::make_test_cert_der;
using test::make_test_key;
using test::test_now;
using test::TestCertOptions;
using test::TestKeyType;

constexpr std::string_view kServerTarget = http::client::kServerCertVerifierTarget;
constexpr std::string_view kClientTarget = http::server::common::kClientCertVerifierTarget;

struct Certs {
  crypto::EvpPkeyPtr key = make_test_key(TestKeyType::Rsa2048);
  crypto::EvpPkeyPtr other = make_test_key(TestKeyType::EcP256);
  std::vector<std::uint8_t> valid = make_test_cert_der({.key = key.get()});
  std::vector<std::uint8_t> expired =
      make_test_cert_der({.key = key.get(), .not_before = test_now() - 7200, .not_after = test_now() - 3600});
  std::vector<std::uint8_t> not_yet_valid =
      make_test_cert_der({.key = key.get(), .not_before = test_now() + 3600, .not_after = test_now() + 7200});
  std::vector<std::uint8_t> foreign_signed = make_test_cert_der({.key = key.get(), .signer = other.get()});
  std::vector<std::uint8_t> sha224 = make_test_cert_der({.key = key.get(), .digest = EVP_sha224()});
};

const Certs& certs() {
  static const Certs* c = new Certs();
  return *c;
}

enum class Which { Valid, Expired, NotYetValid, ForeignSigned, Sha224 };

const std::vector<std::uint8_t>& cert_of(Which which) {
  switch (which) {
    case Which::Valid: return certs().valid;
    case Which::Expired: return certs().expired;
    case Which::NotYetValid: return certs().not_yet_valid;
    case Which::ForeignSigned: return certs().foreign_signed;
    case Which::Sha224: return certs().sha224;
  }
  return certs().valid;
}

std::string valid_fingerprint() { return crypto::cert_fingerprint(certs().valid); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- the pinned server verifier ----

struct ServerCase {
  const char* name;
  Which cert;
  std::optional<std::string> (*pin)();
  // The warning (and error text) expected; nullptr: accepted. "{fp}" stands for
  // the valid certificate's fingerprint.
  const char* rejection;
  friend std::ostream& operator<<(std::ostream& os, const ServerCase& c) { return os << c.name; }
};

std::string fill(std::string text) {
  for (auto at = text.find("{fp}"); at != std::string::npos; at = text.find("{fp}"))
    text.replace(at, 4, valid_fingerprint());
  if (auto at = text.find("{lower}"); at != std::string::npos) text.replace(at, 7, lower(valid_fingerprint()));
  return text;
}

class ServerVerifier : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerVerifier, JudgesTheCertificate) {
  const auto& c = GetParam();
  log::Capture capture;
  auto verdict = http::client::verify_server_cert(cert_of(c.cert), c.pin());
  auto events = capture.of_target(kServerTarget);
  if (c.rejection == nullptr) {
    EXPECT_TRUE(verdict.has_value()) << error_chain_text(verdict.error());
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_FALSE(verdict.has_value());
  std::string expected = fill(c.rejection);
  EXPECT_EQ(verdict.error().text(), expected);
  EXPECT_EQ(verdict.error().cause(), nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, expected);
}

std::optional<std::string> no_pin() { return std::nullopt; }
std::optional<std::string> right_pin() { return valid_fingerprint(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerVerifier,
    ::testing::Values(
        ServerCase{"no_pin", Which::Valid, no_pin, nullptr}, ServerCase{"right_pin", Which::Valid, right_pin, nullptr},
        ServerCase{
            "wrong_pin", Which::Valid, [] { return std::optional<std::string>(std::string(64, 'A')); },
            "server certificate fingerprint mismatch: expected AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
            "AAAAAAAAAAAAAA, got {fp}"},
        ServerCase{"lower_case_pin", Which::Valid,
                   [] { return std::optional<std::string>(lower(valid_fingerprint())); },
                   "server certificate fingerprint mismatch: expected {lower}, got {fp}"},
        ServerCase{"pin_with_spaces", Which::Valid,
                   [] { return std::optional<std::string>(" " + valid_fingerprint()); },
                   "server certificate fingerprint mismatch: expected  {fp}, got {fp}"},
        ServerCase{"empty_pin", Which::Valid, [] { return std::optional<std::string>(""); },
                   "server certificate fingerprint mismatch: expected , got {fp}"},
        // Validity comes first, even when the pin would match.
        ServerCase{"expired_right_pin", Which::Expired,
                   [] { return std::optional<std::string>(crypto::cert_fingerprint(certs().expired)); },
                   "server certificate is not valid: Time validity error"},
        ServerCase{"not_yet_valid", Which::NotYetValid, no_pin, "server certificate is not valid: Time validity error"},
        ServerCase{"foreign_signed", Which::ForeignSigned, no_pin,
                   "server certificate is not valid: Certificate signature verification failed"},
        ServerCase{"unsupported_algorithm", Which::Sha224, no_pin,
                   "server certificate is not valid: Unsupported signature algorithm 1.2.840.113549.1.1.14"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the client-certificate verifier ----

struct ClientCase {
  const char* name;
  Which cert;
  const char* warning;  // nullptr: accepted, no event
  friend std::ostream& operator<<(std::ostream& os, const ClientCase& c) { return os << c.name; }
};

class ClientVerifier : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientVerifier, JudgesTheCertificate) {
  const auto& c = GetParam();
  log::Capture capture;
  auto verdict = http::server::common::verify_client_cert(cert_of(c.cert));
  auto events = capture.of_target(kClientTarget);
  if (c.warning == nullptr) {
    EXPECT_TRUE(verdict.has_value());
    EXPECT_TRUE(events.empty());
    return;
  }
  EXPECT_FALSE(verdict.has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_TRUE(events[0].message.starts_with(c.warning)) << events[0].message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientVerifier,
    ::testing::Values(
        ClientCase{"valid", Which::Valid, nullptr},
        ClientCase{"expired", Which::Expired, "Client certificate verification failed: Time validity error"},
        ClientCase{"not_yet_valid", Which::NotYetValid, "Client certificate verification failed: Time validity error"},
        ClientCase{"foreign_signed", Which::ForeignSigned,
                   "Client certificate verification failed: Certificate signature verification failed"},
        ClientCase{"unsupported_algorithm", Which::Sha224,
                   "Client certificate verification failed: Unsupported signature algorithm"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientVerifier, ExpiredWarningEndsWithTheReason) {
  log::Capture capture;
  EXPECT_FALSE(http::server::common::verify_client_cert(certs().expired).has_value());
  EXPECT_EQ(capture.count("Client certificate verification failed: Time validity error"), 1u);
}

TEST(ClientVerifier, UnparsableCertificateIsLoggedWithItsCauses) {
  log::Capture capture;
  const std::uint8_t junk[] = {0x30, 0x03, 0x01, 0x01, 0x00};
  EXPECT_FALSE(http::server::common::verify_client_cert(junk).has_value());
  auto events = capture.of_target(kClientTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(
      events[0].message.starts_with("Client certificate verification failed: Could not parse the certificate: "))
      << events[0].message;
}

// ---- setting the verifiers up ----

struct SslCtx {
  crypto::SslCtxPtr ctx;
  explicit SslCtx(const SSL_METHOD* method) : ctx(SSL_CTX_new(method)) {}
  SSL_CTX* get() const { return ctx.get(); }
};

TEST(ClientVerifierSetup, SendsTheOwnSubjectAsAcceptableIssuer) {
  auto identity = crypto::generate_identity();
  ASSERT_TRUE(identity.has_value());
  for (bool mandatory : {false, true}) {
    SslCtx server(TLS_server_method());
    ASSERT_TRUE(http::server::common::install_client_cert_verifier(server.get(), identity->cert_pem, mandatory));
    STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(server.get());
    ASSERT_EQ(sk_X509_NAME_num(names), 1);
    char text[128];
    X509_NAME_oneline(sk_X509_NAME_value(names, 0), text, sizeof text);
    EXPECT_STREQ(text, "/CN=Quillvane User");
    int expected_mode = SSL_VERIFY_PEER | (mandatory ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    EXPECT_EQ(SSL_CTX_get_verify_mode(server.get()), expected_mode);
  }
}

TEST(ClientVerifierSetup, NeedsTheOwnCertificate) {
  SslCtx server(TLS_server_method());
  auto identity = crypto::generate_identity();
  ASSERT_TRUE(identity.has_value());
  auto no_cert = http::server::common::install_client_cert_verifier(server.get(), identity->private_key_pem, true);
  ASSERT_FALSE(no_cert.has_value());
  EXPECT_EQ(error_chain_text(no_cert.error()),
            "Could not build the client certificate verifier: No \"CERTIFICATE\" PEM block found");
}

struct ClientSetupCase {
  const char* name;
  std::string (*key_pem)(const crypto::GeneratedIdentity&, const crypto::GeneratedIdentity&);
  std::string (*cert_pem)(const crypto::GeneratedIdentity&, const crypto::GeneratedIdentity&);
  const char* error;  // start of the error chain; nullptr: success
  friend std::ostream& operator<<(std::ostream& os, const ClientSetupCase& c) { return os << c.name; }
};

class ClientTlsSetup : public ::testing::TestWithParam<ClientSetupCase> {
 protected:
  static void SetUpTestSuite() {
    own_ = new crypto::GeneratedIdentity(*crypto::generate_identity());
    other_ = new crypto::GeneratedIdentity(*crypto::generate_identity());
  }
  static void TearDownTestSuite() {
    delete own_;
    delete other_;
  }
  static crypto::GeneratedIdentity* own_;
  static crypto::GeneratedIdentity* other_;
};
crypto::GeneratedIdentity* ClientTlsSetup::own_ = nullptr;
crypto::GeneratedIdentity* ClientTlsSetup::other_ = nullptr;

TEST_P(ClientTlsSetup, BuildsOrRefuses) {
  const auto& c = GetParam();
  SslCtx client(TLS_client_method());
  auto result = http::client::configure_client_tls(client.get(), c.key_pem(*own_, *other_), c.cert_pem(*own_, *other_),
                                                   own_->fingerprint);
  if (c.error == nullptr) {
    EXPECT_TRUE(result.has_value()) << error_chain_text(result.error());
    EXPECT_EQ(SSL_CTX_get_min_proto_version(client.get()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(client.get()), SSL_VERIFY_PEER);
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(error_chain_text(result.error()).starts_with(c.error)) << error_chain_text(result.error());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientTlsSetup,
    ::testing::Values(
        ClientSetupCase{"own_identity", [](auto& own, auto&) { return own.private_key_pem; },
                        [](auto& own, auto&) { return own.cert_pem; }, nullptr},
        // An identity file holds both blocks; each reader takes its own.
        ClientSetupCase{"identity_file", [](auto& own, auto&) { return own.cert_pem + own.private_key_pem; },
                        [](auto& own, auto&) { return own.cert_pem + own.private_key_pem; }, nullptr},
        ClientSetupCase{"no_certificate_block", [](auto& own, auto&) { return own.private_key_pem; },
                        [](auto& own, auto&) { return own.public_key_pem; },
                        "Invalid certificate: No \"CERTIFICATE\" PEM block found"},
        ClientSetupCase{"no_key_block", [](auto& own, auto&) { return own.cert_pem; },
                        [](auto& own, auto&) { return own.cert_pem; },
                        "Invalid private key: No \"PRIVATE KEY\" or \"RSA PRIVATE KEY\" or \"EC PRIVATE KEY\" PEM "
                        "block found"},
        ClientSetupCase{"key_of_another_identity", [](auto&, auto& other) { return other.private_key_pem; },
                        [](auto& own, auto&) { return own.cert_pem; }, "Could not use the private key"},
        ClientSetupCase{
            "broken_key",
            [](auto&, auto&) { return std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"); },
            [](auto& own, auto&) { return own.cert_pem; }, "Invalid private key: Could not decode the private key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientTlsSetup, ReadsPkcs1AndSec1Keys) {
  // Keys written by OpenSSL's older encoders, as other devices' files may hold them.
  auto rsa = make_test_key(TestKeyType::Rsa2048);
  auto ec = make_test_key(TestKeyType::EcP256);
  for (EVP_PKEY* key : {rsa.get(), ec.get()}) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(size));
    EXPECT_TRUE(
        pem.starts_with(key == rsa.get() ? "-----BEGIN RSA PRIVATE KEY-----" : "-----BEGIN EC PRIVATE KEY-----"));
    auto cert = test::test_cert_pem(make_test_cert_der({.key = key}));
    SslCtx client(TLS_client_method());
    auto result = http::client::configure_client_tls(client.get(), pem, cert, std::nullopt);
    EXPECT_TRUE(result.has_value()) << error_chain_text(result.error());
  }
}

}  // namespace
}  // namespace quillvane
