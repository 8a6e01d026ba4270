/*
 * Builds the TLS server context from one identity. The certificate and key go in first, then the
 * client certificate verifier, then tickets and the session cache are turned off. A failed step
 * returns its own error, and a thrown exception is converted into one.
 */
#include <openssl/ssl.h>

#include <quillvane/crypto/openssl.hpp>
#include <quillvane/crypto/tls.hpp>
#include "http/server/common/client_cert_verifier.hpp"
#include "http/server/connection.hpp"

namespace quillvane::http::server {

Result<TlsConfig> build_tls_server_config(const TlsIdentity& identity, bool mandatory) {
  // OpenSSL keeps errors in a per-thread queue; leftovers from earlier calls could otherwise be
  // reported as the cause of a failure here.
  crypto::clear_openssl_errors();
  try {
    auto config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = config->native_handle();
    if (auto used = crypto::use_tls_identity(ctx, identity.cert_pem, identity.private_key_pem); !used)
      return fail(std::move(used.error()));
    if (auto verifier = common::install_client_cert_verifier(ctx, identity.cert_pem, mandatory); !verifier)
      return fail(std::move(verifier.error()));
    // Unread TLS 1.3 session tickets make a client's close reset the
    // connection; the server never resumes sessions anyway.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return config;
  } catch (const std::exception& e) {
    return fail(crypto::openssl_error(e.what()));
  }
}

}  // namespace quillvane::http::server
