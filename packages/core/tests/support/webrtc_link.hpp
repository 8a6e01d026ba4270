#pragma once
// Two peer connections of the core on two test hosts joined by veth
// (198.18.0.11 and .12, host candidates only, no STUN), each made on a
// runtime whose threads live in its host's namespace, and the data channel
// "data" open between them: `offerer_channel` on host 1 (it made the
// offer), `answerer_channel` on host 2 (accepted). The offer and the answer
// travel in the compact SDP form.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/runtime.hpp>
#include <quillvane/webrtc/connection.hpp>
#include "support/netns.hpp"

namespace quillvane::testing {

class WebRtcLink {
 public:
  // Builds the hosts and connects; check `ok()`.
  WebRtcLink();
  ~WebRtcLink();  // closes both connections
  WebRtcLink(const WebRtcLink&) = delete;
  WebRtcLink& operator=(const WebRtcLink&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Runs `task` on host 1's runtime and waits for it (from the test thread).
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime1_->block_on(std::move(task));
  }
  async::Runtime& runtime(int host) { return host == 1 ? *runtime1_ : *runtime2_; }

  webrtc::PeerConnectionSetup offerer{};
  webrtc::PeerConnectionSetup answerer{};
  std::shared_ptr<webrtc::DataChannel> offerer_channel{};
  std::shared_ptr<webrtc::DataChannel> answerer_channel{};
  std::string offer_sdp{};   // as set on the answerer
  std::string answer_sdp{};  // as set on the offerer

 private:
  NetnsHosts hosts_{2};
  std::unique_ptr<async::Runtime> runtime1_;
  std::unique_ptr<async::Runtime> runtime2_;
  std::string error_;
};

// Peak resident memory of this process (VmHWM), in KiB.
long peak_rss_kib();

// The steps of a connection, shared by the link, the peer program and the
// tests with a peer process. Descriptions travel in the compact form
// (`encode_sdp`), taken once ICE gathering is complete.
boost::asio::awaitable<Result<std::string>> compact_offer(webrtc::PeerConnection& connection);
boost::asio::awaitable<Result<std::string>> compact_answer(webrtc::PeerConnection& connection,
                                                           std::string compact_offer);
boost::asio::awaitable<Result<void>> apply_compact_answer(webrtc::PeerConnection& connection,
                                                          std::string compact_answer);

// Hands every remote channel labelled "data" over once it is open.
async::Receiver<std::shared_ptr<webrtc::DataChannel>> accept_data_channel(webrtc::PeerConnection& connection);

struct Opened {};
// Yields once `channel` is open.
async::Receiver<Opened> open_signal(webrtc::DataChannel& channel);

}  // namespace quillvane::testing
