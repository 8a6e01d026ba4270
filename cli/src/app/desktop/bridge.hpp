#pragma once
// The desktop bridge: `--desktop-json` runs the program as a desktop front
// end's child process. Commands arrive as JSON lines on standard input (read
// by one thread), events leave as JSON lines on standard output, and one loop
// owns the run's state, turning commands, server requests, discovery events,
// the send and receive tasks' events and a 250 ms tick into events. It uses
// the interactive mode's `App`, the send task and the receive handling; only
// the answers come from the front end.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/discovery/mod.hpp>
#include <quillvane/http/server/receive.hpp>
#include <quillvane/util/error.hpp>

#include "app/app_event.hpp"
#include "app/desktop/command.hpp"
#include "app/desktop/events.hpp"
#include "app/mode_run.hpp"
#include "app/receive.hpp"
#include "app/state.hpp"
#include "platform/reader_thread.hpp"
#include "storage/settings.hpp"

namespace tallowmere_cli::desktop {

inline constexpr std::size_t kCommandCapacity = 8;
inline constexpr std::size_t kDesktopWebShareCapacity = 1;

// A command, or nothing for a line that was not one.
using CommandSlot = std::optional<Command>;

// One task the loop may start again or abort: a tracker holding just it.
// The run's tracker counts it too, so that the end of the run waits for it.
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                          quillvane::async::TaskTracker& run_tasks);
  [[nodiscard]] bool finished() const;
  void abort();
  // Until it has ended (after `abort`, soon).
  [[nodiscard]] boost::asio::awaitable<void> wait() const;

 private:
  std::optional<quillvane::async::TaskTracker> tracker_;
};

// The progress of the transfer in course.
struct TransferSnapshot {
  Direction direction = Direction::Send;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  friend bool operator==(const TransferSnapshot&, const TransferSnapshot&) = default;
};

// The front end's commands, read from standard input by a thread of their
// own, which the end of the run stops and joins.
struct CommandInput {
  quillvane::async::Receiver<CommandSlot> commands;
  platform::ReaderThread reader;
};

// What the loop owns besides `App`.
struct DesktopState {
  CommandInput input;
  // The browser-link source is never ready: no browser link in this mode.
  app::LoopSources sources;
  TaskHandle discovery_task;
  std::optional<TaskHandle> probe_task;
  std::optional<TransferSnapshot> last_snapshot;
};

// Runs the bridge to its end: success on "shutdown" or at the end of
// standard input, else the error that ended it (a start failure, the receive
// folder, an event that could not be written).
[[nodiscard]] boost::asio::awaitable<quillvane::Result<void>> desktop_run(storage::Settings settings,
                                                                          bool no_multicast);

[[nodiscard]] boost::asio::awaitable<quillvane::Result<void>> desktop_loop(app::App& app, DesktopState& state);

// An event of the run's own tasks (its send, its receive's watchers): a send
// line goes to standard error, the end of a transfer becomes its event. The
// result of the event it wrote, else success.
[[nodiscard]] quillvane::Result<void> handle_task_event(app::App& app, app::AppEvent& event);

// The bridge's own part of its run; `desktop_loop` in the program.
using DesktopSession =
    std::function<boost::asio::awaitable<quillvane::Result<void>>(app::App&, DesktopState&)>;

// The bridge's run around `session`: the services, the App, the reader and
// the announcements, then the frame's end.
[[nodiscard]] boost::asio::awaitable<quillvane::Result<void>> desktop_run_with(storage::Settings settings,
                                                                               bool no_multicast,
                                                                               DesktopSession session);

// The end of the bridge's session: its announcement and probe tasks
// aborted, then `end_app_session`.
[[nodiscard]] app::ServicesToStop end_desktop_session(app::App& app, DesktopState& state);

// A request is pending, or a transfer runs.
[[nodiscard]] bool desktop_busy(const app::App& app);

// The "incoming" event of the pending request: its files by offered name.
[[nodiscard]] EventObject incoming_event(const app::PendingRequest& request);

// One server event: a request the front end can take waits for its answer
// ("incoming"; the rest are refused without a trace), a withdrawn one and
// the server's stop are reported, a receive that ends gets its event. The
// result of the event it wrote, else success.
[[nodiscard]] quillvane::Result<void> emit_incoming(app::App& app, quillvane::http::server::ServerEvent event);

// The event that closes a receive; a failed write is ignored.
void emit_receive_finished(const app::ActiveReceive& receive, bool cancelled_by_sender);

[[nodiscard]] TransferSnapshot send_progress(const app::ActiveSend& send);
[[nodiscard]] TransferSnapshot receive_progress(const app::ActiveReceive& receive);
// What a tick reports: the accepted send, else the receive, else nothing.
[[nodiscard]] std::optional<TransferSnapshot> current_snapshot(const app::App& app);

// The "ready" event.
[[nodiscard]] EventObject ready_event(const app::App& app);

// ---- commands ----

[[nodiscard]] quillvane::Result<void> desktop_refresh(app::App& app, DesktopState& state);
[[nodiscard]] quillvane::Result<void> desktop_probe(app::App& app, DesktopState& state, const std::string& address);
[[nodiscard]] boost::asio::awaitable<void> desktop_probe_task(std::string host, std::uint16_t port,
                                                              std::shared_ptr<quillvane::discovery::Discovery> discovery);
[[nodiscard]] quillvane::Result<void> desktop_send(app::App& app, const std::string& device_id,
                                                   const std::vector<std::string>& paths);
[[nodiscard]] quillvane::Result<void> desktop_answer(app::App& app, const std::string& request_id, bool accept);

// A new announcement task: one round of announcements, then it ends.
[[nodiscard]] TaskHandle spawn_desktop_discovery(std::shared_ptr<quillvane::discovery::Discovery> discovery,
                                                 quillvane::async::TaskTracker& run_tasks);

// ---- standard input ----

// Starts reading the commands of `fd` (standard input in the program) on a
// thread of its own: lines as commands, until the end of input, a read
// error, a line that is not UTF-8, a shutdown, or the loop gone.
[[nodiscard]] quillvane::Result<CommandInput> start_command_input(int fd);

}  // namespace tallowmere_cli::desktop
