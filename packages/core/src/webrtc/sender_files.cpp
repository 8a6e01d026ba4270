// The sending peer's file phase: one task sends the files one after another
// (header, bytes), then the end marker; meanwhile the session reads the
// receiving peer's per-file results as they come, so that they never pile up
// in the inbound queue, and reports the files the peer says failed.
#include <deque>
#include <unordered_map>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <quillvane/async/select.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/webrtc/messages.hpp>
#include "webrtc/session_support.hpp"

namespace quillvane::webrtc::detail {

namespace asio = boost::asio;

namespace {

// What the sending task tells the session.
struct HeaderSent {  // a file's header went out (its bytes follow)
  std::string file_id;
  bool failed = false;  // its bytes could not all be sent (a file event said so)
};
struct RunEnded {  // every file is done; the end marker's outcome
  Result<void> end_marker;
};
using RunItem = std::variant<HeaderSent, RunEnded>;

asio::awaitable<void> send_file_run(std::shared_ptr<DataChannel> channel, FileTokens file_tokens,
                                    async::Receiver<OutgoingFile> files, async::Sender<FileEvent> events,
                                    async::Sender<RunItem> items, std::chrono::milliseconds drain) {
  while (auto file = co_await files.receive()) {
    const auto token = file_tokens.find(file->file_id);
    if (token == file_tokens.end()) {
      co_await send_file_event(events, file->file_id, "Failed to get file token");
      continue;  // its chunks are released unread
    }
    const RTCSendFileHeaderRequest header{file->file_id, token->second};
    if (auto sent = send_text_record(*channel, header); !sent) {
      co_await send_file_event(events, file->file_id, sent.error().text());
      continue;
    }
    auto sent = co_await send_chunked(*channel, std::move(file->chunks));
    if (!sent) co_await send_file_event(events, file->file_id, sent.error().text());
    RunItem item{HeaderSent{file->file_id, !sent}};
    (void)co_await items.send(std::move(item));
  }
  // The marker is ordered after the bytes anyway; draining first keeps the
  // wait for the results from counting the time to pass them on.
  (void)co_await drain_buffer(*channel, drain);
  RunItem ended{RunEnded{send_end_marker(*channel)}};
  (void)co_await items.send(std::move(ended));
}

// The files whose header went out, in order, and what became of them.
class FileResults {
 public:
  void sent(HeaderSent header) {
    if (known_.contains(header.file_id)) return;  // the same id sent twice: its first result counts
    order_.push_back(header.file_id);
    Entry entry{.failed_here = header.failed};
    if (auto early = early_.find(header.file_id); early != early_.end()) {
      entry.result = std::move(early->second);
      early_.erase(early);
    }
    known_.emplace(std::move(header.file_id), std::move(entry));
  }

  // The peer's result; a file not yet known waits for its header's record.
  void answered(RTCSendFileResponse response) {
    auto it = known_.find(response.id);
    if (it == known_.end()) {
      early_.try_emplace(response.id, std::move(response));
    } else if (!it->second.result) {
      it->second.result = std::move(response);
    }
  }

  std::size_t headers() const { return order_.size(); }
  bool all_answered() const {
    for (const auto& [id, entry] : known_) {
      if (!entry.result) return false;
    }
    return true;
  }

  // The failures to report, in the order sent, once each: files the peer
  // says failed, then (`final`) files it never reported on. Files whose
  // bytes this side could not send were reported already.
  std::vector<FileEvent> take_failures(bool final) {
    std::vector<FileEvent> out;
    for (const auto& id : order_) {
      Entry& entry = known_.at(id);
      if (entry.reported || entry.failed_here) continue;
      if (entry.result && !entry.result->success) {
        out.emplace_back(id, entry.result->error.value_or("Unknown error"));
        entry.reported = true;
      } else if (!entry.result && final) {
        out.emplace_back(id, "The receiving peer reported no result for this file");
        entry.reported = true;
      }
    }
    return out;
  }

 private:
  struct Entry {
    bool failed_here = false;
    bool reported = false;
    std::optional<RTCSendFileResponse> result{};
  };
  std::vector<std::string> order_;
  std::unordered_map<std::string, Entry> known_;
  std::unordered_map<std::string, RTCSendFileResponse> early_;
};

// The session's side of the file phase: takes what the sending task reports
// and the receiving peer's results, until the run has ended and its results
// are in, or their wait is over.
class FilePhase {
 public:
  FilePhase(InboundQueue& queue, async::Receiver<RunItem>& items, async::Sender<FileEvent>& file_event_tx,
            SessionLimits limits)
      : queue_(queue), items_(items), file_event_tx_(file_event_tx), limits_(limits) {}

  // Reports the failures the peer tells of as they come.
  asio::awaitable<void> follow() {
    while (!over()) {
      if (queue_open_ && !run_end_) {
        co_await next_while_sending();
      } else if (queue_open_) {
        if (!co_await next_result()) break;
      } else {
        co_await next_after_close();
      }
      for (auto& event : results_.take_failures(false)) (void)co_await file_event_tx_.send(std::move(event));
    }
  }

  // Once `follow` has ended: the run's error, else the files the peer never
  // reported on.
  asio::awaitable<Result<void>> finish() {
    if (run_end_ && !*run_end_) co_return fail(run_end_->error());
    for (auto& event : results_.take_failures(true)) (void)co_await file_event_tx_.send(std::move(event));
    co_return Result<void>{};
  }

 private:
  // After the end marker: until the outstanding results are in, or (none
  // being due) until the peer, which has read the marker, closes.
  bool over() {
    if (!run_end_) return false;
    if (!*run_end_ || !queue_open_) return true;
    if (!results_deadline_) {
      wait_for_close_ = results_.headers() == 0;
      results_deadline_ = async::Deadline::after(wait_for_close_ ? limits_.peer_close : limits_.file_results);
    }
    return !wait_for_close_ && results_.all_answered();  // the peer waits for this side to close
  }

  asio::awaitable<void> next_while_sending() {
    auto got = co_await async::select(queue_, items_);
    if (got.index() == 0) {
      take_message(std::move(std::get<0>(got)));
    } else {
      take_item(std::move(std::get<1>(got)));
    }
  }

  // False when the wait for the results is over.
  asio::awaitable<bool> next_result() {
    auto got = co_await async::select(queue_, *results_deadline_);
    if (got.index() == 1) co_return false;
    take_message(std::move(std::get<0>(got)));
    co_return true;
  }

  // The peer closed while files were still going: their sends fail and the
  // task ends soon.
  asio::awaitable<void> next_after_close() { take_item(co_await items_.receive()); }

  void take_item(std::optional<RunItem> item) {
    if (!item) {
      run_end_ = Result<void>(fail("The file sending task ended without a result"));
    } else if (auto* header = std::get_if<HeaderSent>(&*item)) {
      results_.sent(std::move(*header));
    } else {
      run_end_ = std::move(std::get<RunEnded>(*item).end_marker);
    }
  }

  void take_message(std::optional<InboundMessage> message) {
    if (!message) {
      queue_open_ = false;
      return;
    }
    if (!message->is_text) return;
    if (auto response = json::parse_record<RTCSendFileResponse>(message->text())) {
      results_.answered(std::move(*response));
    } else {
      log::debug(kTarget, "Ignored a message from the receiving peer: {}", response.error().text());
    }
  }

  InboundQueue& queue_;
  async::Receiver<RunItem>& items_;
  async::Sender<FileEvent>& file_event_tx_;
  SessionLimits limits_;
  FileResults results_;
  std::optional<Result<void>> run_end_;  // set once every file is done
  bool queue_open_ = true;
  std::optional<async::Deadline> results_deadline_;
  bool wait_for_close_ = false;
};

}  // namespace

asio::awaitable<Result<void>> send_accepted_files(std::shared_ptr<DataChannel> channel, InboundQueue& queue,
                                                  FileTokens file_tokens, async::Receiver<OutgoingFile> send_files_rx,
                                                  async::Sender<FileEvent> file_event_tx, SessionLimits limits) {
  auto [items_tx, items_rx] = async::channel<RunItem>(16);
  async::TaskTracker run;
  AbortTasksOnExit abort_run{run};
  run.spawn(co_await asio::this_coro::executor,
            send_file_run(channel, std::move(file_tokens), std::move(send_files_rx), file_event_tx,
                          std::move(items_tx), limits.drain));
  run.close();

  FilePhase phase(queue, items_rx, file_event_tx, limits);
  co_await phase.follow();
  co_await run.wait();
  co_return co_await phase.finish();
}

}  // namespace quillvane::webrtc::detail
