// Digests, PEM, the device identity and the certificate check.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cctype>
#include <random>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/hash.hpp>
#include <quillvane/crypto/pem.hpp>
#include "support/tls_certs.hpp"
#include "support/tls_process.hpp"

namespace quillvane::crypto {
namespace {

using test::make_test_cert_der;
using test::make_test_key;
using test::TestCertOptions;
using test::TestKeyType;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- digests ----

TEST(Sha256, KnownDigestsInBothForms) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A fingerprint is the same digest in upper case; any bytes, never parsed.
  EXPECT_EQ(cert_fingerprint({}), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  const std::uint8_t two[] = {0x00, 0xAB};
  EXPECT_EQ(write_lower_hex(two), "00ab");
  EXPECT_EQ(write_upper_hex(two), "00AB");
  EXPECT_EQ(write_lower_hex({}), "");
}

TEST(Sha256, StreamedEqualsOneShot) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(1 << 20);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  Sha256Hasher hasher;
  for (std::size_t at = 0; at < data.size();) {
    std::size_t n = std::min<std::size_t>(random() % 70000, data.size() - at);
    hasher.update(std::span(data).subspan(at, n));
    at += n;
  }
  Sha256Hasher moved = std::move(hasher);
  EXPECT_EQ(write_lower_hex(moved.finish()), sha256_hex(data));
}

TEST(UnixTime, FollowsTheSystemClock) {
  auto before = static_cast<std::uint64_t>(test::test_now());
  auto now = unix_time_now();
  ASSERT_TRUE(now.has_value());
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, before + 2);
}

// ---- PEM ----

TEST(Pem, WritesTheGivenLineEnds) {
  std::vector<std::uint8_t> der(100, 0xFF);  // 136 base64 characters
  EXPECT_EQ(write_pem("X", der, "\r\n"), "-----BEGIN X-----\r\n" + std::string(64, '/') + "\r\n" +
                                             std::string(64, '/') + "\r\n/////w==\r\n-----END X-----\r\n");
  EXPECT_EQ(write_pem("X", {}, "\n"), "-----BEGIN X-----\n-----END X-----\n");
}

TEST(Pem, ReadsEveryBlockAndSkipsOtherText) {
  std::string text =
      "leading words\n"
      "-----BEGIN CERTIFICATE-----\r\n"
      "AAEC\r\n"
      "AwQ= \t\r\n"
      "-----END CERTIFICATE-----\r\n"
      "between\n"
      "-----BEGIN PRIVATE KEY-----\n"
      "  BQY=\n"
      "-----END PRIVATE KEY-----";
  auto blocks = read_pem_blocks(text);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().text();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0], (PemBlock{"CERTIFICATE", {0, 1, 2, 3, 4}}));
  EXPECT_EQ((*blocks)[1], (PemBlock{"PRIVATE KEY", {5, 6}}));

  auto key = first_private_key_block(text);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->label, "PRIVATE KEY");
  auto first = first_pem_block(text);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->label, "CERTIFICATE");
}

struct BadPemCase {
  const char* name;
  const char* text;
  const char* error;
  friend std::ostream& operator<<(std::ostream& os, const BadPemCase& c) { return os << c.name; }
};

class BadPem : public ::testing::TestWithParam<BadPemCase> {};

TEST_P(BadPem, IsRefused) {
  auto block = first_pem_block(GetParam().text, {"CERTIFICATE"});
  ASSERT_FALSE(block.has_value());
  EXPECT_EQ(error_chain_text(block.error()), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BadPem,
    ::testing::Values(BadPemCase{"empty", "", "No \"CERTIFICATE\" PEM block found"},
                      BadPemCase{"other_label_only", "-----BEGIN PUBLIC KEY-----\nAA==\n-----END PUBLIC KEY-----\n",
                                 "No \"CERTIFICATE\" PEM block found"},
                      BadPemCase{"no_end_line", "-----BEGIN CERTIFICATE-----\nAA==\n",
                                 "PEM block \"CERTIFICATE\" has no end line"},
                      BadPemCase{"wrong_end_label", "-----BEGIN CERTIFICATE-----\nAA==\n-----END KEY-----\n",
                                 "PEM block \"CERTIFICATE\" ends with \"KEY\""},
                      BadPemCase{"bad_base64", "-----BEGIN CERTIFICATE-----\nA*==\n-----END CERTIFICATE-----\n",
                                 "Malformed PEM block \"CERTIFICATE\": Invalid base64 symbol '*' at offset 1"},
                      BadPemCase{"bad_padding", "-----BEGIN CERTIFICATE-----\nAA=A\n-----END CERTIFICATE-----\n",
                                 "Malformed PEM block \"CERTIFICATE\": Invalid base64 padding at offset 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the device identity ----

class Identity : public ::testing::Test {
 protected:
  // Each generated on first use, once per program.
  template <int Slot>
  static const GeneratedIdentity& generated() {
    static const GeneratedIdentity* id = [] {
      auto made = generate_identity();
      if (!made) {
        ADD_FAILURE() << error_chain_text(made.error());
        std::abort();
      }
      return new GeneratedIdentity(std::move(*made));
    }();
    return *id;
  }
  static const GeneratedIdentity& first() { return generated<0>(); }
  static const GeneratedIdentity& second() { return generated<1>(); }

  static std::vector<std::uint8_t> der_of(const GeneratedIdentity& id) {
    auto block = first_pem_block(id.cert_pem, {"CERTIFICATE"});
    EXPECT_TRUE(block.has_value());
    return block ? block->der : std::vector<std::uint8_t>{};
  }
};

// A standard PEM block of `label`, 64-character lines, every line ended by `eol`.
void expect_pem_layout(const std::string& pem, std::string_view label, std::string_view eol) {
  std::string begin = fmt::format("-----BEGIN {}-----", label);
  std::string end = fmt::format("-----END {}-----", label);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < pem.size()) {
    auto next = pem.find(eol, at);
    ASSERT_NE(next, std::string::npos) << "text does not end with the line end";
    lines.push_back(pem.substr(at, next - at));
    at = next + eol.size();
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), begin);
  EXPECT_EQ(lines.back(), end);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos);
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    } else {
      EXPECT_LE(lines[i].size(), 64u);
      EXPECT_GT(lines[i].size(), 0u);
    }
  }
}

TEST_F(Identity, PemTextsHaveTheirLayouts) {
  expect_pem_layout(first().private_key_pem, "PRIVATE KEY", "\n");
  expect_pem_layout(first().public_key_pem, "PUBLIC KEY", "\n");
  expect_pem_layout(first().cert_pem, "CERTIFICATE", "\r\n");
  auto from_cert = public_key_pem_from_cert(der_of(first()));
  ASSERT_TRUE(from_cert.has_value());
  expect_pem_layout(*from_cert, "PUBLIC KEY", "\r\n");
  // The same key bytes, only the line ends differ.
  std::string lf = *from_cert;
  std::erase(lf, '\r');
  EXPECT_EQ(lf, first().public_key_pem);
  EXPECT_NE(*from_cert, first().public_key_pem);
}

TEST_F(Identity, CertificateHasTheDeviceProfile) {
  auto der = der_of(first());
  auto cert = parse_cert_der(der);
  ASSERT_TRUE(cert.has_value());
  X509* x = cert->get();

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_ext_count(x), 0);

  // Serial: first 20 bytes of SHA-256 over the public key bits, top bit cleared.
  const unsigned char* key_bits = nullptr;
  int key_bits_size = 0;
  ASSERT_EQ(X509_PUBKEY_get0_param(nullptr, &key_bits, &key_bits_size, nullptr, X509_get_X509_PUBKEY(x)), 1);
  auto digest = sha256_digest(std::span(key_bits, static_cast<std::size_t>(key_bits_size)));
  digest[0] &= 0x7f;
  BignumPtr expected_serial(BN_bin2bn(digest.data(), 20, nullptr));
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
  EXPECT_EQ(BN_cmp(serial.get(), expected_serial.get()), 0);
  EXPECT_EQ(BN_is_negative(serial.get()), 0);

  // sha256WithRSAEncryption with NULL parameters, inside and outside.
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  for (const X509_ALGOR* algorithm : {X509_get0_tbs_sigalg(x)}) {
    const ASN1_OBJECT* oid = nullptr;
    int parameter_type = 0;
    X509_ALGOR_get0(&oid, &parameter_type, nullptr, algorithm);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256WithRSAEncryption);
    EXPECT_EQ(parameter_type, V_ASN1_NULL);
  }

  // Subject = issuer = one CommonName "Quillvane User" as UTF8String.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
            "Quillvane User");

  // Validity in the RFC 5280 encodings.
  const ASN1_TIME* not_before = X509_get0_notBefore(x);
  const ASN1_TIME* not_after = X509_get0_notAfter(x);
  EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(not_before))), "750101000000Z");
  EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(not_after))), "40960101000000Z");

  // RSA 2048, exponent 65537.
  EVP_PKEY* key = X509_get0_pubkey(x);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  // The DER we were given is exactly what OpenSSL re-encodes.
  auto again = cert_der(*x);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, der);
}

TEST_F(Identity, OpensslToolsReadItAlike) {
  test::TlsTempDir dir;
  std::string cert = dir.write("cert.pem", first().cert_pem);
  std::string key = dir.write("key.pem", first().private_key_pem);

  auto text = test::run_tls_command({"openssl", "x509", "-noout", "-text", "-in", cert});
  ASSERT_EQ(text.status, 0) << text.output;
  for (const char* expected :
       {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption", "Issuer: CN = Quillvane User",
        "Subject: CN = Quillvane User", "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT",
        "Public-Key: (2048 bit)", "Exponent: 65537 (0x10001)"}) {
    EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
  }
  EXPECT_EQ(text.output.find("X509v3"), std::string::npos) << "no extensions expected";

  // No extensions field at all, not even an empty one ([3] in the to-be-signed part).
  auto structure = test::run_tls_command({"openssl", "asn1parse", "-in", cert});
  ASSERT_EQ(structure.status, 0) << structure.output;
  EXPECT_EQ(structure.output.find("cont [ 3 ]"), std::string::npos) << structure.output;
  std::string compact = structure.output;
  std::erase(compact, ' ');
  EXPECT_NE(compact.find("UTCTIME:750101000000Z"), std::string::npos) << structure.output;
  EXPECT_NE(compact.find("GENERALIZEDTIME:40960101000000Z"), std::string::npos);
  EXPECT_NE(compact.find("UTF8STRING:QuillvaneUser"), std::string::npos);

  auto digest = test::run_tls_command({"sh", "-c", "openssl x509 -outform DER -in \"$0\" | sha256sum", cert});
  ASSERT_EQ(digest.status, 0) << digest.output;
  std::string hex = digest.output.substr(0, 64);
  std::ranges::transform(hex, hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(first().fingerprint, hex);

  auto pub = test::run_tls_command({"openssl", "pkey", "-in", key, "-pubout"});
  ASSERT_EQ(pub.status, 0) << pub.output;
  EXPECT_EQ(pub.output, first().public_key_pem);
  auto pkcs8 = test::run_tls_command({"openssl", "pkey", "-in", key});
  EXPECT_EQ(pkcs8.output, first().private_key_pem);
}

TEST_F(Identity, FingerprintIsOfTheCertificateDer) {
  auto der = der_of(first());
  EXPECT_EQ(cert_fingerprint(der), first().fingerprint);
  EXPECT_EQ(first().fingerprint.size(), 64u);
  EXPECT_EQ(first().fingerprint.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST_F(Identity, TwoIdentitiesDiffer) {
  EXPECT_NE(first().private_key_pem, second().private_key_pem);
  EXPECT_NE(first().public_key_pem, second().public_key_pem);
  EXPECT_NE(first().cert_pem, second().cert_pem);
  EXPECT_NE(first().fingerprint, second().fingerprint);
}

TEST_F(Identity, ExpectedPublicKeyIsCompared) {
  auto der = der_of(first());
  EXPECT_TRUE(verify_cert_der(der).has_value());
  EXPECT_TRUE(verify_cert_der(der, first().public_key_pem).has_value());
  auto from_cert = public_key_pem_from_cert(der);
  ASSERT_TRUE(from_cert.has_value());
  EXPECT_TRUE(verify_cert_der(der, *from_cert).has_value());
  // Any label, trailing white space on the lines.
  std::string relabelled = first().public_key_pem;
  relabelled.replace(relabelled.find("PUBLIC KEY"), 10, "KEY");
  relabelled.replace(relabelled.rfind("PUBLIC KEY"), 10, "KEY");
  for (std::size_t at = relabelled.find('\n'); at != std::string::npos; at = relabelled.find('\n', at + 3)) {
    relabelled.insert(at, " \t");
  }
  EXPECT_TRUE(verify_cert_der(der, relabelled).has_value()) << relabelled;

  auto other = verify_cert_der(der, second().public_key_pem);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(error_chain_text(other.error()), "Public key mismatch");

  auto ec_key = make_test_key(TestKeyType::EcP256);
  auto ec_cert = make_test_cert_der({.key = ec_key.get()});
  auto ec_pem = public_key_pem_from_cert(ec_cert);
  ASSERT_TRUE(ec_pem.has_value());
  auto other_type = verify_cert_der(der, *ec_pem);
  ASSERT_FALSE(other_type.has_value());
  EXPECT_EQ(other_type.error().text(), "Public key mismatch");

  auto garbage = verify_cert_der(der, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().text(), "Could not decode the expected public key");
  auto no_block = verify_cert_der(der, "nothing here");
  ASSERT_FALSE(no_block.has_value());
  EXPECT_EQ(error_chain_text(no_block.error()), "Could not read the expected public key: No PEM block found");
}

TEST_F(Identity, CertificatePemOfAnyLabelIsChecked) {
  EXPECT_TRUE(verify_cert_pem(first().cert_pem).has_value());
  std::string relabelled = first().cert_pem;
  relabelled.replace(relabelled.find("CERTIFICATE"), 11, "X509 CERTIFICATE");
  relabelled.replace(relabelled.rfind("CERTIFICATE"), 11, "X509 CERTIFICATE");
  EXPECT_TRUE(verify_cert_pem(relabelled, first().public_key_pem).has_value());
  EXPECT_FALSE(verify_cert_pem(first().cert_pem, second().public_key_pem).has_value());
  EXPECT_FALSE(verify_cert_pem("").has_value());
}

// ---- the certificate check ----

// Each made on first use: key generation dominates the time of a case.
struct Keys {
  template <TestKeyType Type, int Slot = 0>
  static EVP_PKEY* get() {
    static EVP_PKEY* key = make_test_key(Type).release();
    return key;
  }
  EVP_PKEY* rsa() const { return get<TestKeyType::Rsa2048>(); }
  EVP_PKEY* other_rsa() const { return get<TestKeyType::Rsa2048, 1>(); }
  EVP_PKEY* rsa_pss() const { return get<TestKeyType::RsaPss2048>(); }
  EVP_PKEY* p256() const { return get<TestKeyType::EcP256>(); }
  EVP_PKEY* p384() const { return get<TestKeyType::EcP384>(); }
  EVP_PKEY* ed25519() const { return get<TestKeyType::Ed25519>(); }
  EVP_PKEY* ed448() const { return get<TestKeyType::Ed448>(); }
};

Keys keys() { return {}; }

struct CheckCase {
  const char* name;
  TestCertOptions (*options)();
  const char* error;  // nullptr: accepted
  friend std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.name; }
};

class CertificateCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CertificateCheck, AcceptsOrRefuses) {
  auto der = make_test_cert_der(GetParam().options());
  auto verdict = verify_cert_der(der);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(verdict.has_value()) << error_chain_text(verdict.error());
  } else {
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().text(), GetParam().error) << error_chain_text(verdict.error());
  }
}

TestCertOptions rsa_with(const EVP_MD* digest) { return {.key = keys().rsa(), .digest = digest}; }

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateCheck,
    ::testing::Values(
        CheckCase{"rsa_sha256", [] { return rsa_with(EVP_sha256()); }, nullptr},
        CheckCase{"rsa_sha1", [] { return rsa_with(EVP_sha1()); }, nullptr},
        CheckCase{"rsa_sha1_old_oid",
                  [] {
                    auto options = rsa_with(EVP_sha1());
                    options.signature_nid = NID_sha1WithRSA;
                    return options;
                  },
                  nullptr},
        CheckCase{"rsa_sha384", [] { return rsa_with(EVP_sha384()); }, nullptr},
        CheckCase{"rsa_sha512", [] { return rsa_with(EVP_sha512()); }, nullptr},
        CheckCase{"rsa_pss_signature", [] { return TestCertOptions{.key = keys().rsa(), .pss = true}; }, nullptr},
        CheckCase{"rsa_pss_key", [] { return TestCertOptions{.key = keys().rsa_pss()}; }, nullptr},
        CheckCase{"ecdsa_p256_sha256", [] { return TestCertOptions{.key = keys().p256()}; }, nullptr},
        CheckCase{"ecdsa_p384_sha384", [] { return TestCertOptions{.key = keys().p384(), .digest = EVP_sha384()}; },
                  nullptr},
        CheckCase{"ed25519", [] { return TestCertOptions{.key = keys().ed25519()}; }, nullptr},
        CheckCase{"rsa_sha224", [] { return rsa_with(EVP_sha224()); },
                  "Unsupported signature algorithm 1.2.840.113549.1.1.14"},
        CheckCase{"ecdsa_sha512", [] { return TestCertOptions{.key = keys().p256(), .digest = EVP_sha512()}; },
                  "Unsupported signature algorithm 1.2.840.10045.4.3.4"},
        CheckCase{"ecdsa_sha1", [] { return TestCertOptions{.key = keys().p256(), .digest = EVP_sha1()}; },
                  "Unsupported signature algorithm 1.2.840.10045.4.1"},
        CheckCase{"ed448", [] { return TestCertOptions{.key = keys().ed448()}; },
                  "Unsupported signature algorithm 1.3.101.113"},
        CheckCase{"expired",
                  [] {
                    auto options = rsa_with(EVP_sha256());
                    options.not_before = test::test_now() - 2 * 86400;
                    options.not_after = test::test_now() - 86400;
                    return options;
                  },
                  "Time validity error"},
        CheckCase{"not_yet_valid",
                  [] {
                    auto options = rsa_with(EVP_sha256());
                    options.not_before = test::test_now() + 86400;
                    options.not_after = test::test_now() + 2 * 86400;
                    return options;
                  },
                  "Time validity error"},
        CheckCase{"foreign_signed", [] { return TestCertOptions{.key = keys().rsa(), .signer = keys().other_rsa()}; },
                  "Certificate signature verification failed"},
        CheckCase{"foreign_signed_ed25519",
                  [] { return TestCertOptions{.key = keys().ed25519(), .signer = keys().other_rsa()}; },
                  "Certificate signature verification failed"},
        // The validity check comes before the signature check.
        CheckCase{"expired_and_foreign_signed",
                  [] {
                    return TestCertOptions{.key = keys().rsa(),
                                           .signer = keys().other_rsa(),
                                           .not_before = test::test_now() - 2 * 86400,
                                           .not_after = test::test_now() - 86400};
                  },
                  "Time validity error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CertificateCheck, BytesAfterTheCertificateAreIgnored) {
  auto der = make_test_cert_der(rsa_with(EVP_sha256()));
  auto longer = der;
  longer.insert(longer.end(), {0x30, 0x03, 0x02, 0x01, 0x00, 0xFF});
  EXPECT_TRUE(verify_cert_der(longer).has_value());
  // ...but the fingerprint hashes them as given.
  EXPECT_NE(cert_fingerprint(longer), cert_fingerprint(der));
}

TEST(CertificateCheck, BrokenDerIsRefused) {
  auto der = make_test_cert_der(rsa_with(EVP_sha256()));
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, der.size() / 2, der.size() - 1}) {
    auto verdict = verify_cert_der(std::span(der).first(cut));
    ASSERT_FALSE(verdict.has_value()) << cut;
    EXPECT_EQ(verdict.error().text(), "Could not parse the certificate");
  }
  auto tampered = der;
  tampered[tampered.size() - 10] ^= 0x01;  // inside the signature
  auto verdict = verify_cert_der(tampered);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().text(), "Certificate signature verification failed");
}

TEST(CertificateCheck, ValidityBoundsAreInclusive) {
  const std::int64_t start = 1'700'000'000;
  auto options = rsa_with(EVP_sha256());
  options.not_before = start;
  options.not_after = start + 100;
  auto cert = parse_cert_der(make_test_cert_der(options));
  ASSERT_TRUE(cert.has_value());
  struct {
    std::int64_t now;
    bool ok;
  } cases[] = {{start - 1, false}, {start, true}, {start + 50, true}, {start + 100, true}, {start + 101, false}};
  for (auto c : cases) {
    auto verdict = verify_cert_at(**cert, std::nullopt, c.now);
    EXPECT_EQ(verdict.has_value(), c.ok) << c.now - start;
    if (!verdict) {
      EXPECT_EQ(verdict.error().text(), "Time validity error");
    }
  }
}

}  // namespace
}  // namespace quillvane::crypto
