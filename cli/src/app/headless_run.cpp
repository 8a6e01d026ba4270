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
#include "app/discovery.hpp"
#include "app/services.hpp"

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
    // Two may wait: the second of two quick ones stops the run at once.
    auto [tx, rx] = async::channel<int>(2);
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

ServicesToStop end_headless_session(HeadlessRun& headless) {
  RunState& run = headless.run;
  run.printer.set_status_line(std::nullopt);
  // Only a session that broke off leaves a send running; cancelled, it can
  // still ask its receiver to cancel while the tasks drain.
  if (run.send) run.send->cancel.cancel();
  if (headless.stop_at_once) run.tasks.tracker.abort();
  return services_to_stop(run.services);
}

asio::awaitable<quillvane::Result<void>> headless_session(HeadlessRun& headless, LoopSources& sources) {
  RunState& run = headless.run;
  keep_paired_devices(*run.services.discovery, run.settings.paired);
  std::vector<HttpChannel> probe_list = headless_probe_list(run.settings.paired, headless.destination);
  spawn_startup_discovery(run.services.discovery, run.tasks.events, std::move(probe_list),
                          run.settings.identity->port);
  run.printer.print_plain(fmt::format("Discovering destination {}...", format_destination(headless.destination)));

  const auto executor = co_await asio::this_coro::executor;
  StopSignals stop_signals(executor);
  async::Sender<int> keep_signals;
  while (!headless.result) {
    auto selected = co_await select_loop_event(sources, stop_signals.received);
    if (auto* event = std::get_if<0>(&selected)) {
      handle_headless_event(headless, std::move(*event));
    } else if (std::get<1>(selected)) {
      interrupt_headless_send(headless);
    } else {
      silence(stop_signals.received, keep_signals);
    }
  }
  run.printer.set_status_line(std::nullopt);
  co_return std::move(*headless.result);
}

asio::awaitable<quillvane::Result<void>> run_headless_send_with(storage::Settings settings, Destination destination,
                                                               SendInput input, HeadlessSession session) {
  ModeStart start{.settings = std::move(settings),
                  .printer = TerminalPrinter::new_terminal_printer(/*echoes=*/true),
                  .filter = {},
                  .port_zero_command = kSendPortZero,
                  .web_share = std::nullopt};  // no browser links here
  quillvane::Result<StartedRun> started = co_await start_run(std::move(start));
  if (!started) co_return quillvane::fail(std::move(started.error()));
  HeadlessRun headless{
      .run = std::move(started->run),
      .destination = std::move(destination),
      .input = std::move(input),
      .result = std::nullopt,
  };
  SessionEnd end = [&headless] { return end_headless_session(headless); };
  co_return co_await run_session(session(headless, started->sources), std::move(end),
                                 std::move(started->discovery_stop), headless.run.tasks.tracker);
}

asio::awaitable<quillvane::Result<void>> run_headless_send(storage::Settings settings, Destination destination,
                                                          SendInput input) {
  HeadlessSession session = headless_session;
  co_return co_await run_headless_send_with(std::move(settings), std::move(destination), std::move(input),
                                            std::move(session));
}

}  // namespace tallowmere_cli::app
