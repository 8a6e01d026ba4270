// Both base64 alphabets: a text the strict decoders accept encodes back to
// itself (every byte string has one accepted text), and bytes encode to a
// text that decodes back to them.
#include <quillvane/crypto/base64.hpp>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace crypto = quillvane::crypto;
  const auto text = fuzz::text_of(data, size);
  if (auto bytes = crypto::decode_base64_url(text))
    fuzz::require(crypto::encode_base64_url(*bytes) == text, "base64url decode then encode gives the text");
  if (auto bytes = crypto::decode_base64(text))
    fuzz::require(crypto::encode_base64(*bytes) == text, "base64 decode then encode gives the text");
  const std::span<const std::uint8_t> raw(data, size);
  auto url = crypto::decode_base64_url(crypto::encode_base64_url(raw));
  fuzz::require(url && std::equal(url->begin(), url->end(), raw.begin(), raw.end()), "base64url round trip");
  auto standard = crypto::decode_base64(crypto::encode_base64(raw));
  fuzz::require(standard && std::equal(standard->begin(), standard->end(), raw.begin(), raw.end()),
                "base64 round trip");
  return 0;
}
