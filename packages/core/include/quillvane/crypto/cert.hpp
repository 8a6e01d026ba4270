#pragma once
// The device identity: a 2048-bit RSA key with one self-signed certificate,
// known to peers by the certificate's fingerprint. Also the check that a
// peer's certificate is currently valid, signed by its own key and, when asked,
// carries an expected public key. No authority, name or extension is examined.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quillvane/crypto/openssl.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::crypto {

// What `generate_identity` makes. The PEM texts are stored and used as they
// are: the key blocks end their lines in LF, the certificate block in CRLF.
struct GeneratedIdentity {
  std::string private_key_pem;  // unencrypted PKCS#8, "PRIVATE KEY"
  std::string public_key_pem;   // SubjectPublicKeyInfo, "PUBLIC KEY"
  std::string cert_pem;         // "CERTIFICATE"
  std::string fingerprint;      // cert_fingerprint of the certificate's DER
};

// A new RSA key and its self-signed certificate: v3, no extensions,
// CN "Quillvane User", valid 1975-01-01 to 4096-01-01, serial derived from the
// public key, signed with sha256WithRSAEncryption.
[[nodiscard]] Result<GeneratedIdentity> generate_identity();

// SHA-256 of the bytes as 64 upper-case hexadecimal digits. The bytes are
// hashed as given, never parsed.
[[nodiscard]] std::string cert_fingerprint(std::span<const std::uint8_t> der);

// Parses the first DER certificate of `der`; bytes after it are ignored.
[[nodiscard]] Result<X509Ptr> parse_cert_der(std::span<const std::uint8_t> der);

// The DER encoding of a parsed certificate.
[[nodiscard]] Result<std::vector<std::uint8_t>> cert_der(const X509& cert);

// The certificate check, in this order: the system clock lies within the
// validity period (both ends included), else "Time validity error"; when
// `expected_public_key_pem` is given (a PEM block of any label holding a
// SubjectPublicKeyInfo), the certificate carries that key, else "Public key
// mismatch"; the certificate is signed by its own key with one of the
// accepted signature algorithms.
[[nodiscard]] Result<void> verify_cert(const X509& cert, std::optional<std::string_view> expected_public_key_pem = {});
// The same check against a given time (seconds since 1970, negative before).
[[nodiscard]] Result<void> verify_cert_at(const X509& cert, std::optional<std::string_view> expected_public_key_pem,
                                          std::int64_t unix_now);
// Parses the first certificate of `der` (trailing bytes ignored), then checks it.
[[nodiscard]] Result<void> verify_cert_der(std::span<const std::uint8_t> der,
                                           std::optional<std::string_view> expected_public_key_pem = {});
// Reads the first PEM block of `pem` (any label) as a DER certificate, then checks it.
[[nodiscard]] Result<void> verify_cert_pem(std::string_view pem,
                                           std::optional<std::string_view> expected_public_key_pem = {});

// The certificate's SubjectPublicKeyInfo, unchanged, as a "PUBLIC KEY" PEM
// with CRLF line ends.
[[nodiscard]] Result<std::string> public_key_pem_from_cert(std::span<const std::uint8_t> der);
[[nodiscard]] Result<std::string> public_key_pem_from_cert(const X509& cert);

}  // namespace quillvane::crypto
