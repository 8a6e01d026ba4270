#pragma once
// PEM blocks (RFC 7468): reading the blocks of a text and writing one block.
// Text outside the blocks is ignored, so an identity file holding a
// certificate block followed by a key block reads as two blocks.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quillvane/util/error.hpp>

namespace quillvane::crypto {

struct PemBlock {
  std::string label;              // e.g. "CERTIFICATE", "PRIVATE KEY"
  std::vector<std::uint8_t> der;  // the decoded base64 body
  friend bool operator==(const PemBlock&, const PemBlock&) = default;
};

// Every block of `text`, in order. Lines may end in LF or CRLF; white space in
// the body is ignored. A block without its end line, or whose body is not
// base64, is an error.
[[nodiscard]] Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text);

// The first block, whatever its label; an error when there is none.
[[nodiscard]] Result<PemBlock> first_pem_block(std::string_view text);

// The first block whose label is one of `labels`; blocks of other labels
// before it are skipped. An error when there is none.
[[nodiscard]] Result<PemBlock> first_pem_block(std::string_view text, std::initializer_list<std::string_view> labels);

// The first private-key block: PKCS#8 "PRIVATE KEY", PKCS#1 "RSA PRIVATE KEY"
// or SEC1 "EC PRIVATE KEY".
[[nodiscard]] Result<PemBlock> first_private_key_block(std::string_view text);

// One block: begin line, base64 lines of 64 characters (the last shorter),
// end line, each followed by `line_end` ("\n" or "\r\n").
[[nodiscard]] std::string write_pem(std::string_view label, std::span<const std::uint8_t> der,
                                    std::string_view line_end);

}  // namespace quillvane::crypto
