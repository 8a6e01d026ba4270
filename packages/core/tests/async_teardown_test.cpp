// Tearing down a runtime while coroutines still wait on the async toolkit.
// A wake-up whose executor is shutting down cannot be queued: Asio destroys
// the woken coroutine on the spot, inside the call that woke it, and the
// destructors in that coroutine (its receiver, its sender, a guard, select's
// registrations) reach back into the primitive that woke it. That must not
// deadlock, and every coroutine must be gone once the runtime is.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/runtime.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/async/semaphore.hpp>
#include <quillvane/async/tracker.hpp>

namespace quillvane::async {
namespace {

using namespace std::chrono_literals;

struct Probe {
  std::atomic<int> waiting = 0;  // coroutines about to suspend
  std::atomic<int> unwound = 0;  // coroutines of the scenario gone, however they ended
};

struct Unwound {
  std::shared_ptr<Probe> probe;
  ~Unwound() { ++probe->unwound; }
};

// A waiter: the coroutine that waits on a primitive and owns, in its frame,
// something whose destructor goes back to that primitive. `firing` is what
// wakes it when destroyed.
struct Armed {
  asio::awaitable<void> waiter;
  std::shared_ptr<void> firing;
};

template <class T>
std::shared_ptr<void> hold(T value) {
  return std::make_shared<T>(std::move(value));
}

// Cancels its token when destroyed: the "stop the others when I end" guard.
struct CancelOnExit {
  CancelToken token;
  ~CancelOnExit() { token.cancel(); }
};

// Answers its one-shot when destroyed, as a reply guard on unwinding does.
struct ReplyOnExit {
  OneshotSender<int> tx;
  ~ReplyOnExit() { (void)tx.send(7); }
};

asio::awaitable<void> receive_waiter(Receiver<int> rx, std::shared_ptr<Probe> probe) {
  Unwound unwound{probe};
  ++probe->waiting;
  (void)co_await rx.receive();
}

asio::awaitable<void> send_waiter(Sender<int> tx, std::shared_ptr<Probe> probe) {
  Unwound unwound{probe};
  ++probe->waiting;
  (void)co_await tx.send(1);
}

asio::awaitable<void> oneshot_waiter(OneshotReceiver<int> rx, std::shared_ptr<Probe> probe) {
  Unwound unwound{probe};
  ++probe->waiting;
  (void)co_await rx.receive();
}

asio::awaitable<void> closed_waiter(OneshotSender<int> tx, std::shared_ptr<Probe> probe) {
  Unwound unwound{probe};
  ++probe->waiting;
  co_await tx.closed();
}

asio::awaitable<void> cancel_waiter(CancelToken token, std::shared_ptr<Probe> probe) {
  Unwound unwound{probe};
  CancelOnExit guard{token};
  ++probe->waiting;
  co_await token.cancelled();
}

asio::awaitable<void> permit_waiter(Semaphore limit, std::shared_ptr<Probe> probe) {
  Unwound unwound{probe};
  auto first = co_await limit.acquire();
  ++probe->waiting;
  auto second = co_await limit.acquire();
}

template <class Source>
asio::awaitable<void> select_waiter(Source source, std::shared_ptr<Probe> probe) {
  Unwound unwound{probe};
  ++probe->waiting;
  (void)co_await select(source, Deadline::after(1h));
}

using Arm = Armed (*)(std::shared_ptr<Probe>);

struct Case {
  const char* name;
  Arm arm;
};

const Case kCases[] = {
    {"ChannelReceive",
     [](std::shared_ptr<Probe> p) {
       auto [tx, rx] = channel<int>(1);
       return Armed{receive_waiter(std::move(rx), p), hold(std::move(tx))};
     }},
    {"ChannelSend",
     [](std::shared_ptr<Probe> p) {
       auto [tx, rx] = channel<int>(1);
       EXPECT_EQ(tx.try_send(0), SendStatus::sent);  // full: the send waits
       return Armed{send_waiter(std::move(tx), p), hold(std::move(rx))};
     }},
    {"OneshotDropped",
     [](std::shared_ptr<Probe> p) {
       auto [tx, rx] = oneshot<int>();
       return Armed{oneshot_waiter(std::move(rx), p), hold(std::move(tx))};
     }},
    {"OneshotAnswered",
     [](std::shared_ptr<Probe> p) {
       auto [tx, rx] = oneshot<int>();
       return Armed{oneshot_waiter(std::move(rx), p), std::make_shared<ReplyOnExit>(std::move(tx))};
     }},
    {"OneshotReceiverGone",
     [](std::shared_ptr<Probe> p) {
       auto [tx, rx] = oneshot<int>();
       return Armed{closed_waiter(std::move(tx), p), hold(std::move(rx))};
     }},
    {"CancelToken",
     [](std::shared_ptr<Probe> p) {
       CancelToken token;
       return Armed{cancel_waiter(token, p), std::make_shared<CancelOnExit>(token)};
     }},
    {"Semaphore",
     [](std::shared_ptr<Probe> p) {
       Semaphore limit(2);
       auto held = limit.try_acquire();  // the waiter takes the other, then waits
       return Armed{permit_waiter(limit, p), hold(std::move(*held))};
     }},
    {"SelectChannel",
     [](std::shared_ptr<Probe> p) {
       auto [tx, rx] = channel<int>(1);
       return Armed{select_waiter(std::move(rx), p), hold(std::move(tx))};
     }},
    {"SelectOneshot",
     [](std::shared_ptr<Probe> p) {
       auto [tx, rx] = oneshot<int>();
       return Armed{select_waiter(std::move(rx), p), hold(std::move(tx))};
     }},
    {"SelectCancelToken",
     [](std::shared_ptr<Probe> p) {
       CancelToken token;
       return Armed{select_waiter(token, p), std::make_shared<CancelOnExit>(token)};
     }},
    {"SelectTracker",
     [](std::shared_ptr<Probe> p) {
       TaskTracker watched;
       auto last = hold(watched.track());
       watched.close();  // finished once `last` goes
       return Armed{select_waiter(watched, p), std::move(last)};
     }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// When the waiter's primitive fires, relative to the runtime's end.
enum class Order {
  ByTeardown,       // a task still running at shutdown holds it: its end fires it
  AfterStop,        // the runtime's threads have stopped, the context is not yet destroyed
  BeforeTeardown,   // while the runtime still runs, just before it is destroyed
};

const char* order_name(Order o) {
  switch (o) {
    case Order::ByTeardown: return "ByTeardown";
    case Order::AfterStop: return "AfterStop";
    case Order::BeforeTeardown: return "BeforeTeardown";
  }
  return "?";
}

void PrintTo(Order o, std::ostream* os) { *os << order_name(o); }

// The task that outlived the stop limit: it waits on a timer that never
// ends in time, with the waiter's wake-up in its frame.
asio::awaitable<void> holder(std::shared_ptr<void> firing, std::shared_ptr<Probe> probe) {
  (void)firing;  // released with the frame
  Unwound unwound{probe};
  asio::steady_timer never(co_await asio::this_coro::executor, 1h);
  ++probe->waiting;
  co_await never.async_wait(asio::use_awaitable);
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs `scenario` on a thread of its own; false when it has not ended within
// `limit`. A deadlocked thread cannot be joined: it is left behind, and owns
// everything it touches.
bool ends_within(std::chrono::seconds limit, std::function<void()> scenario) {
  auto ended = std::make_shared<std::promise<void>>();
  auto finished = ended->get_future();
  std::thread thread([scenario = std::move(scenario), ended] {
    scenario();
    ended->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

void run_scenario(const Case& c, Order order) {
  auto probe = std::make_shared<Probe>();
  auto runtime = std::make_unique<Runtime>(2);
  Armed armed = c.arm(probe);
  int coroutines = 1;
  // Tracked tasks run on strands of their own, as the services' tasks do;
  // the tracker outlives the runtime, with its record of the tasks.
  TaskTracker tasks;
  tasks.spawn(runtime->executor(), std::move(armed.waiter));
  if (order == Order::ByTeardown) {
    tasks.spawn(runtime->executor(), holder(std::move(armed.firing), probe));
    ++coroutines;
  }
  ASSERT_TRUE(poll_until([&] { return probe->waiting == coroutines; }, 5s));
  switch (order) {
    case Order::ByTeardown:
      break;
    case Order::AfterStop:
      runtime->stop();
      runtime->join();
      armed.firing.reset();
      break;
    case Order::BeforeTeardown:
      armed.firing.reset();
      break;
  }
  runtime.reset();
  EXPECT_EQ(probe->unwound, coroutines);
  EXPECT_EQ(tasks.size(), 0u);
  tasks.abort();  // nothing left to abort, and nothing of the runtime touched
}

class Teardown : public ::testing::TestWithParam<std::tuple<Case, Order>> {};

TEST_P(Teardown, EndsWithoutDeadlockAndLeavesNoCoroutine) {
  const auto [c, order] = GetParam();
  EXPECT_TRUE(ends_within(5s, [c, order] { run_scenario(c, order); }))
      << c.name << " woken " << order_name(order) << ": the teardown deadlocked";
}

INSTANTIATE_TEST_SUITE_P(Cases, Teardown,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Order::ByTeardown, Order::AfterStop,
                                                              Order::BeforeTeardown)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  order_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace quillvane::async
