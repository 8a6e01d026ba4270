#pragma once
// Keys and certificates made on the spot for certificate and TLS tests:
// any key type, self-signed or signed by another key, any validity period
// and signature digest.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quillvane/crypto/openssl.hpp>

namespace quillvane::test {

enum class TestKeyType { Rsa2048, RsaPss2048, EcP256, EcP384, Ed25519, Ed448 };

// Aborts the test program when OpenSSL cannot make the key.
crypto::EvpPkeyPtr make_test_key(TestKeyType type);

struct TestCertOptions {
  EVP_PKEY* key = nullptr;                                // the certificate's subject key
  EVP_PKEY* signer = nullptr;                             // nullptr: signed by `key` itself
  const EVP_MD* digest = EVP_sha256();                    // ignored for Ed25519 and Ed448
  bool pss = false;                                       // sign RSA with RSASSA-PSS
  std::optional<std::int64_t> not_before = std::nullopt;  // Unix seconds; default an hour ago
  std::optional<std::int64_t> not_after = std::nullopt;   // Unix seconds; default in an hour
  std::string common_name = "Test Device";
  int signature_nid = 0;  // non-zero: write this signature algorithm (NULL parameters) instead
};

std::vector<std::uint8_t> make_test_cert_der(const TestCertOptions& options);

std::int64_t test_now();
std::string test_cert_pem(const std::vector<std::uint8_t>& der);  // CRLF, like the device's own
std::string test_private_key_pem(EVP_PKEY* key);                  // PKCS#8

// A key with its certificate, as PEM texts and DER.
struct TestIdentity {
  crypto::EvpPkeyPtr key;
  std::vector<std::uint8_t> cert_der;
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};

TestIdentity make_test_identity(TestCertOptions options, crypto::EvpPkeyPtr key);

}  // namespace quillvane::test
