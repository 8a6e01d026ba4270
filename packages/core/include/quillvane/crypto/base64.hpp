#pragma once
// Base64 in both RFC 4648 alphabets, written and read strictly: the decoders
// refuse characters outside the alphabet, misplaced or (for the URL-safe form)
// any padding, and encodings whose unused trailing bits are not zero, so that
// every byte string has exactly one accepted text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quillvane/util/error.hpp>

namespace quillvane::crypto {

// Standard alphabet ("+", "/") with "=" padding.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// URL- and filename-safe alphabet ("-", "_"), no padding.
[[nodiscard]] std::string encode_base64_url(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_base64_url(std::string_view text);

}  // namespace quillvane::crypto
