/*
 * Installs a callback that decides on a client's certificate in place of OpenSSL's chain check.
 * During a handshake the callback encodes the certificate as DER and passes it to the same check
 * that other code can call directly.
 */
#include "http/server/common/client_cert_verifier.hpp"

#include <openssl/x509_vfy.h>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/tls.hpp>
#include <quillvane/log/log.hpp>

namespace quillvane::http::server::common {
namespace {

// Replaces OpenSSL's whole chain check; only the client's own certificate
// counts, intermediates it sent are ignored.
int verify_callback(X509_STORE_CTX* store, void* /*arg*/) {
  // Stays false when there is no certificate or it cannot be encoded, so both cases are refused.
  bool accepted = false;
  if (X509* cert = X509_STORE_CTX_get0_cert(store)) {
    auto der = crypto::cert_der(*cert);
    accepted = der && verify_client_cert(*der).has_value();
  }
  // OpenSSL's error queue belongs to the thread, and leftovers could be taken for the failure of a
  // later call.
  crypto::clear_openssl_errors();
  X509_STORE_CTX_set_error(store, accepted ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return accepted ? 1 : 0;
}

}  // namespace

Result<void> verify_client_cert(std::span<const std::uint8_t> der) {
  auto verdict = crypto::verify_cert_der(der);
  if (!verdict) {
    log::warn(kClientCertVerifierTarget, "Client certificate verification failed: {}",
              error_chain_text(verdict.error()));
  }
  return verdict;
}

Result<void> install_client_cert_verifier(SSL_CTX* ctx, std::string_view own_cert_pem, bool mandatory) {
  auto own = crypto::read_certificate_pem(own_cert_pem);
  if (!own) return fail(own.error().context("Could not build the client certificate verifier"));
  if (SSL_CTX_add_client_CA(ctx, own->get()) != 1) {
    return fail(crypto::openssl_error("Could not build the client certificate verifier"));
  }
  // A server asks for a certificate only with SSL_VERIFY_PEER; the second flag has no effect
  // without it.
  int mode = SSL_VERIFY_PEER | (mandatory ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, nullptr);
  return {};
}

}  // namespace quillvane::http::server::common
