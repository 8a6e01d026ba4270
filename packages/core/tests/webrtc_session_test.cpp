// The two sessions of a WebRTC transfer against each other over an
// in-memory data channel (a side that ends closes it, as its entry does,
// which drops whatever the other side has not taken yet), and each session
// against a peer scripted message by message for what the other session
// never sends.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <quillvane/async/runtime.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/crypto/base64.hpp>
#include <quillvane/crypto/token.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/log/log.hpp>
#include <quillvane/webrtc/messages.hpp>
#include <quillvane/webrtc/pin.hpp>
#include <quillvane/webrtc/session.hpp>
#include "http/server/v3/v3.hpp"
#include "support/async_support.hpp"
#include "support/memory_data_channel.hpp"
#include "support/webrtc_apps.hpp"
#include "support/webrtc_peer_entries.hpp"

namespace quillvane::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Names;
using testing::ReceivingApp;
using testing::ReceivingPlan;
using testing::SendingApp;
using testing::SendingPlan;

// Short bounds: a case that reaches one still ends quickly.
const SessionLimits kQuick{.drain = 300ms, .peer_close = 300ms, .file_results = 2s, .last_pin_verdict = 300ms};

crypto::TokenSigningKey new_key() { return std::move(*crypto::generate_token_key()); }

std::unique_ptr<crypto::TokenVerifier> verifier_for(const crypto::TokenSigningKey& key) {
  return std::move(*crypto::ed25519_token_verifier(*crypto::token_public_key(key)));
}

model::FileDto file(std::string id, std::uint64_t size) { return testing::offered_file(std::move(id), size); }

std::string text_of(const Result<void>& result) { return result ? "ok" : error_chain_text(result.error()); }

enum class Verify { None, Right, Wrong };

// Right checks against the key the peer signs with. Wrong checks against a key made on the spot,
// which signs no token here, so verification has to fail. None gives a null verifier, with which a
// session still runs but does not check whose token it got.
std::unique_ptr<crypto::TokenVerifier> verifier(Verify verify, const crypto::TokenSigningKey& peer_key) {
  if (verify == Verify::Right) return verifier_for(peer_key);
  if (verify == Verify::Wrong) return verifier_for(new_key());
  return nullptr;
}

// The result is written before the close, so out already holds this side's own outcome when the
// other side sees the channel end. The parameters are taken by value, which keeps channel and out
// alive in the coroutine's frame.
asio::awaitable<void> run_and_close(asio::awaitable<Result<void>> session, std::shared_ptr<DataChannel> channel,
                                    std::shared_ptr<std::string> out) {
  auto result = co_await std::move(session);
  *out = text_of(result);
  (void)channel->close();  // as the entry does at the end
}

// One run's inputs. The case tables fill it by position, so a new field belongs at the end, and
// reordering would shift values in them. An omitted receiving plan accepts all files; one written
// as {} replaces that default.
struct Transfer {
  std::vector<model::FileDto> files;
  std::optional<PinConfig> sender_pin{};
  Verify sender_verifies = Verify::None;
  SendingPlan sending{};
  std::optional<PinConfig> receiver_pin{};
  Verify receiver_verifies = Verify::None;
  ReceivingPlan receiving{.decide = testing::accept_all()};
  // What the sending peer sends once the selection is known stays in its
  // buffer for `held` (its end marker, when nothing is sent before it).
  std::chrono::milliseconds held{0};
  // Once the last file is handed over, the sending application waits (at
  // most 10 s) until the receiving peer's buffer is empty before it says so.
  bool await_receiver_drained = false;
};

// Leaves the outcome in reached, because the hook that starts it returns no value; it is false
// when the condition was not met in time.
asio::awaitable<void> wait_until(std::function<bool()> ready, std::shared_ptr<bool> reached) {
  *reached = co_await testing::eventually(std::move(ready));
}

asio::awaitable<void> resume_after(std::shared_ptr<testing::MemoryDataChannel> channel, std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  channel->resume_delivery();
}

struct Ran {
  std::string sender;
  std::string receiver;
  testing::SendingReport sent;
  testing::ReceivingReport received;
  bool receiver_drained = false;  // with `await_receiver_drained`: it emptied
};

// Runs both sessions on one pair of channels, local being the sending peer's end and remote the
// receiving peer's. The applications start first, then the sessions; after the sessions end, the
// applications are finished and their reports read. The Transfer is taken by value, since its
// plans are changed and moved from.
asio::awaitable<Ran> run_sessions(Transfer t) {
  auto executor = co_await asio::this_coro::executor;
  auto pair = testing::memory_data_channel_pair(executor);
  auto sender_key = new_key();
  auto receiver_key = new_key();
  // A verifier is built from the other side's key, and before the keys are moved into the sessions
  // below.
  auto sender_side_verifier = verifier(t.sender_verifies, receiver_key);
  auto receiver_side_verifier = verifier(t.receiver_verifies, sender_key);
  // The receiving peer's buffer: results the sending peer leaves unread
  // stay there once its inbound queue is full.
  auto drained = std::make_shared<bool>(false);
  if (t.await_receiver_drained) {
    // A plain lambda that returns a coroutine, not a coroutine itself: wait_until gets its own
    // copies of the condition and the flag, so nothing in it refers back to this lambda's
    // captures.
    t.sending.after_files = [drained, remote = pair.remote]() -> asio::awaitable<void> {
      std::function<bool()> empty = [remote] { return remote->buffered_amount() == 0; };
      return wait_until(std::move(empty), drained);
    };
  }
  async::TaskTracker holds;
  if (t.held.count() > 0) {
    // Delivery is held before the hook returns, so what the session sends next is stopped for
    // certain; a separate task resumes it after `held`. The hook takes holds by reference, and
    // this frame keeps it until its tasks have been waited for.
    t.sending.before_files = [local = pair.local, &holds, executor, held = t.held]() -> asio::awaitable<void> {
      local->hold_delivery();
      holds.spawn(executor, resume_after(local, held));
      return testing::yield_now();
    };
  }
  // Set after the hooks and just before the plan is moved into the application; t.files itself
  // stays, as the session gets it too.
  t.sending.offered = t.files;
  SendingApp sender(std::move(t.sending));
  ReceivingApp receiver(std::move(t.receiving));
  sender.start(executor);
  receiver.start(executor);

  // Both one-place channels are filled beforehand: the sending session finds its channel already
  // open, the receiving session finds its channel already handed over.
  auto [open_tx, open_rx] = async::channel<ChannelOpen>(1);
  (void)open_tx.try_send(ChannelOpen{});
  auto [handoff_tx, handoff_rx] = async::channel<std::shared_ptr<DataChannel>>(1);
  (void)handoff_tx.try_send(pair.remote);
  std::shared_ptr<DataChannel> local = pair.local;
  // The queue is attached before the receiving session starts, so its first message has somewhere
  // to go.
  InboundQueue queue = create_message_queue(*local, kInboundQueueCapacity);

  // This text stays if the session does not finish in time, so a hang shows up as a plain mismatch
  // in the caller.
  auto sender_result = std::make_shared<std::string>("did not end");
  auto receiver_result = std::make_shared<std::string>("did not end");
  async::TaskTracker sessions;
  // The application's channel ends are moved in, so they go away with the session, and an
  // application waiting on one of them can notice that and finish.
  sessions.spawn(executor,
                 run_and_close(run_sender_channel(t.files, t.sender_pin, std::move(open_rx), local, std::move(queue),
                                                  std::move(sender.status_tx), std::move(sender.pin_request_tx),
                                                  std::move(sender.send_files_rx), std::move(sender.file_event_tx),
                                                  std::move(sender_key), std::move(sender_side_verifier),
                                                  std::move(sender.pair_request_tx), std::move(sender.selection_tx),
                                                  kQuick),
                               local, sender_result));
  sessions.spawn(executor, run_and_close(run_receiver_channel(
                                             t.receiver_pin, std::move(handoff_rx), std::move(receiver.status_tx),
                                             std::move(receiver.pin_request_tx), std::move(receiver.file_result_rx),
                                             std::move(receiver.file_event_tx), std::move(receiver.incoming_file_tx),
                                             std::move(receiver_side_verifier), std::move(receiver_key),
                                             std::move(receiver.file_list_tx), std::move(receiver.file_list_answer_rx),
                                             kQuick),
                                         pair.remote, receiver_result));
  sessions.close();
  handoff_tx.close();
  // Closing the tracker above says that no more tasks will come, so waiting on it can complete
  // when both sessions have ended. The 20 s are far above the bounds in kQuick.
  auto ended = co_await async::select(sessions, async::Deadline::after(20s));
  if (ended.index() == 1) {
    // Abort is a request; the wait after it makes sure that neither session still runs when the
    // locals they work with are destroyed.
    sessions.abort();
    co_await sessions.wait();
  }
  EXPECT_TRUE(co_await sender.finish());
  EXPECT_TRUE(co_await receiver.finish());
  // The task that resumes delivery may outlast the sessions, so it is waited for before this frame
  // goes.
  holds.close();
  co_await holds.wait();
  co_return Ran{*sender_result, *receiver_result, sender.report(), receiver.report(), *drained};
}

Ran run(Transfer t) {
  async::Runtime runtime(2);
  return runtime.block_on(run_sessions(std::move(t)));
}

// Short forms to keep the tables readable. The texts have to match what testing::status_name
// gives, since they are compared with names made by it.
const std::string AU = "Authenticated", PC = "PinChallenge", EX = "PinAttemptsExhausted", DE = "DeclinedByPeer";

// ---- both sessions ----

struct FlowCase {
  std::string name;
  Transfer transfer;
  std::string sender;
  std::string receiver;
  // In order of arrival with repeats kept: PC twice is a second PIN prompt, not a slip in the
  // table.
  Names sender_statuses;
  Names receiver_statuses;
  std::set<std::string> received;  // ids, each byte for byte the pattern
};

// GoogleTest picks this up by name and prints the case's name in failures, in place of the raw
// bytes of the struct.
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class SessionFlow : public ::testing::TestWithParam<FlowCase> {};

TEST_P(SessionFlow, ResultsStatusesAndFiles) {
  const FlowCase& c = GetParam();
  // The transfer is copied, as the parameter is const and shared while run uses its argument up.
  const Ran ran = run(c.transfer);
  EXPECT_EQ(ran.sender, c.sender);
  EXPECT_EQ(ran.receiver, c.receiver);
  EXPECT_EQ(ran.sent.statuses, c.sender_statuses);
  EXPECT_EQ(ran.received.statuses, c.receiver_statuses);
  std::set<std::string> got;
  for (const auto& [id, received] : ran.received.files) {
    got.insert(id);
    for (const auto& offered : c.transfer.files) {
      if (offered.id == id) {
        EXPECT_EQ(received.bytes, testing::pattern_bytes(offered)) << id;
      }
    }
  }
  // Compares the ids both ways: a file missing from the result fails as much as one that should
  // not have come.
  EXPECT_EQ(got, c.received);
  EXPECT_EQ(ran.sent.events, std::vector<std::string>{});
  EXPECT_EQ(ran.received.events, std::vector<std::string>{});
}

// An empty file, one of 16384 bytes, and one that is no multiple of that: 40000 = 2 * 16384 +
// 7232.
std::vector<model::FileDto> three_files() { return {file("a", 0), file("b", 16384), file("c", 40000)}; }

// The side that answers sees a prompt for each try, the side that asks sees one in all. Answers
// "0000" then "1234" against the PIN "1234" thus give PC, PC, AU to the one and PC, AU to the
// other. With two attempts allowed, the third answer is not used: PC, PC, EX and PC, EX. Declining
// is no error: both sides end "ok" and the sender has DE after AU. A refused token comes before
// AU, so both status lists stay empty.
INSTANTIATE_TEST_SUITE_P(
    Memory, SessionFlow,
    ::testing::Values(
        FlowCase{"NoPinsEmptyExactAndLongerFiles", {three_files()}, "ok", "ok", {AU}, {AU}, {"a", "b", "c"}},
        FlowCase{"ReceiverAsksForThePinWrongThenRight",
                 {three_files(), {}, Verify::None, {.pin_answers = {"0000", "1234"}}, PinConfig{"1234", 3}},
                 "ok", "ok", {PC, PC, AU}, {PC, AU}, {"a", "b", "c"}},
        FlowCase{"SenderAsksForThePinWrongThenRight",
                 {three_files(), PinConfig{"1234", 3}, Verify::None, {}, {}, Verify::None,
                  {.pin_answers = {"0000", "1234"}, .decide = testing::accept_all()}},
                 "ok", "ok", {PC, AU}, {PC, PC, AU}, {"a", "b", "c"}},
        FlowCase{"BothAskReceiverFirst",
                 {three_files(), PinConfig{"s", 1}, Verify::None, {.pin_answers = {"r"}}, PinConfig{"r", 1},
                  Verify::None, {.pin_answers = {"s"}, .decide = testing::accept_all()}},
                 "ok", "ok", {PC, PC, AU}, {PC, PC, AU}, {"a", "b", "c"}},
        FlowCase{"ReceiverAttemptsRunOut",
                 {three_files(), {}, Verify::None, {.pin_answers = {"1", "2", "3"}}, PinConfig{"1234", 2}},
                 "Too many requests", "Too many requests", {PC, PC, EX}, {PC, EX}, {}},
        FlowCase{"SenderAttemptsRunOut",
                 {three_files(), PinConfig{"1234", 2}, Verify::None, {}, {}, Verify::None,
                  {.pin_answers = {"1", "2", "3"}, .decide = testing::accept_all()}},
                 "Too many requests", "Too many requests", {PC, EX}, {PC, PC, EX}, {}},
        FlowCase{"Declined",
                 {three_files(), {}, Verify::None, {}, {}, Verify::None, {.decide = testing::decline()}},
                 "ok", "ok", {AU, DE}, {AU}, {}},
        FlowCase{"Subset",
                 {three_files(), {}, Verify::None, {}, {}, Verify::None, {.decide = testing::accept_only({"c"})}},
                 "ok", "ok", {AU}, {AU}, {"c"}},
        FlowCase{"AcceptedButEmptySelectionEndsCleanly",
                 {three_files(), {}, Verify::None, {}, {}, Verify::None, {.decide = testing::accept_only({})}},
                 "ok", "ok", {AU}, {AU}, {}},
        FlowCase{"TokensVerifiedBothWays",
                 {three_files(), {}, Verify::Right, {}, {}, Verify::Right}, "ok", "ok", {AU}, {AU}, {"a", "b", "c"}},
        FlowCase{"ReceiverRefusesTheSendersToken",
                 {three_files(), {}, Verify::None, {}, {}, Verify::Wrong},
                 "Invalid token signature from receiving peer", "Invalid token signature or nonce", {}, {}, {}}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return info.param.name; });

TEST(SessionFlow, SenderRefusingTheReceiversTokenStopsBoth) {
  const Ran ran = run({three_files(), {}, Verify::Wrong});
  EXPECT_EQ(ran.sender, "Invalid token signature or nonce");
  // The exact text is left open, because the receiver notices the closed channel and not the
  // refusal itself.
  EXPECT_NE(ran.receiver, "ok");  // it waited for the file list and the channel closed
  EXPECT_TRUE(ran.received.files.empty());
}

// The side whose message is the last one does not close before the peer
// has it: a close overtaking the end marker would cut the receiver short.
TEST(SessionFlow, EndMarkerIsReadBeforeTheSenderCloses) {
  Transfer t{three_files()};
  t.receiving.decide = testing::accept_only({});
  // Nothing is accepted, so the end marker is the sender's next message and is what gets held. 100
  // ms stays below the 300 ms bounds in kQuick, so a sender that waits does see it delivered.
  t.held = 100ms;
  const Ran ran = run(t);
  EXPECT_EQ(ran.sender, "ok");
  EXPECT_EQ(ran.receiver, "ok");
}

TEST(SessionFlow, ApplicationDroppingTheFileListAnswerEndsTheReceiverWell) {
  // The last {} is a receiving plan without a decide function, so the application drops the answer
  // instead of accepting or declining. For the receiving session that is an orderly end; the
  // sending session is left with no list it can read.
  const Ran ran = run({three_files(), {}, Verify::None, {}, {}, Verify::None, {}});
  EXPECT_EQ(ran.receiver, "ok");
  EXPECT_TRUE(ran.sender.starts_with("Failed to deserialize file list response: ")) << ran.sender;
  EXPECT_EQ(ran.received.statuses, (Names{AU}));
}

// Per-file outcomes: what the receiving application reports reaches the
// sending application, and bytes that do not match the offered size are
// caught on the receiving side.
struct FileCase {
  std::string name;
  Transfer transfer;
  std::vector<std::string> sender_events;
  std::vector<std::string> receiver_events;
  std::set<std::string> received;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// The pattern bytes of every file, `extra` more (or fewer) for file `id`,
// or for every file but `id`.
testing::ContentFeeder off_size_for(std::string id, std::int64_t extra, bool others = false) {
  return [id, extra, others](const model::FileDto& file, async::Sender<model::ByteChunk> chunks) {
    return testing::pattern_content((file.id == id) != others ? extra : 0)(file, std::move(chunks));
  };
}
testing::ContentFeeder past_size_except(std::string id, std::int64_t extra) {
  return off_size_for(std::move(id), extra, true);
}

class SessionFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(SessionFiles, EventsOnBothSides) {
  const FileCase& c = GetParam();
  const Ran ran = run(c.transfer);
  // A file that fails does not fail the session: both sides still end "ok", and the trouble shows
  // in the events alone.
  EXPECT_EQ(ran.sender, "ok");
  EXPECT_EQ(ran.receiver, "ok");
  EXPECT_EQ(ran.sent.events, c.sender_events);
  EXPECT_EQ(ran.received.events, c.receiver_events);
  std::set<std::string> got;
  for (const auto& [id, received] : ran.received.files) got.insert(id);
  EXPECT_EQ(got, c.received);
}

// The sender's events depend on order: results that arrived come first, files left without a
// result follow, so "b: Disk full" stands before "a: ... no result". The sizes are plain sums:
// 40000 - 5 = 39995 and 40000 + 5 = 40005. The last set holds the ids the application was handed,
// so it includes files that ran short, ran over or were reported failed. In the last case the
// sending application hands over "b" although it was not accepted, and the sender reports that by
// itself without a word to the receiver.
INSTANTIATE_TEST_SUITE_P(
    Memory, SessionFiles,
    ::testing::Values(
        FileCase{"ReceiverReportsAFileFailed",
                 {three_files(), {}, Verify::None, {}, {}, Verify::None,
                  {.decide = testing::accept_all(), .fail_ids = {"b"}}},
                 {"b: Disk full"}, {}, {"a", "b", "c"}},
        FileCase{"LastFileReportedFailed",
                 {three_files(), {}, Verify::None, {}, {}, Verify::None,
                  {.decide = testing::accept_all(), .fail_ids = {"c"}}},
                 {"c: Disk full"}, {}, {"a", "b", "c"}},
        FileCase{"FileEndingShortOfItsSize",
                 {{file("a", 40000)}, {}, Verify::None, {.content = testing::pattern_content(-5)}},
                 {"a: Received fewer bytes than expected (expected 40000, got 39995)"},
                 {"a: Received fewer bytes than expected (expected 40000, got 39995)"}, {"a"}},
        // The receiving peer drops such a file without a result.
        FileCase{"FileRunningPastItsSize",
                 {{file("a", 40000)}, {}, Verify::None, {.content = testing::pattern_content(5)}},
                 {"a: The receiving peer reported no result for this file"},
                 {"a: Received more bytes than expected (expected 40000, got 40005)"}, {"a"}},
        // The outcome the application still gives for the dropped file is
        // not taken for the next file's.
        FileCase{"FileRunningPastItsSizeBeforeOthers",
                 {{file("a", 40000), file("b", 40000), file("c", 40000)}, {}, Verify::None,
                  {.content = off_size_for("a", 5)}, {}, Verify::None,
                  {.decide = testing::accept_all(), .fail_ids = {"b"}}},
                 {"b: Disk full", "a: The receiving peer reported no result for this file"},
                 {"a: Received more bytes than expected (expected 40000, got 40005)"}, {"a", "b", "c"}},
        // Outcomes of dropped files taken at once: the application, with
        // room for one outcome, is never left holding one while the next
        // file's blocks wait for it.
        FileCase{"TwoFilesRunningPastTheirSizeWithRoomForOneOutcome",
                 {{file("a", 40000), file("b", 40000), file("c", 100000)}, {}, Verify::None,
                  {.content = past_size_except("c", 5)}, {}, Verify::None,
                  {.decide = testing::accept_all(), .fail_ids = {"c"}, .result_capacity = 1}},
                 {"c: Disk full", "a: The receiving peer reported no result for this file",
                  "b: The receiving peer reported no result for this file"},
                 {"a: Received more bytes than expected (expected 40000, got 40005)",
                  "b: Received more bytes than expected (expected 40000, got 40005)"},
                 {"a", "b", "c"}},
        // A short file is never reported whole; the application's own
        // failure stands as it gave it.
        FileCase{"FileEndingShortReportedFailedByTheApplication",
                 {{file("a", 40000)}, {}, Verify::None, {.content = testing::pattern_content(-5)}, {}, Verify::None,
                  {.decide = testing::accept_all(), .fail_ids = {"a"}}},
                 {"a: Disk full"}, {"a: Received fewer bytes than expected (expected 40000, got 39995)"}, {"a"}},
        FileCase{"FileTheReceiverDidNotAccept",
                 {three_files(), {}, Verify::None, {.hand_over = std::vector<std::string>{"a", "b", "c"}}, {},
                  Verify::None, {.decide = testing::accept_only({"a", "c"})}},
                 {"b: Failed to get file token"}, {}, {"a", "c"}}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// More results than the inbound queue holds: the sending peer takes each as
// it comes, so none waits in the receiving peer's buffer. Unread, those
// beyond the queue's 16 would stay there until the end marker; read as they
// come, the buffer empties while the sending application still holds the
// end of its files back.
TEST(SessionFiles, ResultsAreReadAsTheyCome) {
  std::vector<model::FileDto> files;
  // Every third file is empty: 20 of size 0 and 40 of 100 bytes, so results of files without
  // content are among the 60.
  for (int i = 0; i < 60; ++i) files.push_back(file("f" + std::to_string(i), i % 3 == 0 ? 0 : 100));
  Transfer t{files};
  // One failure early and one on the very last file: both must come through, in this order.
  // Setting this field alone keeps the default plan's accept_all.
  t.receiving.fail_ids = {"f7", "f59"};
  t.await_receiver_drained = true;
  const Ran ran = run(t);
  EXPECT_EQ(ran.sender, "ok");
  EXPECT_EQ(ran.receiver, "ok");
  EXPECT_EQ(ran.received.files.size(), 60u);
  EXPECT_EQ(ran.sent.events, (std::vector<std::string>{"f7: Disk full", "f59: Disk full"}));
  EXPECT_TRUE(ran.receiver_drained) << "results waited in the receiving peer's buffer";
}

// ---- one session against a scripted peer ----

using Bytes = std::vector<std::uint8_t>;

// The test's own end of the channel, driven by hand. next and next_framed read what the session
// sent; text, framed and binary send. A script has to follow the session's order of messages,
// since a read takes whatever comes next.
struct Scripted {
  std::shared_ptr<testing::MemoryDataChannel> channel;
  InboundQueue queue;
  Bytes session_nonce;  // the sending peer's nonce, then the receiving peer's

  asio::awaitable<InboundMessage> next() {
    auto got = co_await async::select(queue, async::Deadline::after(10s));
    // A timeout and a closed channel both become the text "(none)". It matches no expected reply,
    // so the script goes on and fails at its comparison instead of hanging.
    if (got.index() == 1 || !std::get<0>(got)) co_return InboundMessage::from_text("(none)");
    co_return std::move(*std::get<0>(got));
  }
  asio::awaitable<std::string> next_framed() {
    auto frame = co_await receive_framed(queue);
    co_return frame ? std::string(frame->begin(), frame->end()) : std::string("(bad frame)");
  }
  void text(const std::string& json) { EXPECT_TRUE(channel->send_text(json)); }
  // A framed message is the pieces from send_framed followed by an end marker, which tells the
  // reader that the text is whole. That marker closes this one message, not the transfer.
  asio::awaitable<void> framed(const std::string& json) {
    EXPECT_TRUE(co_await send_framed(*channel, Bytes(json.begin(), json.end())));
    EXPECT_TRUE(send_end_marker(*channel));
  }
  // The filler value has no meaning: these tests look at sizes and order, not at content.
  void binary(std::size_t size) { EXPECT_TRUE(channel->send_binary(Bytes(size, 7))); }
};

// As the receiving peer: nonces and tokens, then the file list is read.
asio::awaitable<std::string> scripted_receiver_handshake(Scripted& peer, const crypto::TokenSigningKey& key) {
  auto nonce = co_await peer.next();
  auto sender_nonce = crypto::decode_base64_url(json::parse_record<RTCNonceMessage>(nonce.text())->nonce);
  const Bytes own = http::server::v3::generate_nonce();
  peer.text(json::write_record(RTCNonceMessage{crypto::encode_base64_url(own)}));
  peer.session_nonce = *sender_nonce;
  peer.session_nonce.insert(peer.session_nonce.end(), own.begin(), own.end());
  (void)co_await peer.next();  // the token request
  peer.text(json::write_record(RTCTokenResponse{RTCTokenResponse::Ok{*crypto::create_token(key, peer.session_nonce)}}));
  co_return co_await peer.next_framed();  // the file list
}

// As the sending peer: nonces and tokens, then the file list goes out and
// the answer is read.
asio::awaitable<std::string> scripted_sender_handshake(Scripted& peer, const crypto::TokenSigningKey& key,
                                                       const std::vector<model::FileDto>& files) {
  const Bytes own = http::server::v3::generate_nonce();
  peer.text(json::write_record(RTCNonceMessage{crypto::encode_base64_url(own)}));
  auto nonce = co_await peer.next();
  auto receiver_nonce = crypto::decode_base64_url(json::parse_record<RTCNonceMessage>(nonce.text())->nonce);
  peer.session_nonce = own;
  peer.session_nonce.insert(peer.session_nonce.end(), receiver_nonce->begin(), receiver_nonce->end());
  peer.text(json::write_record(RTCTokenRequest{*crypto::create_token(key, peer.session_nonce)}));
  (void)co_await peer.next();  // the token response
  // Named: g++ 12 destroys a temporary aggregate inside co_await twice.
  const std::string file_list = json::write_record(RTCPinSendingResponse{RTCPinSendingResponse::Ok{files}});
  co_await peer.framed(file_list);
  co_return co_await peer.next_framed();
}

struct PairCase {
  std::string name;
  // Left empty, the application drops the request without an answer, which is a case apart from
  // answering no.
  std::optional<bool> answer;  // the application's
  bool key_of_another = false;  // the Pair request carries a key that did not sign the token
  // Looked for inside the message, not compared with the whole of it. When it is empty, the script
  // reads nothing after the request and expects the session to end.
  std::string reply;            // the pairing answer on the wire, "" for none
  std::string result;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class SenderPairing : public ::testing::TestWithParam<PairCase> {};

// The receiving peer asks to pair with its key; the sending peer checks that
// key against the token it had, asks its application, and answers.
TEST_P(SenderPairing, KeyIsCheckedThenTheApplicationDecides) {
  const PairCase& c = GetParam();
  async::Runtime runtime(2);
  runtime.block_on([](PairCase c) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto pair = testing::memory_data_channel_pair(executor);
    const auto receiver_key = new_key();
    const auto other_key = new_key();
    SendingApp app({.pair_answer = c.answer, .offered = {file("a", 3)}});
    app.start(executor);
    auto [open_tx, open_rx] = async::channel<ChannelOpen>(1);
    (void)open_tx.try_send(ChannelOpen{});
    std::shared_ptr<DataChannel> local = pair.local;
    auto result = std::make_shared<std::string>("did not end");
    async::TaskTracker session;
    // The session gets no verifier (the nullptr), so the handshake token is accepted whoever
    // signed it. The refusal in the third case can therefore only come from checking the key in
    // the Pair request against that token.
    session.spawn(executor, run_and_close(run_sender_channel({file("a", 3)}, std::nullopt, std::move(open_rx), local,
                                                             create_message_queue(*local, kInboundQueueCapacity),
                                                             std::move(app.status_tx), std::move(app.pin_request_tx),
                                                             std::move(app.send_files_rx),
                                                             std::move(app.file_event_tx), new_key(), nullptr,
                                                             std::move(app.pair_request_tx),
                                                             std::move(app.selection_tx), kQuick),
                                          local, result));
    session.close();
    Scripted peer{pair.remote, create_message_queue(*pair.remote, kInboundQueueCapacity), {}};
    (void)co_await scripted_receiver_handshake(peer, receiver_key);
    // With other_key the request is well formed and the key is a real one; the sole thing wrong is
    // that it did not sign the token seen in the handshake.
    const std::string pem = *crypto::token_public_key_pem(c.key_of_another ? other_key : receiver_key);
    const std::string pair_request = json::write_record(RTCFileListResponse{RTCFileListResponse::Pair{pem}});
    co_await peer.framed(pair_request);
    std::string reply;
    if (!c.reply.empty()) {
      auto message = co_await peer.next();
      reply = std::string(message.text());
      if (c.reply == "OK") {
        EXPECT_EQ(reply, json::write_record(RTCPairResponse{RTCPairResponse::Ok{pem}}));
      }
      // Whether pairing was accepted or declined, the transfer goes on: the script still accepts
      // file "a" with the token "t". The three bytes fit in one message, so header, content and
      // end marker are three reads, and the success result lets the sender end "ok".
      co_await peer.framed(R"({"status":"OK","files":{"a":"t"}})");
      (void)co_await peer.next();  // the header
      (void)co_await peer.next();  // its bytes
      (void)co_await peer.next();  // "0"
      peer.text(R"({"id":"a","success":true})");
    }
    (void)co_await async::select(session, async::Deadline::after(10s));
    EXPECT_EQ(*result, c.result);
    if (!c.reply.empty()) {
      EXPECT_TRUE(reply.find(c.reply) != std::string::npos) << reply;
    }
    EXPECT_TRUE(co_await app.finish());
    // A key that fails the check is refused before the application hears of it, so no one is asked
    // about a peer that cannot prove its key.
    EXPECT_EQ(app.report().pair_asked, !c.key_of_another);
  }(c));
}

// Declining costs just the pairing, so its result is "ok" like that of accepting. A request the
// application drops ends the session with "channel closed", and no pairing answer goes out.
INSTANTIATE_TEST_SUITE_P(
    Scripted, SenderPairing,
    ::testing::Values(PairCase{"Accepted", true, false, "OK", "ok"},
                      PairCase{"Declined", false, false, "PAIR_DECLINED", "ok"},
                      PairCase{"KeyThatDidNotSignTheToken", true, true, "", "Invalid token signature or nonce"},
                      PairCase{"RequestDroppedUnanswered", std::nullopt, false, "", "channel closed"}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return info.param.name; });

// What the receiving session does with headers and bytes our sending
// session never sends.
TEST(ReceiverScripted, RefusesHeadersOutsideTheSelectionAndBytesWithoutAHeader) {
  async::Runtime runtime(2);
  runtime.block_on([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto pair = testing::memory_data_channel_pair(executor);
    const auto sender_key = new_key();
    const std::vector<model::FileDto> files{file("a", 5), file("b", 5), file("c", 5)};
    ReceivingApp app({.decide = testing::accept_only({"a", "z"})});  // "z" was never offered
    app.start(executor);
    auto [handoff_tx, handoff_rx] = async::channel<std::shared_ptr<DataChannel>>(1);
    (void)handoff_tx.try_send(pair.remote);
    handoff_tx.close();
    auto result = std::make_shared<std::string>("did not end");
    async::TaskTracker session;
    session.spawn(executor,
                  run_and_close(run_receiver_channel(std::nullopt, std::move(handoff_rx), std::move(app.status_tx),
                                                     std::move(app.pin_request_tx), std::move(app.file_result_rx),
                                                     std::move(app.file_event_tx), std::move(app.incoming_file_tx),
                                                     nullptr, new_key(), std::move(app.file_list_tx),
                                                     std::move(app.file_list_answer_rx), kQuick),
                                pair.remote, result));
    session.close();
    std::shared_ptr<testing::MemoryDataChannel> local = pair.local;
    Scripted peer{local, create_message_queue(*local, kInboundQueueCapacity), {}};
    auto answer = co_await scripted_sender_handshake(peer, sender_key, files);
    auto tokens = json::parse_record<RTCFileListResponse>(answer);
    // ASSERT_TRUE contains a plain return, which a coroutine does not allow, hence the CO_ form.
    CO_ASSERT_TRUE(tokens && std::holds_alternative<RTCFileListResponse::Ok>(tokens->value));
    const auto& map = std::get<RTCFileListResponse::Ok>(tokens->value).files;
    // One token per id the application accepted, "z" included: the selection is not checked
    // against the offer at this point but when z's header arrives.
    EXPECT_EQ(map.size(), 2u);
    const std::string token_a = map.at("a");
    EXPECT_EQ(token_a.size(), 36u);

    // Traced: the three bytes have no header, so the event is "unknown". The header for "b" is
    // refused although a's token is valid, and leaves no current file, so the five bytes after it
    // are "unknown" as well. A wrong token for "a" and the missing size of "z" give one event
    // each. None of this ends the session or bars "a" from coming later with its right token.
    peer.binary(3);  // no header yet
    peer.text(json::write_record(RTCSendFileHeaderRequest{"b", token_a}));  // offered, not accepted
    peer.binary(5);
    peer.text(json::write_record(RTCSendFileHeaderRequest{"a", "wrong-token"}));
    peer.text(json::write_record(RTCSendFileHeaderRequest{"z", map.at("z")}));  // accepted, never offered
    peer.text(json::write_record(RTCSendFileHeaderRequest{"a", token_a}));
    peer.binary(5);
    EXPECT_TRUE(send_end_marker(*local));
    // The first message back is a's success, so the refused headers and stray bytes got no reply
    // on the wire; they appear in the application's events.
    auto response = co_await peer.next();
    EXPECT_EQ(std::string(response.text()), R"({"id":"a","success":true})");
    (void)co_await async::select(session, async::Deadline::after(10s));
    EXPECT_EQ(*result, "ok");
    EXPECT_TRUE(co_await app.finish());
    EXPECT_EQ(app.report().events,
              (std::vector<std::string>{"unknown: Received binary data without a header", "b: File not found",
                                        "unknown: Received binary data without a header", "a: Invalid token",
                                        "z: Expected size to be available"}));
    EXPECT_EQ(app.report().order, (std::vector<std::string>{"a"}));
  }());
}

// A data channel that closes before the end marker cuts the transfer short:
// an error, never success, also between two files.
TEST(ReceiverScripted, ChannelClosingBeforeTheEndMarkerIsAnError) {
  // The cut comes once inside a file, after 4 of its 10 bytes, and once after the last byte of the
  // second file.
  for (const bool mid_file : {true, false}) {
    async::Runtime runtime(2);
    runtime.block_on([](bool mid_file) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto pair = testing::memory_data_channel_pair(executor);
      ReceivingApp app({.decide = testing::accept_all()});
      app.start(executor);
      auto [handoff_tx, handoff_rx] = async::channel<std::shared_ptr<DataChannel>>(1);
      (void)handoff_tx.try_send(pair.remote);
      handoff_tx.close();
      auto result = std::make_shared<std::string>("did not end");
      async::TaskTracker session;
      session.spawn(executor,
                    run_and_close(run_receiver_channel(std::nullopt, std::move(handoff_rx), std::move(app.status_tx),
                                                       std::move(app.pin_request_tx), std::move(app.file_result_rx),
                                                       std::move(app.file_event_tx), std::move(app.incoming_file_tx),
                                                       nullptr, new_key(), std::move(app.file_list_tx),
                                                       std::move(app.file_list_answer_rx), kQuick),
                                  pair.remote, result));
      session.close();
      std::shared_ptr<testing::MemoryDataChannel> local = pair.local;
      Scripted peer{local, create_message_queue(*local, kInboundQueueCapacity), {}};
      const std::vector<model::FileDto> files{file("a", 10), file("b", 10)};
      const auto sender_key = new_key();
      auto answer = co_await scripted_sender_handshake(peer, sender_key, files);
      auto tokens = json::parse_record<RTCFileListResponse>(answer);
      CO_ASSERT_TRUE(tokens && std::holds_alternative<RTCFileListResponse::Ok>(tokens->value));
      const auto& map = std::get<RTCFileListResponse::Ok>(tokens->value).files;
      peer.text(json::write_record(RTCSendFileHeaderRequest{"a", map.at("a")}));
      peer.binary(mid_file ? 4 : 10);
      // A file counts as finished when the next header or the end marker arrives. The header of
      // "b" therefore brings a's result, while "b" is still reported as cut although its 10 of 10
      // bytes are there.
      if (!mid_file) {
        peer.text(json::write_record(RTCSendFileHeaderRequest{"b", map.at("b")}));
        peer.binary(10);
        (void)co_await peer.next();  // a's result
      }
      // Closing drops what the other side has not taken, so the script first waits for its own
      // buffer to empty. Otherwise the session might miss the last messages and report another
      // event.
      std::function<bool()> delivered = [&] { return local->buffered_amount() == 0; };
      CO_ASSERT_TRUE(co_await testing::eventually(std::move(delivered)));
      (void)local->close();
      (void)co_await async::select(session, async::Deadline::after(10s));
      EXPECT_EQ(*result, "The connection closed before the sending peer ended the transfer");
      EXPECT_TRUE(co_await app.finish());
      const std::string cut = mid_file ? std::string("a") : std::string("b");
      EXPECT_EQ(app.report().events,
                (std::vector<std::string>{cut + ": The connection closed before the file was complete"}));
    }(mid_file));
  }
}

// The waits of a side whose last message does not get through are bounded:
// after refusing a token, and after the last PIN verdict.
TEST(SessionBounds, RefusedTokenAndLastPinVerdictDoNotWaitForAFullBuffer) {
  async::Runtime runtime(2);
  runtime.block_on([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    {
      auto pair = testing::memory_data_channel_pair(executor);
      pair.remote->hold_delivery();  // what the receiving peer sends never leaves
      ReceivingApp app({.decide = testing::accept_all()});
      app.start(executor);
      auto [handoff_tx, handoff_rx] = async::channel<std::shared_ptr<DataChannel>>(1);
      (void)handoff_tx.try_send(pair.remote);
      handoff_tx.close();
      std::shared_ptr<testing::MemoryDataChannel> local = pair.local;
      Scripted peer{local, create_message_queue(*local, kInboundQueueCapacity), {}};
      // Both messages are sent ahead, because the session is awaited in this same coroutine and no
      // script can answer it while it runs.
      peer.text(json::write_record(RTCNonceMessage{crypto::encode_base64_url(http::server::v3::generate_nonce())}));
      // Has the shape of a token but no valid signature, so the session refuses it and tries to
      // say so over a channel that delivers nothing.
      peer.text(json::write_record(RTCTokenRequest{"sha256.a.b.ed25519.c"}));
      const auto start = std::chrono::steady_clock::now();
      // Awaited directly, not through run_and_close, so that the time measured is the session's
      // own; the channel is closed by hand afterwards.
      auto refused = co_await run_receiver_channel(std::nullopt, std::move(handoff_rx), std::move(app.status_tx),
                                                   std::move(app.pin_request_tx), std::move(app.file_result_rx),
                                                   std::move(app.file_event_tx), std::move(app.incoming_file_tx),
                                                   verifier_for(new_key()), new_key(), std::move(app.file_list_tx),
                                                   std::move(app.file_list_answer_rx), kQuick);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(text_of(refused), "Invalid token signature or nonce");
      EXPECT_LT(took, 3s);
      // The lower bound shows that the session did give its last message the 300 ms of
      // kQuick.drain, the upper one that it then gave up. 3 s leaves room for a slow machine.
      EXPECT_GE(took, kQuick.drain);
      (void)pair.remote->close();
      EXPECT_TRUE(co_await app.finish());
    }
    {
      auto pair = testing::memory_data_channel_pair(executor);
      auto queue = create_message_queue(*pair.local, kInboundQueueCapacity);
      // Room for eight statuses, as they are read after the call has returned; two are expected.
      auto [status_tx, status_rx] = async::channel<WebRtcStatus>(8);
      EXPECT_TRUE(pair.remote->send_text(R"({"pin":"wrong"})"));
      pair.local->hold_delivery();  // the verdict never leaves
      // With a single attempt the first wrong PIN is also the last, so its verdict is the one that
      // ends the challenge.
      const PinConfig config{"1234", 1};
      const auto start = std::chrono::steady_clock::now();
      auto verified = co_await verify_pin_challenge(config, *pair.local, status_tx, queue, false, 300ms);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(text_of(verified), "Too many requests");
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 3s);
      Names statuses;
      while (auto status = status_rx.try_receive()) statuses.push_back(testing::status_name(*status));
      EXPECT_EQ(statuses, (Names{PC, EX}));
      // The buffer holds exactly the bytes of the TooManyAttempts message: the verdict was sent,
      // it is still waiting, and nothing else was sent beside it.
      EXPECT_EQ(pair.local->buffered_amount(), json::write_record(RTCPinReceivingResponse{
                                                                      RTCPinReceivingResponse::TooManyAttempts{}})
                                                   .size());
    }
  }());
}

}  // namespace
}  // namespace quillvane::webrtc
