#pragma once
// The desktop bridge: `--desktop-json` runs the program as a desktop front
// end's child process. Commands arrive as JSON lines on standard input (read
// by one thread), events leave as JSON lines on standard output, and one loop
// owns the run's state, turning commands, server requests, discovery events,
// the send and receive tasks' events and a 250 ms tick into events. It uses
// the interactive mode's `App`, its event handler, the send task and the
// receive handling; only the answers come from the front end.
#include <cstdint>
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

#include "app/mod.hpp"
#include "app/desktop/command.hpp"
#include "app/desktop/events.hpp"
#include "storage/settings.hpp"

namespace tallowmere_cli::desktop {

// The most files one request or one send may hold.
inline constexpr std::size_t kMaxFiles = 256;
inline constexpr std::size_t kCommandCapacity = 8;
inline constexpr std::size_t kDesktopWebShareCapacity = 1;

// A command, or nothing for a line that was not one.
using CommandSlot = std::optional<Command>;

// One task the loop may start again or abort: a tracker holding just it.
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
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

// What the loop owns besides `App`.
struct DesktopSources {
  quillvane::async::Receiver<CommandSlot> commands;
  quillvane::async::Receiver<app::ServerEvent> requests;
  quillvane::async::Receiver<app::DiscoveryEvent> discovery;
  quillvane::async::Receiver<app::AppEvent> events;
  quillvane::async::Receiver<app::WebShareEvent> web_share;  // never read: no browser link in this mode
  quillvane::async::Interval interval{app::kTickPeriod};
  // Senders of the never-ready channels that replace closed ones.
  quillvane::async::Sender<app::ServerEvent> keep_requests;
  quillvane::async::Sender<app::DiscoveryEvent> keep_discovery;
  quillvane::async::Sender<app::AppEvent> keep_events;
};

struct DesktopState {
  DesktopSources sources;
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

// A request is pending, or a transfer runs.
[[nodiscard]] bool desktop_busy(const app::App& app);

// Whether a request may wait for the front end: nothing else going on, a
// proven client certificate, 1 to 256 files whose sizes add up within 64 bits.
[[nodiscard]] bool request_acceptable(const app::App& app,
                                      const quillvane::http::server::ServerEvent::PrepareUpload& request);

// The "incoming" event of the pending request: its files by offered name.
[[nodiscard]] EventObject incoming_event(const app::PendingRequest& request);

// One server event; the result of the event it wrote, else success.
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
[[nodiscard]] TaskHandle spawn_desktop_discovery(std::shared_ptr<quillvane::discovery::Discovery> discovery);

// ---- standard input ----

// Starts the reader thread; its receiver.
[[nodiscard]] quillvane::async::Receiver<CommandSlot> spawn_stdin_reader();
// The reader: lines of `fd` as commands, until the end of input, a read
// error, a line that is not UTF-8, a shutdown, or the loop gone.
void read_stdin_commands(int fd, quillvane::async::Sender<CommandSlot> commands);

}  // namespace tallowmere_cli::desktop
