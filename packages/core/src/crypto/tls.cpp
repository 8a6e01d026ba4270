/*
 * Loads a certificate and private key from PEM into an OpenSSL TLS context, and reads the peer's
 * certificate back from a connection as DER. Both PEM texts are decoded before the context is
 * touched, so bad input leaves it unchanged.
 */
#include <quillvane/crypto/tls.hpp>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/pem.hpp>

namespace quillvane::crypto {

Result<EvpPkeyPtr> read_private_key_pem(std::string_view key_pem) {
  auto block = first_private_key_block(key_pem);
  if (!block) return fail(std::move(block.error()));
  const unsigned char* p = block->der.data();
  const auto size = static_cast<long>(block->der.size());
  EvpPkeyPtr key;
  // A PKCS#8 block names its own key type. The two older forms hold a bare key, so the label has
  // to supply the type.
  if (block->label == "PRIVATE KEY") {
    Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size));
    if (info) key.reset(EVP_PKCS82PKEY(info.get()));
  } else if (block->label == "RSA PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size));
  } else {
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, size));
  }
  // Wiped before the result is tested, so that a failed decode leaves no key bytes behind either.
  OPENSSL_cleanse(block->der.data(), block->der.size());
  if (!key) return fail(openssl_error("Could not decode the private key"));
  return key;
}

Result<X509Ptr> read_certificate_pem(std::string_view cert_pem) {
  auto block = first_pem_block(cert_pem, {"CERTIFICATE"});
  if (!block) return fail(std::move(block.error()));
  return parse_cert_der(block->der);
}

Result<void> use_tls_identity(SSL_CTX* ctx, std::string_view cert_pem, std::string_view key_pem) {
  auto cert = read_certificate_pem(cert_pem);
  if (!cert) return fail(cert.error().context("Invalid certificate"));
  auto key = read_private_key_pem(key_pem);
  if (!key) return fail(key.error().context("Invalid private key"));
  // The context takes its own references, so the local certificate and key may be released on
  // return.
  if (SSL_CTX_use_certificate(ctx, cert->get()) != 1) return fail(openssl_error("Could not use the certificate"));
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) return fail(openssl_error("Could not use the private key"));
  if (SSL_CTX_check_private_key(ctx) != 1) return fail(openssl_error("The private key does not fit the certificate"));
  return {};
}

// The certificate is borrowed from the connection and not freed here. A failed encoding gives
// nullopt, just like a peer without a certificate.
std::optional<std::vector<std::uint8_t>> peer_certificate_der(const SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  auto der = cert_der(*cert);
  if (!der) return std::nullopt;
  return std::move(*der);
}

}  // namespace quillvane::crypto
