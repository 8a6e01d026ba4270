/*
 * Lets a select wait for a deadline with a timer per watch, owned by the returned handle; the wake
 * fires only on expiry, because a cancelled wait completes with an error.
 */
#include <quillvane/async/select.hpp>

#include <boost/asio/steady_timer.hpp>

namespace quillvane::async {

detail::WatchHandle SelectSource<Deadline>::watch(Deadline& d, detail::WakePtr wake,
                                                  const asio::any_io_executor& executor) {
  auto timer = std::make_unique<asio::steady_timer>(executor, d.at);
  timer->async_wait([wake = std::move(wake)](const boost::system::error_code& ec) {
    if (!ec) wake->fire();
  });
  // Destroying the timer cancels its wait.
  return detail::WatchHandle([timer = std::move(timer)]() mutable { timer.reset(); });
}

}  // namespace quillvane::async
