#pragma once
// The event of a mode's loop and the sources the loop waits on. Every mode
// (the interactive one, the one-shot send, the desktop bridge) runs one
// loop that owns the run's state and takes, from a random ready source
// first, its own events (posted by the run's tasks and the key reader),
// the server's requests, the browser link's requests, discovery's events
// and a 250 ms tick.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/interval.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/discovery/mod.hpp>
#include <quillvane/http/server/server.hpp>

#include "terminal/keys.hpp"
#include "ui.hpp"

namespace tallowmere_cli::app {

using quillvane::discovery::ChannelObservation;
using quillvane::discovery::DiscoveryEvent;
using quillvane::discovery::HttpChannel;
using quillvane::http::server::ServerEvent;
using quillvane::http::server::WebShareEvent;

inline constexpr std::size_t kAppEventCapacity = 64;

struct AppEvent {
  struct Key {
    terminal::KeyEvent key;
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
    std::optional<quillvane::http::server::UploadFailure> error;  // none: the file was received
    std::uint32_t attempt = 1;  // of this file: a retry after a checksum mismatch is the next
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

// The sources of a mode's loop: its own event channel, the server's and
// discovery's. Without a browser-link channel that source is never ready.
[[nodiscard]] LoopSources loop_sources(quillvane::async::Receiver<AppEvent> events,
                                       quillvane::async::Receiver<ServerEvent> requests,
                                       quillvane::async::Receiver<DiscoveryEvent> discovery,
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

}  // namespace tallowmere_cli::app
