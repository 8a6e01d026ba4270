#pragma once
// The modes of the program after argument parsing: the dispatcher, the
// services every mode starts (server and discovery), and the interactive
// mode's state and event loop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/devices.hpp"
#include "app/keys.hpp"
#include "app/overlays.hpp"
#include "app/picker_send.hpp"
#include "app/receive.hpp"
#include "app/sending.hpp"
#include "app/web_link.hpp"
#include <quillvane/async/channel.hpp>
#include <quillvane/async/interval.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/async/tracker.hpp>
#include "cli.hpp"
#include "device_list.hpp"
#include "picker.hpp"
#include <quillvane/discovery/mod.hpp>
#include <quillvane/http/server/server.hpp>
#include "storage/settings.hpp"
#include "ui.hpp"
#include <quillvane/util/error.hpp>
#include <quillvane/util/interface.hpp>

namespace tallowmere_cli::app {

using quillvane::Error;
using quillvane::Result;
using quillvane::discovery::ChannelObservation;
using quillvane::discovery::Discovery;
using quillvane::discovery::DiscoveryEvent;
using quillvane::discovery::HttpChannel;
using quillvane::http::server::ServerEvent;
using quillvane::http::server::ServerHandle;
using quillvane::http::server::StopSender;
using quillvane::http::server::WebShareEvent;
using quillvane::util::InterfaceFilter;

// ---- mode dispatch ----

// What a send carries.
struct SendInput {
  struct Text {
    std::string text;
  };
  struct Paths {
    std::vector<std::filesystem::path> paths;  // in command-line order
  };
  std::variant<Text, Paths> value;
};

// Checks the command line, loads the settings and runs the one mode it asks
// for; the result is the program's.
[[nodiscard]] boost::asio::awaitable<Result<void>> app_run(Args args);

// The first path that is neither an existing regular file nor an existing
// folder (links followed) gives "Not a file or directory: {}".
[[nodiscard]] Result<void> check_send_paths(const std::vector<std::filesystem::path>& paths);

// ---- services ----

inline constexpr std::size_t kServerEventCapacity = 16;
inline constexpr std::size_t kDiscoveryEventCapacity = 16;
inline constexpr std::size_t kAppEventCapacity = 64;
inline constexpr std::size_t kWebShareEventCapacity = 16;

// What starting the server and discovery hands to a mode.
struct Services {
  // The identity with the port the server bound (differs only for port 0);
  // the mode uses it in place of the settings' one.
  std::shared_ptr<const storage::DeviceIdentity> identity;
  std::shared_ptr<ServerHandle> server;
  quillvane::async::Sender<ServerEvent> request_tx;  // kept so a restarted server gets the same channel
  quillvane::async::Receiver<ServerEvent> request_rx;
  std::shared_ptr<Discovery> discovery;
  quillvane::async::Receiver<DiscoveryEvent> discovery_events;
  StopSender server_stop;
  StopSender discovery_stop;
};

// The discovery settings of every mode: the identity's description and port,
// the fixed multicast groups and port, 500 ms requests.
[[nodiscard]] quillvane::discovery::DiscoveryConfig discovery_config(const storage::DeviceIdentity& identity,
                                                                     InterfaceFilter filter,
                                                                     quillvane::async::Sender<DiscoveryEvent> events);

// The command lines that run a mode again on a port the system chooses.
inline constexpr std::string_view kInteractivePortZero = "tallowmere-cli --port 0";
inline constexpr std::string_view kSendPortZero = "tallowmere-cli --port 0 send …";
inline constexpr std::string_view kDesktopPortZero = "tallowmere-cli --port 0 --desktop-json";

// Starts the HTTPS server (receiving on, browser share off), then discovery
// with the port the server bound. A server that cannot listen gives "Could
// not listen on port {}: {}" with what to do about it (ending in
// `port_zero_command`, how this mode is run on another port), and starts
// nothing else; a failed multicast start is only reported on standard error.
[[nodiscard]] boost::asio::awaitable<Result<Services>> start_services(
    const storage::DeviceIdentity& identity, InterfaceFilter filter,
    std::string_view port_zero_command = kInteractivePortZero);

// Signals both services to stop and waits at most 1 s for each. Never fails.
[[nodiscard]] boost::asio::awaitable<void> shutdown_services(std::optional<StopSender> server_stop,
                                                             std::shared_ptr<ServerHandle> server,
                                                             std::shared_ptr<Discovery> discovery,
                                                             StopSender discovery_stop);

// ---- the loop ----

struct App;

// How long the end of a run waits for its own tasks (watchers of uploads
// the server's stop has just ended, a cancel request) before aborting them.
inline constexpr std::chrono::seconds kTaskDrainWait{1};

// The end of a run's own tasks: no new ones, at most kTaskDrainWait for
// them to end by themselves, then the rest aborted and waited for.
[[nodiscard]] boost::asio::awaitable<void> drain_tasks(quillvane::async::TaskTracker tasks);

struct AppEvent {
  struct Key {
    KeyEvent key;
  };
  struct Server {
    ServerEvent event;
  };
  struct WebShare {
    WebShareEvent event;
  };
  struct Discovery {
    DiscoveryEvent event;
  };
  struct Tick {};
  struct FileOutcome {
    std::string session_id;
    std::string file_id;
    std::optional<UploadFailure> error;  // none: the file was received
    std::uint32_t attempt = 1;         // of this file: a retry after a checksum mismatch is the next
  };
  struct PeerReachable {
    std::string fingerprint;
    HttpChannel channel;
    ChannelObservation observation;
  };
  struct SendAccepted {
    std::string session_id;
    std::uint64_t total_bytes = 0;
  };
  struct SendFinished {
    bool success = false;
  };
  struct StartupDiscoveryDone {};
  struct Log {
    std::string text;
    std::optional<LineTag> tag;  // none: untagged
  };
  using Variant = std::variant<Key, Server, WebShare, Discovery, Tick, FileOutcome, PeerReachable, SendAccepted,
                               SendFinished, StartupDiscoveryDone, Log>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  AppEvent(T&& value) : value(std::forward<T>(value)) {}  // NOLINT: each variant is an event

  Variant value;
};

// Starts the start-up discovery pass (announce, probe `probe_list`, then scan
// the local networks) as one of discovery's tasks; it ends by posting
// StartupDiscoveryDone, after "Discovery failed: {}" when the pass failed.
void spawn_startup_discovery(std::shared_ptr<Discovery> discovery, quillvane::async::Sender<AppEvent> events,
                             std::vector<HttpChannel> probe_list, std::uint16_t port);

// The state of one interactive or desktop run, owned by the mode's loop.
struct App {
  std::optional<StopSender> server_stop;  // absent after a failed server restart
  quillvane::async::Sender<ServerEvent> request_tx;
  quillvane::async::Sender<WebShareEvent> web_share_tx;
  bool chord = false;  // a W press waits for its S or R
  std::shared_ptr<Discovery> discovery;
  DeviceNumbers device_numbers{};  // shortcut digits, given as devices are first seen
  std::set<std::pair<std::string, std::string>> reported_unreachable;  // (fingerprint, address)
  storage::Settings settings;
  std::optional<PendingRequest> pending_request;  // waits for Y, N or P
  std::optional<ActiveReceive> active_receive;
  std::optional<ActiveSend> active_send;
  Overlays overlay{};  // the open overlay and its screen; the printer is suspended while one is open
  std::vector<std::filesystem::path> preselected_paths;  // of `send` without `--to`
  std::optional<Error> exit_error;
  // The send of a run with preselected paths has finished: the run ends once
  // no receive runs and no request waits.
  bool send_finished = false;
  quillvane::async::Sender<AppEvent> events_tx;
  TerminalPrinter printer;
  std::shared_ptr<ServerHandle> server;
  bool desktop = false;
  // Where the run's own tasks (sends, receive watchers, cancel requests)
  // run; the tracker owns them and the end of the run drains it.
  boost::asio::any_io_executor executor;
  quillvane::async::TaskTracker tasks;
  // The desktop bridge's event for a finished receive, called before its
  // result line; unset in the interactive mode.
  std::function<void(const ActiveReceive&, bool cancelled_by_sender)> receive_finished;
  LinkMode link_mode{LinkMode::Off{}};
};

// What an App is made from; every other field starts empty: no request,
// receive, send or overlay, the chord off, the browser link off.
struct AppSetup {
  storage::Settings settings;
  TerminalPrinter printer;
  boost::asio::any_io_executor executor;
  quillvane::async::Sender<AppEvent> events_tx{};
  quillvane::async::Sender<WebShareEvent> web_share_tx{};
  std::vector<std::filesystem::path> preselected_paths{};
  bool desktop = false;
  std::function<void(const ActiveReceive&, bool cancelled_by_sender)> receive_finished{};
};

// The App of a run without services (no server, discovery or stop sender).
[[nodiscard]] App build_app(AppSetup setup);
// The App of a mode's run: it takes the server's stop sender out of
// `services` and shares the server, its event sender and discovery.
[[nodiscard]] App build_app(AppSetup setup, Services& services);

inline constexpr std::string_view kNeedsTerminal =
    "The interactive mode needs a terminal; for scripts use send --to <device>";

// Runs the interactive mode to its end: services, raw terminal, key reader,
// banner, then the loop until it quits, then shutdown. Without a terminal it
// fails with kNeedsTerminal over the system's reason before starting anything.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_interactive(storage::Settings settings,
                                                                   std::vector<std::filesystem::path> preselected_paths);

// Handles one event; true ends the loop.
[[nodiscard]] boost::asio::awaitable<bool> handle_app_event(App& app, AppEvent event);

// The 250 ms tick of the loops: the first one is due at once, and ticks
// missed while the loop was busy are skipped rather than delivered in a burst.
inline constexpr std::chrono::milliseconds kTickPeriod{250};

// Replaces a receiver whose channel has closed by one that is never ready;
// `keeper` holds the new channel's sender, so that it stays open.
template <class T>
void silence(quillvane::async::Receiver<T>& receiver, quillvane::async::Sender<T>& keeper) {
  auto [tx, rx] = quillvane::async::channel<T>(1);
  receiver = std::move(rx);
  keeper = std::move(tx);
}

// The channels every mode's loop waits on, with its tick. A channel that
// closes is silenced, so that the loop goes on waiting on the others.
struct LoopSources {
  quillvane::async::Receiver<AppEvent> events;
  quillvane::async::Receiver<ServerEvent> requests;
  quillvane::async::Receiver<WebShareEvent> web_share;
  quillvane::async::Receiver<DiscoveryEvent> discovery;
  quillvane::async::Interval interval{kTickPeriod};
  // Senders of the never-ready channels that replace closed ones.
  quillvane::async::Sender<AppEvent> keep_events;
  quillvane::async::Sender<ServerEvent> keep_requests;
  quillvane::async::Sender<WebShareEvent> keep_web_share;
  quillvane::async::Sender<DiscoveryEvent> keep_discovery;

  // The event of what a wait on one source gave: a server, browser-link or
  // discovery event wrapped, a tick as `Tick`; none when the channel has
  // closed, which silences it.
  [[nodiscard]] std::optional<AppEvent> event_of(std::optional<AppEvent> got);
  [[nodiscard]] std::optional<AppEvent> event_of(std::optional<ServerEvent> got);
  [[nodiscard]] std::optional<AppEvent> event_of(std::optional<WebShareEvent> got);
  [[nodiscard]] std::optional<AppEvent> event_of(std::optional<DiscoveryEvent> got);
  [[nodiscard]] std::optional<AppEvent> event_of(quillvane::async::SelectSource<quillvane::async::Interval>::Tick);
};

// The sources of a mode's loop: its own event channel and the services'
// server and discovery channels, taken out of `services`. Without a
// browser-link channel that source is never ready.
[[nodiscard]] LoopSources loop_sources(quillvane::async::Receiver<AppEvent> events, Services& services,
                                       std::optional<quillvane::async::Receiver<WebShareEvent>> web_share);

// The next event of the loop's sources, or what one of the mode's own
// `extra` sources gave (at index 1 and on); all are polled together from a
// random start, so that no source starves another.
template <class... Extra>
boost::asio::awaitable<std::variant<AppEvent, quillvane::async::select_result_t<Extra>...>> select_loop_event(
    LoopSources& sources, Extra&... extra) {
  using Selected = std::variant<AppEvent, quillvane::async::select_result_t<Extra>...>;
  constexpr std::size_t kExtra = sizeof...(Extra);
  for (;;) {
    auto got = co_await quillvane::async::select(extra..., sources.events, sources.requests, sources.web_share,
                                                 sources.discovery, sources.interval);
    std::optional<Selected> selected;
    if (got.index() < kExtra) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((got.index() == I ? (void)selected.emplace(std::in_place_index<I + 1>, std::move(std::get<I>(got)))
                           : (void)0),
         ...);
      }(std::make_index_sequence<kExtra>{});
    } else {
      std::optional<AppEvent> event;
      switch (got.index() - kExtra) {
        case 0: event = sources.event_of(std::move(std::get<kExtra>(got))); break;
        case 1: event = sources.event_of(std::move(std::get<kExtra + 1>(got))); break;
        case 2: event = sources.event_of(std::move(std::get<kExtra + 2>(got))); break;
        case 3: event = sources.event_of(std::move(std::get<kExtra + 3>(got))); break;
        default: event = sources.event_of(std::get<kExtra + 4>(got)); break;
      }
      if (event) selected.emplace(std::in_place_index<0>, std::move(*event));
    }
    if (selected) co_return std::move(*selected);
  }
}

// The next event of the loop's sources alone.
[[nodiscard]] boost::asio::awaitable<AppEvent> select_loop_event(LoopSources& sources);

// ---- the frame of a run ----

// What the end of a run stops: the services as the mode holds them then (a
// browser-link restart replaces the server's stop sender and handle; the
// sender is absent after a failed restart).
struct ServicesToStop {
  std::optional<StopSender> server_stop;
  std::shared_ptr<ServerHandle> server;
  std::shared_ptr<Discovery> discovery;
};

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
                                                               SessionEnd end, StopSender discovery_stop,
                                                               quillvane::async::TaskTracker tasks);

// The end of an interactive or desktop session: the open overlay closed,
// the status line cleared, then what Ctrl+C lets go of (the pending request
// declined, the send and the receive cancelled); the services the app
// holds then.
[[nodiscard]] ServicesToStop end_app_session(App& app);

// The interactive mode's own part of its run: the start-up pass, the raw
// terminal, the key reader, the banner and the loop.
using InteractiveSession = std::function<boost::asio::awaitable<Result<void>>(App&, LoopSources&)>;
[[nodiscard]] boost::asio::awaitable<Result<void>> interactive_session(App& app, LoopSources& sources);

// The interactive run around `session`: the services, the App and the loop's
// sources, then the frame's end.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_interactive_with(
    storage::Settings settings, std::vector<std::filesystem::path> preselected_paths, InteractiveSession session);

// ---- keys ----

// The key reader thread: reads the terminal `fd` (which it closes at its
// end) and posts every key press with a waiting send. Ends when a read fails
// or the loop's channel is closed.
void read_keys(int fd, quillvane::async::Sender<AppEvent> events);

// `map_key`, then the action; true ends the loop.
[[nodiscard]] boost::asio::awaitable<bool> handle_key(App& app, const KeyEvent& key);
[[nodiscard]] boost::asio::awaitable<bool> perform_action(App& app, KeyAction action);
// Ctrl+C: declines the pending request, cancels the send and the receive;
// true (quit) when there was none of them.
[[nodiscard]] bool handle_ctrl_c(App& app);

// Y, N or P on the pending request: a refusal, or the accepted receive
// (after pairing the sender, for P on a request that offered it).
void answer_incoming_request(App& app, AnswerChoice choice);

}  // namespace tallowmere_cli::app
