#pragma once
// The applications on the two sides of a WebRTC transfer, as the tests and
// the benchmark drive them: each holds the channels an entry (or a session)
// takes, answers what it is asked as its plan says, and records what it saw.
//
//   testing::SendingApp sender(plan);            // sender.status_tx, ... go to the entry
//   sender.start(executor);
//   auto done = co_await webrtc_send_session(..., std::move(sender.status_tx), ...);
//   co_await sender.finish();                    // its tasks end once the entry let go
//   sender.report().statuses ...
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/model/file_source.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/webrtc/transfer.hpp>

namespace quillvane::testing {

using Names = std::vector<std::string>;

// "Connected", "Authenticated", ... ("ErrorText: {text}" for that one).
std::string status_name(const webrtc::WebRtcStatus& status);

// "{id}: {message}".
std::string event_text(const webrtc::FileEvent& event);

// Feeds the bytes of `file` into `chunks` and returns (which closes them).
using ContentFeeder =
    std::function<boost::asio::awaitable<void>(const model::FileDto& file, async::Sender<model::ByteChunk> chunks)>;

// The pattern bytes of a file: as many as its offered size, plus `extra`,
// in chunks of `chunk` bytes; the pattern starts where the id's digits say.
ContentFeeder pattern_content(std::int64_t extra = 0, std::size_t chunk = 10000);
std::vector<std::uint8_t> pattern_bytes(const model::FileDto& file);

// The files on disk whose paths `paths` gives by id.
ContentFeeder disk_content(std::map<std::string, std::string> paths);

struct SendingPlan {
  std::vector<std::optional<std::string>> pin_answers{};  // nullopt: the request is dropped
  std::optional<bool> pair_answer{};                       // nullopt: the request is dropped
  ContentFeeder content = pattern_content();
  // The files handed over, in this order; absent: the selection, in the order offered.
  std::optional<std::vector<std::string>> hand_over{};
  std::vector<model::FileDto> offered{};  // for the order of the selection
  // Runs once the selection is known, before the files are handed over.
  std::function<boost::asio::awaitable<void>()> before_files{};
  // Runs after the last file was handed over, before that is said.
  std::function<boost::asio::awaitable<void>()> after_files{};
};

struct SendingReport {
  Names statuses;
  std::vector<std::string> events;
  std::size_t pin_requests = 0;
  bool pair_asked = false;
  std::optional<webrtc::Selection> selection;
};

class SendingApp {
 public:
  explicit SendingApp(SendingPlan plan);
  ~SendingApp();
  SendingApp(const SendingApp&) = delete;
  SendingApp& operator=(const SendingApp&) = delete;

  // The ends the entry or the session takes.
  async::Sender<webrtc::WebRtcStatus> status_tx;
  async::OneshotSender<webrtc::Selection> selection_tx;
  async::Sender<webrtc::FileEvent> file_event_tx;
  async::Sender<webrtc::PinRequest> pin_request_tx;
  async::OneshotSender<webrtc::PairRequest> pair_request_tx;
  async::Receiver<webrtc::OutgoingFile> send_files_rx;

  void start(const boost::asio::any_io_executor& executor);
  // Waits (at most 30 s) until every task of the application has ended.
  boost::asio::awaitable<bool> finish();
  const SendingReport& report() const { return *report_; }

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
  std::shared_ptr<SendingReport> report_;
  async::TaskTracker tasks_;
};

struct ReceivingPlan {
  std::vector<std::optional<std::string>> pin_answers{};
  // The answer to the file list: a selection, or nullopt (declined);
  // empty: the answer is dropped unanswered.
  std::function<std::optional<webrtc::Selection>(const std::vector<model::FileDto>&)> decide{};
  std::set<std::string> fail_ids{};  // reported failed: "Disk full"
  bool keep_bytes = true;            // else only counted and hashed
  std::size_t result_capacity = 16;  // of the outcome channel
  // Called with each file's running byte count (the benchmark, the fault tests).
  std::function<void(const std::string& id, std::uint64_t bytes)> on_progress{};
};

// Every file, or every file whose id is in `ids`.
std::function<std::optional<webrtc::Selection>(const std::vector<model::FileDto>&)> accept_all();
std::function<std::optional<webrtc::Selection>(const std::vector<model::FileDto>&)> accept_only(
    std::set<std::string> ids);
std::function<std::optional<webrtc::Selection>(const std::vector<model::FileDto>&)> decline();

struct ReceivedFile {
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<std::uint8_t> bytes;  // when kept
};

struct ReceivingReport {
  Names statuses;
  std::vector<std::string> events;
  std::size_t pin_requests = 0;
  std::optional<std::vector<model::FileDto>> offered;
  std::vector<std::string> order;  // ids as announced
  std::map<std::string, ReceivedFile> files;
};

class ReceivingApp {
 public:
  explicit ReceivingApp(ReceivingPlan plan);
  ~ReceivingApp();
  ReceivingApp(const ReceivingApp&) = delete;
  ReceivingApp& operator=(const ReceivingApp&) = delete;

  async::Sender<webrtc::WebRtcStatus> status_tx;
  async::OneshotSender<std::vector<model::FileDto>> file_list_tx;
  async::OneshotReceiver<std::optional<webrtc::Selection>> file_list_answer_rx;
  async::Sender<webrtc::FileEvent> file_event_tx;
  async::Sender<webrtc::PinRequest> pin_request_tx;
  async::Sender<webrtc::IncomingFile> incoming_file_tx;
  async::Receiver<webrtc::FileResult> file_result_rx;

  void start(const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<bool> finish();
  const ReceivingReport& report() const { return *report_; }

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
  std::shared_ptr<ReceivingReport> report_;
  async::TaskTracker tasks_;
};

}  // namespace quillvane::testing
