/*
 * Joins two channel ends through one shared link that holds a queue, counters and handlers per
 * direction, guarded by one mutex. A send queues its message and rings that direction's doorbell;
 * the delivery task wakes, takes one message under the lock and awaits the receiver's handler
 * outside it. Holding, resuming, failing and counting only change or read the link's state.
 * Closing empties the link and wakes both tasks, which then end.
 */
#include "support/memory_data_channel.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/tracker.hpp>

namespace quillvane::testing {

namespace asio = boost::asio;
using webrtc::InboundMessage;

namespace {
// Carries nothing: the woken task reads the link's state afresh.
struct Ring {};
}  // namespace

// What one end sends and the other receives.
struct Direction {
  std::deque<InboundMessage> queue;
  std::uint64_t buffered = 0;
  std::uint64_t peak = 0;
  std::uint64_t threshold = 0;
  webrtc::DataChannel::SignalHandler low_handler;   // the sending end's
  webrtc::DataChannel::MessageHandler deliver_to;   // the receiving end's
  bool held = false;
  std::size_t sends_left = std::numeric_limits<std::size_t>::max();
  std::optional<Error> send_error;
  std::size_t sent = 0;
  mutable std::size_t reads = 0;
  async::Sender<Ring> doorbell;  // wakes the delivery task after any change
};

// Owned by both ends and by both delivery tasks, so it lives until the last of them goes.
struct MemoryLink {
  std::string label;
  mutable std::mutex mutex;
  bool closed = false;
  Direction directions[2];  // [side]: what that side sends
  async::TaskTracker tasks;

  // A full doorbell is fine: the ring already waiting makes the task look at the state after this
  // change too.
  void ring(int side) { (void)directions[side].doorbell.try_send(Ring{}); }
};

namespace {

asio::awaitable<void> deliver(std::shared_ptr<MemoryLink> link, int side, async::Receiver<Ring> doorbell) {
  for (;;) {
    std::optional<InboundMessage> message;
    webrtc::DataChannel::MessageHandler handler;
    webrtc::DataChannel::SignalHandler low;
    {
      std::lock_guard lock(link->mutex);
      if (link->closed) co_return;
      Direction& d = link->directions[side];
      if (!d.held && !d.queue.empty() && d.deliver_to) {
        message = std::move(d.queue.front());
        d.queue.pop_front();
        const std::uint64_t before = d.buffered;
        d.buffered -= message->bytes.size();
        // Fires on the way down only, when the threshold is crossed: at threshold 100, a 60-byte
        // message taken from 150 leaves 90 and fires, and the next one, starting from 90, does
        // not.
        if (before > d.threshold && d.buffered <= d.threshold) low = d.low_handler;
        handler = d.deliver_to;
      }
    }
    if (!message) {
      // A ring sent between the check above and this wait is kept in the doorbell, so no change is
      // missed.
      if (!co_await doorbell.receive()) co_return;
      continue;
    }
    // Handlers run without the lock, since they may call back into this channel, which locks the
    // same non-recursive mutex.
    if (low) low();
    co_await handler(std::move(*message));
  }
}

}  // namespace

MemoryDataChannel::MemoryDataChannel(std::shared_ptr<MemoryLink> link, int side)
    : link_(std::move(link)), side_(side) {}

MemoryDataChannel::~MemoryDataChannel() { (void)close(); }

std::string MemoryDataChannel::label() const { return link_->label; }

Result<void> MemoryDataChannel::send(InboundMessage message) {
  {
    std::lock_guard lock(link_->mutex);
    if (link_->closed) return fail("data channel closed");
    Direction& d = link_->directions[side_];
    // Checked before anything is counted, so a refused send leaves no trace; `fail_sends_after`
    // sets the error along with the limit.
    if (d.sends_left == 0) return fail(*d.send_error);
    --d.sends_left;
    d.buffered += message.bytes.size();
    d.peak = std::max(d.peak, d.buffered);
    ++d.sent;
    d.queue.push_back(std::move(message));
  }
  link_->ring(side_);
  return {};
}

Result<void> MemoryDataChannel::send_text(std::string_view text) { return send(InboundMessage::from_text(text)); }

Result<void> MemoryDataChannel::send_binary(std::span<const std::uint8_t> bytes) {
  return send(InboundMessage::from_binary(bytes));
}

std::uint64_t MemoryDataChannel::buffered_amount() const {
  std::lock_guard lock(link_->mutex);
  const Direction& d = link_->directions[side_];
  ++d.reads;
  return d.buffered;
}

void MemoryDataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  std::lock_guard lock(link_->mutex);
  link_->directions[side_].threshold = bytes;
}

void MemoryDataChannel::on_buffered_amount_low(SignalHandler handler) {
  SignalHandler old;  // destroyed outside the lock
  std::lock_guard lock(link_->mutex);
  if (link_->closed) {
    old = std::move(handler);  // a closed channel keeps no handler
    return;
  }
  old = std::exchange(link_->directions[side_].low_handler, std::move(handler));
}

void MemoryDataChannel::on_message(MessageHandler handler) {
  MessageHandler old;
  {
    std::lock_guard lock(link_->mutex);
    if (link_->closed) return;  // a closed channel keeps no handler
    // A handler belongs to the direction the other side sends in: end 0 receives from
    // `directions[1]`.
    old = std::exchange(link_->directions[1 - side_].deliver_to, std::move(handler));
  }
  // Messages queued before there was a handler are delivered now.
  link_->ring(1 - side_);
}

void MemoryDataChannel::on_open(SignalHandler handler) {
  if (handler) handler();  // open from the start
}

Result<void> MemoryDataChannel::close() {
  // What the link held is moved here and destroyed after the lock is released: a handler may own
  // the other end, whose destructor calls `close` and would lock the mutex again.
  MessageHandler released[2];
  SignalHandler low[2];
  std::deque<InboundMessage> dropped[2];
  {
    std::lock_guard lock(link_->mutex);
    if (link_->closed) return {};
    link_->closed = true;
    for (int side = 0; side < 2; ++side) {
      Direction& d = link_->directions[side];
      released[side] = std::move(d.deliver_to);
      d.deliver_to = nullptr;
      low[side] = std::move(d.low_handler);
      d.low_handler = nullptr;
      dropped[side].swap(d.queue);
      d.buffered = 0;
    }
  }
  // The tasks hold the link, and the link holds the doorbells' senders, so idle tasks would wait
  // for ever without this ring to make them see `closed`.
  link_->ring(0);
  link_->ring(1);
  return {};
}

void MemoryDataChannel::hold_delivery() {
  std::lock_guard lock(link_->mutex);
  link_->directions[side_].held = true;
}

void MemoryDataChannel::resume_delivery() {
  {
    std::lock_guard lock(link_->mutex);
    link_->directions[side_].held = false;
  }
  link_->ring(side_);
}

void MemoryDataChannel::fail_sends_after(std::size_t successful, Error error) {
  std::lock_guard lock(link_->mutex);
  link_->directions[side_].sends_left = successful;
  link_->directions[side_].send_error = std::move(error);
}

std::uint64_t MemoryDataChannel::peak_buffered_amount() const {
  std::lock_guard lock(link_->mutex);
  return link_->directions[side_].peak;
}

std::size_t MemoryDataChannel::buffered_amount_reads() const {
  std::lock_guard lock(link_->mutex);
  return link_->directions[side_].reads;
}

std::size_t MemoryDataChannel::sent_messages() const {
  std::lock_guard lock(link_->mutex);
  return link_->directions[side_].sent;
}

bool MemoryDataChannel::has_low_handler() const {
  std::lock_guard lock(link_->mutex);
  return static_cast<bool>(link_->directions[side_].low_handler);
}

MemoryDataChannelPair memory_data_channel_pair(const asio::any_io_executor& executor, std::string label) {
  auto link = std::make_shared<MemoryLink>();
  link->label = std::move(label);
  for (int side = 0; side < 2; ++side) {
    // One slot is enough, as a ring says only that something changed.
    auto [tx, rx] = async::channel<Ring>(1);
    link->directions[side].doorbell = std::move(tx);
    link->tasks.spawn(executor, deliver(link, side, std::move(rx)));
  }
  link->tasks.close();
  return {std::make_shared<MemoryDataChannel>(link, 0), std::make_shared<MemoryDataChannel>(link, 1)};
}

}  // namespace quillvane::testing
