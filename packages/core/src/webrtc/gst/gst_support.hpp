#pragma once
// Small pieces shared by the GStreamer adapter: starting GStreamer once,
// owning GObject references, signal handlers whose data is shared state, and
// turning a GstPromise reply into an awaitable.
//
// Every signal of webrtcbin and its data channels arrives on webrtcbin's own
// thread. A handler there only hands a value over (a try-send) and returns:
// a handler that blocks stalls the whole connection, its teardown included.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gst/gst.h>

#include <quillvane/util/error.hpp>

namespace quillvane::webrtc::gst {

inline constexpr std::string_view kTarget = "quillvane::webrtc::webrtc";

// How long webrtcbin may take to answer one operation (create an offer, set
// a description). It answers in milliseconds; this only keeps a stalled
// stack from hanging the caller.
inline constexpr std::chrono::seconds kOperationLimit{10};

// How long closing a connection waits for the close of a data channel this
// side has asked to close to go out (milliseconds with a peer that answers).
inline constexpr std::chrono::seconds kChannelCloseLimit{1};

// Once such a close is done, how long the association's last packets may
// take to leave (the answer to the peer's half of the close among them),
// and the quiet on the way out that shows they have.
inline constexpr std::chrono::milliseconds kLastPacketsLimit{500};
inline constexpr std::chrono::milliseconds kOutboundQuiet{100};

// gst_init, once per process, on the blocking pool (the first start scans
// the plugin registry). Errors: GStreamer or its WebRTC elements missing.
[[nodiscard]] boost::asio::awaitable<Result<void>> ensure_started();

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// True on a thread that is inside one of the adapter's signal handlers.
bool in_stack_callback();

// Marks the current thread as inside a signal handler while it lives.
class CallbackScope {
 public:
  CallbackScope();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  bool outer_;
};

// Connects `callback` with a heap copy of `state` as its data; the copy is
// released with the handler (after a call still running on another thread).
template <class State>
gulong connect_shared(gpointer instance, const char* signal, GCallback callback, std::shared_ptr<State> state) {
  auto* data = new std::shared_ptr<State>(std::move(state));
  return g_signal_connect_data(
      instance, signal, callback, data,
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<State>*>(p); }, GConnectFlags(0));
}

template <class State>
State& shared_state(gpointer data) {
  return **static_cast<std::shared_ptr<State>*>(data);
}

// A GstPromise whose reply is awaited; the change callback (on webrtcbin's
// thread) only hands a signal over.
class AwaitedPromise {
 public:
  AwaitedPromise();
  ~AwaitedPromise();
  AwaitedPromise(const AwaitedPromise&) = delete;
  AwaitedPromise& operator=(const AwaitedPromise&) = delete;

  GstPromise* get() const { return promise_; }

  // The reply once the stack answered, within `kOperationLimit`. Errors:
  // "{what}: {the stack's error}", "{what}: no answer from the WebRTC stack
  // within 10 s", "{what}: the WebRTC stack dropped the request".
  // The reply (possibly null) belongs to the promise.
  [[nodiscard]] boost::asio::awaitable<Result<const GstStructure*>> reply(std::string_view what);

 private:
  struct Waiter;
  GstPromise* promise_ = nullptr;
  std::shared_ptr<Waiter> waiter_;
  bool answered_ = false;
};

// The text of a GError (or a fallback) as an Error.
Error gerror_to_error(const GError* error, std::string_view fallback);

}  // namespace quillvane::webrtc::gst
