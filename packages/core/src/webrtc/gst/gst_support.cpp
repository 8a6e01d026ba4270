/*
 * Starts GStreamer once per process and turns webrtcbin's promise-based requests into awaitable
 * results. A connection awaits `ensure_started` before it makes its elements; each request then
 * gets its own `AwaitedPromise`, and `reply` waits for the answer or the time limit. The stack's
 * thread only signals a oneshot, and the awaiting coroutine reads the reply from the promise
 * itself. `CallbackScope` marks the current thread as inside a stack callback, which the
 * connection's destructor checks before it stops the pipeline.
 */
#include "webrtc/gst/gst_support.hpp"

#include <mutex>

#include <fmt/format.h>

#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/runtime.hpp>
#include <quillvane/async/select.hpp>

namespace quillvane::webrtc::gst {

namespace asio = boost::asio;

namespace {

thread_local bool inside_callback = false;

struct Started {
  std::once_flag once;
  // Written only under `once` and read after `call_once` returns, so it needs no lock. A failure
  // stays: later calls report the same error without a new try.
  std::optional<Error> error;
};

Started& started() {
  static Started s;
  return s;
}

void start_gstreamer() {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    started().error = gerror_to_error(error, "GStreamer could not start");
    g_clear_error(&error);
    return;
  }
  const char* const needed[] = {"webrtcbin", "nicesrc", "dtlsenc", "sctpenc"};
  for (const char* name : needed) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) {
      started().error = Error(fmt::format(
          "The WebRTC stack is incomplete: GStreamer has no {} element (install gstreamer1.0-plugins-bad and "
          "gstreamer1.0-nice)",
          name));
      return;
    }
    gst_object_unref(factory);
  }
}

}  // namespace

asio::awaitable<Result<void>> ensure_started() {
  auto start = [] { std::call_once(started().once, start_gstreamer); };
  // Off the caller's thread because the first start blocks, and concurrent callers block in
  // `call_once` until it is done.
  co_await async::BlockingPool::shared().run(std::move(start));
  if (started().error) co_return fail(*started().error);
  co_return Result<void>{};
}

bool in_stack_callback() { return inside_callback; }

// Keeps the previous value so that the end of a nested scope leaves the flag set for the outer
// callback.
CallbackScope::CallbackScope() : outer_(inside_callback) { inside_callback = true; }
CallbackScope::~CallbackScope() { inside_callback = outer_; }

Error gerror_to_error(const GError* error, std::string_view fallback) {
  if (error != nullptr && error->message != nullptr && *error->message != '\0') return Error(error->message);
  return Error(std::string(fallback));
}

struct Replied {};

struct AwaitedPromise::Waiter {
  async::OneshotReceiver<Replied> replied;
};

AwaitedPromise::AwaitedPromise() : waiter_(std::make_shared<Waiter>()) {
  auto [tx, rx] = async::oneshot<Replied>();
  waiter_->replied = std::move(rx);
  // Owned by the promise, whose destroy notify deletes it, so a late answer still finds a live
  // sender.
  auto* sender = new async::OneshotSender<Replied>(std::move(tx));
  promise_ = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        CallbackScope scope;
        (void)static_cast<async::OneshotSender<Replied>*>(data)->send(Replied{});
      },
      sender, [](gpointer data) { delete static_cast<async::OneshotSender<Replied>*>(data); });
}

AwaitedPromise::~AwaitedPromise() {
  // A request still pending when the caller gives up is interrupted, so the
  // stack never answers into a promise nobody reads.
  if (!answered_) gst_promise_interrupt(promise_);
  gst_promise_unref(promise_);
}

asio::awaitable<Result<const GstStructure*>> AwaitedPromise::reply(std::string_view what) {
  auto got = co_await async::select(waiter_->replied, async::Deadline::after(kOperationLimit));
  // Index 1 is the deadline, the second argument of `select`.
  if (got.index() == 1) {
    gst_promise_interrupt(promise_);
    answered_ = true;  // interrupted once is enough
    co_return fail(fmt::format("{}: no answer from the WebRTC stack within {} s", what, kOperationLimit.count()));
  }
  if (!std::get<0>(got)) co_return fail(fmt::format("{}: the WebRTC stack dropped the request", what));
  answered_ = true;
  // Already answered: this returns at once.
  if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
    co_return fail(fmt::format("{}: the WebRTC stack dropped the request", what));
  }
  // The promise owns the reply: the returned pointer, which may be null, is valid only while this
  // `AwaitedPromise` lives.
  const GstStructure* reply = gst_promise_get_reply(promise_);
  GError* error = nullptr;
  // A refused request also counts as replied, with the reason in an "error" field; the structure
  // hands out a copy, freed here.
  if (reply != nullptr && gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr)) {
    Error e(fmt::format("{}: {}", what, gerror_to_error(error, "unknown error").text()));
    g_clear_error(&error);
    co_return fail(std::move(e));
  }
  co_return reply;
}

}  // namespace quillvane::webrtc::gst
