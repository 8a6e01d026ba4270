#pragma once
// SHA-256 digests, the hexadecimal forms the protocol uses (checksums in lower
// case, fingerprints in upper case) and the Unix clock the token check reads.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <quillvane/util/error.hpp>

namespace quillvane::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);
[[nodiscard]] Sha256Digest sha256_digest(std::string_view bytes);

// The checksum form of a file's content: 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Two lower-case hexadecimal digits per byte, no separators.
[[nodiscard]] std::string write_lower_hex(std::span<const std::uint8_t> bytes);
// Two upper-case hexadecimal digits per byte, no separators.
[[nodiscard]] std::string write_upper_hex(std::span<const std::uint8_t> bytes);

// SHA-256 over data that arrives in pieces (an upload being received).
// Move-only; `finish` may be called once, after which the hasher is spent.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  [[nodiscard]] Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whole seconds since 1970-01-01 00:00:00 UTC, or an error when the system
// clock reads earlier than that.
[[nodiscard]] Result<std::uint64_t> unix_time_now();

}  // namespace quillvane::crypto
