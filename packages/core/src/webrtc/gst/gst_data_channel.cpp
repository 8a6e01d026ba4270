#include "webrtc/gst/gst_data_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/log/log.hpp>
#include "webrtc/gst/gst_support.hpp"

namespace quillvane::webrtc::gst {

namespace asio = boost::asio;

namespace {
struct Ring {};
}  // namespace

struct ChannelState {
  explicit ChannelState(GstWebRTCDataChannel* c) : channel(c) { g_object_ref(channel); }
  ~ChannelState() { g_object_unref(channel); }
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  GstWebRTCDataChannel* const channel;
  std::string label;
  asio::any_io_executor executor;  // where the close of a flooded channel runs
  std::mutex mutex;
  bool open = false;
  bool closing = false;  // this side asked the channel to close
  bool closed = false;
  std::condition_variable closed_cv;  // for a teardown that lets a close go out
  bool detached = false;  // the adapter object is gone
  bool flooded = false;  // a message was dropped: nothing more is queued
  std::deque<InboundMessage> pending;
  std::size_t pending_bytes = 0;
  DataChannel::MessageHandler handler;
  DataChannel::SignalHandler open_handler;
  DataChannel::SignalHandler low_handler;
  GstDataChannel::ClosedHandler on_closed;
  async::Sender<Ring> doorbell;  // wakes the delivery task

  void ring() { (void)doorbell.try_send(Ring{}); }
};

namespace {

// Hands queued messages to the handler one by one, awaiting each; releases
// the handler once the channel has closed and nothing is left to deliver.
asio::awaitable<void> deliver_messages(std::shared_ptr<ChannelState> state, async::Receiver<Ring> doorbell) {
  for (;;) {
    std::optional<InboundMessage> message;
    DataChannel::MessageHandler handler;
    DataChannel::MessageHandler released;
    {
      std::lock_guard lock(state->mutex);
      if (state->detached) co_return;
      if (state->handler && !state->pending.empty()) {
        message = std::move(state->pending.front());
        state->pending.pop_front();
        state->pending_bytes -= message->bytes.size();
        handler = state->handler;
      } else if (state->closed && state->handler) {
        released = std::exchange(state->handler, nullptr);
      }
    }
    if (message) {
      co_await handler(std::move(*message));
      continue;
    }
    if (released) continue;  // destroyed here, on the runtime: the inbound queue ends
    if (!co_await doorbell.receive()) co_return;
  }
}

void note_closed(ChannelState& state) {
  DataChannel::SignalHandler low, open;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed) return;
    state.closed = true;
    state.closed_cv.notify_all();
    low = std::move(state.low_handler);
    state.low_handler = nullptr;
    open = std::move(state.open_handler);
    state.open_handler = nullptr;
    state.ring();
  }
}

// The channel closed under us (its close signal, or the association that
// carries it failed): marked closed once, and the connection told.
void report_closed(ChannelState& state) {
  GstDataChannel::ClosedHandler on_closed;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed) return;
    on_closed = state.on_closed;
  }
  note_closed(state);
  if (on_closed) on_closed(state.label);
}

// Closes a channel whose peer ran too far ahead, on the runtime (handed over
// from webrtcbin's thread, which must not close anything itself).
void close_flooded(const std::shared_ptr<ChannelState>& state) {
  asio::post(state->executor, [state] {
    log::warn(kTarget, "Closing data channel {}: the peer sent more than {} bytes ahead of the reader",
              state->label, kMaxQueuedInbound);
    gst_webrtc_data_channel_close(state->channel);
  });
}

void queue_message(const std::shared_ptr<ChannelState>& shared, InboundMessage message) {
  ChannelState& state = *shared;
  std::lock_guard lock(state.mutex);
  if (state.closed || state.detached || state.flooded) return;
  if (state.pending_bytes + message.bytes.size() > kMaxQueuedInbound) {
    state.flooded = true;
    close_flooded(shared);
    return;
  }
  state.pending_bytes += message.bytes.size();
  state.pending.push_back(std::move(message));
  state.ring();
}

// Signal handlers (webrtcbin's thread): hand over and return.

void handle_open(GstWebRTCDataChannel*, gpointer data) {
  CallbackScope scope;
  auto& state = shared_state<ChannelState>(data);
  DataChannel::SignalHandler handler;
  {
    std::lock_guard lock(state.mutex);
    if (state.open || state.closed) return;  // webrtcbin may report an accepted channel open twice
    state.open = true;
    handler = std::move(state.open_handler);
    state.open_handler = nullptr;
  }
  if (handler) handler();
}

void handle_close(GstWebRTCDataChannel*, gpointer data) {
  CallbackScope scope;
  report_closed(shared_state<ChannelState>(data));
}

void handle_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  CallbackScope scope;
  log::debug(kTarget, "Data channel {}: {}", shared_state<ChannelState>(data).label,
             gerror_to_error(error, "unknown error").text());
}

void handle_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  CallbackScope scope;
  gsize size = 0;
  const auto* p = bytes != nullptr ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  if (p == nullptr || size == 0) {
    // webrtcbin swaps the two empty kinds: a peer's empty text arrives here,
    // as an empty binary message. The transfer never sends an empty binary
    // message, so an empty one is the empty text (an end marker).
    queue_message(*static_cast<std::shared_ptr<ChannelState>*>(data), InboundMessage::from_text(""));
    return;
  }
  queue_message(*static_cast<std::shared_ptr<ChannelState>*>(data),
                InboundMessage::from_binary(std::span<const std::uint8_t>(p, size)));
}

void handle_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  CallbackScope scope;
  queue_message(*static_cast<std::shared_ptr<ChannelState>*>(data),
                InboundMessage::from_text(text != nullptr ? text : ""));
}

void handle_low(GstWebRTCDataChannel*, gpointer data) {
  CallbackScope scope;
  auto& state = shared_state<ChannelState>(data);
  DataChannel::SignalHandler handler;
  {
    std::lock_guard lock(state.mutex);
    handler = state.low_handler;
  }
  if (handler) handler();
}

}  // namespace

void mark_closed(ChannelState& state) { note_closed(state); }

void mark_lost(ChannelState& state) { report_closed(state); }

bool await_close(ChannelState& state, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state.mutex);
  if (!state.closing) return false;
  state.closed_cv.wait_until(lock, deadline, [&] { return state.closed; });
  return true;
}

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel, const asio::any_io_executor& executor,
                               ClosedHandler on_closed)
    : channel_(channel), state_(std::make_shared<ChannelState>(channel)) {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  state_->label = label != nullptr ? label : "";
  g_free(label);
  state_->on_closed = std::move(on_closed);
  state_->executor = executor;
  auto [tx, rx] = async::channel<Ring>(1);
  state_->doorbell = std::move(tx);
  // Connected before the state is read again below, so that an opening in
  // between is not missed.
  handlers_[0] = connect_shared(channel_, "on-open", G_CALLBACK(handle_open), state_);
  handlers_[1] = connect_shared(channel_, "on-close", G_CALLBACK(handle_close), state_);
  handlers_[2] = connect_shared(channel_, "on-error", G_CALLBACK(handle_error), state_);
  handlers_[3] = connect_shared(channel_, "on-message-data", G_CALLBACK(handle_data), state_);
  handlers_[4] = connect_shared(channel_, "on-message-string", G_CALLBACK(handle_string), state_);
  handlers_[5] = connect_shared(channel_, "on-buffered-amount-low", G_CALLBACK(handle_low), state_);
  GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel_, "ready-state", &ready, nullptr);
  {
    std::lock_guard lock(state_->mutex);
    if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) state_->open = true;
    if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) state_->closed = true;
  }
  tasks_.spawn(executor, deliver_messages(state_, std::move(rx)));
  tasks_.close();
}

GstDataChannel::~GstDataChannel() {
  for (gulong id : handlers_) {
    if (id != 0) g_signal_handler_disconnect(channel_, id);
  }
  MessageHandler handler;
  SignalHandler open, low;
  {
    std::lock_guard lock(state_->mutex);
    state_->detached = true;
    handler = std::exchange(state_->handler, nullptr);
    open = std::exchange(state_->open_handler, nullptr);
    low = std::exchange(state_->low_handler, nullptr);
    state_->pending.clear();
    state_->pending_bytes = 0;
    state_->ring();
  }
  tasks_.abort();  // a delivery waiting on a full inbound queue
}

std::string GstDataChannel::label() const { return state_->label; }

// webrtcbin cannot carry an empty message (measured: an empty text ends
// the channel with "Internal data stream error"; an empty binary one is
// refused), so both are refused here before they reach it.
constexpr std::string_view kEmptyMessage = "The WebRTC stack cannot send an empty message";

// Also when webrtcbin would still take the message: the channel was marked
// closed because its association failed or its connection was stopped.
constexpr std::string_view kClosedChannel = "The data channel is closed";

namespace {
bool is_closed(ChannelState& state) {
  std::lock_guard lock(state.mutex);
  return state.closed;
}
}  // namespace

Result<void> GstDataChannel::send_text(std::string_view text) {
  if (is_closed(*state_)) return fail(std::string(kClosedChannel));
  if (text.empty()) return fail(std::string(kEmptyMessage));
  if (text.find('\0') != std::string_view::npos) return fail("A text message cannot hold a NUL character");
  const std::string copy(text);
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel_, copy.c_str(), &error)) {
    Error e = gerror_to_error(error, "The data channel could not send the text message");
    g_clear_error(&error);
    return fail(std::move(e));
  }
  return {};
}

Result<void> GstDataChannel::send_binary(std::span<const std::uint8_t> bytes) {
  if (is_closed(*state_)) return fail(std::string(kClosedChannel));
  if (bytes.empty()) return fail(std::string(kEmptyMessage));
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* error = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
  g_bytes_unref(data);
  if (!sent) {
    Error e = gerror_to_error(error, "The data channel could not send the binary message");
    g_clear_error(&error);
    return fail(std::move(e));
  }
  return {};
}

std::uint64_t GstDataChannel::buffered_amount() const {
  // What a closed channel still holds will never go: nothing is left to wait for.
  if (is_closed(*state_)) return 0;
  guint64 amount = 0;
  g_object_get(channel_, "buffered-amount", &amount, nullptr);
  return amount;
}

void GstDataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void GstDataChannel::on_buffered_amount_low(SignalHandler handler) {
  SignalHandler old;  // destroyed outside the lock
  std::lock_guard lock(state_->mutex);
  if (state_->closed) {
    old = std::move(handler);  // a closed channel keeps no handler
    return;
  }
  old = std::exchange(state_->low_handler, std::move(handler));
}

void GstDataChannel::on_message(MessageHandler handler) {
  MessageHandler old;
  std::lock_guard lock(state_->mutex);
  if (state_->closed && state_->pending.empty()) {
    old = std::move(handler);  // nothing will come: the new queue ends at once
  } else {
    old = std::exchange(state_->handler, std::move(handler));
  }
  state_->ring();
}

void GstDataChannel::on_open(SignalHandler handler) {
  bool now = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->open) {
      now = true;
    } else if (!state_->closed) {
      state_->open_handler = std::move(handler);
    }
  }
  if (now && handler) handler();
}

Result<void> GstDataChannel::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  gst_webrtc_data_channel_close(channel_);
  return {};
}

}  // namespace quillvane::webrtc::gst
