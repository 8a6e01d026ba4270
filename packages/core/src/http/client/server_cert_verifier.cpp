/*
 * Decides during the TLS handshake whether a client accepts the server's certificate. Configuring
 * a context loads the client identity, then stores the expected fingerprint in a slot of the
 * context and registers a callback that gets the same pointer. On each handshake the callback
 * turns the presented certificate into DER and lets verify_server_cert judge it, and a rejection
 * is logged and ends the handshake.
 */
#include "http/client/server_cert_verifier.hpp"

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/tls.hpp>
#include <quillvane/log/log.hpp>

namespace quillvane::http::client {
namespace {

struct Pin {
  std::optional<std::string> expected_fingerprint;
};

// OpenSSL calls this for a context that never had a pin too; the pointer is then null and the
// delete does nothing.
void free_pin(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
  delete static_cast<Pin*>(ptr);
}

// The context's slot for its pin, freed with the context.
int pin_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pin);
  return index;
}

// Replaces OpenSSL's whole chain check; only the server's own certificate
// counts.
int verify_callback(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const Pin*>(arg);
  bool accepted = false;
  // A missing certificate leaves accepted false, so the handshake fails.
  if (X509* cert = X509_STORE_CTX_get0_cert(store)) {
    if (auto der = crypto::cert_der(*cert)) {
      accepted = verify_server_cert(*der, pin->expected_fingerprint).has_value();
    } else {
      (void)reject_server_certificate(fmt::format("server certificate is not valid: {}", der.error().text()));
    }
  }
  // Entries left in OpenSSL's per-thread error queue could be taken for the failure of a later TLS
  // call.
  crypto::clear_openssl_errors();
  X509_STORE_CTX_set_error(store, accepted ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return accepted ? 1 : 0;
}

}  // namespace

Error reject_server_certificate(std::string message) {
  log::warn(kServerCertVerifierTarget, "{}", message);
  return Error(std::move(message));
}

Result<void> verify_server_cert(std::span<const std::uint8_t> der,
                                const std::optional<std::string>& expected_fingerprint) {
  if (auto valid = crypto::verify_cert_der(der); !valid) {
    return fail(reject_server_certificate(fmt::format("server certificate is not valid: {}", valid.error().text())));
  }
  // Without an expected fingerprint, validity alone decides.
  if (!expected_fingerprint) return {};
  std::string actual = crypto::cert_fingerprint(der);
  if (actual != *expected_fingerprint) {
    return fail(reject_server_certificate(
        fmt::format("server certificate fingerprint mismatch: expected {}, got {}", *expected_fingerprint, actual)));
  }
  return {};
}

void install_pinned_server_verifier(SSL_CTX* ctx, std::optional<std::string> expected_fingerprint) {
  auto* pin = new Pin{std::move(expected_fingerprint)};
  // Setting the slot does not free its old value, so the earlier pin is deleted here first. The
  // callback registered below must then get the new pointer, as the old one dangles.
  delete static_cast<Pin*>(SSL_CTX_get_ex_data(ctx, pin_index()));
  SSL_CTX_set_ex_data(ctx, pin_index(), pin);
  // With SSL_VERIFY_NONE a client would carry on with the handshake even after the callback
  // returned 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, pin);
}

Result<void> configure_client_tls(SSL_CTX* ctx, std::string_view key_pem, std::string_view cert_pem,
                                  std::optional<std::string> expected_fingerprint) {
  // An error here returns before the verifier is installed, so a context that failed to configure
  // must not be used.
  if (auto r = crypto::use_tls_identity(ctx, cert_pem, key_pem); !r) return r;
  install_pinned_server_verifier(ctx, std::move(expected_fingerprint));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(crypto::openssl_error("Could not set the TLS versions"));
  }
  // ALPN names carry a length byte in front: 8 for the eight characters of "http/1.1", nine bytes
  // in all.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // Unlike most of OpenSSL, 0 means success here.
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) return fail(crypto::openssl_error("Could not set ALPN"));
  return {};
}

}  // namespace quillvane::http::client
