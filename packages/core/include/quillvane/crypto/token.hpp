#pragma once
// Signed tokens: proof that the sender holds the private key of a public key,
// bound to a salt the receiver chose (a nonce it issued) or to the current
// time. Token text: "sha256.{hash}.{salt}.{method}.{signature}", where hash is
// SHA-256(public-key DER || salt), the signature is over the 32 hash bytes,
// and every byte field is URL-safe base64 without padding.
// Tokens are made with Ed25519 keys; Ed25519 and RSA-PSS tokens are checked.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quillvane/crypto/base64.hpp>
#include <quillvane/crypto/openssl.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// An Ed25519 key pair that makes tokens.
class TokenSigningKey {
 public:
  explicit TokenSigningKey(EvpPkeyPtr key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  EvpPkeyPtr key_;
};

// A new key from the system random generator.
[[nodiscard]] Result<TokenSigningKey> generate_token_key();
// Unencrypted PKCS#8 "PRIVATE KEY" PEM, LF line ends.
[[nodiscard]] Result<std::string> token_key_to_pem(const TokenSigningKey& key);
[[nodiscard]] Result<TokenSigningKey> token_key_from_pem(std::string_view pem);
// SubjectPublicKeyInfo "PUBLIC KEY" PEM, LF line ends.
[[nodiscard]] Result<std::string> token_public_key_pem(const TokenSigningKey& key);
// The raw 32-byte public key.
[[nodiscard]] Result<Ed25519PublicKey> token_public_key(const TokenSigningKey& key);

// Checks signatures of one public key.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  [[nodiscard]] virtual Result<void> verify(std::span<const std::uint8_t> message,
                                            std::span<const std::uint8_t> signature) const = 0;
  // The public key as DER SubjectPublicKeyInfo.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> public_key_der() const = 0;
  // "ed25519" or "rsa-pss".
  [[nodiscard]] virtual std::string_view method_name() const = 0;
};

// RFC 8032 signatures, 64 bytes.
class Ed25519TokenVerifier final : public TokenVerifier {
 public:
  explicit Ed25519TokenVerifier(EvpPkeyPtr key) : key_(std::move(key)) {}
  Result<void> verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const override;
  Result<std::vector<std::uint8_t>> public_key_der() const override;
  std::string_view method_name() const override { return "ed25519"; }

 private:
  EvpPkeyPtr key_;
};

// RSASSA-PSS with SHA-256 (hash and MGF1), salt length 32; the signature is
// exactly as long as the modulus.
class RsaPssTokenVerifier final : public TokenVerifier {
 public:
  explicit RsaPssTokenVerifier(EvpPkeyPtr key) : key_(std::move(key)) {}
  Result<void> verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const override;
  Result<std::vector<std::uint8_t>> public_key_der() const override;
  std::string_view method_name() const override { return "rsa-pss"; }

 private:
  EvpPkeyPtr key_;
};

[[nodiscard]] Result<std::unique_ptr<TokenVerifier>> ed25519_token_verifier(const Ed25519PublicKey& key);
// Method "ed25519" or "rsa-pss" (exactly) with a matching SubjectPublicKeyInfo;
// any other method: "Unsupported key type".
[[nodiscard]] Result<std::unique_ptr<TokenVerifier>> token_verifier_for_key(
    std::span<const std::uint8_t> public_key_der, std::string_view sign_method);

// A token bound to `salt`.
[[nodiscard]] Result<std::string> create_token(const TokenSigningKey& key, std::span<const std::uint8_t> salt);
// A token bound to the current Unix time (8 bytes, little-endian).
[[nodiscard]] Result<std::string> create_timestamp_token(const TokenSigningKey& key);

// Field 4 of a token, or nullopt when it has fewer than four fields.
[[nodiscard]] std::optional<std::string> token_sign_method(std::string_view token);

// Decides whether the salt of a token is acceptable.
using SaltCheck = std::function<Result<void>(std::span<const std::uint8_t> salt)>;
using UnixClock = std::function<Result<std::uint64_t>()>;

// The salt must equal `expected_nonce`, else "Invalid nonce".
[[nodiscard]] SaltCheck check_token_nonce(std::vector<std::uint8_t> expected_nonce);
// The salt must be an 8-byte little-endian Unix time ("Invalid salt length")
// at most 3600 s away from `clock` ("Fingerprint timestamp expired").
[[nodiscard]] SaltCheck check_token_timestamp(UnixClock clock = {});

// The checks of a received token in order; the first failure's error is returned.
[[nodiscard]] Result<void> verify_token(const TokenVerifier& verifier, std::string_view token,
                                        const SaltCheck& salt_check);
[[nodiscard]] bool verify_token_with_nonce(const TokenVerifier& verifier, std::string_view token,
                                           std::span<const std::uint8_t> expected_nonce);
[[nodiscard]] bool verify_token_with_timestamp(const TokenVerifier& verifier, std::string_view token);

}  // namespace quillvane::crypto
