// The one-shot send's run and its loop.
#include <csignal>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/headless.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;

// SIGINT and SIGTERM, while it lives, as items of `received`: a script's
// Ctrl+C or a service manager's stop then cancels the send, which tells its
// receiver, instead of killing the program in the middle of a file. Only
// this mode catches them; the others keep their own handling.
class StopSignals {
 public:
  explicit StopSignals(const asio::any_io_executor& executor)
      : set_(std::make_shared<asio::signal_set>(asio::make_strand(executor), SIGINT, SIGTERM)) {
    auto [tx, rx] = async::channel<int>(1);  // one waiting is enough: a repeated signal cancels nothing new
    received = std::move(rx);
    wait(set_, std::move(tx));
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // The waiting handler is cancelled on the set's strand; the set then goes,
  // and with it the handling: a signal kills the program again.
  ~StopSignals() {
    asio::post(set_->get_executor(), [set = set_] { set->cancel(); });
  }

  async::Receiver<int> received;

 private:
  static void wait(const std::shared_ptr<asio::signal_set>& set, async::Sender<int> out) {
    set->async_wait([set, out = std::move(out)](const boost::system::error_code& ec, int number) mutable {
      if (ec) return;
      (void)out.try_send(number);
      wait(set, std::move(out));
    });
  }

  std::shared_ptr<asio::signal_set> set_;
};

}  // namespace

ServicesToStop end_headless_session(HeadlessRun& run) {
  run.printer.set_status_line(std::nullopt);
  // Only a session that broke off leaves a send running; cancelled, it can
  // still ask its receiver to cancel while the tasks drain.
  if (run.active_send) run.active_send->cancel.cancel();
  return std::move(run.services);
}

asio::awaitable<quillvane::Result<void>> headless_session(HeadlessRun& run, LoopSources& sources) {
  keep_paired_devices(*run.discovery, run.settings.paired);
  std::vector<HttpChannel> probe_list = headless_probe_list(run.settings.paired, run.destination);
  spawn_startup_discovery(run.discovery, run.events_tx, std::move(probe_list), run.settings.identity->port);
  run.printer.print_plain(fmt::format("Discovering destination {}...", format_destination(run.destination)));

  const auto executor = co_await asio::this_coro::executor;
  StopSignals stop_signals(executor);
  async::Sender<int> keep_signals;
  while (!run.result) {
    auto selected = co_await select_loop_event(sources, stop_signals.received);
    if (auto* event = std::get_if<0>(&selected)) {
      handle_headless_event(run, std::move(*event));
    } else if (std::get<1>(selected)) {
      interrupt_headless_send(run);
    } else {
      silence(stop_signals.received, keep_signals);
    }
  }
  run.printer.set_status_line(std::nullopt);
  co_return std::move(*run.result);
}

asio::awaitable<quillvane::Result<void>> run_headless_send_with(storage::Settings settings, Destination destination,
                                                               SendInput input, HeadlessSession session) {
  auto [events_tx, events_rx] = async::channel<AppEvent>(kAppEventCapacity);

  InterfaceFilter all_interfaces;
  quillvane::Result<Services> started = co_await start_services(*settings.identity, std::move(all_interfaces), kSendPortZero);
  if (!started) co_return quillvane::fail(std::move(started.error()));
  Services services = std::move(*started);
  settings.identity = services.identity;  // with the port bound
  const auto executor = co_await asio::this_coro::executor;

  HeadlessRun run{
      .settings = std::move(settings),
      .printer = TerminalPrinter::new_terminal_printer(),
      .discovery = services.discovery,
      .destination = std::move(destination),
      .input = std::move(input),
      .reported_unreachable = {},
      .active_send = std::nullopt,
      .events_tx = std::move(events_tx),
      .spawner = SendSpawner{executor, async::TaskTracker()},
      .result = std::nullopt,
      .services = ServicesToStop{.server_stop = std::move(services.server_stop),
                                 .server = services.server,
                                 .discovery = services.discovery},
  };
  LoopSources sources = loop_sources(std::move(events_rx), services, std::nullopt);  // no browser links here
  auto end = [&run] { return end_headless_session(run); };
  co_return co_await run_session(session(run, sources), std::move(end), std::move(services.discovery_stop),
                                 run.spawner.tasks);
}

asio::awaitable<quillvane::Result<void>> run_headless_send(storage::Settings settings, Destination destination,
                                                          SendInput input) {
  HeadlessSession session = headless_session;
  co_return co_await run_headless_send_with(std::move(settings), std::move(destination), std::move(input),
                                            std::move(session));
}

}  // namespace tallowmere_cli::app
