/*
 * Runs a receiving server inside the test process and lets a test disturb it: hold uploads open,
 * cancel towards the sender, or disappear. Server events reach forward_events through a channel;
 * it timestamps them and passes them on to the ReceiveApp or, for an upload meant to stall,
 * answers through read_then_hold. The coroutines and the test's own calls meet in Shared, whose
 * mutex guards the settings and the timeline. A failed start leaves its text in error_ and no
 * handle.
 */
#include "support/test_receiver.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/http/client/client.hpp>
#include <quillvane/http/client/v2.hpp>
#include <quillvane/util/error.hpp>

namespace tallowmere_cli::testing {

namespace asio = boost::asio;
namespace async = quillvane::async;
namespace hs = quillvane::http::server;

// Held by shared_ptr, so detached coroutines keep it alive themselves. `changed` announces
// stalled_session; `stop` ends the forwarding loop and the held uploads, and is separate from the
// server's own stop signal.
struct TestReceiver::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::uint64_t> stall_after;
  std::optional<std::string> stalled_session;
  TestReceiver::Timeline timeline;
  async::CancelToken stop;

  // First times are kept, last_upload and session_ended are overwritten: uploads starting at 1 s
  // and 3 s give first_upload 1 s and last_upload 3 s.
  void note(const hs::ServerEvent& event) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    if (std::holds_alternative<hs::ServerEvent::PrepareUpload>(event.value)) {
      if (!timeline.first_prepare) timeline.first_prepare = now;
    } else if (std::holds_alternative<hs::ServerEvent::UploadStarted>(event.value)) {
      if (!timeline.first_upload) timeline.first_upload = now;
      timeline.last_upload = now;
    } else if (std::holds_alternative<hs::ServerEvent::SessionEnded>(event.value)) {
      timeline.session_ended = now;
    }
  }
};

namespace {

// Takes the body up to `bytes`, then holds the upload open (its channel
// unread, its result unsent) until the receiver stops; a shorter body is
// received.
asio::awaitable<void> read_then_hold(std::shared_ptr<TestReceiver::Shared> shared, std::string session_id,
                                     std::uint64_t bytes, async::Receiver<hs::Bytes> chunks,
                                     async::OneshotSender<std::optional<std::string>> result) {
  std::uint64_t taken = 0;
  // Whole chunks are counted, so the hold can begin past the mark: with `bytes` 10000 and chunks
  // of 4096, `taken` goes 4096, 8192, 12288. A body of exactly `bytes` is held too, since the loop
  // ends before seeing its end; with 0 nothing is read.
  while (taken < bytes) {
    auto next = co_await async::select(chunks, shared->stop);
    if (next.index() == 1) co_return;
    auto& chunk = std::get<0>(next);
    if (!chunk) {  // a body shorter than that is received whole
      (void)result.send(std::nullopt);
      co_return;
    }
    taken += chunk->size();
  }
  {
    std::lock_guard lock(shared->mutex);
    // The first stalled session stays recorded; later ones are held without replacing it.
    if (!shared->stalled_session) shared->stalled_session = session_id;
  }
  shared->changed.notify_all();
  // The suspended frame keeps `chunks` and `result` alive; returning here would destroy them and
  // end the hold.
  co_await shared->stop.cancelled();
  (void)result;
}

// Hands every server event to the test application, except uploads that are
// to stall.
asio::awaitable<void> forward_events(std::shared_ptr<TestReceiver::Shared> shared,
                                     async::Receiver<hs::ServerEvent> from, async::Sender<hs::ServerEvent> to) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await async::select(from, shared->stop);
    if (next.index() == 1) co_return;
    auto& event = std::get<0>(next);
    if (!event) co_return;
    shared->note(*event);
    std::optional<std::uint64_t> stall;
    {
      // Copied out so that the mutex is not held across a co_await. Reading it for each event
      // means a change applies to uploads that start later, not to those already running.
      std::lock_guard lock(shared->mutex);
      stall = shared->stall_after;
    }
    auto* upload = std::get_if<hs::ServerEvent::UploadStarted>(&event->value);
    if (upload != nullptr && stall) {
      auto [chunks_tx, chunks_rx] = async::channel<hs::Bytes>(2);
      auto [result_tx, result_rx] = async::oneshot<std::optional<std::string>>();
      asio::co_spawn(executor,
                     read_then_hold(shared, upload->session_id, *stall, std::move(chunks_rx), std::move(result_tx)),
                     asio::detached);
      // The server gets the sending end of the chunks and the receiving end of the result, the
      // opposite ends to read_then_hold's. The event is not forwarded, so the app never sees this
      // upload, though the timeline has it.
      hs::UploadTarget target{hs::UploadTarget::Stream{std::move(chunks_tx), std::move(result_rx)}};
      (void)upload->reply.send(std::move(target));
      continue;
    }
    if (!co_await to.send(std::move(*event))) co_return;
  }
}

// False covers both a client that could not be created and a cancel that failed to go out.
asio::awaitable<bool> send_receiver_cancel(quillvane::crypto::GeneratedIdentity identity, std::string host,
                                           std::uint16_t port, std::string session_id) {
  auto client = quillvane::http::client::create_client_v2(identity.private_key_pem, identity.cert_pem, std::nullopt,
                                                          std::chrono::seconds(5));
  if (!client) co_return false;
  auto sent = co_await quillvane::http::client::send_cancel(std::move(*client), quillvane::model::ProtocolType::Https,
                                                           std::move(host), port, std::move(session_id));
  co_return sent.has_value();
}

asio::awaitable<void> wait_stopped_at_most(hs::ServerHandle handle, std::chrono::seconds limit) {
  auto [done_tx, done_rx] = async::oneshot<std::monostate>();
  // Captures nothing, because captures would live in the lambda object, gone once this function
  // returns, while parameters live in the coroutine's own frame. The waiter may outlast the limit.
  auto waiter = [](hs::ServerHandle h, async::OneshotSender<std::monostate> done) -> asio::awaitable<void> {
    co_await hs::wait_stopped(h);
    done.send({});
  };
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, waiter(std::move(handle), std::move(done_tx)), asio::detached);
  (void)co_await async::select(done_rx, async::Deadline::after(limit));
}

}  // namespace

TestReceiver::TestReceiver(Options options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  start();
}

TestReceiver::TestReceiver(const quillvane::testing::NetnsHosts& hosts, int host, Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  // All of start() runs inside the host, so the runtime is created there too, not just the server.
  hosts.run_in(host, [this] { start(); });
}

void TestReceiver::start() {
  if (options_.identity) {
    identity_ = *options_.identity;
  } else {
    auto made = quillvane::crypto::generate_identity();
    if (!made) {
      error_ = quillvane::error_chain_text(made.error());
      return;
    }
    identity_ = std::move(*made);
  }
  runtime_ = std::make_unique<async::Runtime>();
  auto [server_tx, server_rx] = async::channel<hs::ServerEvent>(16);
  auto [app_tx, app_rx] = async::channel<hs::ServerEvent>(16);
  // The app and the forwarder are set up before the server starts, so its first events already
  // have a reader.
  app_ = std::make_unique<quillvane::receive_testing::ReceiveApp>(runtime_->executor(), std::move(app_rx), dir_.path());
  asio::co_spawn(runtime_->executor(), forward_events(shared_, std::move(server_rx), std::move(app_tx)),
                 asio::detached);

  auto [stop_tx, stop_rx] = hs::stop_signal();
  hs::ReceiveSettings receive{.pin = options_.pin, .events = std::move(server_tx), .verify_checksum = true};
  hs::ClientInfo info{.alias = options_.alias,
                      .version = "2.2",
                      .device_model = std::string("Test"),
                      .device_type = quillvane::model::DeviceType::Headless,
                      .fingerprint = options_.claimed_fingerprint.value_or(identity_.fingerprint)};
  std::optional<hs::TlsIdentity> tls;
  if (!options_.plain_http) tls = hs::TlsIdentity{identity_.cert_pem, identity_.private_key_pem};
  auto started = runtime_->block_on(hs::start_server(options_.port, std::move(tls), std::move(info), nullptr,
                                                     std::move(receive),
                                                     hs::WebShareConfig::default_config(), std::move(stop_rx)));
  if (!started) {
    error_ = quillvane::error_chain_text(started.error());
    return;
  }
  port_ = started->port;
  // handle_ and stop_ are filled only on success; vanish() relies on that to do nothing after a
  // failed start.
  handle_.emplace(std::move(*started));
  stop_.emplace(std::move(stop_tx));
}

// The order matters: vanish() needs the runtime to wait for the server, the cancel then releases
// the forwarder and held uploads, and the app goes before the runtime whose executor it was given.
TestReceiver::~TestReceiver() {
  vanish();
  shared_->stop.cancel();
  app_.reset();
  runtime_.reset();
}

void TestReceiver::stall_uploads_after(std::uint64_t bytes) {
  std::lock_guard lock(shared_->mutex);
  shared_->stall_after = bytes;
}

std::optional<std::string> TestReceiver::wait_stalled(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  // The predicate also covers a stall that came before this call, which returns at once; a timeout
  // gives nullopt.
  shared_->changed.wait_for(lock, timeout, [&] { return shared_->stalled_session.has_value(); });
  return shared_->stalled_session;
}

bool TestReceiver::cancel_to(const std::string& host, std::uint16_t port, const std::string& session_id) {
  // The receiver forgets the session on its own side first, then tells the sender, using its own
  // certificate.
  if (handle_) (void)hs::clear_session(*handle_, session_id);
  return runtime_->block_on(send_receiver_cancel(identity_, host, port, session_id));
}

// Resetting stop_ makes a second call, such as the destructor's, return at once. Uploads held by
// read_then_hold are not released here, so the wait is bounded to 5 seconds.
void TestReceiver::vanish() {
  if (!stop_ || !handle_ || !runtime_) return;
  stop_->send({});
  stop_.reset();
  runtime_->block_on(wait_stopped_at_most(*handle_, std::chrono::seconds(5)));
}

TestReceiver::Timeline TestReceiver::timeline() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->timeline;
}

// Clears only the times, so the next prepare or upload counts as the first again; the stall
// setting and stalled session remain.
void TestReceiver::reset_timeline() {
  std::lock_guard lock(shared_->mutex);
  shared_->timeline = {};
}

}  // namespace tallowmere_cli::testing
