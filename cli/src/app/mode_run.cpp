// What every mode's run shares: the App it is built around, the sources its
// loop waits on, and the frame that ends it.
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <quillvane/async/race.hpp>

#include "app/mod.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;

// `got` as the event `Wrapped`; none, with the source silenced, when its
// channel has closed.
template <class Wrapped, class T>
std::optional<AppEvent> wrapped(std::optional<T> got, async::Receiver<T>& receiver, async::Sender<T>& keeper) {
  if (!got) {
    silence(receiver, keeper);
    return std::nullopt;
  }
  AppEvent event(Wrapped{std::move(*got)});
  return event;
}

}  // namespace

// ---- the App ----

App build_app(AppSetup setup) {
  return App{
      .server_stop = std::nullopt,
      .request_tx = {},
      .web_share_tx = std::move(setup.web_share_tx),
      .chord = false,
      .discovery = nullptr,
      .device_numbers = {},
      .reported_unreachable = {},
      .settings = std::move(setup.settings),
      .pending_request = std::nullopt,
      .active_receive = std::nullopt,
      .active_send = std::nullopt,
      .overlay = Overlays{},
      .preselected_paths = std::move(setup.preselected_paths),
      .exit_error = std::nullopt,
      .send_finished = false,
      .events_tx = std::move(setup.events_tx),
      .printer = std::move(setup.printer),
      .server = nullptr,
      .desktop = setup.desktop,
      .executor = std::move(setup.executor),
      .tasks = async::TaskTracker(),
      .receive_finished = std::move(setup.receive_finished),
      .link_mode = LinkMode{LinkMode::Off{}},
  };
}

App build_app(AppSetup setup, Services& services) {
  App app = build_app(std::move(setup));
  app.server_stop = std::move(services.server_stop);
  app.request_tx = services.request_tx;
  app.discovery = services.discovery;
  app.server = services.server;
  return app;
}

// ---- the loop's sources ----

std::optional<AppEvent> LoopSources::event_of(std::optional<AppEvent> got) {
  if (!got) silence(events, keep_events);
  return got;
}

std::optional<AppEvent> LoopSources::event_of(std::optional<ServerEvent> got) {
  return wrapped<AppEvent::Server>(std::move(got), requests, keep_requests);
}

std::optional<AppEvent> LoopSources::event_of(std::optional<WebShareEvent> got) {
  return wrapped<AppEvent::WebShare>(std::move(got), web_share, keep_web_share);
}

std::optional<AppEvent> LoopSources::event_of(std::optional<DiscoveryEvent> got) {
  return wrapped<AppEvent::Discovery>(std::move(got), discovery, keep_discovery);
}

std::optional<AppEvent> LoopSources::event_of(async::SelectSource<async::Interval>::Tick) {
  AppEvent event(AppEvent::Tick{});
  return event;
}

LoopSources loop_sources(async::Receiver<AppEvent> events, Services& services,
                         std::optional<async::Receiver<WebShareEvent>> web_share) {
  LoopSources sources;
  sources.events = std::move(events);
  sources.requests = std::move(services.request_rx);
  sources.discovery = std::move(services.discovery_events);
  if (web_share) {
    sources.web_share = std::move(*web_share);
  } else {
    silence(sources.web_share, sources.keep_web_share);
  }
  return sources;
}

asio::awaitable<AppEvent> select_loop_event(LoopSources& sources) {
  auto selected = co_await select_loop_event<>(sources);
  co_return std::move(std::get<0>(selected));
}

// ---- the frame ----

asio::awaitable<void> drain_tasks(async::TaskTracker tasks) {
  tasks.close();
  auto wait = [tasks]() -> asio::awaitable<void> { co_await tasks.wait(); };
  const async::Raced<void> waited = co_await async::race(wait(), async::Deadline::after(kTaskDrainWait));
  if (waited.winner == async::RaceWinner::Operation) co_return;
  tasks.abort();
  co_await tasks.wait();
}

asio::awaitable<Result<void>> run_session(asio::awaitable<Result<void>> session, SessionEnd end,
                                          StopSender discovery_stop, async::TaskTracker tasks) {
  Result<void> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await std::move(session);
  } catch (...) {
    failure = std::current_exception();
  }
  // The end runs also for a caller cancelled meanwhile.
  co_await asio::this_coro::reset_cancellation_state();
  ServicesToStop services = end();
  co_await shutdown_services(std::move(services.server_stop), std::move(services.server),
                             std::move(services.discovery), std::move(discovery_stop));
  co_await drain_tasks(std::move(tasks));
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

ServicesToStop end_app_session(App& app) {
  close_overlay(app);
  app.printer.set_status_line(std::nullopt);
  (void)handle_ctrl_c(app);  // its quit flag is the loop's
  return ServicesToStop{
      .server_stop = std::move(app.server_stop), .server = app.server, .discovery = app.discovery};
}

}  // namespace tallowmere_cli::app
