#pragma once
// What the server and the client share when they set up TLS with the device
// identity: loading the identity's certificate and key into an SSL_CTX (from
// `asio::ssl::context::native_handle()`), and reading the certificate a peer
// presented.
#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <quillvane/crypto/openssl.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::crypto {

// The private key of the first private-key block of `key_pem` (PKCS#8
// "PRIVATE KEY", PKCS#1 "RSA PRIVATE KEY" or SEC1 "EC PRIVATE KEY").
[[nodiscard]] Result<EvpPkeyPtr> read_private_key_pem(std::string_view key_pem);

// The first "CERTIFICATE" block of `cert_pem`, parsed.
[[nodiscard]] Result<X509Ptr> read_certificate_pem(std::string_view cert_pem);

// Presents the first certificate of `cert_pem` (alone, no chain) with the
// first private key of `key_pem`; an error when either is missing or
// unreadable, or when the key does not fit the certificate.
[[nodiscard]] Result<void> use_tls_identity(SSL_CTX* ctx, std::string_view cert_pem, std::string_view key_pem);

// The DER bytes of the certificate the peer of `ssl` presented (its own, not
// a chain), or nullopt when it presented none.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> peer_certificate_der(const SSL* ssl);

}  // namespace quillvane::crypto
