#pragma once
// An in-memory data channel: two ends joined by one queue per direction,
// each emptied in order by a delivery task that awaits the receiving end's
// message handler, as a WebRTC stack does. A message counts in the sending
// end's buffered amount until its delivery task takes it, so a reader that
// falls behind (a full inbound queue) makes the sender's buffer grow, and
// `hold_delivery` stalls a direction outright.
//
// As with the GStreamer adapter, a message that arrives before the receiving
// end has a handler waits for one. Dropping either end closes the channel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include <quillvane/util/error.hpp>
#include <quillvane/webrtc/data_channel.hpp>

namespace quillvane::testing {

struct MemoryLink;

class MemoryDataChannel final : public webrtc::DataChannel {
 public:
  MemoryDataChannel(std::shared_ptr<MemoryLink> link, int side);
  ~MemoryDataChannel() override;

  std::string label() const override;
  Result<void> send_text(std::string_view text) override;
  Result<void> send_binary(std::span<const std::uint8_t> bytes) override;
  std::uint64_t buffered_amount() const override;
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override;
  void on_buffered_amount_low(SignalHandler handler) override;
  void on_message(MessageHandler handler) override;
  void on_open(SignalHandler handler) override;
  Result<void> close() override;

  // What this end sends stays buffered until `resume_delivery`.
  void hold_delivery();
  void resume_delivery();
  // Sends after the next `successful` ones fail with `error` (sent nothing).
  void fail_sends_after(std::size_t successful, Error error);

  // The largest buffered amount this end has had, right after a send.
  std::uint64_t peak_buffered_amount() const;
  // How often `buffered_amount` was read.
  std::size_t buffered_amount_reads() const;
  // Messages this end has sent (text and binary).
  std::size_t sent_messages() const;
  bool has_low_handler() const;

 private:
  Result<void> send(webrtc::InboundMessage message);
  std::shared_ptr<MemoryLink> link_;
  int side_;
};

struct MemoryDataChannelPair {
  std::shared_ptr<MemoryDataChannel> local;
  std::shared_ptr<MemoryDataChannel> remote;
};

// An open channel labelled `label`; its delivery tasks run on `executor`
// and end when the channel closes.
MemoryDataChannelPair memory_data_channel_pair(const boost::asio::any_io_executor& executor,
                                               std::string label = "data");

}  // namespace quillvane::testing
