#pragma once
#include <cstddef>

namespace quillvane::webrtc::gst {

// The most bytes of received messages the adapter holds for a reader that
// falls behind; a peer that runs further ahead gets its channel closed.
inline constexpr std::size_t kMaxQueuedInbound = 64 * 1024 * 1024;

}  // namespace quillvane::webrtc::gst
