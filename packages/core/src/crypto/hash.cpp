/*
 * Computes SHA-256 digests, either in one call or piece by piece through Sha256Hasher, writes
 * bytes as hex, and reads the system clock as Unix seconds. The text overloads view the characters
 * as bytes without copying them and join the same path as the byte versions. A hasher serves one
 * digest: construct it, update it as often as needed, then finish it once.
 */
#include <quillvane/crypto/hash.hpp>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <new>

#include <quillvane/crypto/openssl.hpp>

namespace quillvane::crypto {
namespace {

std::string write_hex(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half comes first: with lower-case digits 0xa7 becomes "a7".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest;
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

Sha256Digest sha256_digest(std::string_view bytes) { return sha256_digest(as_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return write_lower_hex(sha256_digest(bytes)); }

std::string write_lower_hex(std::span<const std::uint8_t> bytes) { return write_hex(bytes, "0123456789abcdef"); }

std::string write_upper_hex(std::span<const std::uint8_t> bytes) { return write_hex(bytes, "0123456789ABCDEF"); }

namespace {
// The fetched digest is kept for the life of the process and shared by all hashers. If the fetch
// fails, the built-in handle is used instead.
const EVP_MD* sha256_md() {
  // Fetched once: an implicit fetch on every init costs a provider lookup.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}
}  // namespace

struct Sha256Hasher::State {
  EvpMdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  // Only allocation can fail here, which is reported like a failed `new`.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), sha256_md(), nullptr) != 1) throw std::bad_alloc();
}
// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
// A moved-from hasher has no state, so it may only be destroyed or assigned to.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

void Sha256Hasher::update(std::string_view bytes) { update(as_bytes(bytes)); }

// Closes the context without starting it again, so further updates need a new hasher.
Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &size);
  return digest;
}

Result<std::uint64_t> unix_time_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Checked before the cast below, where a negative count would wrap to a huge unsigned time.
  if (since.count() < 0) {
    auto early = std::chrono::duration_cast<std::chrono::duration<double>>(-since);
    return fail(fmt::format("System clock is {:.3f} s earlier than 1970-01-01 00:00:00 UTC", early.count()));
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace quillvane::crypto
