/*
 * Plays a scripted application at either end of a WebRTC transfer. Each constructor makes the
 * channel pairs, leaves one end of each public for the entry and keeps the other in Parts, from
 * where start() moves it into a task. The tasks write what they see into a shared report and end
 * as their channels close, which finish() waits for. The order is to construct, move the public
 * ends out, start once, finish, then read the report; a sender left in the object can keep its
 * task waiting until the timeout.
 */
#include "support/webrtc_apps.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <quillvane/async/select.hpp>
#include <quillvane/crypto/hash.hpp>

namespace quillvane::testing {

namespace asio = boost::asio;
using namespace quillvane::webrtc;

std::string status_name(const WebRtcStatus& status) {
  // Indexed by the variant's index, so the order must match the order of its alternatives.
  // ErrorText returns earlier, but its entry has to stay or "Finished" would no longer sit at
  // index 6.
  static const char* const names[] = {"Connected",      "Authenticated", "PinChallenge", "PinAttemptsExhausted",
                                      "DeclinedByPeer", "ErrorText",     "Finished"};
  if (const auto* text = std::get_if<WebRtcStatus::ErrorText>(&status.value)) return "ErrorText: " + text->text;
  return names[status.value.index()];
}

std::string event_text(const FileEvent& event) { return event.file_id + ": " + event.message; }

namespace {

// Hashes the id in base 31 and reduces it to 0..250: "12" gives 49 * 31 + 50 = 1569, and 1569 %
// 251 = 63. Files with different offsets carry different bytes, so contents swapped between them
// show up. Long ids simply wrap around in the unsigned arithmetic.
std::size_t pattern_offset(const model::FileDto& file) {
  std::size_t offset = 0;
  for (char c : file.id) offset = offset * 31 + static_cast<unsigned char>(c);
  return offset % 251;
}

// Sends the file's size plus extra in pieces of chunk bytes, the last one shorter: 25000 bytes
// with a chunk of 10000 go out as 10000, 10000 and 5000. A negative extra makes the file fall
// short, and a total below zero counts as an empty file, which sends nothing. The chunk size must
// be above zero, or sent would never grow.
asio::awaitable<void> feed_pattern(model::FileDto file, async::Sender<model::ByteChunk> chunks, std::int64_t extra,
                                   std::size_t chunk) {
  const std::uint64_t total =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(file.size) + extra));
  const std::size_t offset = pattern_offset(file);
  for (std::uint64_t sent = 0; sent < total;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
    std::vector<std::uint8_t> bytes(take);
    // The position in the whole file sets the value, so the chunk size does not change the
    // content. As 251 is prime, a lost chunk of 10000 bytes shifts the pattern by 10000 % 251 =
    // 211 and cannot go unnoticed when more data follows.
    for (std::size_t i = 0; i < take; ++i) bytes[i] = static_cast<std::uint8_t>((offset + sent + i) % 251);
    model::ByteChunk piece(std::move(bytes));
    // A failed send means the receiving end is gone, so the rest of the file is not produced.
    if (!co_await chunks.send(std::move(piece))) co_return;
    sent += take;
  }
}

asio::awaitable<void> feed_file(model::FileDto file, async::Sender<model::ByteChunk> chunks, std::string path) {
  auto content = model::open_file_content(model::FileContentSource::from_path(path),
                                          co_await asio::this_coro::executor);
  // Two layers come back: an empty item is the end of the file, while an item that holds an error
  // is a failed read. Both finish this coroutine and so close chunks; the reader can tell them
  // apart only by the byte count.
  while (auto item = co_await content.next()) {
    if (!*item) co_return;  // a read error ends the file short
    model::ByteChunk piece = std::move(item->value());
    if (!co_await chunks.send(std::move(piece))) co_return;
  }
  (void)file;
}

asio::awaitable<void> read_statuses(async::Receiver<WebRtcStatus> statuses, std::shared_ptr<Names> out) {
  while (auto status = co_await statuses.receive()) out->push_back(status_name(*status));
}

asio::awaitable<void> read_events(async::Receiver<FileEvent> events, std::shared_ptr<std::vector<std::string>> out) {
  while (auto event = co_await events.receive()) out->push_back(event_text(*event));
}

// Matches answers to requests by position. With the answers "1", none, "2", the second request is
// dropped and the third gets "2"; requests past the end of the list are dropped as well. A request
// is counted before its reply, whether or not it gets one.
asio::awaitable<void> answer_pins(async::Receiver<PinRequest> requests, std::vector<std::optional<std::string>> answers,
                                  std::shared_ptr<std::size_t> count) {
  std::size_t next = 0;
  while (auto request = co_await requests.receive()) {
    ++*count;
    if (next < answers.size() && answers[next]) (void)request->reply.send(*answers[next]);
    ++next;  // a request without an answer is dropped
  }
}

}  // namespace

ContentFeeder pattern_content(std::int64_t extra, std::size_t chunk) {
  // Not a coroutine itself: it passes its captures on as arguments, which are copied into the
  // frame of feed_pattern along with the file. The returned awaitable therefore does not depend on
  // this function object or on the caller's reference staying alive.
  return [extra, chunk](const model::FileDto& file, async::Sender<model::ByteChunk> chunks) {
    return feed_pattern(file, std::move(chunks), extra, chunk);
  };
}

std::vector<std::uint8_t> pattern_bytes(const model::FileDto& file) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size));
  const std::size_t offset = pattern_offset(file);
  // The same formula as in feed_pattern with no extra bytes; the two must change together, or
  // comparisons against this result fail.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((offset + i) % 251);
  return bytes;
}

ContentFeeder disk_content(std::map<std::string, std::string> paths) {
  // Held through a shared pointer so that copies of the feeder share one map.
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(paths));
  return [shared](const model::FileDto& file, async::Sender<model::ByteChunk> chunks) {
    auto it = shared->find(file.id);
    // An unknown id is not refused here; it is given a path that is meant not to exist, so that it
    // takes the read-error way out of feed_file.
    return feed_file(file, std::move(chunks), it == shared->end() ? std::string("/nonexistent") : it->second);
  };
}

// ---- sending side ----

struct SendingApp::Parts {
  // The application's own ends, parked between the constructor and start(), which moves them into
  // the tasks. The plan stays here, and hand_over_files reads it through the shared pointer.
  SendingPlan plan;
  async::Receiver<WebRtcStatus> status_rx;
  async::OneshotReceiver<Selection> selection_rx;
  async::Receiver<FileEvent> file_event_rx;
  async::Receiver<PinRequest> pin_request_rx;
  async::OneshotReceiver<PairRequest> pair_request_rx;
  async::Sender<OutgoingFile> send_files_tx;
};

namespace {

asio::awaitable<void> answer_pair(async::OneshotReceiver<PairRequest> requests, std::optional<bool> answer,
                                  std::shared_ptr<SendingReport> report) {
  auto request = co_await requests.receive();
  // Empty when the sender was dropped without asking, which leaves pair_asked false. A request
  // that is dropped unanswered still sets it.
  if (!request) co_return;
  report->pair_asked = true;
  if (answer) (void)request->reply.send(*answer);
}

// Waits for the selection, then hands the files over strictly one after another. If no selection
// comes or the session stops taking files, it returns early and after_files does not run.
asio::awaitable<void> hand_over_files(std::shared_ptr<SendingApp::Parts> parts, async::OneshotReceiver<Selection> selected,
                                      async::Sender<OutgoingFile> files, std::shared_ptr<SendingReport> report) {
  auto selection = co_await selected.receive();
  if (!selection) co_return;
  report->selection = *selection;
  if (parts->plan.before_files) co_await parts->plan.before_files();
  std::vector<std::string> ids;
  // An explicit list is used as it stands, even if it names files that were not selected, repeats
  // one or leaves some out.
  if (parts->plan.hand_over) {
    ids = *parts->plan.hand_over;
  } else {
    // Walks the offer rather than the selection to get a fixed order: offered a, b, c with c and a
    // selected gives a, c.
    for (const auto& file : parts->plan.offered) {
      if (selection->contains(file.id)) ids.push_back(file.id);
    }
  }
  for (const auto& id : ids) {
    // An id that was never offered keeps a default description with only the id set.
    model::FileDto file;
    file.id = id;
    for (const auto& offered : parts->plan.offered) {
      if (offered.id == id) file = offered;
    }
    auto [chunks_tx, chunks_rx] = async::channel<model::ByteChunk>(4);
    OutgoingFile outgoing{id, std::move(chunks_rx)};
    // The receiving end must be handed over before any content is fed: the chunk channel holds
    // four pieces, so a longer file would otherwise wait for a reader that does not exist yet.
    if (!co_await files.send(std::move(outgoing))) co_return;
    // The sender moves into the feeder, and its release at the end marks the end of this file.
    // Only then is the next file announced.
    co_await parts->plan.content(file, std::move(chunks_tx));
  }
  // The files sender is still alive here; it goes when this coroutine ends, and that is what tells
  // the session no more files follow.
  if (parts->plan.after_files) co_await parts->plan.after_files();
}

}  // namespace

SendingApp::SendingApp(SendingPlan plan)
    : parts_(std::make_shared<Parts>()), report_(std::make_shared<SendingReport>()) {
  parts_->plan = std::move(plan);
  // The trailing underscores keep these two names from hiding the public members they are moved
  // into.
  auto [status_tx_, status_rx] = async::channel<WebRtcStatus>(16);
  auto [selection_tx_, selection_rx] = async::oneshot<Selection>();
  auto [event_tx, event_rx] = async::channel<FileEvent>(16);
  auto [pin_tx, pin_rx] = async::channel<PinRequest>(1);
  auto [pair_tx, pair_rx] = async::oneshot<PairRequest>();
  auto [files_tx, files_rx] = async::channel<OutgoingFile>(1);
  status_tx = std::move(status_tx_);
  selection_tx = std::move(selection_tx_);
  file_event_tx = std::move(event_tx);
  pin_request_tx = std::move(pin_tx);
  pair_request_tx = std::move(pair_tx);
  send_files_rx = std::move(files_rx);
  parts_->status_rx = std::move(status_rx);
  parts_->selection_rx = std::move(selection_rx);
  parts_->file_event_rx = std::move(event_rx);
  parts_->pin_request_rx = std::move(pin_rx);
  parts_->pair_request_rx = std::move(pair_rx);
  parts_->send_files_tx = std::move(files_tx);
}

// There is no wait after the abort. The tasks share ownership of the parts and the report, so a
// task that winds down later still finds both alive.
SendingApp::~SendingApp() { tasks_.abort(); }

void SendingApp::start(const asio::any_io_executor& executor) {
  // These pointers aim at one field but own the whole report, so a reader task keeps it alive
  // without knowing its type.
  auto statuses = std::shared_ptr<Names>(report_, &report_->statuses);
  auto events = std::shared_ptr<std::vector<std::string>>(report_, &report_->events);
  auto pins = std::shared_ptr<std::size_t>(report_, &report_->pin_requests);
  // The channel ends are moved out of Parts, so start() can be called only once.
  tasks_.spawn(executor, read_statuses(std::move(parts_->status_rx), statuses));
  tasks_.spawn(executor, read_events(std::move(parts_->file_event_rx), events));
  tasks_.spawn(executor, answer_pins(std::move(parts_->pin_request_rx), parts_->plan.pin_answers, pins));
  tasks_.spawn(executor, answer_pair(std::move(parts_->pair_request_rx), parts_->plan.pair_answer, report_));
  tasks_.spawn(executor, hand_over_files(parts_, std::move(parts_->selection_rx), std::move(parts_->send_files_tx),
                                         report_));
  tasks_.close();
}

asio::awaitable<bool> SendingApp::finish() {
  tasks_.close();
  // Index 0 means that the tasks ended by themselves; otherwise the deadline came first.
  auto done = co_await async::select(tasks_, async::Deadline::after(std::chrono::seconds(30)));
  if (done.index() == 0) co_return true;
  tasks_.abort();
  // Waits for the aborted tasks too, so that nothing writes to the report once the caller reads
  // it.
  co_await tasks_.wait();
  co_return false;
}

// ---- receiving side ----

struct ReceivingApp::Parts {
  // The receiving counterpart, parked until start() in the same way. The plan stays for
  // answer_file_list and take_files to read.
  ReceivingPlan plan;
  async::Receiver<WebRtcStatus> status_rx;
  async::OneshotReceiver<std::vector<model::FileDto>> file_list_rx;
  async::OneshotSender<std::optional<Selection>> file_list_answer_tx;
  async::Receiver<FileEvent> file_event_rx;
  async::Receiver<PinRequest> pin_request_rx;
  async::Receiver<IncomingFile> incoming_file_rx;
  async::Sender<FileResult> file_result_tx;
};

namespace {

asio::awaitable<void> answer_file_list(std::shared_ptr<ReceivingApp::Parts> parts,
                                       async::OneshotReceiver<std::vector<model::FileDto>> list,
                                       async::OneshotSender<std::optional<Selection>> answer,
                                       std::shared_ptr<ReceivingReport> report) {
  auto files = co_await list.receive();
  if (!files) co_return;
  report->offered = *files;
  // A decision of nullopt is still sent, as a refusal. Without a decide function the sender is
  // destroyed unused, which the other end sees as no answer at all.
  if (parts->plan.decide) (void)answer.send(parts->plan.decide(*files));
  // else: dropped unanswered
}

// Takes one file at a time, hashing and counting its blocks as they come. The id enters order at
// the start but files only after the last block, so an id found in order alone was cut off or is
// still running. A repeated id replaces the earlier entry.
asio::awaitable<void> take_files(std::shared_ptr<ReceivingApp::Parts> parts, async::Receiver<IncomingFile> incoming,
                                 async::Sender<FileResult> results, std::shared_ptr<ReceivingReport> report) {
  while (auto file = co_await incoming.receive()) {
    report->order.push_back(file->file_id);
    crypto::Sha256Hasher hasher;
    ReceivedFile received;
    while (auto block = co_await file->blocks.receive()) {
      hasher.update(*block);
      received.size += block->size();
      if (parts->plan.keep_bytes) received.bytes.insert(received.bytes.end(), block->begin(), block->end());
      // Gets the running total, not the block size: blocks of 10, 10 and 5 bytes report 10, 20 and
      // 25.
      if (parts->plan.on_progress) parts->plan.on_progress(file->file_id, received.size);
    }
    received.sha256 = crypto::write_lower_hex(hasher.finish());
    report->files[file->file_id] = std::move(received);
    // The outcome depends on fail_ids alone; size and hash are only recorded, and comparing them
    // is left to the test.
    FileResult result = parts->plan.fail_ids.contains(file->file_id) ? FileResult(file->file_id, false, "Disk full")
                                                                     : FileResult(file->file_id, true);
    // With a small result_capacity and no one reading the outcomes, this send waits and the next
    // file is not taken.
    if (!co_await results.send(std::move(result))) co_return;
  }
}

}  // namespace

std::function<std::optional<Selection>(const std::vector<model::FileDto>&)> accept_all() {
  return [](const std::vector<model::FileDto>& files) -> std::optional<Selection> {
    Selection selection;
    for (const auto& file : files) selection.insert(file.id);
    return selection;
  };
}

std::function<std::optional<Selection>(const std::vector<model::FileDto>&)> accept_only(std::set<std::string> ids) {
  // The ids are returned without a look at the offer, so a test can also select files that were
  // never offered.
  return [ids](const std::vector<model::FileDto>&) -> std::optional<Selection> {
    return Selection(ids.begin(), ids.end());
  };
}

std::function<std::optional<Selection>(const std::vector<model::FileDto>&)> decline() {
  // An explicit refusal, unlike an empty decide, which leaves the question open.
  return [](const std::vector<model::FileDto>&) -> std::optional<Selection> { return std::nullopt; };
}

ReceivingApp::ReceivingApp(ReceivingPlan plan)
    : parts_(std::make_shared<Parts>()), report_(std::make_shared<ReceivingReport>()) {
  parts_->plan = std::move(plan);
  auto [status_tx_, status_rx] = async::channel<WebRtcStatus>(16);
  auto [list_tx, list_rx] = async::oneshot<std::vector<model::FileDto>>();
  auto [answer_tx, answer_rx] = async::oneshot<std::optional<Selection>>();
  auto [event_tx, event_rx] = async::channel<FileEvent>(16);
  auto [pin_tx, pin_rx] = async::channel<PinRequest>(1);
  auto [incoming_tx, incoming_rx] = async::channel<IncomingFile>(1);
  // Needs the plan to be in place already, since the capacity comes from it.
  auto [result_tx, result_rx] = async::channel<FileResult>(parts_->plan.result_capacity);
  status_tx = std::move(status_tx_);
  file_list_tx = std::move(list_tx);
  file_list_answer_rx = std::move(answer_rx);
  file_event_tx = std::move(event_tx);
  pin_request_tx = std::move(pin_tx);
  incoming_file_tx = std::move(incoming_tx);
  file_result_rx = std::move(result_rx);
  parts_->status_rx = std::move(status_rx);
  parts_->file_list_rx = std::move(list_rx);
  parts_->file_list_answer_tx = std::move(answer_tx);
  parts_->file_event_rx = std::move(event_rx);
  parts_->pin_request_rx = std::move(pin_rx);
  parts_->incoming_file_rx = std::move(incoming_rx);
  parts_->file_result_tx = std::move(result_tx);
}

ReceivingApp::~ReceivingApp() { tasks_.abort(); }

void ReceivingApp::start(const asio::any_io_executor& executor) {
  auto statuses = std::shared_ptr<Names>(report_, &report_->statuses);
  auto events = std::shared_ptr<std::vector<std::string>>(report_, &report_->events);
  auto pins = std::shared_ptr<std::size_t>(report_, &report_->pin_requests);
  tasks_.spawn(executor, read_statuses(std::move(parts_->status_rx), statuses));
  tasks_.spawn(executor, read_events(std::move(parts_->file_event_rx), events));
  tasks_.spawn(executor, answer_pins(std::move(parts_->pin_request_rx), parts_->plan.pin_answers, pins));
  tasks_.spawn(executor, answer_file_list(parts_, std::move(parts_->file_list_rx),
                                          std::move(parts_->file_list_answer_tx), report_));
  tasks_.spawn(executor, take_files(parts_, std::move(parts_->incoming_file_rx), std::move(parts_->file_result_tx),
                                    report_));
  tasks_.close();
}

asio::awaitable<bool> ReceivingApp::finish() {
  tasks_.close();
  auto done = co_await async::select(tasks_, async::Deadline::after(std::chrono::seconds(30)));
  if (done.index() == 0) co_return true;
  // As on the sending side, a timeout aborts the tasks and waits for them, so the report is final
  // even when the result is false.
  tasks_.abort();
  co_await tasks_.wait();
  co_return false;
}

}  // namespace quillvane::testing
