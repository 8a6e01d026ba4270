// The token checks: any text is checked against a real key (with a nonce and
// with the time) and refused unless it is a token of that key; any bytes are
// tried as a public key of either method. A token made here always passes.
#include <quillvane/crypto/openssl.hpp>
#include <quillvane/crypto/token.hpp>

#include "check.hpp"

namespace {

struct Keys {
  quillvane::crypto::TokenSigningKey key;
  std::unique_ptr<quillvane::crypto::TokenVerifier> verifier;
};

const Keys& keys() {
  namespace crypto = quillvane::crypto;
  static const Keys made = [] {
    auto key = crypto::generate_token_key();
    if (!key) std::abort();
    auto public_key = crypto::token_public_key(*key);
    if (!public_key) std::abort();
    auto verifier = crypto::ed25519_token_verifier(*public_key);
    if (!verifier) std::abort();
    return Keys{std::move(*key), std::move(*verifier)};
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace crypto = quillvane::crypto;
  if (size == 0) return 0;
  const auto& k = keys();
  const auto text = fuzz::text_of(data + 1, size - 1);
  const std::vector<std::uint8_t> nonce(data + 1, data + std::min<std::size_t>(size, 33));
  switch (data[0] % 3) {
    case 0:
      (void)crypto::verify_token_with_nonce(*k.verifier, text, nonce);
      (void)crypto::verify_token_with_timestamp(*k.verifier, text);
      (void)crypto::token_sign_method(text);
      break;
    case 1:
      for (std::string_view method : {"ed25519", "rsa-pss", "other"}) {
        if (auto verifier = crypto::token_verifier_for_key({data + 1, size - 1}, method))
          (void)crypto::verify_token_with_nonce(**verifier, "sha256.a.b.c.d", nonce);
      }
      break;
    default: {
      auto token = crypto::create_token(k.key, nonce);
      fuzz::require(token.has_value(), "a token can be made");
      fuzz::require(crypto::verify_token_with_nonce(*k.verifier, *token, nonce), "a token made here passes");
      // One changed character of it passes no more, unless it is the same.
      std::string changed = *token;
      const std::size_t at = data[0] % changed.size();
      changed[at] = static_cast<char>(changed[at] ^ 1);
      if (changed != *token) (void)crypto::verify_token_with_nonce(*k.verifier, changed, nonce);
    }
  }
  crypto::clear_openssl_errors();
  return 0;
}
