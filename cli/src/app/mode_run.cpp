// What every mode's run shares: its start and the frame that ends it.
#include "app/mode_run.hpp"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <quillvane/async/race.hpp>

#include "file_names.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;

}  // namespace

// ---- the start ----

asio::awaitable<Result<StartedRun>> start_run(ModeStart start) {
  // Made before the services start, so both ends already exist by the time a task could have an
  // event to report: the sender goes into the run's tasks, the receiver into the loop's sources.
  auto [events_tx, events_rx] = async::channel<AppEvent>(kAppEventCapacity);
  async::Sender<WebShareEvent> web_share_tx;
  std::optional<async::Receiver<WebShareEvent>> web_share_rx;
  if (start.web_share) {
    auto [tx, rx] = async::channel<WebShareEvent>(start.web_share->capacity);
    web_share_tx = std::move(tx);
    web_share_rx = std::move(rx);
  }

  // Dereferences the settings' identity, so a mode must have set it before it calls start_run.
  Result<Services> started =
      co_await start_services(*start.settings.identity, std::move(start.filter), start.port_zero_command);
  if (!started) co_return quillvane::fail(std::move(started.error()));
  Services services = std::move(*started);
  // Must come before the settings are moved into the run below, or the run would keep the identity
  // it was started with.
  start.settings.identity = services.identity;  // with the port bound
  // What a receiver killed mid-file left behind.
  (void)remove_stale_incomplete_files(start.settings.destination);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  // Decides who gets the one receiver. True: loop_sources takes it and unread_web_share stays
  // empty. False with a channel: the loop gets nothing and unread_web_share holds the receiver,
  // which keeps the channel from closing under web_share_tx.
  const bool read_web_share = start.web_share && start.web_share->read;
  StartedRun run{
      .run = RunState{.settings = std::move(start.settings),
                      .printer = std::move(start.printer),
                      .services = RunServices{.discovery = services.discovery,
                                              .server = services.server,
                                              .server_stop = std::move(services.server_stop),
                                              .request_tx = services.request_tx},
                      .tasks = RunTasks{.executor = executor, .tracker = {}, .events = std::move(events_tx)},
                      .send = std::nullopt,
                      .reported_unreachable = {}},
      .sources = loop_sources(std::move(events_rx), std::move(services.request_rx),
                              std::move(services.discovery_events),
                              read_web_share ? std::move(web_share_rx) : std::nullopt),
      .discovery_stop = std::move(services.discovery_stop),
      .web_share_tx = std::move(web_share_tx),
      .unread_web_share = read_web_share ? std::nullopt : std::move(web_share_rx),
  };
  co_return std::move(run);
}

// ---- the frame ----

asio::awaitable<void> drain_tasks(async::TaskTracker tasks) {
  tasks.close();
  // A lambda coroutine reads its captures through the closure object, so the closure is a named
  // local that outlives the awaitable it returns.
  auto wait = [tasks]() -> asio::awaitable<void> { co_await tasks.wait(); };
  const async::Raced<void> waited = co_await async::race(wait(), async::Deadline::after(kTaskDrainWait));
  if (waited.winner == async::RaceWinner::Operation) co_return;
  tasks.abort();
  // This second wait has no deadline: the function returns only once the aborted tasks have ended
  // too.
  co_await tasks.wait();
}

ServicesToStop services_to_stop(RunServices& services) {
  // The server and discovery pointers are copied, so the mode's own handles to them stay usable.
  return ServicesToStop{
      .server_stop = std::move(services.server_stop), .server = services.server, .discovery = services.discovery};
}

asio::awaitable<Result<void>> run_session(asio::awaitable<Result<void>> session, SessionEnd end,
                                          quillvane::http::server::StopSender discovery_stop,
                                          async::TaskTracker tasks) {
  Result<void> outcome;
  // C++ forbids co_await inside a catch handler, so the exception is parked here and the
  // asynchronous shutdown runs after the try block.
  std::exception_ptr failure;
  try {
    outcome = co_await std::move(session);
  } catch (...) {
    failure = std::current_exception();
  }
  // The end runs also for a caller cancelled meanwhile.
  co_await asio::this_coro::reset_cancellation_state();
  // Called only now because the session may have replaced its services while it ran.
  ServicesToStop services = end();
  co_await shutdown_services(std::move(services.server_stop), std::move(services.server),
                             std::move(services.discovery), std::move(discovery_stop));
  // After the services, since stopping the server is what lets the upload watchers finish by
  // themselves.
  co_await drain_tasks(std::move(tasks));
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

}  // namespace tallowmere_cli::app
