#pragma once
// What every mode's run shares: the start (its loop's channels, the
// services, its shared state) and the frame that ends it, whatever way its
// session ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/util/interface.hpp>

#include "app/app_event.hpp"
#include "app/run_state.hpp"
#include "app/services.hpp"
#include "storage/settings.hpp"
#include "ui.hpp"

namespace tallowmere_cli::app {

// ---- the start ----

// The browser-link channel a mode asks for.
struct WebShareChannel {
  std::size_t capacity = kWebShareEventCapacity;
  bool read = true;  // the loop waits on it; else it is only kept open
};

// What a mode asks of the start every mode shares.
struct ModeStart {
  storage::Settings settings;
  TerminalPrinter printer;
  quillvane::util::InterfaceFilter filter{};
  std::string_view port_zero_command = kInteractivePortZero;
  std::optional<WebShareChannel> web_share{};  // none: no browser links in this mode
};

// A mode's run once its services are up.
struct StartedRun {
  RunState run;  // its identity with the port the server bound
  LoopSources sources;
  quillvane::http::server::StopSender discovery_stop;
  quillvane::async::Sender<WebShareEvent> web_share_tx;  // closed without a browser-link channel
  std::optional<quillvane::async::Receiver<WebShareEvent>> unread_web_share;  // kept open, never read
};

// The mode's channels, the services (`start_services`), the shared run
// state around them and the loop's sources; the services' start failure.
[[nodiscard]] boost::asio::awaitable<Result<StartedRun>> start_run(ModeStart start);

// ---- the frame ----

// How long the end of a run waits for its own tasks (watchers of uploads
// the server's stop has just ended, a cancel request) before aborting them.
inline constexpr std::chrono::seconds kTaskDrainWait{1};

// The end of a run's own tasks: no new ones, at most kTaskDrainWait for
// them to end by themselves, then the rest aborted and waited for.
[[nodiscard]] boost::asio::awaitable<void> drain_tasks(quillvane::async::TaskTracker tasks);

// What the end of a run stops: the services as the mode holds them then (a
// browser-link restart replaces the server's stop sender and handle; the
// sender is absent after a failed restart).
struct ServicesToStop {
  std::optional<quillvane::http::server::StopSender> server_stop;
  std::shared_ptr<ServerHandle> server;
  std::shared_ptr<Discovery> discovery;
};

// The run's services, taken for the end: its stop sender moves out.
[[nodiscard]] ServicesToStop services_to_stop(RunServices& services);

// Runs once at the end of a mode's session, however it ended: lets go of
// what the mode still holds (a pending request declined, transfers
// cancelled, tasks of its own aborted) and hands over the services to stop.
using SessionEnd = std::function<ServicesToStop()>;

// The frame of every mode's run around `session`, the part of the mode that
// uses its services. On every way out of the session (its result, an error,
// an exception, the caller's cancellation) `end` runs, the services stop
// (`shutdown_services`) and the run's `tasks` drain (`drain_tasks`). An
// exception is rethrown after all that; otherwise the session's result is
// the run's.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_session(boost::asio::awaitable<Result<void>> session,
                                                               SessionEnd end,
                                                               quillvane::http::server::StopSender discovery_stop,
                                                               quillvane::async::TaskTracker tasks);

}  // namespace tallowmere_cli::app
