// The async toolkit under the conditions later code relies on: queued items
// survive closing, dropped replies are seen, cancellation wakes everyone, and
// select never loses a value it took.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <quillvane/async/blocking_send.hpp>
#include <quillvane/async/cancel.hpp>
#include <quillvane/async/channel.hpp>
#include "async/continuation.hpp"
#include <quillvane/async/interval.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/race.hpp>
#include <quillvane/async/runtime.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/async/semaphore.hpp>
#include "async/stall.hpp"
#include <quillvane/async/tracker.hpp>
#include <quillvane/log/log.hpp>

namespace quillvane::async {
namespace {

using namespace std::chrono_literals;

// Runs `task` to its end on a single-threaded context.
template <class T>
T run_one(asio::awaitable<T> task) {
  // `run` returns once the context has no work left, so coroutines that the task spawned detached
  // come to their end here as well. `get` then gives the task's value or rethrows the exception
  // that ended it.
  asio::io_context ctx;
  auto result = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return result.get();
}

// Posting puts the caller behind whatever the context has already queued, so other ready
// coroutines run first. Tests that yield three times leave room for a wake-up that needs more than
// one turn of the queue.
asio::awaitable<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// ---- channel ----

TEST(Channel, ClosedChannelStillYieldsQueuedItems) {
  auto got = run_one([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = channel<int>(4);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(tx.try_send(int{i}), SendStatus::sent);
    // The copy is a second sender, so closing `tx` alone leaves the channel open. After
    // `copy.close()` the three queued items must still come out before `receive` gives an empty
    // result, which ends the loop.
    auto copy = tx;
    tx.close();
    copy.close();  // last sender gone
    std::vector<int> out;
    while (auto item = co_await rx.receive()) out.push_back(*item);
    auto after = co_await rx.receive();
    EXPECT_FALSE(after);  // stays closed
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// A `unique_ptr` shows whether a value was taken, since moving from it leaves null. With one
// place, the first send takes its value and the second finds the channel full and leaves `second`
// alone. After `rx.close()` the same value is offered again and the answer is closed, although the
// first item was never read.
TEST(Channel, TrySendTellsFullFromClosedAndKeepsTheValue) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  auto value = std::make_unique<int>(1);
  EXPECT_EQ(tx.try_send(std::move(value)), SendStatus::sent);
  EXPECT_EQ(value, nullptr);
  auto second = std::make_unique<int>(2);
  EXPECT_EQ(tx.try_send(std::move(second)), SendStatus::full);
  ASSERT_NE(second, nullptr);  // not consumed
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_EQ(tx.try_send(std::move(second)), SendStatus::closed);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, TryReceiveTellsEmptyFromClosed) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(rx.try_receive().error(), ReceiveStatus::empty);
  // Drained, then filled again: the new item is seen.
  ASSERT_EQ(tx.try_send(6), SendStatus::sent);
  EXPECT_EQ(rx.try_receive().value(), 6);
  EXPECT_EQ(rx.try_receive().error(), ReceiveStatus::empty);
  ASSERT_EQ(tx.try_send(7), SendStatus::sent);
  tx.close();
  // The queued 7 outlives its sender: closed is reported only after the queue has been emptied, so
  // a reader that polls does not lose the tail.
  EXPECT_EQ(rx.try_receive().value(), 7);
  EXPECT_EQ(rx.try_receive().error(), ReceiveStatus::closed);

  // An empty channel whose last sender leaves is closed at once.
  auto [other_tx, other_rx] = channel<int>(1);
  EXPECT_EQ(other_rx.try_receive().error(), ReceiveStatus::empty);
  other_tx.close();
  EXPECT_EQ(other_rx.try_receive().error(), ReceiveStatus::closed);
}

TEST(Oneshot, TryReceiveTellsNothingYetFromSentAndDropped) {
  auto [sent_tx, sent_rx] = oneshot<int>();
  EXPECT_EQ(sent_rx.try_receive().error(), ReceiveStatus::empty);
  ASSERT_TRUE(sent_tx.send(3));
  EXPECT_EQ(sent_rx.try_receive().value(), 3);
  auto [dropped_tx, dropped_rx] = oneshot<int>();
  // Moving the sender into a block of its own destroys it at the closing brace, with no value
  // sent. The receiver's answer must then change from empty to closed.
  EXPECT_EQ(dropped_rx.try_receive().error(), ReceiveStatus::empty);
  { auto gone = std::move(dropped_tx); }
  EXPECT_EQ(dropped_rx.try_receive().error(), ReceiveStatus::closed);
}

TEST(Channel, SendWaitsForRoomAndSeesReceiverLeave) {
  run_one([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    std::vector<bool> results;
    // The lambda captures nothing and gets its data as parameters, which are kept in the
    // coroutine's frame. Captures would live in the temporary lambda object, which is gone by the
    // time the coroutine resumes. `results` belongs to the outer coroutine, which stays until the
    // third send has reported.
    asio::co_spawn(ex, [](Sender<int> tx, std::vector<bool>* results) -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) results->push_back(co_await tx.send(i));
    }(tx, &results), asio::detached);
    tx.close();
    for (int i = 0; i < 3; ++i) co_await yield_now();
    EXPECT_EQ(results, (std::vector<bool>{true}));  // second send waits: full
    // Taking 0 frees the one place, so the waiting send of 1 completes and the send of 2 starts to
    // wait in its turn.
    auto first = co_await rx.receive();
    EXPECT_EQ(first, 0);
    for (int i = 0; i < 3; ++i) co_await yield_now();
    EXPECT_EQ(results, (std::vector<bool>{true, true}));
    rx.close();  // third send is waiting: it must see the receiver gone
    for (int i = 0; i < 3; ++i) co_await yield_now();
    EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
  }());
}

TEST(Channel, ManyProducerThreadsDeliverEverythingInOrder) {
  static constexpr int kProducers = 4;
  static constexpr int kItems = 2000;
  Runtime rt(4);
  auto seen = rt.block_on([](asio::any_io_executor ex) -> asio::awaitable<std::vector<int>> {
    // Two places for four producers keep the senders waiting for room much of the time, so the
    // hand-over between threads is exercised and not just the buffer.
    auto [tx, rx] = channel<std::pair<int, int>>(2);
    for (int p = 0; p < kProducers; ++p) {
      asio::co_spawn(ex, [](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          const bool sent = co_await tx.send({p, i});
          EXPECT_TRUE(sent);
        }
      }(tx, p), asio::detached);
    }
    // Each producer has its own copy of the sender. Without this close the loop below would never
    // see the channel end.
    tx.close();
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx.receive()) {
      // `next[p]` is the item expected from producer `p`. Producers may interleave freely, but a
      // lost, repeated or reordered item breaks the count of its own producer. At the end each of
      // the four entries must be 2000.
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      ++next[item->first];
    }
    co_return next;
  }(rt.executor()));
  EXPECT_EQ(seen, std::vector<int>(kProducers, kItems));
}

TEST(Channel, CancelledReceiveTakesNothing) {
  run_one([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(2);
    asio::cancellation_signal signal;
    bool aborted = false;
    // The receiver is passed by reference because the test reads from the same one after the
    // cancellation.
    asio::co_spawn(ex, [](Receiver<int>& rx, bool& aborted) -> asio::awaitable<void> {
      try {
        (void)co_await rx.receive();
      } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
      }
    }(rx, aborted), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    // Lets the receive reach its wait, so that the signal cancels a waiter already registered with
    // the channel.
    co_await yield_now();
    signal.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 3; ++i) co_await yield_now();
    EXPECT_TRUE(aborted);
    // If the cancelled receive had left its registration behind, this item could be handed to it
    // and lost. The fresh receive below must get the 5.
    EXPECT_EQ(tx.try_send(5), SendStatus::sent);
    auto item = co_await rx.receive();
    EXPECT_EQ(item, 5);
  }());
}

// ---- oneshot ----

TEST(Oneshot, DeliversTheReply) {
  auto got = run_one([]() -> asio::awaitable<std::optional<std::string>> {
    auto [tx, rx] = oneshot<std::string>();
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](OneshotSender<std::string> tx) -> asio::awaitable<void> {
                     EXPECT_FALSE(tx.is_closed());
                     EXPECT_TRUE(tx.send("yes"));
                     co_return;
                   }(std::move(tx)),
                   asio::detached);
    co_return co_await rx.receive();
  }());
  EXPECT_EQ(got, "yes");
}

TEST(Oneshot, WaiterSeesADroppedReply) {
  auto got = run_one([]() -> asio::awaitable<std::optional<int>> {
    auto [tx, rx] = oneshot<int>();
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](OneshotSender<int> tx) -> asio::awaitable<void> {
                     // Gives the receiver a turn to start waiting, so the drop has to wake it. The
                     // sender lives in this coroutine's frame and goes when the frame does.
                     co_await yield_now();
                     (void)tx;  // dropped without an answer
                   }(std::move(tx)),
                   asio::detached);
    co_return co_await rx.receive();
  }());
  EXPECT_EQ(got, std::nullopt);
}

TEST(Oneshot, SenderSeesTheReceiverLeave) {
  run_one([]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    bool noticed = false;
    // The sender is passed by reference, so it outlives the coroutine and can be checked again
    // after the receiver has left.
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](OneshotSender<int>& tx, bool& noticed) -> asio::awaitable<void> {
                     co_await tx.closed();
                     noticed = true;
                   }(tx, noticed),
                   asio::detached);
    co_await yield_now();
    EXPECT_FALSE(noticed);
    rx.close();
    for (int i = 0; i < 3; ++i) co_await yield_now();
    EXPECT_TRUE(noticed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }());
}

// ---- cancellation token ----

TEST(CancelToken, CancelWakesEveryWaiterAndChildren) {
  Runtime rt(3);
  rt.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    CancelToken parent;
    CancelToken child = parent.child();
    CancelToken grandchild = child.child();
    constexpr int kWaiters = 20;
    TaskTracker tasks;
    std::atomic<int> woken = 0;
    for (int i = 0; i < kWaiters; ++i) {
      // Spreads the waiters over three generations: of 20, the parent gets 7 (0, 3, ... 18), the
      // child 7 (1, 4, ... 19) and the grandchild 6 (2, 5, ... 17). Only the parent is cancelled,
      // so a count of 20 needs the cancellation to pass down two levels.
      CancelToken which = i % 3 == 0 ? parent : (i % 3 == 1 ? child : grandchild);
      tasks.spawn(ex, [](CancelToken t, std::atomic<int>& woken) -> asio::awaitable<void> {
        co_await t.cancelled();
        ++woken;
      }(which, woken));
    }
    tasks.close();
    EXPECT_FALSE(grandchild.is_cancelled());
    parent.cancel();
    // On three threads some tasks may first look at their token after the cancellation. They must
    // still end, or this wait hangs. It also keeps `woken` alive until the tasks have finished
    // with it.
    co_await tasks.wait();
    EXPECT_EQ(woken, kWaiters);
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(parent.child().is_cancelled());  // born cancelled
  }(rt.executor()));
}

TEST(CancelToken, ChildCancelLeavesParentAlone) {
  CancelToken parent;
  auto child = parent.child();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
}

// ---- task tracker ----

TEST(TaskTracker, WaitsForEveryTaskAfterClose) {
  // Set up before the tasks run, so that it catches the log record of the one that throws.
  log::Capture capture;
  run_one([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskTracker tasks;
    auto [tx, rx] = channel<int>(8);
    auto gate = std::make_shared<CancelToken>();
    for (int i = 0; i < 5; ++i) {
      tasks.spawn(ex, [](CancelToken gate, Sender<int> tx, int i) -> asio::awaitable<void> {
        co_await gate.cancelled();
        // Task 4 throws before it sends, so 4 items arrive from 5 tasks. Its sender goes with its
        // frame, which lets the receive loop below end all the same.
        if (i == 4) throw std::runtime_error("boom");
        (void)tx.try_send(int{i});
      }(*gate, tx, i));
    }
    tx.close();
    EXPECT_EQ(tasks.size(), 5u);
    bool done = false;
    // The waiter gets a copy of the tracker. The copy shares its state with the original: `close`
    // on `tasks` below must complete the wait on the copy.
    asio::co_spawn(ex, [](TaskTracker tasks, bool& done) -> asio::awaitable<void> {
      co_await tasks.wait();
      done = true;
    }(tasks, done), asio::detached);
    for (int i = 0; i < 3; ++i) co_await yield_now();
    EXPECT_FALSE(done);  // not closed yet
    tasks.close();
    for (int i = 0; i < 3; ++i) co_await yield_now();
    EXPECT_FALSE(done);  // tasks still running
    gate->cancel();
    int finished = 0;
    while (co_await rx.receive()) ++finished;
    // The loop above ends when the last sender goes, which may be a little before the tracker has
    // counted the last task as ended.
    for (int i = 0; i < 3; ++i) co_await yield_now();
    EXPECT_TRUE(done);
    EXPECT_EQ(finished, 4);
    EXPECT_EQ(tasks.size(), 0u);
  }());
  bool logged = false;
  for (const auto& r : capture.records()) logged |= r.message.find("boom") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(TaskTracker, AbortEndsTasksStuckInAWaitAndSelectSeesTheEnd) {
  Runtime rt(3);
  rt.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TaskTracker tasks;
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(tx.try_send(0), SendStatus::sent);  // full: every send below waits
    std::atomic<int> unwound = 0;
    for (int i = 0; i < 4; ++i) {
      tasks.spawn(ex, [](Sender<int> tx, std::atomic<int>& unwound) -> asio::awaitable<void> {
        // A local whose destructor counts, so a task that is torn down in its wait is counted
        // although no line after the wait runs.
        struct Count {
          std::atomic<int>& n;
          ~Count() { ++n; }
        } count{unwound};
        (void)co_await tx.send(1);
        ADD_FAILURE() << "send completed on a full channel";
      }(tx, unwound));
    }
    tasks.close();
    CancelToken never;
    // `select` numbers its results by the position of the source: 0 is the tracker, 1 the token, 2
    // the deadline. The tracker is closed but its four tasks are still stuck, so the deadline has
    // to win.
    auto first = co_await select(tasks, never, Deadline::after(20ms));
    EXPECT_EQ(first.index(), 2u);  // still running
    tasks.abort();
    // The long deadline turns an abort that does not work into a failed check instead of a hang.
    // By the time the tracker reports its end, all four frames must have been destroyed.
    auto done = co_await select(tasks, never, Deadline::after(10s));
    EXPECT_EQ(done.index(), 0u);
    EXPECT_EQ(unwound, 4);
    EXPECT_EQ(rx.try_receive().value(), 0);  // nothing else was queued
  }(rt.executor()));
}

// How a tracked task ends, and what the tracker logs of it.
enum class TaskEnd { Returns, Throws, ThrowsSystemError, Aborted };

struct FailureCase {
  const char* name;
  TaskEnd end;
  // Holds only the text after the tracker's fixed prefix; the test puts the two together before it
  // compares.
  std::optional<std::string> logged;  // the failure text in the log; none: nothing logged
  friend std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }
};

asio::awaitable<void> task_that(TaskEnd end) {
  switch (end) {
    case TaskEnd::Returns: co_return;
    case TaskEnd::Throws: throw std::runtime_error("boom");
    case TaskEnd::ThrowsSystemError: throw boost::system::system_error(asio::error::connection_reset, "sent");
    // Leaves the switch for the wait below, which nothing but an abort from outside can end. The
    // other cases leave the function in the switch.
    case TaskEnd::Aborted: break;
  }
  CancelToken never;
  co_await never.cancelled();
  ADD_FAILURE() << "the never-cancelled token was cancelled";
}

class TrackedFailure : public ::testing::TestWithParam<FailureCase> {};

// The exception that ends a task is logged and the tracker's wait still
// completes; an abort and a plain end are no failure.
TEST_P(TrackedFailure, IsLoggedAndTheTaskCountsAsEnded) {
  const FailureCase& c = GetParam();
  log::Capture capture;
  run_one([](TaskEnd end) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskTracker tasks;
    tasks.spawn(ex, task_that(end));
    // An aborted task must first be inside its wait, hence the yields. The other kinds end by
    // themselves and go straight to `close` and `wait`.
    if (end == TaskEnd::Aborted) {
      for (int i = 0; i < 3; ++i) co_await yield_now();
      EXPECT_EQ(tasks.size(), 1u);  // still waiting
      tasks.abort();
    }
    tasks.close();
    co_await tasks.wait();
  }(c.end));
  std::vector<std::string> failures;
  // Other code may log while the capture is active, so only records with the tracker's prefix are
  // kept. The comparison with a vector of one element also rules out a failure that is logged
  // twice.
  for (const auto& r : capture.records())
    if (r.message.starts_with("Task ended")) failures.push_back(r.message);
  if (c.logged) {
    EXPECT_EQ(failures, std::vector<std::string>{"Task ended with an exception: " + *c.logged});
  } else {
    // `front()` is safe on this path: the streamed operand is evaluated only when the check fails,
    // and then the vector has an element.
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
}

// The expected text of the system error is taken from an equal exception, because the wording of
// error messages differs between platforms.
INSTANTIATE_TEST_SUITE_P(
    Ends, TrackedFailure,
    ::testing::Values(FailureCase{"Returns", TaskEnd::Returns, std::nullopt},
                      FailureCase{"Throws", TaskEnd::Throws, "boom"},
                      FailureCase{"ThrowsSystemError", TaskEnd::ThrowsSystemError,
                                  boost::system::system_error(asio::error::connection_reset, "sent").what()},
                      FailureCase{"Aborted", TaskEnd::Aborted, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- semaphore ----

TEST(Semaphore, AtMostNInFlight) {
  static constexpr int kLimit = 3;
  Runtime rt(4);
  rt.block_on([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Semaphore limit(kLimit);
    TaskTracker tasks;
    std::atomic<int> running = 0, peak = 0, done = 0;
    for (int i = 0; i < 40; ++i) {
      // The semaphore is passed by copy, and the copies share one set of permits. With separate
      // sets the tasks would not limit each other.
      tasks.spawn(ex, [](Semaphore limit, std::atomic<int>& running, std::atomic<int>& peak,
                         std::atomic<int>& done) -> asio::awaitable<void> {
        auto permit = co_await limit.acquire();
        int now = ++running;
        int seen = peak.load();
        // Raises `peak` to `now` unless it is already as high. A failed exchange reloads `seen`:
        // with `now` 3 and `seen` 2, another thread may store 3 first, and then the loop ends
        // without writing.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Holding the permit across a timer makes the tasks overlap. Without it they might run one
        // after another, and `peak` would not reach the limit that the test expects exactly.
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        // Comes before the permit is released at the end of the coroutine. In the other order the
        // next task could enter while this one still counts as running, and `peak` could show 4.
        --running;
        ++done;
      }(limit, running, peak, done));
    }
    tasks.close();
    co_await tasks.wait();
    EXPECT_EQ(done, 40);
    EXPECT_EQ(peak, kLimit);
    EXPECT_EQ(limit.available(), std::size_t{kLimit});
  }(rt.executor()));
}

TEST(Semaphore, TryAcquireAndRelease) {
  Semaphore limit(1);
  auto a = limit.try_acquire();
  ASSERT_TRUE(a);
  EXPECT_FALSE(limit.try_acquire());
  // Gives the permit back while `a` itself still exists, so release does not depend on the
  // object's lifetime.
  a->release();
  EXPECT_TRUE(limit.try_acquire());
}

// ---- select ----

TEST(Select, KeepsEveryValueFromSeveralThreadedSources) {
  static constexpr int kItems = 3000;
  Runtime rt(4);
  auto [a, b] = rt.block_on([](asio::any_io_executor ex) -> asio::awaitable<std::pair<int, int>> {
    auto [tx1, rx1] = channel<int>(1);
    auto [tx2, rx2] = channel<int>(1);
    CancelToken never;
    // Captures nothing, so the two coroutines are independent of the lambda object. The sender
    // sits in the coroutine's frame and closes its channel when the last item has been sent.
    auto producer = [](Sender<int> tx) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) co_await tx.send(i);
    };
    asio::co_spawn(ex, producer(std::move(tx1)), asio::detached);
    asio::co_spawn(ex, producer(std::move(tx2)), asio::detached);
    int next1 = 0, next2 = 0;
    bool open1 = true, open2 = true;
    int timeouts = 0;
    while (open1 || open2) {
      // A short deadline keeps losing races against the channels; no value
      // may vanish when it wins.
      if (open1 && open2) {
        auto got = co_await select(rx1, rx2, never, Deadline::after(20us));
        switch (got.index()) {
          case 0:
            // An empty value at index 0 means that the channel has ended, not that a timeout won.
            // The flag must be cleared then, since an ended channel would be ready at every later
            // `select`. A value that a losing race dropped would show as a gap, such as 5 where 4
            // was due.
            if (auto& v = std::get<0>(got)) EXPECT_EQ(*v, next1++); else open1 = false;
            break;
          case 1:
            if (auto& v = std::get<1>(got)) EXPECT_EQ(*v, next2++); else open2 = false;
            break;
          case 2: ADD_FAILURE() << "never cancelled"; break;
          case 3: ++timeouts; break;
        }
      } else {
        // Exactly one channel is still open here. The references pick that channel and its
        // counter, and the end of the channel clears the one flag that is still set. A timeout
        // simply goes round again.
        auto& rx = open1 ? rx1 : rx2;
        int& next = open1 ? next1 : next2;
        auto got = co_await select(rx, Deadline::after(20us));
        if (got.index() == 0) {
          if (auto& v = std::get<0>(got)) EXPECT_EQ(*v, next++); else (open1 ? open1 : open2) = false;
        }
      }
    }
    co_return std::pair{next1, next2};
  }(rt.executor()));
  EXPECT_EQ(a, kItems);
  EXPECT_EQ(b, kItems);
}

TEST(Select, PollsFromARandomStart) {
  // Both always ready: each must be picked some of the time.
  auto counts = run_one([]() -> asio::awaitable<std::pair<int, int>> {
    CancelToken x, y;
    x.cancel();
    y.cancel();
    std::pair<int, int> n{0, 0};
    for (int i = 0; i < 200; ++i) {
      auto got = co_await select(x, y);
      (got.index() == 0 ? n.first : n.second)++;
    }
    co_return n;
  }());
  // A fair choice gives about 100 of 200 to each token. The bound of 20 lies more than ten
  // standard deviations below that, so chance will not fail the test, while a fixed polling order
  // gives 200 to 0.
  EXPECT_GT(counts.first, 20);
  EXPECT_GT(counts.second, 20);
}

TEST(Select, WaitsForTokenOneshotAndDeadline) {
  run_one([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [reply_tx, reply_rx] = oneshot<int>();
    CancelToken stop;
    asio::co_spawn(ex, [](OneshotSender<int> tx) -> asio::awaitable<void> {
      co_await yield_now();
      tx.send(9);
    }(std::move(reply_tx)), asio::detached);
    // The token stays idle and the deadline is far off, so the reply sent one turn later must be
    // what ends the wait. It arrives at index 1 with its value.
    auto got = co_await select(stop, reply_rx, Deadline::after(10s));
    EXPECT_EQ(got.index(), 1u);
    EXPECT_EQ(std::get<1>(got), 9);

    // `stop` is still not cancelled, so index 1 is the deadline here: the numbering follows the
    // arguments of this call.
    auto timed = co_await select(stop, Deadline::after(5ms));
    EXPECT_EQ(timed.index(), 1u);

    asio::co_spawn(ex, [](CancelToken stop) -> asio::awaitable<void> {
      co_await yield_now();
      stop.cancel();
    }(stop), asio::detached);
    auto stopped = co_await select(stop, Deadline::after(10s));
    EXPECT_EQ(stopped.index(), 0u);
  }());
}

// Feeds the interval made-up times, so no real waiting is involved. At 1010 ms the ticks of 250,
// 500, 750 and 1000 are due: one is taken and three are dropped. The next is 1250, on the original
// grid, and not 1260, which counting from the late call would give.
TEST(Interval, MissedTicksAreSkipped) {
  Interval interval(250ms);
  const auto first = interval.next();
  EXPECT_TRUE(interval.take(first));  // the first tick is due at once
  EXPECT_EQ(interval.next(), first + 250ms);
  EXPECT_FALSE(interval.take(first + 249ms));
  EXPECT_TRUE(interval.take(first + 1s + 10ms));  // three ticks missed: skipped, not owed
  EXPECT_EQ(interval.next(), first + 1250ms);
  EXPECT_TRUE(interval.take(first + 1250ms));
  EXPECT_EQ(interval.next(), first + 1500ms);
}

TEST(Select, IntervalTicksBesideOtherSources) {
  run_one([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(8);
    // Long enough that the channel's two values come before the tick falls
    // due even when a loaded machine leaves this thread waiting a while.
    constexpr auto kPeriod = 500ms;
    Interval tick(kPeriod);
    const auto start = std::chrono::steady_clock::now();
    auto first = co_await select(rx, tick);
    EXPECT_EQ(first.index(), 1u);  // due at once
    // A wait that a channel ends leaves the tick's timer armed for the
    // next wait, which it still wakes when the tick falls due.
    asio::co_spawn(ex, [](Sender<int> tx) -> asio::awaitable<void> {
      co_await yield_now();
      (void)tx.try_send(1);
      (void)tx.try_send(2);
    }(tx), asio::detached);
    // Both values must win over the tick, which is not due yet. Each of these waits ends through
    // the channel, so the interval goes through two abandoned waits before the one that it has to
    // end.
    for (int want : {1, 2}) {
      auto got = co_await select(rx, tick);
      EXPECT_EQ(got.index(), 0u);
      if (got.index() == 0) {
        EXPECT_EQ(std::get<0>(got), want);
      }
    }
    auto second = co_await select(rx, tick);
    EXPECT_EQ(second.index(), 1u);
    const auto ticked = std::chrono::steady_clock::now();
    EXPECT_GE(ticked - start, kPeriod);
    // The upper bound, 10 s, is wide on purpose: it catches a wake-up that never came in time
    // without failing on a slow machine.
    EXPECT_LT(ticked - start, 20 * kPeriod);
    // Nothing else is ready: the tick after that comes one period later.
    auto third = co_await select(rx, tick);
    EXPECT_EQ(third.index(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kPeriod);
  }());
}

TEST(Select, CancelledSelectTakesNothing) {
  run_one([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<int>(2);
    CancelToken stop;
    asio::cancellation_signal signal;
    bool aborted = false;
    asio::co_spawn(ex, [](Receiver<int>& rx, CancelToken stop, bool& aborted) -> asio::awaitable<void> {
      try {
        (void)co_await select(rx, stop, Deadline::after(10s));
      } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
      }
    }(rx, stop, aborted), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    // Lets the `select` register with its three sources before it is cancelled.
    co_await yield_now();
    signal.emit(asio::cancellation_type::terminal);
    // Sent with no yield after the signal, so the cancelled coroutine may not have unwound yet and
    // its registration may still be in the channel. The value must stay in the queue for the
    // receive at the end.
    EXPECT_EQ(tx.try_send(3), SendStatus::sent);  // may race the wake-up: still kept
    for (int i = 0; i < 3; ++i) co_await yield_now();
    EXPECT_TRUE(aborted);
    auto item = co_await rx.receive();
    EXPECT_EQ(item, 3);
  }());
}

// ---- race ----

// What the raced operation went through.
struct RaceTrace {
  // Set by the first line of the operation's body, so it stays false when a race is decided before
  // the operation runs.
  bool started = false;
  bool unwound = false;  // it ended, however
  int aborts = 0;        // on_abort calls
};

// Returns 42 after `takes`, or waits until cancelled when `takes` is absent.
asio::awaitable<int> traced_operation(std::optional<std::chrono::milliseconds> takes, RaceTrace* trace) {
  trace->started = true;
  // Its destructor runs on a return, on an exception and when the suspended frame is destroyed, so
  // the flag covers each way in which the operation can end.
  struct Unwound {
    RaceTrace* trace;
    ~Unwound() { trace->unwound = true; }
  } unwound{trace};
  // Nobody else can reach this token, so the wait ends only when the operation is cancelled from
  // outside. The timer below is therefore reached only when `takes` holds a value.
  if (!takes) {
    CancelToken never;
    co_await never.cancelled();
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *takes);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 42;
}

// The token of a race: none, one nobody cancels, one cancelled before the
// race, one cancelled 20 ms into it.
enum class Token { None, Idle, Before, Later };

struct RaceCase {
  const char* name;
  std::optional<std::chrono::milliseconds> takes;  // absent: until cancelled
  std::optional<std::chrono::milliseconds> deadline;  // negative: already passed
  Token token;
  RaceWinner winner;
  // False for a limit that has already been reached when the race begins: then the operation's
  // body must not run at all.
  bool starts;
};

class Race : public ::testing::TestWithParam<RaceCase> {};

TEST_P(Race, TheFirstToEndWinsAndTheLoserIsAwaited) {
  const RaceCase& c = GetParam();
  RaceTrace trace;
  auto got = run_one([](const RaceCase& c, RaceTrace& trace) -> asio::awaitable<Raced<int>> {
    auto ex = co_await asio::this_coro::executor;
    // An absent deadline or token stays an empty optional, so the cases also cover a race with one
    // limit or none.
    std::optional<Deadline> deadline;
    if (c.deadline) deadline = Deadline::after(*c.deadline);
    std::optional<CancelToken> cancel;
    if (c.token != Token::None) cancel.emplace();
    if (c.token == Token::Before) cancel->cancel();
    if (c.token == Token::Later) {
      asio::co_spawn(ex, [](CancelToken token) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
        token.cancel();
      }(*cancel), asio::detached);
    }
    std::move_only_function<void()> on_abort = [&trace] { ++trace.aborts; };
    auto raced = co_await race(traced_operation(c.takes, &trace), deadline, cancel, std::move(on_abort));
    // Nothing of the operation is left running once the race has returned.
    EXPECT_EQ(trace.unwound, trace.started);
    co_return raced;
  }(c, trace));
  // The winner, the start and the value are checked apart, since they can go wrong apart. An
  // operation stopped by a limit has started but must give no value.
  EXPECT_EQ(got.winner, c.winner);
  EXPECT_EQ(trace.started, c.starts);
  EXPECT_EQ(got.value.has_value(), c.winner == RaceWinner::Operation);
  if (got.value) {
    EXPECT_EQ(*got.value, 42);
  }
  // The limit that won a started race aborts once; nothing else does.
  EXPECT_EQ(trace.aborts, c.starts && c.winner != RaceWinner::Operation ? 1 : 0);
}

// The two cases with `starts` false pair a limit that has already been reached with an operation
// of 1 ms. A race that started the operation anyway would show it in the trace.
INSTANTIATE_TEST_SUITE_P(
    Cases, Race,
    ::testing::Values(RaceCase{"OperationFirst", 1ms, 10s, Token::Idle, RaceWinner::Operation, true},
                      RaceCase{"NoLimits", 1ms, std::nullopt, Token::None, RaceWinner::Operation, true},
                      RaceCase{"DeadlineFirst", std::nullopt, 20ms, Token::None, RaceWinner::Deadline, true},
                      RaceCase{"DeadlineBeforeToken", std::nullopt, 20ms, Token::Idle, RaceWinner::Deadline, true},
                      RaceCase{"TokenFirst", std::nullopt, 10s, Token::Later, RaceWinner::Cancel, true},
                      RaceCase{"TokenAlreadyCancelled", 1ms, 10s, Token::Before, RaceWinner::Cancel, false},
                      RaceCase{"DeadlineAlreadyPassed", 1ms, -1ms, Token::None, RaceWinner::Deadline, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Race, ACancelledCallerLeavesNothingRunning) {
  RaceTrace trace;
  const std::size_t winner = run_one([](RaceTrace& trace) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    CancelToken stop;
    // `||` cancels the side that loses and waits for it to finish before it returns. The timer
    // ends after 20 ms, long before the race's own deadline, so the caller is what cancels the
    // race. Index 1 in the result is the timer.
    auto got = co_await (race(traced_operation(std::nullopt, &trace), Deadline::after(10s), stop) ||
                         timer.async_wait(asio::use_awaitable));
    EXPECT_TRUE(trace.unwound);  // ended with the race, before the caller went on
    co_return got.index();
  }(trace));
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(trace.started);
  EXPECT_EQ(trace.aborts, 0);  // neither limit won
}

// ---- runtime ----

TEST(BlockingPool, RunsElsewhereAndResumesOnTheCaller) {
  Runtime rt(2);
  rt.block_on([](Runtime& rt) -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await rt.blocking().run([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    // The runtime has two threads and the coroutine may resume on either, so the check is for the
    // context and not for the thread that it started on.
    EXPECT_TRUE(rt.context().get_executor().running_in_this_thread());
    bool thrown = false;
    // The exception is thrown on a pool thread and must come out of the `co_await` in the caller.
    try {
      co_await rt.blocking().run([]() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    int n = 0;
    co_await rt.blocking().run([&n] { n = 42; });
    EXPECT_EQ(n, 42);
  }(rt));
}

// A task of the pool that waits for a consumer that never reads: join ends
// it instead of waiting for ever, and its tracker is then empty.
TEST(BlockingPool, JoinAbortsTheTasksItOwns) {
  BlockingPool pool(1);
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.try_send(0), SendStatus::sent);  // full: the task's send waits
  // Shared between the test and the task, so the flag stays valid for whichever of them ends last.
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  pool.spawn([](Sender<int> tx, std::shared_ptr<std::atomic<bool>> unwound) -> asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> unwound;
      ~Mark() { *unwound = true; }
    } mark{unwound};
    (void)co_await tx.send(1);
    ADD_FAILURE() << "send completed on a full channel";
  }(std::move(tx), unwound));
  // `join` runs on a thread of its own, so the test can time it and report a hang instead of
  // hanging with it.
  auto joined = std::async(std::launch::async, [&pool] { pool.join(); });
  const bool ended = joined.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "join waited for the task";
  if (!ended) rx.close();  // lets the task end, so the test itself ends
  joined.get();
  EXPECT_TRUE(*unwound);
  EXPECT_EQ(pool.tasks().size(), 0u);
  // An empty queue gives -1 and fails the comparison, where `value()` would throw.
  EXPECT_EQ(rx.try_receive().value_or(-1), 0);  // nothing else was queued
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  Runtime rt;
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
  // The `co_return` after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would leave the call of the lambda itself, before `block_on` had anything to
  // rethrow.
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
                 throw std::runtime_error("bad");
                 co_return;
               }()),
               std::runtime_error);
}

// ---- a waiting send from a thread outside the runtime ----

// A producer thread is held back while the channel is full: once the
// consumer has taken n items, at most n + 1 sends (the channel holds one)
// have returned. Every item arrives in order, and once the receiver is gone
// the next send returns false.
TEST(BlockingSend, WaitsForRoomAndSeesTheReceiverLeave) {
  static constexpr int kItems = 50;
  Runtime rt(2);
  auto [tx, rx] = channel<int>(1);
  std::atomic<int> returned{0};
  std::atomic<bool> refused{false};
  std::promise<void> receiver_gone;
  // The thread takes over the only sender and the future, while the rest is captured by reference.
  // That is sound because the test joins the thread before those locals go.
  std::thread producer([&, tx = std::move(tx), gone = receiver_gone.get_future()]() mutable {
    BlockingSender<int> sender(std::move(tx));
    for (int i = 0; i < kItems; ++i) {
      if (!sender.send(i)) return;
      returned.fetch_add(1);
    }
    // Holds the last send back until the receiver is closed. Otherwise it could find the emptied
    // channel open and succeed.
    gone.wait();
    refused = !sender.send(kItems);
  });
  const bool ordered = rt.block_on([](Receiver<int>& rx, std::atomic<int>& returned) -> asio::awaitable<bool> {
    bool ok = true;
    for (int taken = 1; taken <= kItems; ++taken) {
      auto item = co_await rx.receive();
      // Compares an optional with a number, so a channel that ended too early counts as a mismatch
      // as well.
      ok = ok && item == taken - 1;
      // After the first item is taken, item 1 can fill the free place, so at most two sends have
      // returned and the send of item 2 waits. The producer counts after a send returns, so the
      // counter can lag behind but not run ahead.
      EXPECT_LE(returned.load(), taken + 1) << "after " << taken << " items taken";
    }
    co_return ok;
  }(rx, returned));
  // Close first, then signal: the promise tells the producer that the receiver is already gone.
  rx.close();
  receiver_gone.set_value();
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(returned.load(), kItems);
  EXPECT_TRUE(refused.load());
}

// A send that waits on a full channel nobody reads ends once its owner
// stops the sender from another thread, and every later send fails at once:
// the owner can then join the thread.
TEST(BlockingSend, AStopEndsASendThatWaitsAndEveryLaterOne) {
  auto [tx, rx] = channel<int>(1);
  BlockingSender<int> sender(std::move(tx));
  std::promise<void> waiting;
  // The two results that must be false start as true, so an assignment that never happened fails
  // the test.
  std::atomic<bool> first = false, second = true, after_stop = true;
  std::thread producer([&] {
    first = sender.send(1);  // takes the one place
    waiting.set_value();
    second = sender.send(2);  // waits: nobody reads
    after_stop = sender.send(3);
  });
  // Without this wait, `stop` could come before the first send, which would then fail too.
  waiting.get_future().wait();
  sender.stop();  // whether the second send waits already or not yet
  // The join comes before the results are read, so the three sends have returned by then. A `stop`
  // that failed to wake the second send would hang here.
  producer.join();
  EXPECT_TRUE(first.load());
  EXPECT_FALSE(second.load());
  EXPECT_FALSE(after_stop.load());
  auto taken = rx.try_receive();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1);
}

// ---- continuation token ----

// The token keeps what the wrapped handler is associated with: `||` cancels
// the losing wait through its cancellation slot, and the coroutine resumes
// on its own strand on a runtime of several threads.
TEST(Continuation, KeepsCancellationAndTheCoroutinesExecutor) {
  Runtime rt(4);
  auto strand = asio::make_strand(rt.executor());
  auto task = [](asio::strand<asio::any_io_executor> strand) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The hour-long timer is the one to lose. `||` waits for the cancelled side to finish, so a
    // cancellation lost in the token would hold the result back for the hour; the 10 s bound at
    // the end checks this.
    asio::steady_timer slow(strand, 1h);
    asio::steady_timer fast(strand, 1ms);
    const auto started = std::chrono::steady_clock::now();
    auto raced = co_await (slow.async_wait(awaitable_tuple()) || fast.async_wait(awaitable_tuple()));
    // Index 1 is the fast timer. The token hands the error code back in a tuple instead of
    // throwing it, so the code has to be checked here.
    const bool fast_won = raced.index() == 1 && !std::get<0>(std::get<1>(raced));
    bool on_strand = strand.running_in_this_thread();
    // One resumption could land on the strand by luck. Fifty short waits on a runtime of four
    // threads give a wrong executor many chances to show.
    for (int i = 0; i < 50; ++i) {
      asio::steady_timer t(strand, std::chrono::microseconds(10));
      auto [ec] = co_await t.async_wait(awaitable_tuple());
      on_strand = on_strand && !ec && strand.running_in_this_thread();
    }
    co_return fast_won && on_strand && std::chrono::steady_clock::now() - started < 10s;
  };
  EXPECT_TRUE(rt.block_on(asio::co_spawn(strand, task(strand), asio::use_awaitable)));
}

// ---- stall watch ----

// An operation that waits on its peer for `waits` of 20 ms, moving `bytes`
// after each (none: a silent peer).
asio::awaitable<void> peer_waits(TransferProgress& progress, int waits, std::uint64_t bytes) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < waits; ++i) {
    // The flag is up only while the operation waits for its peer. It is lowered before the bytes
    // are added, so the two calls mark the end of one wait.
    progress.set_waiting(true);
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
    progress.set_waiting(false);
    progress.add(bytes);
  }
}

TEST(UnlessStalled, AnOperationThatEndsOrKeepsMovingRunsToItsEnd) {
  // The pairs are waits and bytes. No wait ends at once, and one silent wait of 20 ms stays far
  // below the 300 ms limit. Thirty waits take at least 600 ms, twice the limit, but a byte moves
  // after each, so the limit must measure silence and not the total time.
  for (const auto& [waits, bytes] : {std::pair{0, 0u}, std::pair{1, 0u}, std::pair{30, 1u}}) {
    const bool ran = run_one([](int waits, std::uint64_t bytes) -> asio::awaitable<bool> {
      TransferProgress progress;
      co_return co_await unless_stalled(peer_waits(progress, waits, bytes), progress, 300ms);
    }(waits, bytes));
    EXPECT_TRUE(ran) << waits << " waits of " << bytes << " bytes";
  }
}

// No single wait is longer than about 20 ms, but nothing moves between them. The silence must
// therefore add up across the waits, and neither the flag going down nor `add(0)` may count as
// progress. Left alone, the operation would take 20 s.
TEST(UnlessStalled, ASilentPeerEndsTheOperationAfterTheLimit) {
  const auto started = std::chrono::steady_clock::now();
  const bool ran = run_one([]() -> asio::awaitable<bool> {
    TransferProgress progress;
    co_return co_await unless_stalled(peer_waits(progress, 1000, 0), progress, 200ms);
  }());
  EXPECT_FALSE(ran);
  // Checks the other side of the limit: the operation must not be ended before its 200 ms are
  // over.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

}  // namespace
}  // namespace quillvane::async
