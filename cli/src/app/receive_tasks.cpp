// The tasks of a receive: the progress forwarder of a large file's upload,
// and the task that tells the sender of a user's cancel.
#include <chrono>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quillvane/http/client/client.hpp>
#include <quillvane/http/client/v2.hpp>

#include "app/receive.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace client = quillvane::http::client;

constexpr std::chrono::seconds kCancelRequestTimeout{5};
// The status line shows the counts every 250 ms; a large file's writer
// reports one for every piece it writes.
constexpr std::chrono::milliseconds kProgressPause{100};

}  // namespace

asio::awaitable<void> forward_receive_progress(quillvane::async::Receiver<std::uint64_t> progress, ByteCounter counter,
                                               std::uint64_t size) {
  // Taking the counts at most every 100 ms keeps this task from waking for
  // every piece, which costs the transfer itself; what the writer offers into
  // the full channel meanwhile is dropped, and no count is missed for that,
  // as each is the whole number of bytes written so far.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (std::optional<std::uint64_t> written = co_await progress.receive()) {
    std::uint64_t latest = *written;
    for (auto more = progress.try_receive(); more; more = progress.try_receive()) latest = *more;
    counter->store(latest, std::memory_order_relaxed);
    if (latest >= size) continue;  // all written: only the channel's end is left
    pause.expires_after(kProgressPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> cancel_receive_task(std::string session_id, IncomingSender sender,
                                          std::shared_ptr<quillvane::http::server::ServerHandle> server,
                                          std::shared_ptr<const storage::DeviceIdentity> identity) {
  if (server) (void)quillvane::http::server::clear_session(*server, session_id);
  if (!identity) co_return;
  std::optional<std::string> expected_fingerprint;
  if (sender.https) expected_fingerprint = sender.fingerprint;
  auto made = client::create_client_v2(identity->key_pem, identity->cert_pem, std::move(expected_fingerprint),
                                       std::chrono::duration_cast<client::Duration>(kCancelRequestTimeout));
  if (!made) co_return;
  const quillvane::model::ProtocolType protocol =
      sender.https ? quillvane::model::ProtocolType::Https : quillvane::model::ProtocolType::Http;
  (void)co_await client::send_cancel(std::move(*made), protocol, std::move(sender.host), sender.port,
                                     std::move(session_id));
}

}  // namespace tallowmere_cli::app
