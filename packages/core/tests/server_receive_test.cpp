// The receive session and its guards; the connection limiter; the accept
// error policy; the least-recently-used map.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/server/common/accept_policy.hpp"
#include "http/server/common/connection_limiter.hpp"
#include "http/server/common/lru_cache.hpp"
#include "http/server/session.hpp"
#include <quillvane/http/server/server.hpp>
#include <quillvane/log/log.hpp>

namespace quillvane::http::server {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to its end on the test's own thread. The context is run until it has no work
// left, so a clean-up still waiting on the same context would keep this from returning. An
// exception thrown in the task comes out of the future's get.
template <class T>
T run_sync(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that has run out of work stays stopped, and run would then return at once. Each call
  // therefore restarts it first, or the second task of a test would not start.
  io.restart();
  io.run();
  return future.get();
}

// Two senders that differ in the address alone. The second one stands for another client, in the
// filler events and as the owner of a foreign session.
const PeerAddress kSender{util::Ipv4Address{{192, 168, 1, 20}}, std::nullopt};
const PeerAddress kOther{util::Ipv4Address{{192, 168, 1, 21}}, std::nullopt};

// Makes a file with just the fields the outcome and guard tests depend on. The attempt count
// defaults to 1, a value at which one checksum mismatch still leaves the file another try.
UploadFile file_in(FileStatus status, std::uint8_t attempts = 1) {
  UploadFile file;
  file.token = "t";
  file.status = status;
  file.attempts = attempts;
  return file;
}

// Gives each test a fresh receive state, the receiving end of its events and an io context. Tests
// write the session slot directly, act through a guard or an outcome, then look at the slot and
// the events. Everything runs on one thread: clean-ups advance only while run_sync or run_pending
// drives the context.
class ReceiveSession : public ::testing::Test {
 protected:
  // The sending end moves into the state and the receiving end stays here. That is why fill_events
  // sends through the state while next_event reads from the fixture.
  ReceiveSession() {
    auto [tx, rx] = async::channel<ServerEvent>(16);
    events_ = std::move(rx);
    state_ = build_receive_state(ReceiveSettings{.pin = std::nullopt, .events = std::move(tx), .verify_checksum = true});
  }

  // Overwrites whatever is in the slot and sends no event, so the events a test sees afterwards
  // come from the step under test.
  void put_active(std::string id, std::unordered_map<std::string, UploadFile> files, PeerAddress sender = kSender) {
    state_->session = UploadSession{std::move(id), sender, UploadSession::Active{std::move(files), nullptr}};
  }
  void put_pending(std::string id, PeerAddress sender = kSender) {
    state_->session = UploadSession{std::move(id), sender, UploadSession::Pending{}};
  }
  // Needs an active session that has the file. Once the last final file has ended the session
  // there is nothing to read, so tests that check a final status keep a second file open.
  FileStatus status_of(const std::string& file_id) { return state_->session->active()->files.at(file_id).status; }
  void record(std::string id, std::string file_id, UploadOutcome outcome) {
    run_sync(io_, record_upload_outcome(state_, std::move(id), std::move(file_id), outcome));
  }
  // Where the guards' clean-ups run, as a server run would own them.
  CleanupOwner owner() { return CleanupOwner{.executor = io_.get_executor(), .tasks = tasks_, .stopping = stopping_}; }
  // Runs the clean-up tasks the guards started, as far as they go without
  // waiting (a clean-up waiting for room holds work of the context).
  void run_pending() {
    io_.restart();
    // poll runs what is ready and returns. run would block here for as long as a clean-up waits
    // for room in the channel.
    io_.poll();
  }
  // Fills the events channel with register notices.
  void fill_events() {
    // Stops at the first send that is not accepted, so the channel is full afterwards whatever it
    // held before.
    for (;;) {
      ServerEvent filler(ServerEvent::Register{kOther, RegisterDtoV2{}});
      if (state_->events.try_send(std::move(filler)) != async::SendStatus::sent) return;
    }
  }
  // Does not wait, so an empty result right after a step shows that the step left no event behind.
  std::optional<ServerEvent> next_event() {
    auto got = events_.try_receive();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  // Declared first and so destroyed last, after the state, the tracker and the token below.
  asio::io_context io_;
  async::Receiver<ServerEvent> events_;
  SharedReceiveState state_;
  async::TaskTracker tasks_;
  async::CancelToken stopping_;
};

// The checksum flag is the one the fixture passed in, while the capacity of 200 is the state's own
// bound, since no setting here gives it.
TEST_F(ReceiveSession, BuildTakesTheSettingsAndStartsEmpty) {
  EXPECT_FALSE(state_->session.has_value());
  EXPECT_TRUE(state_->verify_checksum);
  EXPECT_EQ(state_->pin_attempts.capacity(), 200u);
}

// One row of the table below: the attempts already counted when the outcome arrives, and the
// status the file must have afterwards. The stream operator lets a failing case print its name.
struct OutcomeCase {
  const char* name;
  std::uint8_t attempts;
  UploadOutcome outcome;
  FileStatus after;
  friend std::ostream& operator<<(std::ostream& os, const OutcomeCase& c) { return os << c.name; }
};

// Joins the session fixture with the table's rows, so each row starts from a fresh state.
class RecordOutcome : public ReceiveSession, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(RecordOutcome, SetsTheFileStatus) {
  const auto& c = GetParam();
  // The waiting second file keeps the session open. Without it, a row that ends in Finished or
  // Failed would end the session, and the status could no longer be read.
  put_active("s1", {{"a", file_in(FileStatus::Uploading, c.attempts)}, {"b", file_in(FileStatus::Waiting)}});
  record("s1", "a", c.outcome);
  ASSERT_TRUE(state_->session.has_value());
  EXPECT_EQ(status_of("a"), c.after);
  EXPECT_FALSE(next_event().has_value());
}

// A mismatch sends the file back to Waiting after attempts 1 and 2 and fails it at 3. The row with
// 255, the largest value the counter's type holds, checks that a count at its top still fails the
// file.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RecordOutcome,
    ::testing::Values(OutcomeCase{"Success", 1, UploadOutcome::Success, FileStatus::Finished},
                      OutcomeCase{"Failure", 1, UploadOutcome::Failure, FileStatus::Failed},
                      OutcomeCase{"FirstMismatch", 1, UploadOutcome::ChecksumMismatch, FileStatus::Waiting},
                      OutcomeCase{"SecondMismatch", 2, UploadOutcome::ChecksumMismatch, FileStatus::Waiting},
                      OutcomeCase{"ThirdMismatch", 3, UploadOutcome::ChecksumMismatch, FileStatus::Failed},
                      OutcomeCase{"SaturatedMismatch", 255, UploadOutcome::ChecksumMismatch, FileStatus::Failed}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed file counts as final just like a finished one. With the first file Finished, the
// failure of the second leaves nothing open, so the session is removed and reported with a single
// event.
TEST_F(ReceiveSession, LastFinalFileEndsTheSessionOnce) {
  put_active("s1", {{"a", file_in(FileStatus::Finished)}, {"b", file_in(FileStatus::Uploading)}});
  // The capture has to exist before the outcome is recorded, or the log line would be missed.
  log::Capture capture;
  record("s1", "b", UploadOutcome::Failure);
  EXPECT_FALSE(state_->session.has_value());
  EXPECT_EQ(capture.count("Upload session finished: s1"), 1u);
  auto event = next_event();
  ASSERT_TRUE(event.has_value());
  auto* ended = std::get_if<ServerEvent::SessionEnded>(&event->value);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->session_id, "s1");
  // The session ended because its files were done, which the application must be able to tell from
  // a cancel by the sender.
  EXPECT_FALSE(ended->cancelled_by_sender);
  EXPECT_FALSE(next_event().has_value());
}

TEST_F(ReceiveSession, OutcomeForAnotherOrMissingSessionChangesNothing) {
  put_active("s2", {{"a", file_in(FileStatus::Uploading)}});
  record("s1", "a", UploadOutcome::Success);  // the session was cancelled and replaced meanwhile
  record("S2", "a", UploadOutcome::Success);  // ids compare case-sensitively
  EXPECT_EQ(status_of("a"), FileStatus::Uploading);
  // The session matches but the file is unknown: the outcome is ignored and the other file keeps
  // its status.
  record("s2", "missing", UploadOutcome::Success);
  EXPECT_EQ(status_of("a"), FileStatus::Uploading);
  // A pending session has no files yet, so an outcome under its id must leave it pending. The last
  // call below covers an empty slot.
  put_pending("s3");
  record("s3", "a", UploadOutcome::Success);
  EXPECT_TRUE(state_->session->is_pending());
  state_->session.reset();
  record("s3", "a", UploadOutcome::Success);
  EXPECT_FALSE(next_event().has_value());
}

// An outcome applies to a file that is Uploading. A success for a waiting file is dropped, so a
// file cannot become Finished without having been started.
TEST_F(ReceiveSession, OutcomeOnlyMovesUploadingFiles) {
  put_active("s1", {{"a", file_in(FileStatus::Waiting)}, {"b", file_in(FileStatus::Uploading)}});
  record("s1", "a", UploadOutcome::Success);
  EXPECT_EQ(status_of("a"), FileStatus::Waiting);
}

TEST_F(ReceiveSession, PendingGuardReleaseRemovesItsSessionAndReports) {
  put_pending("p1");
  { PendingRequestGuard guard(owner(), state_, "p1"); }
  // The guard's destructor cannot wait, so it hands the work to a task counted by the tracker.
  // That task completes once the context is driven.
  EXPECT_EQ(tasks_.size(), 1u);  // the clean-up is the owner's
  run_pending();
  EXPECT_EQ(tasks_.size(), 0u);
  EXPECT_FALSE(state_->session.has_value());
  auto event = next_event();
  ASSERT_TRUE(event.has_value());
  auto* aborted = std::get_if<ServerEvent::PendingAborted>(&event->value);
  ASSERT_NE(aborted, nullptr);
  EXPECT_EQ(aborted->session_id, "p1");
}

TEST_F(ReceiveSession, LateCleanUpNeverTouchesAnotherSession) {
  // The slot was cleared and another client's request opened its own session
  // before this guard's clean-up ran.
  put_pending("other", kOther);
  { PendingRequestGuard guard(owner(), state_, "p1"); }
  // The clean-up compares ids before it clears the slot, so the other client's session survives.
  // The abort of p1 is still reported, as the application may be holding that request.
  run_pending();
  ASSERT_TRUE(state_->session.has_value());
  EXPECT_EQ(state_->session->session_id, "other");
  EXPECT_TRUE(std::holds_alternative<ServerEvent::PendingAborted>(next_event()->value));

  // An acceptance never overwrites another session either, but installs over
  // its own pending one or an emptied slot.
  UploadSession mine{"p1", kSender, UploadSession::Active{{{"a", file_in(FileStatus::Waiting, 0)}}, nullptr}};
  // A false result tells the caller that its acceptance came too late and that the slot was left
  // as it was.
  EXPECT_FALSE(install_active_session(*state_, mine));
  EXPECT_EQ(state_->session->session_id, "other");
  put_pending("p1");
  EXPECT_TRUE(install_active_session(*state_, mine));
  EXPECT_FALSE(state_->session->is_pending());
  state_->session.reset();
  EXPECT_TRUE(install_active_session(*state_, mine));
}

TEST_F(ReceiveSession, DisarmedGuardsDoNothing) {
  put_pending("p1");
  {
    PendingRequestGuard guard(owner(), state_, "p1");
    // Answering takes over the guard's duty: the session goes, the guard is disarmed and its
    // destructor reports no abort.
    guard.answer_empty_selection();
    EXPECT_FALSE(guard.armed());
  }
  run_pending();
  EXPECT_FALSE(state_->session.has_value());
  EXPECT_FALSE(next_event().has_value());

  put_active("s1", {{"a", file_in(FileStatus::Uploading)}, {"b", file_in(FileStatus::Waiting)}});
  {
    UploadGuard guard(owner(), state_, "s1", "a");
    // The normal end of an upload: the outcome is awaited while the guard still lives, and its
    // destructor then has nothing to undo. The waiting second file keeps the session readable
    // below.
    run_sync(io_, guard.finish_upload_file(UploadOutcome::Success));
  }
  run_pending();
  EXPECT_EQ(status_of("a"), FileStatus::Finished);
}

// A guard that goes away without finish_upload_file still settles its file. Here it is the only
// file, so the session ends too and the slot is free for the next sender.
TEST_F(ReceiveSession, AbandonedUploadFailsItsFileAndEndsTheSession) {
  put_active("s1", {{"a", file_in(FileStatus::Uploading)}});
  { UploadGuard guard(owner(), state_, "s1", "a"); }
  run_pending();
  EXPECT_FALSE(state_->session.has_value());
  auto event = next_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(std::holds_alternative<ServerEvent::SessionEnded>(event->value));
}

// The result says whether a session was removed. A second call with the same id returns false, a
// pending session is cleared like an active one, and neither sends an event. A handle with no
// receive state set gives false as well.
TEST_F(ReceiveSession, ClearSessionComparesTheId) {
  ServerHandle handle;
  handle.receive_state = state_;
  put_active("s1", {{"a", file_in(FileStatus::Waiting)}});
  EXPECT_FALSE(clear_session(handle, "s2"));
  EXPECT_TRUE(state_->session.has_value());
  EXPECT_TRUE(clear_session(handle, "s1"));
  EXPECT_FALSE(state_->session.has_value());
  EXPECT_FALSE(clear_session(handle, "s1"));
  put_pending("p1");
  EXPECT_TRUE(clear_session(handle, "p1"));
  EXPECT_FALSE(next_event().has_value());
  EXPECT_FALSE(clear_session(ServerHandle{}, "p1"));
}

TEST_F(ReceiveSession, ClosedEventChannelIsIgnoredByCleanUps) {
  // With nobody left to receive, sending fails. Freeing the slot must not depend on that, or a
  // closed application side would block later sessions.
  events_.close();
  put_active("s1", {{"a", file_in(FileStatus::Uploading)}});
  record("s1", "a", UploadOutcome::Success);
  EXPECT_FALSE(state_->session.has_value());
  put_pending("p1");
  { PendingRequestGuard guard(owner(), state_, "p1"); }
  run_pending();
  EXPECT_FALSE(state_->session.has_value());
}

// A clean-up that finds the events channel full waits for room while the
// server runs; the server's stop ends that wait, so the run's tracker, which
// the stop waits for, empties without the application.
TEST_F(ReceiveSession, CleanUpWaitsForRoomUntilTheServerStops) {
  fill_events();
  put_pending("p1");
  { PendingRequestGuard guard(owner(), state_, "p1"); }
  run_pending();
  EXPECT_FALSE(state_->session.has_value());  // removed at once
  EXPECT_EQ(tasks_.size(), 1u);                // waiting for room
  // Taking one filler makes the room that the waiting clean-up needs, and the next poll lets it
  // send and end.
  ASSERT_TRUE(next_event().has_value());       // the application takes one
  run_pending();
  EXPECT_EQ(tasks_.size(), 0u);
  // The fillers were queued first, so the clean-up's event is the last one drained.
  std::optional<ServerEvent> last;
  while (auto event = next_event()) last = std::move(event);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(std::holds_alternative<ServerEvent::PendingAborted>(last->value));

  fill_events();
  put_active("s1", {{"a", file_in(FileStatus::Uploading)}});
  { UploadGuard guard(owner(), state_, "s1", "a"); }
  run_pending();
  EXPECT_FALSE(state_->session.has_value());
  EXPECT_EQ(tasks_.size(), 1u);
  // The channel is full again and nobody reads it, so the cancel alone can end this wait.
  stopping_.cancel();
  run_pending();
  EXPECT_EQ(tasks_.size(), 0u);
  tasks_.close();
  // Returns only if the tracker's wait ends, which it does now that the tracker is closed and has
  // no tasks.
  run_sync(io_, tasks_.wait());
  while (auto event = next_event())
    EXPECT_FALSE(std::holds_alternative<ServerEvent::SessionEnded>(event->value));  // dropped with the stop
}

// A flood of abandoned requests while the application takes no events: only
// a bounded number of clean-ups wait; the others drop their event and end.
TEST_F(ReceiveSession, WaitingCleanUpsAreBounded) {
  fill_events();
  log::Capture capture;
  // The loop runs one time more than the limit. The earlier clean-ups fill the waiting places, and
  // the last one finds none free, drops its event with one log line and ends. Its session is
  // removed all the same.
  for (std::size_t i = 0; i <= kWaitingCleanupLimit; ++i) {
    const std::string id = "p" + std::to_string(i);
    put_pending(id);
    { PendingRequestGuard guard(owner(), state_, id); }
    // Driven in every round, so that each clean-up clears its own session before the next one is
    // put in the slot.
    run_pending();
    EXPECT_FALSE(state_->session.has_value()) << id;
  }
  EXPECT_EQ(tasks_.size(), kWaitingCleanupLimit);
  EXPECT_EQ(capture.count("Dropped a server event: the application is not taking them"), 1u);
  stopping_.cancel();
  run_pending();
  EXPECT_EQ(tasks_.size(), 0u);
}

// ---- connection limiter ----

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return util::Ipv4Address{{a, b, c, d}}; }

// With the default limits an address may hold 8 connections. A guard is the slot itself:
// destroying one brings the count from 8 to 7 and makes room for one more.
TEST(ConnectionLimiter, PerAddressLimitThenOthersStillAdmitted) {
  auto limiter = ConnectionLimiter::create();
  std::vector<ConnectionGuard> held;
  for (int i = 0; i < 8; ++i) held.push_back(*limiter->try_acquire(v4(10, 0, 0, 1)));
  auto ninth = limiter->try_acquire(v4(10, 0, 0, 1));
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error(), LimitRefusal::PerAddress);
  EXPECT_TRUE(limiter->try_acquire(v4(10, 0, 0, 2)).has_value());  // released at once
  held.pop_back();
  EXPECT_EQ(limiter->count_of(v4(10, 0, 0, 1)), 7u);
  held.push_back(*limiter->try_acquire(v4(10, 0, 0, 1)));
  held.clear();
  EXPECT_EQ(limiter->total(), 0u);
  EXPECT_EQ(limiter->tracked_addresses(), 0u);  // an address at 0 leaves the map
}

TEST(ConnectionLimiter, LoopbackCountsTowardTheTotalOnly) {
  auto limiter = ConnectionLimiter::create();
  std::vector<ConnectionGuard> held;
  IpAddress v6_loopback = util::Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  for (int i = 0; i < 40; ++i) held.push_back(*limiter->try_acquire(v4(127, 0, 0, 1)));
  for (int i = 0; i < 20; ++i) held.push_back(*limiter->try_acquire(v6_loopback));
  EXPECT_EQ(limiter->tracked_addresses(), 0u);
  for (int i = 0; i < 4; ++i) held.push_back(*limiter->try_acquire(v4(127, 1, 2, 3)));
  EXPECT_EQ(limiter->total(), 64u);
  // A waiting connection could be displaced by the newcomer. Marking all of them as serving leaves
  // no slot to take, so the total has to refuse.
  for (auto& guard : held) guard.mark_serving();
  auto refused = limiter->try_acquire(v4(10, 0, 0, 9));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LimitRefusal::Total);  // tested before the per-address limit
  EXPECT_EQ(limiter->tracked_addresses(), 0u);
  held.pop_back();
  EXPECT_TRUE(limiter->try_acquire(v4(10, 0, 0, 9)).has_value());
}

// At the total, a newcomer takes the slot of the connection that has waited
// longest for a request header; connections serving a request keep theirs.
TEST(ConnectionLimiter, ANewcomerTakesTheSlotOfTheLongestWaitingConnection) {
  // A total of 4 and 2 per address, small enough to follow by hand.
  auto limiter = ConnectionLimiter::create(4, 2);
  std::vector<ConnectionGuard> held;
  held.push_back(*limiter->try_acquire(v4(10, 0, 0, 1)));  // 0: waits from admission
  held.push_back(*limiter->try_acquire(v4(10, 0, 0, 1)));  // 1
  held.push_back(*limiter->try_acquire(v4(10, 0, 0, 2)));  // 2
  held.push_back(*limiter->try_acquire(v4(10, 0, 0, 3)));  // 3
  // Guards wait in the order 0, 1, 2, 3. Serving takes 0 and 2 out, which leaves 1, 3. When 0
  // waits again it joins the end: 1, 3, 0. The newcomer therefore displaces 1.
  held[0].mark_serving();
  held[2].mark_serving();
  held[0].mark_waiting();  // waiting again, after 1 and 3

  auto admitted = limiter->try_acquire(v4(10, 0, 0, 4));
  ASSERT_TRUE(admitted.has_value());
  auto newcomer = std::make_optional(std::move(*admitted));
  // The displaced guard still exists, but its slot has already passed on. The total stays 4, and
  // its address counts 1, for guard 0 alone.
  EXPECT_TRUE(held[1].evicted().is_cancelled());
  for (int i : {0, 2, 3}) EXPECT_FALSE(held[i].evicted().is_cancelled()) << i;
  EXPECT_EQ(limiter->total(), 4u);
  EXPECT_EQ(limiter->count_of(v4(10, 0, 0, 1)), 1u);
  EXPECT_EQ(limiter->evictions(), 1u);

  // A newcomer at its own address limit displaces nobody.
  held.push_back(*limiter->try_acquire(v4(10, 0, 0, 1)));  // takes 3's slot (0 waits after 3)
  EXPECT_TRUE(held[3].evicted().is_cancelled());
  // The address now holds guard 0 and the one just admitted, its limit of 2. The refusal comes
  // although guard 0 is waiting, so an address at its limit cannot push out its own or others'
  // connections.
  auto third = limiter->try_acquire(v4(10, 0, 0, 1));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), LimitRefusal::PerAddress);
  EXPECT_FALSE(held[0].evicted().is_cancelled());

  // Nobody waiting: the total refuses.
  held[0].mark_serving();
  newcomer->mark_serving();
  held.back().mark_serving();
  auto refused = limiter->try_acquire(v4(10, 0, 0, 5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LimitRefusal::Total);

  // A displaced guard's release changes nothing more; the others give theirs back.
  held.clear();
  newcomer.reset();
  EXPECT_EQ(limiter->total(), 0u);
  EXPECT_EQ(limiter->tracked_addresses(), 0u);
}

// ---- accept errors ----

TEST(AcceptErrors, ClassifiesLinuxErrors) {
  using boost::system::error_code;
  using boost::system::system_category;
  for (int e : {ECONNRESET, ECONNABORTED, EINTR, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH,
                EOPNOTSUPP, ENETUNREACH})
    EXPECT_TRUE(is_transient_accept_error(error_code(e, system_category()))) << e;
  // Running out of memory, descriptors or buffers is kept apart from the transient errors, because
  // the policy answers it with a sleep and not with an immediate retry.
  for (int e : {ENOMEM, EMFILE, ENFILE, ENOBUFS}) {
    EXPECT_TRUE(is_resource_exhaustion_error(error_code(e, system_category()))) << e;
    EXPECT_FALSE(is_transient_accept_error(error_code(e, system_category()))) << e;
  }
  // A bad descriptor belongs to neither group, which is what makes the policy give up on it at
  // once.
  EXPECT_FALSE(is_transient_accept_error(error_code(EBADF, system_category())));
  EXPECT_FALSE(is_resource_exhaustion_error(error_code(EBADF, system_category())));
}

TEST(AcceptErrors, ExhaustionBacksOffAndNeverFails) {
  AcceptErrorPolicy policy;
  boost::system::error_code emfile(EMFILE, boost::system::system_category());
  std::vector<long> sleeps;
  for (int i = 0; i < 8; ++i) {
    auto d = policy.on_error(emfile);
    EXPECT_EQ(d.action, AcceptErrorPolicy::Action::SleepThenRetry);
    sleeps.push_back(d.sleep.count());
  }
  // The sleep starts at 50 and doubles up to a ceiling: after 800 the next would be 1600, which is
  // cut to 1000. An accepted connection brings it back to 50.
  EXPECT_EQ(sleeps, (std::vector<long>{50, 100, 200, 400, 800, 1000, 1000, 1000}));
  policy.on_accepted();
  EXPECT_EQ(policy.on_error(emfile).sleep.count(), 50);
}

TEST(AcceptErrors, HundredTransientInARowOrOneOtherEndTheLoop) {
  AcceptErrorPolicy policy;
  boost::system::error_code reset(ECONNRESET, boost::system::system_category());
  for (int i = 1; i <= 99; ++i) ASSERT_EQ(policy.on_error(reset).action, AcceptErrorPolicy::Action::Retry) << i;
  policy.on_accepted();  // an accepted connection (admitted or refused) resets the count
  // The count is of failures in a row: 99, an accept, then 99 more make 198 errors without a
  // failure. The next one is the hundredth of its run and ends the loop.
  for (int i = 1; i <= 99; ++i) ASSERT_EQ(policy.on_error(reset).action, AcceptErrorPolicy::Action::Retry) << i;
  auto last = policy.on_error(reset);
  EXPECT_EQ(last.action, AcceptErrorPolicy::Action::Fail);
  EXPECT_EQ(last.failures, 100u);

  AcceptErrorPolicy fresh;
  auto fatal = fresh.on_error(boost::system::error_code(EBADF, boost::system::system_category()));
  EXPECT_EQ(fatal.action, AcceptErrorPolicy::Action::Fail);
  EXPECT_EQ(fatal.failures, 1u);
}

// ---- least-recently-used map ----

TEST(LruCache, EvictsTheLeastRecentlyUsed) {
  // Room for two. Reading a makes b the oldest, so adding c drops b. Putting a again replaces its
  // value and keeps c, which is why the first remove of c still finds it.
  LruCache<std::string, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  ASSERT_NE(cache.get("a"), nullptr);  // marks a as recently used
  cache.put("c", 3);
  EXPECT_EQ(cache.peek("b"), nullptr);
  EXPECT_EQ(*cache.peek("a"), 1);
  cache.put("a", 4);  // replaces, no eviction
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(*cache.get("a"), 4);
  EXPECT_TRUE(cache.remove("c"));
  EXPECT_FALSE(cache.remove("c"));
}

}  // namespace
}  // namespace quillvane::http::server
