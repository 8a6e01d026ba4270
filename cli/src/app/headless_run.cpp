// The one-shot send's run and its loop.
#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <quillvane/async/select.hpp>

#include "app/headless.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;

// How long the end of the run waits for a send task that is still finishing.
constexpr std::chrono::seconds kSendTaskWait{1};

struct HeadlessSources {
  async::Receiver<AppEvent> events;
  async::Receiver<ServerEvent> requests;
  async::Receiver<DiscoveryEvent> discovery;
  async::Interval interval{kTickPeriod};
  // Senders of the never-ready channels that replace closed ones.
  async::Sender<AppEvent> keep_events;
  async::Sender<ServerEvent> keep_requests;
  async::Sender<DiscoveryEvent> keep_discovery;
};

template <class T>
void silence(async::Receiver<T>& receiver, async::Sender<T>& keeper) {
  auto [tx, rx] = async::channel<T>(1);
  receiver = std::move(rx);
  keeper = std::move(tx);
}

// The next event of any source, polled from a random start.
asio::awaitable<AppEvent> select_headless_event(HeadlessSources& sources) {
  for (;;) {
    auto got = co_await async::select(sources.events, sources.requests, sources.discovery, sources.interval);
    switch (got.index()) {
      case 0:
        if (auto& event = std::get<0>(got)) co_return std::move(*event);
        silence(sources.events, sources.keep_events);
        break;
      case 1:
        if (auto& event = std::get<1>(got)) {
          AppEvent out(AppEvent::Server{std::move(*event)});
          co_return out;
        }
        silence(sources.requests, sources.keep_requests);
        break;
      case 2:
        if (auto& event = std::get<2>(got)) {
          AppEvent out(AppEvent::Discovery{std::move(*event)});
          co_return out;
        }
        silence(sources.discovery, sources.keep_discovery);
        break;
      default: {
        AppEvent tick_event(AppEvent::Tick{});
        co_return tick_event;
      }
    }
  }
}

}  // namespace

asio::awaitable<quillvane::Result<void>> run_headless_send(storage::Settings settings, Destination destination,
                                                          SendInput input) {
  auto [events_tx, events_rx] = async::channel<AppEvent>(kAppEventCapacity);

  InterfaceFilter all_interfaces;
  quillvane::Result<Services> started = co_await start_services(*settings.identity, std::move(all_interfaces));
  if (!started) co_return quillvane::fail(std::move(started.error()));
  Services services = std::move(*started);
  settings.identity = services.identity;  // with the port bound
  const std::shared_ptr<const storage::DeviceIdentity> identity = settings.identity;

  keep_paired_devices(*services.discovery, settings.paired);
  std::vector<HttpChannel> probe_list = headless_probe_list(settings.paired, destination);
  spawn_startup_discovery(services.discovery, events_tx, std::move(probe_list), identity->port);

  const auto executor = co_await asio::this_coro::executor;
  HeadlessRun run{
      .settings = std::move(settings),
      .printer = TerminalPrinter::new_terminal_printer(),
      .discovery = services.discovery,
      .destination = std::move(destination),
      .input = std::move(input),
      .reported_unreachable = {},
      .active_send = std::nullopt,
      .events_tx = events_tx,
      .spawner = SendSpawner{executor, async::TaskTracker()},
      .result = std::nullopt,
  };
  run.printer.print_plain(fmt::format("Discovering destination {}...", format_destination(run.destination)));

  HeadlessSources sources{
      .events = std::move(events_rx),
      .requests = std::move(services.request_rx),
      .discovery = std::move(services.discovery_events),
      .keep_events = {},
      .keep_requests = {},
      .keep_discovery = {},
  };
  while (!run.result) {
    AppEvent event = co_await select_headless_event(sources);
    handle_headless_event(run, std::move(event));
  }

  run.printer.set_status_line(std::nullopt);
  // A send has posted its last event before the run ends; its task only has
  // to return.
  run.spawner.tasks.close();
  (void)co_await async::select(run.spawner.tasks, async::Deadline::after(kSendTaskWait));
  co_await shutdown_services(std::move(services.server_stop), services.server, services.discovery,
                             std::move(services.discovery_stop));
  co_return std::move(*run.result);
}

}  // namespace tallowmere_cli::app
