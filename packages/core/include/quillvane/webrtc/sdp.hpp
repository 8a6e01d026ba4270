#pragma once
// The compact text form in which session descriptions travel through the
// signaling service: the SDP text as a zlib stream (RFC 1950) at the best
// compression, written in URL-safe base64 without padding.
#include <cstddef>
#include <string>
#include <string_view>

#include <quillvane/util/error.hpp>

namespace quillvane::webrtc {

inline constexpr int kSdpZlibLevel = 9;                 // zlib header 78 DA
inline constexpr std::size_t kSdpReadBuffer = 32768;    // input read per inflate step
// A longer decompressed description is refused, so that a small compact text
// from any participant of the signaling service cannot exhaust memory.
inline constexpr std::size_t kMaxSdpSize = 1024 * 1024;

// Compresses in memory, which cannot fail: zlib running out of memory throws
// std::bad_alloc, as any allocation would, and any other zlib failure is a
// fault of this build (std::logic_error, "Failed to compress SDP: {}").
[[nodiscard]] std::string encode_sdp(std::string_view sdp);

// Errors: "Base64 decode of SDP failed: {}" and "Failed to decompress SDP: {}"
// (a corrupt or truncated stream, more than `kMaxSdpSize` bytes, or bytes
// that are not UTF-8).
[[nodiscard]] Result<std::string> decode_sdp(std::string_view encoded);

}  // namespace quillvane::webrtc
