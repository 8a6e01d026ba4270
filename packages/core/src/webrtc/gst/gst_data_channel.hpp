#pragma once
// A data channel of webrtcbin behind the core's `DataChannel`.
//
// webrtcbin delivers messages on its own thread as fast as the network
// brings them and has no way to hold them back (measured: a handler that
// blocks only piles them up inside the stack and stalls its teardown). So
// its handlers copy each message into a queue of this adapter and return; a
// delivery task on the runtime hands them, in order, to the message handler
// and awaits each. Messages that come before a handler is installed wait in
// the queue. A peer that runs more than `kMaxQueuedInbound` bytes ahead of
// the reader gets its channel closed rather than exhausting memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <gst/webrtc/webrtc.h>

#include <quillvane/async/tracker.hpp>
#include <quillvane/webrtc/data_channel.hpp>
#include "webrtc/gst/inbound_limit.hpp"

namespace quillvane::webrtc::gst {

struct ChannelState;

class GstDataChannel final : public DataChannel {
 public:
  using ClosedHandler = std::function<void(const std::string& label)>;

  // Takes a reference to `channel` and connects its signals at once. Its
  // delivery task runs on `executor`. `on_closed` is called (on webrtcbin's
  // thread) when the channel closes.
  GstDataChannel(GstWebRTCDataChannel* channel, const boost::asio::any_io_executor& executor, ClosedHandler on_closed);
  ~GstDataChannel() override;
  GstDataChannel(const GstDataChannel&) = delete;
  GstDataChannel& operator=(const GstDataChannel&) = delete;

  std::string label() const override;
  Result<void> send_text(std::string_view text) override;
  Result<void> send_binary(std::span<const std::uint8_t> bytes) override;
  std::uint64_t buffered_amount() const override;
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override;
  void on_buffered_amount_low(SignalHandler handler) override;
  void on_message(MessageHandler handler) override;
  void on_open(SignalHandler handler) override;
  Result<void> close() override;

  // For the connection's teardown: the channel counts as closed from now on.
  const std::shared_ptr<ChannelState>& state() const { return state_; }

 private:
  GstWebRTCDataChannel* channel_;
  std::shared_ptr<ChannelState> state_;
  gulong handlers_[6] = {};
  async::TaskTracker tasks_;  // the delivery task
};

// Marks the channel closed: queued messages are still delivered, then the
// message handler is released. `mark_closed` is for the connection's own
// teardown; `mark_lost` is for a channel the peer's side ended (its
// association failed), and tells the connection as the channel's own close
// signal does.
void mark_closed(ChannelState& state);
void mark_lost(ChannelState& state);

// When this side has asked the channel to close (`close`), waits until the
// close is done or `deadline` passes: the close goes out to the peer only
// while the connection still runs. True when this side asked.
bool await_close(ChannelState& state, std::chrono::steady_clock::time_point deadline);

}  // namespace quillvane::webrtc::gst
