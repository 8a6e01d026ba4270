/*
 * Derives a client's fingerprint and its cache key from what the connection proved, with a
 * certificate taking precedence in both.
 */
#include "http/server/common/client_info.hpp"

#include <quillvane/crypto/cert.hpp>
#include <quillvane/log/log.hpp>

namespace quillvane::http::server {

std::optional<std::string> effective_fingerprint(const RequestClientInfo& info, std::string_view claimed) {
  if (info.client_cert) return crypto::cert_fingerprint(*info.client_cert);
  // The claim is unproven here, so it is dropped.
  if (info.is_tls) return std::nullopt;
  return std::string(claimed);
}

std::string client_identity_key(const RequestClientInfo& info) {
  if (info.client_cert) {
    auto pem = crypto::public_key_pem_from_cert(*info.client_cert);
    if (pem) return std::move(*pem);
    log::warn("quillvane::http::server", "Failed to extract public key from certificate: {}",
              error_chain_text(pem.error()));
  }
  // Also reached when the key extraction failed, so such a client is known by its address.
  return peer_text(info.peer());
}

}  // namespace quillvane::http::server
