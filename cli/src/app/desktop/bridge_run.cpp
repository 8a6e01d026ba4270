// The bridge's run: services, the App, the reader and the announcements,
// the loop, then the shutdown.
#include <csignal>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "app/desktop/bridge.hpp"
#include "app/desktop/texts.hpp"

namespace tallowmere_cli::desktop {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;

}  // namespace

asio::awaitable<quillvane::Result<void>> desktop_run(storage::Settings settings, bool no_multicast) {
  // A front end that closes our output must not kill us before the
  // shutdown: the failed write ends the run instead.
  std::signal(SIGPIPE, SIG_IGN);

  app::InterfaceFilter filter;
  if (no_multicast) filter.allow = std::vector<std::string>{};  // no interface may carry multicast

  auto [events_tx, events_rx] = async::channel<app::AppEvent>(app::kAppEventCapacity);
  auto [web_share_tx, web_share_rx] = async::channel<app::WebShareEvent>(kDesktopWebShareCapacity);

  quillvane::Result<app::Services> started = co_await app::start_services(*settings.identity, std::move(filter));
  if (!started) {
    if (quillvane::Result<void> written = emit_error(Operation::Startup, texts::kStartupNetwork); !written)
      co_return written;
    co_return quillvane::fail(std::move(started.error()));
  }
  app::Services services = std::move(*started);
  settings.identity = services.identity;  // with the port bound
  const auto executor = co_await asio::this_coro::executor;

  app::App app{
      .server_stop = std::move(services.server_stop),
      .request_tx = services.request_tx,
      .web_share_tx = web_share_tx,
      .chord = false,
      .discovery = services.discovery,
      .reported_unreachable = {},
      .settings = std::move(settings),
      .pending_request = std::nullopt,
      .active_receive = std::nullopt,
      .active_send = std::nullopt,
      .preselected_paths = {},
      .exit_error = std::nullopt,
      .events_tx = events_tx,
      .printer = TerminalPrinter::new_quiet_printer(),
      .server = services.server,
      .desktop = true,
      .executor = executor,
      .tasks = async::TaskTracker(),
      .receive_finished = emit_receive_finished,
  };
  events_tx.close();  // the app's copy keeps the channel open

  DesktopState state{
      .sources =
          DesktopSources{
              .commands = spawn_stdin_reader(),
              .requests = std::move(services.request_rx),
              .discovery = std::move(services.discovery_events),
              .events = std::move(events_rx),
              .web_share = std::move(web_share_rx),
              .keep_requests = {},
              .keep_discovery = {},
              .keep_events = {},
          },
      .discovery_task = spawn_desktop_discovery(app.discovery),
      .probe_task = std::nullopt,
      .last_snapshot = std::nullopt,
  };

  quillvane::Result<void> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await desktop_loop(app, state);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();

  state.discovery_task.abort();
  if (state.probe_task) state.probe_task->abort();
  (void)app::handle_ctrl_c(app);  // declines the pending request, cancels the transfers
  co_await app::shutdown_services(std::move(app.server_stop), app.server, app.discovery,
                                  std::move(services.discovery_stop));
  co_await state.discovery_task.wait();
  if (state.probe_task) co_await state.probe_task->wait();
  co_await app::drain_tasks(app.tasks);
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

}  // namespace tallowmere_cli::desktop
