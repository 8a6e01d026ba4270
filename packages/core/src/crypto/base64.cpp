/*
 * Converts bytes to and from base64 in two alphabets: the standard one with padding, the URL one
 * without. Both encoders share one loop over groups of three bytes, and both decoders check
 * padding their own way before handing the bare symbols to one bit accumulator. Decoding is
 * strict, so each byte sequence has a single accepted text per alphabet, and bad input comes back
 * as a failed Result with the offset where a symbol or padding is at fault.
 */
#include <quillvane/crypto/base64.hpp>

#include <fmt/format.h>

#include <array>

namespace quillvane::crypto {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse_of(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet; valid entries are 0 to 63.
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse_of(kStandard);
constexpr auto kUrlSafeReverse = reverse_of(kUrlSafe);

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Exact with padding, an upper bound without: 4 bytes reserve 8 characters, of which the
  // unpadded form uses 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One leftover byte gives two symbols and two leftover bytes give three, the missing low bits
  // being zero.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string symbol_text(char c) {
  auto u = static_cast<unsigned char>(c);
  // Bytes that don't print are shown in hex, so a newline appears as 0x0A.
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("0x{:02X}", u);
}

// Decodes `text`, which carries no padding any more.
Result<std::vector<std::uint8_t>> decode_unpadded(std::string_view text, const std::array<std::int8_t, 256>& reverse) {
  // A single symbol past a group of four holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail("Invalid base64 length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::int8_t v = reverse[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail(fmt::format("Invalid base64 symbol {} at offset {}", symbol_text(text[i]), i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written out. For "TWE" the values 19, 22 and 4 give byte 77
      // with 6 left over, then byte 97 with 0 left; "TWF" would leave 1 and is refused below.
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over must be zero, or two texts would decode alike.
  if (acc != 0)
    return fail(fmt::format("Invalid last base64 symbol {} at offset {}", symbol_text(text.back()), text.size() - 1));
  return out;
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string encode_base64_url(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid base64 length");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two signs are stripped, so "A===" leaves "A=" and fails the next check.
  std::string_view body = text.substr(0, text.size() - padding);
  if (auto pos = body.find('='); pos != std::string_view::npos)
    return fail(fmt::format("Invalid base64 padding at offset {}", pos));
  return decode_unpadded(body, kStandardReverse);
}

Result<std::vector<std::uint8_t>> decode_base64_url(std::string_view text) {
  // Padding is refused here even where it would complete a group of four.
  if (auto pos = text.find('='); pos != std::string_view::npos)
    return fail(fmt::format("Invalid base64 padding at offset {}", pos));
  return decode_unpadded(text, kUrlSafeReverse);
}

}  // namespace quillvane::crypto
