/*
 * Creates and verifies signed tokens that prove possession of a key. A token has five fields
 * joined by dots: hash method, hash, salt, signature method and signature. The hash covers the
 * signer's public key followed by the salt, and the signature covers the hash, so the verifier
 * must already have the public key, which the token does not carry. Creation signs with Ed25519,
 * while verification goes through a TokenVerifier that handles Ed25519 or RSA-PSS. What counts as
 * a good salt is left to a SaltCheck, which compares it with a nonce or reads it as a timestamp.
 */
#include <quillvane/crypto/token.hpp>

#include <fmt/format.h>
#include <openssl/rsa.h>

#include <algorithm>

#include <quillvane/crypto/hash.hpp>
#include <quillvane/crypto/pem.hpp>

namespace quillvane::crypto {
namespace {

constexpr std::size_t kEd25519SignatureSize = 64;
constexpr std::uint64_t kTimestampMaxAge = 3600;

// These bytes go into the token hash on both the creating and the verifying side, so a change of
// encoding here would invalidate existing tokens.
Result<std::vector<std::uint8_t>> spki_der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int size = i2d_PUBKEY(key, &out);
  if (size <= 0) return fail(openssl_error("Could not encode the public key"));
  std::vector<std::uint8_t> der(out, out + size);
  OPENSSL_free(out);
  return der;
}

// A SubjectPublicKeyInfo of the given key type, with nothing after it.
Result<EvpPkeyPtr> read_spki(std::span<const std::uint8_t> der, int type, std::string_view type_name) {
  const unsigned char* p = der.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return fail(openssl_error(fmt::format("Could not read the {} public key", type_name)));
  // d2i_PUBKEY moves p past what it read, so anything short of the end means extra bytes.
  if (p != der.data() + der.size()) return fail(fmt::format("Trailing bytes after the {} public key", type_name));
  // The encoding names its own key type, so a well-formed key of another type gets this far and
  // has to be refused here.
  if (EVP_PKEY_get_base_id(key.get()) != type) return fail(fmt::format("Not an {} public key", type_name));
  return key;
}

// The order is part of the token format: key first, then salt, with nothing between them.
Sha256Digest token_hash(std::span<const std::uint8_t> der, std::span<const std::uint8_t> salt) {
  Sha256Hasher hasher;
  hasher.update(der);
  hasher.update(salt);
  return hasher.finish();
}

// Keeps empty fields, so "a..b" gives three and an empty token gives one. The views point into the
// token, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view token) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto dot = token.find('.');
    fields.push_back(token.substr(0, dot));
    if (dot == std::string_view::npos) return fields;
    token.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<TokenSigningKey> generate_token_key() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(openssl_error("Could not generate the Ed25519 key"));
  return TokenSigningKey(std::move(key));
}

Result<std::string> token_key_to_pem(const TokenSigningKey& key) {
  Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
  unsigned char* out = nullptr;
  // A failed conversion gives size 0, so both failures end in the same error return with out still
  // null.
  int size = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) : 0;
  if (size <= 0) return fail(openssl_error("Could not encode the Ed25519 key as PKCS#8"));
  std::string pem = write_pem("PRIVATE KEY", std::span(out, static_cast<std::size_t>(size)), "\n");
  // Clears the unencrypted key bytes before freeing them; the returned PEM text still contains the
  // key.
  OPENSSL_clear_free(out, static_cast<std::size_t>(size));
  return pem;
}

Result<TokenSigningKey> token_key_from_pem(std::string_view pem) {
  auto block = first_pem_block(pem, {"PRIVATE KEY"});
  if (!block) return fail(std::move(block.error()));
  const unsigned char* p = block->der.data();
  Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->der.size())));
  EvpPkeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  // Happens ahead of the checks so that the decoded bytes are wiped on the error paths too.
  OPENSSL_cleanse(block->der.data(), block->der.size());
  if (!key) return fail(openssl_error("Could not read the Ed25519 key"));
  // PKCS#8 can hold any kind of key, so the label alone does not show that this one is Ed25519.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return fail("Not an Ed25519 key");
  return TokenSigningKey(std::move(key));
}

Result<std::string> token_public_key_pem(const TokenSigningKey& key) {
  auto der = spki_der(key.get());
  if (!der) return fail(std::move(der.error()));
  return write_pem("PUBLIC KEY", *der, "\n");
}

Result<Ed25519PublicKey> token_public_key(const TokenSigningKey& key) {
  Ed25519PublicKey raw{};
  std::size_t size = raw.size();
  // size goes in as the room available and comes back as the length written, and it must fill the
  // array exactly.
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &size) != 1 || size != raw.size()) {
    return fail(openssl_error("Could not read the Ed25519 public key"));
  }
  return raw;
}

Result<void> Ed25519TokenVerifier::verify(std::span<const std::uint8_t> message,
                                          std::span<const std::uint8_t> signature) const {
  if (signature.size() != kEd25519SignatureSize) return fail("Ed25519 signature must be 64 bytes");
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest is null because Ed25519 does its own hashing. For the same reason the message is
  // passed whole in one call and not in updates.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return fail(openssl_error("Could not start the Ed25519 verification"));
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return fail(openssl_error("Signature verification failed"));
  }
  return {};
}

Result<std::vector<std::uint8_t>> Ed25519TokenVerifier::public_key_der() const { return spki_der(key_.get()); }

Result<void> RsaPssTokenVerifier::verify(std::span<const std::uint8_t> message,
                                         std::span<const std::uint8_t> signature) const {
  // For a 2048-bit key this means exactly 256 bytes.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()))) {
    return fail("RSA-PSS signature must be as long as the modulus");
  }
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  // The initialisation fills in pctx, so it has to stay first in this chain. Signer and verifier
  // must agree on all of these settings: SHA-256 for the message and for the mask, and a salt of
  // 32 bytes. This PSS salt has nothing to do with the salt field of a token.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) <= 0 || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) <= 0) {
    return fail(openssl_error("Could not start the RSA-PSS verification"));
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return fail(openssl_error("Signature verification failed"));
  }
  return {};
}

Result<std::vector<std::uint8_t>> RsaPssTokenVerifier::public_key_der() const { return spki_der(key_.get()); }

Result<std::unique_ptr<TokenVerifier>> ed25519_token_verifier(const Ed25519PublicKey& key) {
  EvpPkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return fail(openssl_error("Could not read the Ed25519 public key"));
  return std::make_unique<Ed25519TokenVerifier>(std::move(pkey));
}

// The method name picks the expected key type, and read_spki refuses a key that does not match it.
// The names are case-sensitive.
Result<std::unique_ptr<TokenVerifier>> token_verifier_for_key(std::span<const std::uint8_t> public_key_der,
                                                              std::string_view sign_method) {
  if (sign_method == "ed25519") {
    auto key = read_spki(public_key_der, EVP_PKEY_ED25519, "Ed25519");
    if (!key) return fail(std::move(key.error()));
    return std::make_unique<Ed25519TokenVerifier>(std::move(*key));
  }
  if (sign_method == "rsa-pss") {
    // This type means a general RSA key. One whose encoding restricts it to PSS has a different
    // type in OpenSSL and is refused.
    auto key = read_spki(public_key_der, EVP_PKEY_RSA, "RSA");
    if (!key) return fail(std::move(key.error()));
    return std::make_unique<RsaPssTokenVerifier>(std::move(*key));
  }
  return fail("Unsupported key type");
}

// The salt may have any length here; it is the SaltCheck at verification that may demand a certain
// one.
Result<std::string> create_token(const TokenSigningKey& key, std::span<const std::uint8_t> salt) {
  auto der = spki_der(key.get());
  if (!der) return fail(std::move(der.error()));
  Sha256Digest hash = token_hash(*der, salt);
  std::array<std::uint8_t, kEd25519SignatureSize> signature{};
  std::size_t signature_size = signature.size();
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &signature_size, hash.data(), hash.size()) != 1 ||
      signature_size != signature.size()) {
    return fail(openssl_error("Could not sign the token"));
  }
  // The signature is made over the raw hash bytes and not over this text. The method names must
  // match what verify_token compares them with.
  return "sha256." + encode_base64_url(hash) + "." + encode_base64_url(salt) + ".ed25519." +
         encode_base64_url(signature);
}

Result<std::string> create_timestamp_token(const TokenSigningKey& key) {
  auto now = unix_time_now();
  if (!now) return fail(std::move(now.error()));
  std::array<std::uint8_t, 8> salt{};
  // Lowest byte first, as check_token_timestamp reads it: 0x65000001 becomes 01 00 00 65 00 00 00
  // 00.
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(*now >> (8 * i));
  return create_token(key, salt);
}

// Reads the claimed method without verifying anything, so a caller can choose a verifier before
// calling verify_token. Four fields are enough here, while verify_token insists on five.
std::optional<std::string> token_sign_method(std::string_view token) {
  auto fields = split_fields(token);
  if (fields.size() < 4) return std::nullopt;
  return std::string(fields[3]);
}

SaltCheck check_token_nonce(std::vector<std::uint8_t> expected_nonce) {
  // The check owns its copy of the nonce, so it can outlive the caller's buffer. Salts of another
  // length compare as unequal.
  return [expected = std::move(expected_nonce)](std::span<const std::uint8_t> salt) -> Result<void> {
    if (!std::ranges::equal(salt, expected)) return fail("Invalid nonce");
    return {};
  };
}

SaltCheck check_token_timestamp(UnixClock clock) {
  // An empty clock stands for the system clock. A clock that reports an error fails the check
  // instead of letting the token through.
  if (!clock) clock = unix_time_now;
  return [clock = std::move(clock)](std::span<const std::uint8_t> salt) -> Result<void> {
    if (salt.size() != 8) return fail("Invalid salt length");
    std::uint64_t timestamp = 0;
    // Each byte is widened before the shift, which reaches 56 bits and would not fit in an int.
    for (std::size_t i = 0; i < 8; ++i) timestamp |= std::uint64_t{salt[i]} << (8 * i);
    auto now = clock();
    if (!now) return fail(std::move(now.error()));
    // A stamp from the future counts the same distance as one from the past:
    // otherwise a far-future stamp would make a token that never expires.
    std::uint64_t age = *now >= timestamp ? *now - timestamp : timestamp - *now;
    // Exactly one hour still passes: at time 10000, stamps from 6400 to 13600 are accepted.
    if (age > kTimestampMaxAge) return fail("Fingerprint timestamp expired");
    return {};
  };
}

// Runs from cheap to costly: structure and names, then the salt, the hash, and the signature last.
// The salt check therefore sees a salt that is not yet authenticated and should do no more than
// judge it.
Result<void> verify_token(const TokenVerifier& verifier, std::string_view token, const SaltCheck& salt_check) {
  auto fields = split_fields(token);
  if (fields.size() != 5) return fail("Invalid structure");
  if (fields[0] != "sha256") return fail("Invalid hash method");
  // The verifier decides the method and the token has to agree, so a token cannot select another
  // algorithm.
  if (fields[3] != verifier.method_name()) return fail("Invalid sign method");
  auto salt = decode_base64_url(fields[2]);
  if (!salt) return fail(std::move(salt.error()));
  if (auto checked = salt_check(*salt); !checked) return checked;
  auto der = verifier.public_key_der();
  if (!der) return fail(std::move(der.error()));
  // Recomputed from the verifier's own key, which ties the token to that key. The signature is
  // later checked against this value, not against the field in the token.
  Sha256Digest hash = token_hash(*der, *salt);
  // Compared as text, so the field must be spelled exactly as encode_base64_url writes it.
  if (encode_base64_url(hash) != fields[1]) return fail("Hash mismatch");
  auto signature = decode_base64_url(fields[4]);
  if (!signature) return fail("Invalid signature base64 encoding");
  if (!verifier.verify(hash, *signature)) {
    // The detailed reason is dropped for one fixed message, and nothing may stay queued for a
    // later call to pick up.
    clear_openssl_errors();
    return fail("Invalid signature");
  }
  return {};
}

// Gives just yes or no; call verify_token directly to learn why a token was refused.
bool verify_token_with_nonce(const TokenVerifier& verifier, std::string_view token,
                             std::span<const std::uint8_t> expected_nonce) {
  return verify_token(verifier, token, check_token_nonce({expected_nonce.begin(), expected_nonce.end()})).has_value();
}

bool verify_token_with_timestamp(const TokenVerifier& verifier, std::string_view token) {
  return verify_token(verifier, token, check_token_timestamp()).has_value();
}

}  // namespace quillvane::crypto
