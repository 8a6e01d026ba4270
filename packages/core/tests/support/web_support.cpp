/*
 * Answers web-share events from one detached coroutine that takes them off a channel of eight,
 * reports each to the callback, records it and then replies as the options say. The coroutine and
 * the object share only the mutex-guarded record, so seen() and count() may be called from another
 * thread while events still arrive.
 */
#include "support/web_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quillvane::web_testing {

namespace hs = http::server;
namespace asio = boost::asio;

WebShareApp::WebShareApp(async::Runtime& runtime, Options options) : shared_(std::make_shared<Shared>()) {
  auto [tx, rx] = async::channel<hs::WebShareEvent>(8);
  sender_ = std::move(tx);
  auto shared = shared_;
  // Everything the coroutine needs comes in as a parameter, not a capture: parameters live in its
  // frame, while captures would die with this lambda when the constructor returns.
  auto run = [](std::shared_ptr<Shared> shared, Options options,
                async::Receiver<hs::WebShareEvent> events) -> asio::awaitable<void> {
    while (auto event = co_await events.receive()) {
      if (auto* open = std::get_if<hs::WebShareEvent::PrepareDownload>(&event->value)) {
        SeenEvent seen{SeenEvent::Kind::PrepareDownload, open->session_id, open->user_agent, {}};
        if (options.on_event) options.on_event(seen);
        {
          // Recorded before the reply goes out, so a test that has received the reply already
          // finds the event in seen().
          std::lock_guard lock(shared->mutex);
          shared->seen.push_back(seen);
        }
        (void)open->reply.send(options.accept);
      } else if (auto* file = std::get_if<hs::WebShareEvent::DownloadFile>(&event->value)) {
        SeenEvent seen{SeenEvent::Kind::DownloadFile, file->session_id, std::nullopt, file->file_id};
        if (options.on_event) options.on_event(seen);
        {
          std::lock_guard lock(shared->mutex);
          shared->seen.push_back(seen);
        }
        auto path = options.paths.find(file->file_id);
        if (path == options.paths.end()) continue;  // drops the reply
        (void)file->reply.send(model::FileContentSource::from_path(path->second));
      }
    }
  };
  asio::co_spawn(runtime.executor(), run(std::move(shared), std::move(options), std::move(rx)), asio::detached);
}

std::vector<SeenEvent> WebShareApp::seen() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->seen;
}

std::size_t WebShareApp::count(SeenEvent::Kind kind) const {
  std::lock_guard lock(shared_->mutex);
  std::size_t n = 0;
  for (const auto& e : shared_->seen)
    if (e.kind == kind) ++n;
  return n;
}

}  // namespace quillvane::web_testing
