#pragma once
// Bytes for files the end-to-end tests send, and the digest they compare.
#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include <quillvane/crypto/hash.hpp>

namespace tallowmere_cli::testing {

// `size` bytes of noise, the same for the same seed.
inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generate(seed);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(generate() & 0xff);
  return bytes;
}

// SHA-256 of `bytes` in lower-case hex.
inline std::string sha256_text(std::string_view bytes) {
  return quillvane::crypto::write_lower_hex(quillvane::crypto::sha256_digest(bytes));
}

}  // namespace tallowmere_cli::testing
