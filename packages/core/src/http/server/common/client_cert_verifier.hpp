#pragma once
// Client certificates on the TLS server. Devices carry self-signed
// certificates that no authority signed, so OpenSSL's chain check is replaced:
// any client certificate that is within its validity period and signed by its
// own key is accepted, whoever made it. Which device it belongs to is decided
// later, from its fingerprint.
#include <openssl/ssl.h>

#include <cstdint>
#include <span>
#include <string_view>

#include <quillvane/util/error.hpp>

namespace quillvane::http::server::common {

inline constexpr std::string_view kClientCertVerifierTarget = "quillvane::http::server::common::client_cert_verifier";

// Makes the server behind `ctx` (e.g. `asio::ssl::context::native_handle()`)
// ask every client for a certificate and check it with `verify_client_cert`.
// `own_cert_pem` is the server's own certificate; its subject is sent as the
// acceptable issuer name. With `mandatory` set, a client without a certificate
// fails the handshake; otherwise it is served without one.
// Call after any other verify-mode setting of the context: setting the verify
// mode again would drop the "fail if no certificate" flag.
[[nodiscard]] Result<void> install_client_cert_verifier(SSL_CTX* ctx, std::string_view own_cert_pem, bool mandatory);

// The check of a presented client certificate (DER). On failure logs WARN
// "Client certificate verification failed: {}" with the error and its causes,
// and returns the error.
[[nodiscard]] Result<void> verify_client_cert(std::span<const std::uint8_t> der);

}  // namespace quillvane::http::server::common
