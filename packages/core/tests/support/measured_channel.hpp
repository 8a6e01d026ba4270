/*
 * Puts a thin layer over another channel for tests that check how a sender paces itself. Both send
 * methods forward first and pass the result to one shared step, which updates two atomic counters,
 * so a test may read them while another thread is sending. Every other call, handler registration
 * included, goes straight to the wrapped channel.
 */
#pragma once
// A data channel that passes everything to another one and records what a
// sender did with it: the bytes sent and the largest buffered amount seen
// right after a send.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include <quillvane/webrtc/data_channel.hpp>

namespace quillvane::testing {

class MeasuredChannel final : public webrtc::DataChannel {
 public:
  explicit MeasuredChannel(webrtc::DataChannel& inner) : inner_(inner) {}

  std::string label() const override { return inner_.label(); }
  Result<void> send_text(std::string_view text) override { return note(inner_.send_text(text), text.size()); }
  Result<void> send_binary(std::span<const std::uint8_t> bytes) override {
    return note(inner_.send_binary(bytes), bytes.size());
  }
  std::uint64_t buffered_amount() const override { return inner_.buffered_amount(); }
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override {
    inner_.set_buffered_amount_low_threshold(bytes);
  }
  void on_buffered_amount_low(SignalHandler handler) override { inner_.on_buffered_amount_low(std::move(handler)); }
  void on_message(MessageHandler handler) override { inner_.on_message(std::move(handler)); }
  void on_open(SignalHandler handler) override { inner_.on_open(std::move(handler)); }
  Result<void> close() override { return inner_.close(); }

  std::uint64_t bytes_sent() const { return sent_; }
  std::uint64_t peak_buffered_amount() const { return peak_; }

 private:
  Result<void> note(Result<void> sent, std::size_t size) {
    if (sent) {
      sent_ += size;
      const std::uint64_t now = inner_.buffered_amount();
      std::uint64_t seen = peak_.load();
      // A failed exchange reloads `seen`, so the peak only grows: with 300 now and 200 seen, a
      // rival that stores 400 first ends the loop.
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
    }
    return sent;
  }

  // Not owned: the wrapped channel must outlive this object.
  webrtc::DataChannel& inner_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> peak_{0};
};

}  // namespace quillvane::testing
