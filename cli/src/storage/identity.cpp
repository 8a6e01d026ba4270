/*
 * Loads or creates the device's certificate and private key, and fills the records that present
 * the device to peers. load_or_create_identity is the way in: a missing file leads to
 * generate_device_identity and write_identity_pem, an existing one to parse_identity_pem, which
 * also tests that the key can sign. Alias and port are only passed through and do not reach the
 * file. Buffers that held key material are wiped once their contents have been copied or written,
 * so the order of those steps matters.
 */
#include "storage/identity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/openssl.hpp>
#include <quillvane/crypto/pem.hpp>
#include <quillvane/crypto/tls.hpp>
#include "storage/file_io.hpp"

namespace tallowmere_cli::storage {

namespace fs = std::filesystem;
namespace crypto = quillvane::crypto;
using quillvane::Error;
using quillvane::Result;
using quillvane::model::DeviceType;
using quillvane::model::ProtocolType;

namespace {

// Line ending for the blocks parse_identity_pem writes anew. The PEM text may therefore differ
// from the file's, while the fingerprint, taken from the DER bytes, does not depend on it.
constexpr std::string_view kCrlf = "\r\n";

// The key kinds a device certificate can be signed with.
Result<void> check_signing_key(std::string_view key_pem) {
  auto key = crypto::read_private_key_pem(key_pem);
  if (!key) return quillvane::fail(key.error());
  EVP_PKEY* pkey = key->get();
  bool supported = false;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
      supported = true;
      break;
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t len = 0;
      // OpenSSL may report either spelling of a curve: "prime256v1" and "P-256" are the same one.
      // Other curves, such as secp521r1, leave `supported` false.
      if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &len) == 1) {
        std::string_view name(group, len);
        supported = name == "prime256v1" || name == "P-256" || name == "secp384r1" || name == "P-384";
      }
      break;
    }
    default:
      break;
  }
  if (!supported) return quillvane::fail("unsupported key type");
  // The pair must work: a signature made with the private half verifies
  // with the public half. (A full check of the key's numbers tests the RSA
  // primes for primality, a tenth of a second at every start.)
  static constexpr unsigned char kProbe[] = "identity key pair check";
  // Ed25519 takes the message without a separate digest, and OpenSSL requires a null digest for
  // it; RSA and EC keys use SHA-256.
  const bool digest = EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519;
  crypto::EvpMdCtxPtr signing(EVP_MD_CTX_new());
  crypto::EvpMdCtxPtr verifying(EVP_MD_CTX_new());
  // EVP_PKEY_get_size gives the largest possible signature; EVP_DigestSign then sets `length` to
  // the real one, which for EC keys can be shorter. The floor of 1 keeps a zero or negative result
  // from being cast to a useless size.
  std::vector<unsigned char> signature(static_cast<std::size_t>(std::max(EVP_PKEY_get_size(pkey), 1)));
  std::size_t length = signature.size();
  // The chain stops at the first failure, so a null context does not reach the calls below. Each
  // result is compared with 1 because OpenSSL reports failure as 0 or as a negative number.
  const bool works =
      signing && verifying &&
      EVP_DigestSignInit(signing.get(), nullptr, digest ? EVP_sha256() : nullptr, nullptr, pkey) == 1 &&
      EVP_DigestSign(signing.get(), signature.data(), &length, kProbe, sizeof kProbe) == 1 &&
      EVP_DigestVerifyInit(verifying.get(), nullptr, digest ? EVP_sha256() : nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(verifying.get(), signature.data(), length, kProbe, sizeof kProbe) == 1;
  if (!works) return quillvane::fail(crypto::openssl_error("inconsistent key pair"));
  return {};
}

// The path as a shell word: quoted when it holds anything but plain characters.
std::string shell_word(const std::string& text) {
  // An empty text does not count as plain, since unquoted it would vanish from the command; it
  // becomes ''.
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./-+,:@%") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the word, adds \' and opens
  // it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is about to
// be freed. The blocks come by reference, as wiping a copy would leave the originals.
void cleanse(std::vector<crypto::PemBlock>& blocks) {
  for (auto& b : blocks) OPENSSL_cleanse(b.der.data(), b.der.size());
}

}  // namespace

Result<DeviceIdentity> load_or_create_identity(const fs::path& folder, std::string alias, std::uint16_t port) {
  const fs::path path = folder / "identity.pem";
  auto text = read_text_file(path);
  if (!text) return quillvane::fail(text.error().context(fmt::format("Could not read {}", path.string())));
  if (!*text) {
    auto identity = generate_device_identity(std::move(alias), port);
    if (!identity) return quillvane::fail(identity.error());
    auto written = write_identity_pem(*identity, path);
    // A failed save fails the call: an identity that was not stored would be replaced by a
    // different one on the next run.
    if (!written) return quillvane::fail(written.error().context(fmt::format("Could not save {}", path.string())));
    return identity;
  }
  auto identity = parse_identity_pem(**text, std::move(alias), port);
  // Runs before the parse result is examined, so the file's text is wiped on failure too. The
  // identity owns its strings and does not refer to this buffer.
  OPENSSL_cleanse(text->value().data(), text->value().size());
  // The private key is in the clear: say so when others may read it, but
  // leave the file as the user made it.
  if (struct ::stat status{}; identity && ::stat(path.c_str(), &status) == 0) {
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
    if (auto warning = identity_mode_warning(path, status.st_mode & 07777)) {
      std::fputs(warning->c_str(), stderr);
      std::fflush(stderr);
    }
  }
  if (!identity)
    return quillvane::fail(identity.error().context(fmt::format(
        "Invalid identity file: {} (delete it to generate a new identity; other devices will then see this device "
        "as unpaired)",
        path.string())));
  return identity;
}

std::optional<std::string> identity_mode_warning(const fs::path& path, unsigned mode) {
  // 044 holds the read bits of group and others: 0640 leaves 040 and warns, 0600 leaves 0.
  if ((mode & 044) == 0) return std::nullopt;
  return fmt::format(
      "Warning: {} can be read by other users, and it holds this device's private key; restrict it with: "
      "chmod 600 {}\n",
      path.string(), shell_word(path.string()));
}

Result<DeviceIdentity> generate_device_identity(std::string alias, std::uint16_t port) {
  auto generated = crypto::generate_identity();
  if (!generated) return quillvane::fail(generated.error());
  return DeviceIdentity{std::move(alias), std::move(generated->cert_pem), std::move(generated->private_key_pem),
                        std::move(generated->fingerprint), port};
}

Result<void> write_identity_pem(const DeviceIdentity& identity, const fs::path& path) {
  // The texts are joined with nothing between them, so cert_pem has to end with a line break for
  // the key's BEGIN line to start a line of its own.
  std::string bytes = identity.cert_pem + identity.key_pem;
  auto written = replace_file(path, fs::path(path.string() + ".tmp"), bytes);
  // Wiped before the result is tested, so both outcomes pass through it.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!written) return quillvane::fail(written.error().cause);
  return {};
}

Result<DeviceIdentity> parse_identity_pem(std::string_view text, std::string alias, std::uint16_t port) {
  auto blocks = crypto::read_pem_blocks(text);
  if (!blocks) return quillvane::fail(blocks.error());
  const crypto::PemBlock* cert = nullptr;
  const crypto::PemBlock* key = nullptr;
  // `cert` and `key` point into `blocks`, so the vector must stay unchanged until their DER bytes
  // have been used. Labels must match exactly: a file with only an "RSA PRIVATE KEY" block is
  // reported as missing its key.
  for (const auto& b : *blocks) {
    if (cert == nullptr && b.label == "CERTIFICATE") cert = &b;
    if (key == nullptr && b.label == "PRIVATE KEY") key = &b;
  }
  if (cert == nullptr) {
    cleanse(*blocks);
    return quillvane::fail("missing CERTIFICATE block");
  }
  if (key == nullptr) {
    cleanse(*blocks);
    return quillvane::fail("missing PRIVATE KEY block");
  }
  std::string fingerprint = crypto::cert_fingerprint(cert->der);
  std::string cert_pem = crypto::write_pem("CERTIFICATE", cert->der, kCrlf);
  std::string key_pem = crypto::write_pem("PRIVATE KEY", key->der, kCrlf);
  // Only possible now: the fingerprint and both PEM texts are made from the DER bytes this
  // overwrites.
  cleanse(*blocks);
  // On failure key_pem is the remaining copy made here, so it is wiped before returning.
  if (auto usable = check_signing_key(key_pem); !usable) {
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    return quillvane::fail(usable.error().context("unusable private key"));
  }
  return DeviceIdentity{std::move(alias), std::move(cert_pem), std::move(key_pem), std::move(fingerprint), port};
}

// Copies both texts, private key included, so the result does not depend on the lifetime of
// `identity`.
TlsIdentity tls_identity(const DeviceIdentity& identity) { return {identity.cert_pem, identity.key_pem}; }

quillvane::http::server::v2::ClientInfo server_client_info(const DeviceIdentity& identity) {
  return {.alias = identity.alias,
          .version = std::string(kProtocolVersion),
          .device_model = std::string(kDeviceModel),
          .device_type = DeviceType::Headless,
          .fingerprint = identity.fingerprint};
}

// Shares its first five fields with server_client_info; change them together, or peers would see
// two descriptions of one device. The rest tells how the server is reached.
quillvane::http::RegisterDtoV2 register_info(const DeviceIdentity& identity) {
  return {.alias = identity.alias,
          .version = std::string(kProtocolVersion),
          .device_model = std::string(kDeviceModel),
          .device_type = DeviceType::Headless,
          .fingerprint = identity.fingerprint,
          .port = identity.port,
          .protocol = ProtocolType::Https,
          .download = false};
}

}  // namespace tallowmere_cli::storage
