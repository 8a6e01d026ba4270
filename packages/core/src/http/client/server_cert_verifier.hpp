#pragma once
// The client side of the trust model: a peer's server certificate is accepted
// when it is within its validity period and signed by its own key, and, when
// the caller knows the peer's fingerprint, only when its fingerprint is exactly
// that one. Host names and addresses are never matched against it.
#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <quillvane/util/error.hpp>

namespace quillvane::http::client {

inline constexpr std::string_view kServerCertVerifierTarget = "quillvane::http::client::server_cert_verifier";

// Replaces OpenSSL's server-certificate check on `ctx` (e.g.
// `asio::ssl::context::native_handle()`) by `verify_server_cert` with
// `expected_fingerprint`, kept as given (no trimming, no change of case).
// The pin lives as long as the context; installing again replaces it.
void install_pinned_server_verifier(SSL_CTX* ctx, std::optional<std::string> expected_fingerprint);

// The whole client TLS setup for talking to a peer: TLS 1.2 and 1.3, the
// first certificate of `cert_pem` with the first private key of `key_pem` as
// client certificate, the pinned verifier, and ALPN "http/1.1" only. An error
// (the HTTP client's `Other`) when the identity is unreadable or the key does
// not fit the certificate.
[[nodiscard]] Result<void> configure_client_tls(SSL_CTX* ctx, std::string_view key_pem, std::string_view cert_pem,
                                                std::optional<std::string> expected_fingerprint);

// The check of a presented server certificate (DER). On rejection logs one
// WARN whose text is the error's text, and returns that error:
// "server certificate is not valid: {}" or
// "server certificate fingerprint mismatch: expected {}, got {}".
[[nodiscard]] Result<void> verify_server_cert(std::span<const std::uint8_t> der,
                                              const std::optional<std::string>& expected_fingerprint);

// Logs `message` as the WARN of a rejected server certificate and returns it as an error.
[[nodiscard]] Error reject_server_certificate(std::string message);

}  // namespace quillvane::http::client
