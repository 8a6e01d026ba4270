// The compact SDP codec: any text decodes to UTF-8 of at most kMaxSdpSize
// bytes or is refused; a description encoded decodes back to itself.
#include <quillvane/util/utf8.hpp>
#include <quillvane/webrtc/sdp.hpp>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace webrtc = quillvane::webrtc;
  const auto text = fuzz::text_of(data, size);
  if (auto sdp = webrtc::decode_sdp(text)) {
    fuzz::require(sdp->size() <= webrtc::kMaxSdpSize, "a decoded description is bounded");
    fuzz::require(quillvane::util::is_valid_utf8(*sdp), "a decoded description is UTF-8");
  }
  if (quillvane::util::is_valid_utf8(text)) {
    auto back = webrtc::decode_sdp(webrtc::encode_sdp(text));
    fuzz::require(back && *back == text, "an encoded description decodes to itself");
  }
  return 0;
}
