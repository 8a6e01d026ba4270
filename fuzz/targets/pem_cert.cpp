// PEM and certificates: any text is read into blocks or refused; any block's
// bytes are tried as a certificate (parse, fingerprint, checks, public key),
// the way a peer's certificate is handled.
#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/openssl.hpp>
#include <quillvane/crypto/pem.hpp>

#include "check.hpp"

namespace {

void try_certificate(std::span<const std::uint8_t> der) {
  namespace crypto = quillvane::crypto;
  const std::string fingerprint = crypto::cert_fingerprint(der);
  fuzz::require(fingerprint.size() == 64, "a fingerprint is 64 digits");
  if (auto cert = crypto::parse_cert_der(der)) {
    (void)crypto::verify_cert(**cert);
    (void)crypto::public_key_pem_from_cert(**cert);
    if (auto written = crypto::cert_der(**cert)) (void)crypto::parse_cert_der(*written);
  }
  (void)crypto::verify_cert_der(der);
  crypto::clear_openssl_errors();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace crypto = quillvane::crypto;
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  if (data[0] & 1) {
    // The bytes as DER, as a peer presents them in a handshake.
    try_certificate({data + 1, size - 1});
    return 0;
  }
  if (auto blocks = crypto::read_pem_blocks(text)) {
    for (const auto& block : *blocks) {
      const auto again = crypto::write_pem(block.label, block.der, "\n");
      auto reread = crypto::first_pem_block(again);
      fuzz::require(reread && reread->der == block.der, "a written PEM block reads back");
      try_certificate(block.der);
    }
  }
  (void)crypto::first_private_key_block(text);
  (void)crypto::verify_cert_pem(text);
  crypto::clear_openssl_errors();
  return 0;
}
