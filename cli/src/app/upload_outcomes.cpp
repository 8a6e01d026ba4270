// The uploads whose outcome a run's loop waits for.
#include "app/upload_outcomes.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallowmere_cli::app {

namespace asio = boost::asio;

AppEvent::FileOutcome settle_upload(WatchedUpload& upload, std::optional<std::optional<UploadFailure>> got) {
  std::optional<UploadFailure> error = got ? std::move(*got) : UploadFailure{.text = "Upload aborted"};
  if (!error) {
    // The server has checked the size and, when the sender gave one, the
    // checksum; the file takes its final name only now.
    quillvane::Result<std::string> named = upload.file.finish(upload.size);
    if (!named) error = UploadFailure{.text = quillvane::error_chain_text(named.error())};
  } else {
    upload.file.remove();
  }
  return AppEvent::FileOutcome{
      .session_id = std::move(upload.session_id),
      .file_id = std::move(upload.attempt.file_id),
      .error = std::move(error),
      .attempt = upload.attempt.attempt,
  };
}

UploadOutcomes::UploadOutcomes() {
  auto [tx, rx] = quillvane::async::oneshot<std::optional<UploadFailure>>();
  never_tx_ = std::move(tx);
  never_ = std::move(rx);
}

void UploadOutcomes::watch(WatchedUpload upload) { watched_.push_back(std::move(upload)); }

UploadOutcome& UploadOutcomes::oldest() { return watched_.empty() ? never_ : watched_.front().outcome; }

AppEvent::FileOutcome UploadOutcomes::settle_oldest(std::optional<std::optional<UploadFailure>> got) {
  WatchedUpload upload = std::move(watched_.front());
  watched_.pop_front();
  return settle_upload(upload, std::move(got));
}

std::vector<AppEvent::FileOutcome> UploadOutcomes::settle_arrived() {
  std::vector<AppEvent::FileOutcome> settled;
  for (auto it = watched_.begin(); it != watched_.end();) {
    auto got = it->outcome.try_receive();
    if (!got && got.error() == quillvane::async::ReceiveStatus::empty) {
      ++it;
      continue;
    }
    std::optional<std::optional<UploadFailure>> outcome;
    if (got) outcome.emplace(std::move(*got));
    settled.push_back(settle_upload(*it, std::move(outcome)));
    it = watched_.erase(it);
  }
  return settled;
}

std::vector<WatchedUpload> UploadOutcomes::take_all() {
  std::vector<WatchedUpload> all(std::make_move_iterator(watched_.begin()), std::make_move_iterator(watched_.end()));
  watched_.clear();
  return all;
}

namespace {

// The server answers the sender once its handler has ended, which is queued
// behind the wake-up that brought the outcome: letting it go first sends the
// answer before the file's rename (measured: the other way round, the rename
// came between the file's last write and its answer).
asio::awaitable<void> after_the_answer() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

asio::awaitable<AppEvent::FileOutcome> settle_oldest_upload(UploadOutcomes& uploads,
                                                            std::optional<std::optional<UploadFailure>> got) {
  co_await after_the_answer();
  co_return uploads.settle_oldest(std::move(got));
}

asio::awaitable<AppEvent> select_app_event(LoopSources& sources, UploadOutcomes& uploads) {
  auto selected = co_await select_loop_event(sources, uploads.oldest());
  if (selected.index() == 1) {
    std::optional<std::optional<UploadFailure>> got = std::move(std::get<1>(selected));
    AppEvent::FileOutcome outcome = co_await settle_oldest_upload(uploads, std::move(got));
    AppEvent event(std::move(outcome));
    co_return event;
  }
  co_return std::move(std::get<0>(selected));
}

asio::awaitable<void> watch_upload_task(quillvane::async::Sender<AppEvent> events, WatchedUpload upload) {
  std::optional<std::optional<UploadFailure>> got = co_await upload.outcome.receive();
  co_await after_the_answer();
  AppEvent event(settle_upload(upload, std::move(got)));
  (void)co_await events.send(std::move(event));
}

void hand_over_uploads(UploadOutcomes& uploads, RunTasks& tasks) {
  for (WatchedUpload& upload : uploads.take_all()) tasks.spawn(watch_upload_task(tasks.events, std::move(upload)));
}

}  // namespace tallowmere_cli::app
