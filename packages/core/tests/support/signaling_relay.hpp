#pragma once
// An in-memory signaling service for the WebRTC tests: each participant gets
// a `SignalingConnection`; an offer or answer it sends reaches the addressed
// participant as the service delivers it, with the sender as `peer`.
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include <quillvane/async/tracker.hpp>
#include <quillvane/webrtc/signaling.hpp>

namespace quillvane::testing {

enum class RelayAnswers {
  Deliver,  // as a service does
  Drop,     // answers never arrive
  Forge,    // every offer is answered at once by the relay itself, with `forged_sdp`
};

class SignalingRelay {
 public:
  explicit SignalingRelay(boost::asio::any_io_executor executor);
  ~SignalingRelay();
  SignalingRelay(const SignalingRelay&) = delete;
  SignalingRelay& operator=(const SignalingRelay&) = delete;

  // A new participant; its connection's dispatcher runs on `executor`.
  webrtc::signaling::SignalingConnection join(const boost::asio::any_io_executor& executor, const std::string& alias);

  void answers(RelayAnswers mode, std::string forged_sdp = {});
  std::size_t offers_relayed() const;

  struct State;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  async::TaskTracker tasks_;
};

}  // namespace quillvane::testing
