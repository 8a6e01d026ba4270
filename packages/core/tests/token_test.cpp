// Signed tokens and the strict URL-safe base64 codec.
#include <quillvane/crypto/token.hpp>

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <quillvane/crypto/base64.hpp>
#include <quillvane/crypto/hash.hpp>
#include "support/tls_certs.hpp"

namespace quillvane::crypto {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// ---- base64 ----

TEST(Base64Url, RoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    auto text = encode_base64_url(data);
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    auto back = decode_base64_url(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
  const std::uint8_t high[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(encode_base64_url(high), "-_-_");
  EXPECT_EQ(encode_base64(high), "+/+/");
}

struct DecodeCase {
  const char* text;
  bool url_safe;
  const char* error;  // nullptr: decodes
  friend std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
    return os << '"' << c.text << '"' << (c.url_safe ? " url" : " standard");
  }
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, IsStrict) {
  const auto& c = GetParam();
  auto decoded = c.url_safe ? decode_base64_url(c.text) : decode_base64(c.text);
  if (c.error == nullptr) {
    EXPECT_TRUE(decoded.has_value()) << decoded.error().text();
  } else {
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, Base64Decode,
                         ::testing::Values(DecodeCase{"", true, nullptr}, DecodeCase{"QQ", true, nullptr},
                                           DecodeCase{"QUI", true, nullptr}, DecodeCase{"-_-_", true, nullptr},
                                           DecodeCase{"QQ==", true, "Invalid base64 padding at offset 2"},
                                           DecodeCase{"QUI=", true, "Invalid base64 padding at offset 3"},
                                           DecodeCase{"Q", true, "Invalid base64 length"},
                                           DecodeCase{"QR", true, "Invalid last base64 symbol 'R' at offset 1"},
                                           DecodeCase{"QUJ", true, "Invalid last base64 symbol 'J' at offset 2"},
                                           DecodeCase{"+/+/", true, "Invalid base64 symbol '+' at offset 0"},
                                           DecodeCase{"QU I", true, "Invalid base64 symbol ' ' at offset 2"},
                                           DecodeCase{"QQ\n", true, "Invalid base64 symbol 0x0A at offset 2"},
                                           DecodeCase{"QQ==", false, nullptr}, DecodeCase{"+/+/", false, nullptr},
                                           DecodeCase{"QQ", false, "Invalid base64 length"},
                                           DecodeCase{"QR==", false, "Invalid last base64 symbol 'R' at offset 1"},
                                           DecodeCase{"Q===", false, "Invalid base64 padding at offset 1"},
                                           DecodeCase{"-_-_", false, "Invalid base64 symbol '-' at offset 0"}));

// ---- tokens ----

const TokenSigningKey& main_key() {
  static const TokenSigningKey* key = new TokenSigningKey(*generate_token_key());
  return *key;
}

const TokenSigningKey& other_key() {
  static const TokenSigningKey* key = new TokenSigningKey(*generate_token_key());
  return *key;
}

class Tokens : public ::testing::Test {
 protected:
  static inline const TokenSigningKey* key_ = &main_key();
  static inline const TokenSigningKey* other_key_ = &other_key();

  static std::unique_ptr<TokenVerifier> verifier_of(const TokenSigningKey& key) {
    auto verifier = ed25519_token_verifier(*token_public_key(key));
    EXPECT_TRUE(verifier.has_value());
    return std::move(*verifier);
  }
  static std::string token_for(std::span<const std::uint8_t> salt, const TokenSigningKey& key = *key_) {
    auto token = create_token(key, salt);
    EXPECT_TRUE(token.has_value());
    return *token;
  }
  static std::vector<std::string> fields(const std::string& token) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (auto dot = token.find('.'); dot != std::string::npos; dot = token.find('.', at)) {
      out.push_back(token.substr(at, dot - at));
      at = dot + 1;
    }
    out.push_back(token.substr(at));
    return out;
  }
};

TEST_F(Tokens, HaveTheirFieldLayout) {
  auto nonce = bytes("a nonce of 32 bytes, more or les");
  auto token = token_for(nonce);
  auto parts = fields(token);
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], "sha256");
  EXPECT_EQ(parts[1].size(), 43u);
  EXPECT_EQ(parts[2], encode_base64_url(nonce));
  EXPECT_EQ(parts[3], "ed25519");
  EXPECT_EQ(parts[4].size(), 86u);
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);

  // The hash covers the public key DER (44 bytes for Ed25519) and the salt.
  auto der = verifier_of(*key_)->public_key_der();
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(der->size(), 44u);
  auto hashed = *der;
  hashed.insert(hashed.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(parts[1], encode_base64_url(sha256_digest(hashed)));
}

TEST_F(Tokens, NonceTokensVerify) {
  auto nonce = bytes("nonce-0123456789");
  auto token = token_for(nonce);
  auto verifier = verifier_of(*key_);
  EXPECT_TRUE(verify_token_with_nonce(*verifier, token, nonce));
  EXPECT_TRUE(verify_token(*verifier, token, check_token_nonce(nonce)).has_value());
  EXPECT_FALSE(verify_token_with_nonce(*verifier, token, bytes("nonce-0123456788")));
  EXPECT_FALSE(verify_token_with_nonce(*verifier, token, bytes("nonce-012345678")));  // a prefix of the salt
  EXPECT_FALSE(verify_token_with_nonce(*verifier_of(*other_key_), token, nonce));
}

TEST_F(Tokens, TimestampTokensVerify) {
  auto token = create_timestamp_token(*key_);
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(verify_token_with_timestamp(*verifier_of(*key_), *token));
  auto salt = decode_base64_url(fields(*token)[2]);
  ASSERT_TRUE(salt.has_value());
  EXPECT_EQ(salt->size(), 8u);
}

std::vector<std::uint8_t> stamp(std::uint64_t seconds) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seconds >> (8 * i));
  return out;
}

TEST_F(Tokens, TimestampAgeLimit) {
  static constexpr std::uint64_t now = 1'750'000'000;
  auto clock = [] { return Result<std::uint64_t>(now); };
  auto verifier = verifier_of(*key_);
  struct {
    std::uint64_t stamp;
    const char* error;
  } cases[] = {{now, nullptr},
               {now - 3600, nullptr},
               {now - 3601, "Fingerprint timestamp expired"},
               {0, "Fingerprint timestamp expired"},
               {now + 3600, nullptr},
               {now + 3601, "Fingerprint timestamp expired"},
               {UINT64_MAX, "Fingerprint timestamp expired"}};
  for (auto c : cases) {
    auto verdict = verify_token(*verifier, token_for(stamp(c.stamp)), check_token_timestamp(clock));
    if (c.error == nullptr) {
      EXPECT_TRUE(verdict.has_value()) << c.stamp << ": " << verdict.error().text();
    } else {
      ASSERT_FALSE(verdict.has_value()) << c.stamp;
      EXPECT_EQ(verdict.error().text(), c.error) << c.stamp;
    }
  }
  auto broken_clock = [] { return Result<std::uint64_t>(fail("clock is early")); };
  auto verdict = verify_token(*verifier, token_for(stamp(now)), check_token_timestamp(broken_clock));
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().text(), "clock is early");
}

struct TokenErrorCase {
  const char* name;
  // Makes the token and the check from a valid nonce token's fields.
  std::string (*token)(std::vector<std::string> fields, const std::vector<std::uint8_t>& nonce);
  enum Check { Nonce, OtherNonce, Timestamp } check;
  const char* error;
  friend std::ostream& operator<<(std::ostream& os, const TokenErrorCase& c) { return os << c.name; }
};

class TokenErrors : public Tokens, public ::testing::WithParamInterface<TokenErrorCase> {};

TEST_P(TokenErrors, GiveTheirTexts) {
  const auto& c = GetParam();
  auto nonce = bytes("0123456789abcdef");
  auto token = c.token(fields(token_for(nonce)), nonce);
  SaltCheck check;
  switch (c.check) {
    case TokenErrorCase::Nonce: check = check_token_nonce(nonce); break;
    case TokenErrorCase::OtherNonce: check = check_token_nonce(bytes("fedcba9876543210")); break;
    case TokenErrorCase::Timestamp: check = check_token_timestamp(); break;
  }
  auto verdict = verify_token(*verifier_of(*key_), token, check);
  ASSERT_FALSE(verdict.has_value()) << token;
  EXPECT_EQ(verdict.error().text(), c.error) << token;
  EXPECT_FALSE(verify_token_with_nonce(*verifier_of(*key_), token, bytes("fedcba9876543210")));
}

std::string joined(std::vector<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenErrors,
    ::testing::Values(
        TokenErrorCase{"four_fields",
                       [](auto f, auto&) {
                         return joined({f[0], f[1], f[2], f[3]});
                       },
                       TokenErrorCase::Nonce, "Invalid structure"},
        TokenErrorCase{"six_fields", [](auto f, auto&) { return joined(f) + "."; }, TokenErrorCase::Nonce,
                       "Invalid structure"},
        TokenErrorCase{"empty", [](auto, auto&) { return std::string(); }, TokenErrorCase::Nonce, "Invalid structure"},
        TokenErrorCase{"hash_method_in_capitals",
                       [](auto f, auto&) {
                         f[0] = "SHA256";
                         return joined(f);
                       },
                       TokenErrorCase::Nonce, "Invalid hash method"},
        TokenErrorCase{"rsa_pss_method_for_ed25519_verifier",
                       [](auto f, auto&) {
                         f[3] = "rsa-pss";
                         return joined(f);
                       },
                       TokenErrorCase::Nonce, "Invalid sign method"},
        TokenErrorCase{"salt_not_base64",
                       [](auto f, auto&) {
                         f[2] += "=";
                         return joined(f);
                       },
                       TokenErrorCase::Nonce, "Invalid base64 padding at offset 22"},
        TokenErrorCase{"other_nonce", [](auto f, auto&) { return joined(f); }, TokenErrorCase::OtherNonce,
                       "Invalid nonce"},
        TokenErrorCase{"salt_of_seven_bytes",
                       [](auto, auto&) {
                         auto token = create_token(main_key(), std::vector<std::uint8_t>(7, 1));
                         return *token;
                       },
                       TokenErrorCase::Timestamp, "Invalid salt length"},
        TokenErrorCase{"timestamp_expired",
                       [](auto, auto&) { return *create_token(main_key(), stamp(*unix_time_now() - 3601)); },
                       TokenErrorCase::Timestamp, "Fingerprint timestamp expired"},
        TokenErrorCase{"other_key", [](auto, auto& nonce) { return *create_token(other_key(), nonce); },
                       TokenErrorCase::Nonce, "Hash mismatch"},
        TokenErrorCase{"hash_altered",
                       [](auto f, auto&) {
                         f[1][0] = f[1][0] == 'A' ? 'B' : 'A';
                         return joined(f);
                       },
                       TokenErrorCase::Nonce, "Hash mismatch"},
        TokenErrorCase{"signature_with_padding",
                       [](auto f, auto&) {
                         f[4] += "==";
                         return joined(f);
                       },
                       TokenErrorCase::Nonce, "Invalid signature base64 encoding"},
        TokenErrorCase{"signature_trailing_bits",
                       [](auto f, auto&) {
                         // 86 characters carry 4 spare bits; "B" sets one of them.
                         f[4].back() = 'B';
                         return joined(f);
                       },
                       TokenErrorCase::Nonce, "Invalid signature base64 encoding"},
        TokenErrorCase{"signature_altered",
                       [](auto f, auto&) {
                         f[4][10] = f[4][10] == 'A' ? 'B' : 'A';
                         return joined(f);
                       },
                       TokenErrorCase::Nonce, "Invalid signature"},
        TokenErrorCase{"signature_too_short",
                       [](auto f, auto&) {
                         f[4] = f[4].substr(0, 84);
                         return joined(f);
                       },
                       TokenErrorCase::Nonce, "Invalid signature"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenSignMethod, IsTheFourthField) {
  EXPECT_EQ(token_sign_method("a.b.c"), std::nullopt);
  EXPECT_EQ(token_sign_method(""), std::nullopt);
  EXPECT_EQ(token_sign_method("a.b.c.d"), "d");
  EXPECT_EQ(token_sign_method("a.b.c.rsa-pss.e.f"), "rsa-pss");
  EXPECT_EQ(token_sign_method("..."), "");
}

TEST_F(Tokens, VerifierForKey) {
  auto der = verifier_of(*key_)->public_key_der();
  ASSERT_TRUE(der.has_value());
  auto ed = token_verifier_for_key(*der, "ed25519");
  ASSERT_TRUE(ed.has_value());
  EXPECT_EQ((*ed)->method_name(), "ed25519");
  auto nonce = bytes("n");
  EXPECT_TRUE(verify_token_with_nonce(**ed, token_for(nonce), nonce));

  auto capital = token_verifier_for_key(*der, "Ed25519");
  ASSERT_FALSE(capital.has_value());
  EXPECT_EQ(capital.error().text(), "Unsupported key type");
  EXPECT_EQ(token_verifier_for_key(*der, "ecdsa").error().text(), "Unsupported key type");
  // An Ed25519 key is not an RSA key, and broken DER is no key.
  EXPECT_FALSE(token_verifier_for_key(*der, "rsa-pss").has_value());
  auto cut = std::span(*der).first(20);
  EXPECT_FALSE(token_verifier_for_key(cut, "ed25519").has_value());
  auto longer = *der;
  longer.push_back(0);
  EXPECT_FALSE(token_verifier_for_key(longer, "ed25519").has_value());
}

TEST_F(Tokens, KeysRoundTripThroughPem) {
  auto pem = token_key_to_pem(*key_);
  ASSERT_TRUE(pem.has_value());
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(pem->find('\r'), std::string::npos);
  auto back = token_key_from_pem(*pem);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*token_public_key(*back), *token_public_key(*key_));
  auto public_pem = token_public_key_pem(*key_);
  ASSERT_TRUE(public_pem.has_value());
  EXPECT_TRUE(public_pem->starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(public_pem->find('\r'), std::string::npos);

  // A token made with the key read back verifies against the original.
  auto nonce = bytes("round trip");
  EXPECT_TRUE(verify_token_with_nonce(*verifier_of(*key_), *create_token(*back, nonce), nonce));

  auto rsa = test::make_test_key(test::TestKeyType::Rsa2048);
  EXPECT_EQ(token_key_from_pem(test::test_private_key_pem(rsa.get())).error().text(), "Not an Ed25519 key");
  EXPECT_FALSE(token_key_from_pem("no key").has_value());
}

// ---- RSA-PSS tokens (made here the way a peer holding an RSA key makes them) ----

class RsaPssTokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = test::make_test_key(test::TestKeyType::Rsa2048).release(); }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }

  static std::vector<std::uint8_t> spki() {
    unsigned char* out = nullptr;
    int size = i2d_PUBKEY(key_, &out);
    std::vector<std::uint8_t> der(out, out + size);
    OPENSSL_free(out);
    return der;
  }
  static std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message, int salt_length,
                                        const EVP_MD* mgf1 = EVP_sha256()) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_), 1);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, mgf1);
    std::size_t size = 0;
    EVP_DigestSign(ctx.get(), nullptr, &size, message.data(), message.size());
    std::vector<std::uint8_t> signature(size);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()), 1);
    signature.resize(size);
    return signature;
  }
  static std::string token(std::span<const std::uint8_t> salt, int salt_length = 32,
                           const EVP_MD* mgf1 = EVP_sha256()) {
    auto der = spki();
    der.insert(der.end(), salt.begin(), salt.end());
    auto hash = sha256_digest(der);
    return "sha256." + encode_base64_url(hash) + "." + encode_base64_url(salt) + ".rsa-pss." +
           encode_base64_url(sign(hash, salt_length, mgf1));
  }

  static EVP_PKEY* key_;
};

EVP_PKEY* RsaPssTokens::key_ = nullptr;

TEST_F(RsaPssTokens, VerifyWithTheSchemeParameters) {
  auto verifier = token_verifier_for_key(spki(), "rsa-pss");
  ASSERT_TRUE(verifier.has_value()) << verifier.error().text();
  EXPECT_EQ((*verifier)->method_name(), "rsa-pss");
  auto nonce = bytes("rsa nonce");
  auto good = token(nonce);
  EXPECT_EQ(token_sign_method(good), "rsa-pss");
  EXPECT_TRUE(verify_token(**verifier, good, check_token_nonce(nonce)).has_value());

  struct {
    const char* name;
    std::string token;
  } bad[] = {{"salt_length_20", token(nonce, 20)},
             {"mgf1_sha1", token(nonce, 32, EVP_sha1())},
             {"signature_one_byte_short", [&] {
                auto t = good;
                auto signature = *decode_base64_url(t.substr(t.rfind('.') + 1));
                signature.pop_back();
                return t.substr(0, t.rfind('.') + 1) + encode_base64_url(signature);
              }()}};
  for (const auto& b : bad) {
    auto verdict = verify_token(**verifier, b.token, check_token_nonce(nonce));
    ASSERT_FALSE(verdict.has_value()) << b.name;
    EXPECT_EQ(verdict.error().text(), "Invalid signature") << b.name;
  }

  // An Ed25519 verifier refuses an RSA-PSS token by its method.
  auto ed_key = generate_token_key();
  auto ed = ed25519_token_verifier(*token_public_key(*ed_key));
  EXPECT_EQ(verify_token(**ed, good, check_token_nonce(nonce)).error().text(), "Invalid sign method");
  // And an RSA-PSS verifier refuses an Ed25519 token the same way.
  EXPECT_EQ(verify_token(**verifier, *create_token(*ed_key, nonce), check_token_nonce(nonce)).error().text(),
            "Invalid sign method");
}

}  // namespace
}  // namespace quillvane::crypto
