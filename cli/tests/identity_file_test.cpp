#include <sys/stat.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/openssl.hpp>
#include <quillvane/crypto/pem.hpp>
#include <quillvane/crypto/tls.hpp>
#include "storage/identity.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::read_file;
using testing::write_file;
using testing::mode_of;

// An RSA key whose public numbers are those of `key_pem` and whose private
// ones come from another key: each half is well formed, the pair does not work.
std::string mismatched_rsa_key_pem(const std::string& key_pem) {
  auto key = quillvane::crypto::read_private_key_pem(key_pem);
  quillvane::crypto::EvpPkeyPtr other(EVP_RSA_gen(2048));
  if (!key || !other) return {};
  auto number = [](EVP_PKEY* pkey, const char* name) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &value);
    return quillvane::crypto::BignumPtr(value);
  };
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  std::vector<quillvane::crypto::BignumPtr> held;
  for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E}) {
    held.push_back(number(key->get(), name));
    OSSL_PARAM_BLD_push_BN(build, name, held.back().get());
  }
  for (const char* name : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                           OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                           OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    held.push_back(number(other.get(), name));
    OSSL_PARAM_BLD_push_BN(build, name, held.back().get());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* mixed = nullptr;
  if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &mixed, EVP_PKEY_KEYPAIR, params);
  std::string pem;
  if (mixed != nullptr) {
    BIO* out = BIO_new(BIO_s_mem());
    if (PEM_write_bio_PrivateKey(out, mixed, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(out, &data);
      pem.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(out);
  }
  EVP_PKEY_free(mixed);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return pem;
}

const std::string kInvalidText =
    " (delete it to generate a new identity; other devices will then see this device as unpaired)";

// Key generation is slow: one identity serves the whole suite.
class IdentityFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto generated = generate_device_identity("Gen", 1);
    ASSERT_TRUE(generated) << quillvane::error_chain_text(generated.error());
    shared = new DeviceIdentity(std::move(*generated));
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  static const DeviceIdentity& id() { return *shared; }
  static inline DeviceIdentity* shared = nullptr;

  TempFolder folder;
  fs::path file = folder.path() / "identity.pem";
};

TEST_F(IdentityFileTest, MissingFileIsGeneratedThenReadBack) {
  auto first = load_or_create_identity(folder.path(), "Lap", 4000);
  ASSERT_TRUE(first) << quillvane::error_chain_text(first.error());
  EXPECT_EQ(first->alias, "Lap");
  EXPECT_EQ(first->port, 4000);
  EXPECT_EQ(read_file(file), first->cert_pem + first->key_pem);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(folder.path() / "identity.pem.tmp"));

  // Alias and port follow the run; the fingerprint stays.
  auto second = load_or_create_identity(folder.path(), "Pc", 5000);
  ASSERT_TRUE(second) << quillvane::error_chain_text(second.error());
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->alias, "Pc");
  EXPECT_EQ(second->port, 5000);
  EXPECT_EQ(read_file(file), first->cert_pem + first->key_pem);  // not rewritten
}

// The file holds the private key in the clear: one that group or others may
// read is loaded with a warning on standard error, and left as it is.
TEST_F(IdentityFileTest, AFileOthersMayReadIsLoadedWithAWarningAndNotRewritten) {
  ASSERT_TRUE(write_identity_pem(id(), file));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string before = read_file(file);
  ::testing::internal::CaptureStderr();
  auto loaded = load_or_create_identity(folder.path(), "Lap", 4000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << quillvane::error_chain_text(loaded.error());
  EXPECT_EQ(loaded->fingerprint, id().fingerprint);
  EXPECT_EQ(err, *identity_mode_warning(file, 0644));
  EXPECT_NE(err.find(file.string()), std::string::npos) << err;
  EXPECT_NE(err.find("chmod 600 "), std::string::npos) << err;
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(mode_of(file), 0644u);

  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(load_or_create_identity(folder.path(), "Lap", 4000));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(IdentityModeWarning, OnlyForFilesGroupOrOthersMayRead) {
  for (unsigned mode : {0600u, 0400u, 0700u, 0620u, 0602u}) EXPECT_FALSE(identity_mode_warning("/c/identity.pem", mode)) << mode;
  for (unsigned mode : {0640u, 0604u, 0644u, 0444u}) EXPECT_TRUE(identity_mode_warning("/c/identity.pem", mode)) << mode;
  EXPECT_EQ(*identity_mode_warning("/c/identity.pem", 0644),
            "Warning: /c/identity.pem can be read by other users, and it holds this device's private key; restrict it "
            "with: chmod 600 /c/identity.pem\n");
  // A name the shell would split is quoted in the command.
  EXPECT_TRUE(identity_mode_warning("/My Files/it's/identity.pem", 0644)
                  ->ends_with("chmod 600 '/My Files/it'\\''s/identity.pem'\n"));
}

TEST_F(IdentityFileTest, ReadBlocksAreEncodedAgainWithCrlf) {
  auto parsed = parse_identity_pem(id().cert_pem + id().key_pem, "A", 7);
  ASSERT_TRUE(parsed) << quillvane::error_chain_text(parsed.error());
  EXPECT_EQ(parsed->fingerprint, id().fingerprint);
  auto cert = quillvane::crypto::first_pem_block(id().cert_pem);
  auto key = quillvane::crypto::first_pem_block(id().key_pem);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(parsed->cert_pem, quillvane::crypto::write_pem("CERTIFICATE", cert->der, "\r\n"));
  EXPECT_EQ(parsed->key_pem, quillvane::crypto::write_pem("PRIVATE KEY", key->der, "\r\n"));
  EXPECT_TRUE(quillvane::crypto::read_private_key_pem(parsed->key_pem));
}

struct ParseCase {
  std::string name;
  std::string (*text)(const DeviceIdentity&);
  std::string cause;  // empty: the file loads
  friend std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }
};

std::string relabel(std::string pem, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = pem.find(from, pos)) != std::string::npos; pos += to.size())
    pem.replace(pos, from.size(), to);
  return pem;
}

class ParseIdentityTest : public IdentityFileTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseIdentityTest, LoadsOrNamesTheFault) {
  const auto& c = GetParam();
  write_file(file, c.text(id()));
  auto loaded = load_or_create_identity(folder.path(), "A", 1);
  if (c.cause.empty()) {
    ASSERT_TRUE(loaded) << quillvane::error_chain_text(loaded.error());
    EXPECT_EQ(loaded->fingerprint, id().fingerprint);
    return;
  }
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "Invalid identity file: " + file.string() + kInvalidText);
  ASSERT_NE(loaded.error().cause(), nullptr);
  EXPECT_EQ(loaded.error().cause()->text().substr(0, c.cause.size()), c.cause) << loaded.error().cause()->text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIdentityTest,
    ::testing::Values(
        ParseCase{"CertificateThenKey", [](const DeviceIdentity& i) { return i.cert_pem + i.key_pem; }, ""},
        ParseCase{"KeyThenCertificate", [](const DeviceIdentity& i) { return i.key_pem + i.cert_pem; }, ""},
        ParseCase{"OtherBlocksIgnored",
                  [](const DeviceIdentity& i) {
                    return "comment\n" + relabel(i.cert_pem, "CERTIFICATE", "X509 CRL") + i.cert_pem + i.key_pem;
                  },
                  ""},
        ParseCase{"OnlyCertificate", [](const DeviceIdentity& i) { return i.cert_pem; },
                  "missing PRIVATE KEY block"},
        ParseCase{"OnlyKey", [](const DeviceIdentity& i) { return i.key_pem; }, "missing CERTIFICATE block"},
        ParseCase{"Empty", [](const DeviceIdentity&) { return std::string(); }, "missing CERTIFICATE block"},
        ParseCase{"RsaPrivateKeyLabel",
                  [](const DeviceIdentity& i) { return i.cert_pem + relabel(i.key_pem, "PRIVATE KEY", "RSA PRIVATE KEY"); },
                  "missing PRIVATE KEY block"},
        ParseCase{"KeyNotUsable",
                  [](const DeviceIdentity& i) {
                    return i.cert_pem + "-----BEGIN PRIVATE KEY-----\nAAECAwQFBgc=\n-----END PRIVATE KEY-----\n";
                  },
                  "unusable private key"},
        ParseCase{"KeyPairThatDoesNotWork",
                  [](const DeviceIdentity& i) { return i.cert_pem + mismatched_rsa_key_pem(i.key_pem); },
                  "unusable private key"},
        ParseCase{"CertificateAsKey",
                  [](const DeviceIdentity& i) { return i.cert_pem + relabel(i.cert_pem, "CERTIFICATE", "PRIVATE KEY"); },
                  "unusable private key"}),
    [](const auto& info) { return info.param.name; });

TEST_F(IdentityFileTest, MalformedPemIsRefused) {
  write_file(file, id().cert_pem + "-----BEGIN PRIVATE KEY-----\nAAEC\n");
  auto loaded = load_or_create_identity(folder.path(), "A", 1);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "Invalid identity file: " + file.string() + kInvalidText);
  EXPECT_NE(loaded.error().cause(), nullptr);
}

TEST_F(IdentityFileTest, ReadAndSaveFailuresNameThePath) {
  write_file(file, "\xff\xfe");
  auto unreadable = load_or_create_identity(folder.path(), "A", 1);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "Could not read " + file.string());

  fs::path gone = folder.path() / "gone";
  auto unsaved = load_or_create_identity(gone, "A", 1);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().text(), "Could not save " + (gone / "identity.pem").string());
  EXPECT_NE(unsaved.error().cause(), nullptr);
}

TEST_F(IdentityFileTest, WriteReplacesWithoutTruncatingAndOwnerOnly) {
  write_file(file, "old");
  fs::permissions(file, fs::perms(0644));
  fs::path old_link = folder.path() / "old";
  fs::create_hard_link(file, old_link);
  write_file(folder.path() / "identity.pem.tmp", "stale");
  fs::permissions(folder.path() / "identity.pem.tmp", fs::perms(0666));

  ASSERT_TRUE(write_identity_pem(id(), file));
  EXPECT_EQ(read_file(file), id().cert_pem + id().key_pem);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(old_link), "old");
  EXPECT_FALSE(fs::exists(folder.path() / "identity.pem.tmp"));
}

TEST_F(IdentityFileTest, OwnDescriptions) {
  const DeviceIdentity identity{"Lap", id().cert_pem, id().key_pem, id().fingerprint, 4242};
  auto info = server_client_info(identity);
  EXPECT_EQ(info, (quillvane::http::server::v2::ClientInfo{"Lap", "2.2", "CLI",
                                                           quillvane::model::DeviceType::Headless, id().fingerprint}));
  auto reg = register_info(identity);
  EXPECT_EQ(reg, (quillvane::http::RegisterDtoV2{"Lap", "2.2", "CLI", quillvane::model::DeviceType::Headless,
                                                 id().fingerprint, 4242, quillvane::model::ProtocolType::Https,
                                                 false}));
  auto tls = tls_identity(identity);
  EXPECT_EQ(tls.cert_pem, id().cert_pem);
  EXPECT_EQ(tls.key_pem, id().key_pem);
}

}  // namespace
}  // namespace tallowmere_cli::storage
