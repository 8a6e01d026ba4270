#pragma once
// The uploads of a run whose outcome the server has yet to give, followed by
// the mode's loop itself: a task per upload cost a small file more than its
// transfer. The loop waits on the outcome of the oldest upload (uploads come
// one after another as a rule) and takes those of any others on its tick;
// a file received whole then takes its final name, any other is removed, and
// the outcome is the loop's `FileOutcome` event. What is still followed when
// the loop ends is handed to tasks that finish it the same way.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/oneshot.hpp>
#include <quillvane/http/server/receive.hpp>

#include "app/app_event.hpp"
#include "app/incoming.hpp"
#include "app/run_tasks.hpp"
#include "file_names.hpp"

namespace tallowmere_cli::app {

using UploadOutcome = quillvane::async::OneshotReceiver<std::optional<UploadFailure>>;

// One upload attempt written to its temporary file, until its outcome.
struct WatchedUpload {
  IncompleteFile file;
  std::uint64_t size = 0;  // offered
  std::string session_id;
  UploadAttempt attempt;
  UploadOutcome outcome;
};

// The end of one watched upload once the server has given its outcome (none
// when it dropped the one-shot: "Upload aborted"): a file received whole,
// `size` bytes, takes its free final name; any other is removed.
[[nodiscard]] AppEvent::FileOutcome settle_upload(WatchedUpload& upload,
                                                  std::optional<std::optional<UploadFailure>> got);

class UploadOutcomes {
 public:
  UploadOutcomes();

  void watch(WatchedUpload upload);

  // The loop's source: the outcome of the oldest upload followed; never
  // ready while none is.
  [[nodiscard]] UploadOutcome& oldest();

  // The oldest upload's end, with the outcome its source gave.
  [[nodiscard]] AppEvent::FileOutcome settle_oldest(std::optional<std::optional<UploadFailure>> got);

  // The ends of the uploads whose outcome has arrived, in the order they
  // started.
  [[nodiscard]] std::vector<AppEvent::FileOutcome> settle_arrived();

  // Every upload still followed, in order; none is left here.
  [[nodiscard]] std::vector<WatchedUpload> take_all();

  [[nodiscard]] bool empty() const { return watched_.empty(); }

 private:
  std::deque<WatchedUpload> watched_;
  UploadOutcome never_;
  quillvane::async::OneshotSender<std::optional<UploadFailure>> never_tx_;  // keeps `never_` waiting
};

// The oldest upload's end once the outcome its source gave has let the
// server answer the sender first.
[[nodiscard]] boost::asio::awaitable<AppEvent::FileOutcome> settle_oldest_upload(
    UploadOutcomes& uploads, std::optional<std::optional<UploadFailure>> got);

// The next event of the loop's sources, or the end of the oldest upload
// followed as its `FileOutcome`.
[[nodiscard]] boost::asio::awaitable<AppEvent> select_app_event(LoopSources& sources, UploadOutcomes& uploads);

// Waits for one upload's outcome, then posts its end as `FileOutcome`: for
// the uploads still followed when a run's loop ends.
[[nodiscard]] boost::asio::awaitable<void> watch_upload_task(quillvane::async::Sender<AppEvent> events,
                                                             WatchedUpload upload);

// Hands every upload still followed to a `watch_upload_task` of the run.
void hand_over_uploads(UploadOutcomes& uploads, RunTasks& tasks);

}  // namespace tallowmere_cli::app
