// The loop's sources.
#include "app/app_event.hpp"

#include <utility>

namespace tallowmere_cli::app {

namespace {

namespace async = quillvane::async;

// `got` as the event `Wrapped`; none, with the source silenced, when its
// channel has closed.
template <class Wrapped, class T>
std::optional<AppEvent> wrapped(std::optional<T> got, async::Receiver<T>& receiver, async::Sender<T>& keeper) {
  // An empty `got` means the channel has closed. A closed receiver would be ready again on each
  // wait, so the loop would spin on it; swapping it for a silent one here prevents that.
  if (!got) {
    silence(receiver, keeper);
    return std::nullopt;
  }
  AppEvent event(Wrapped{std::move(*got)});
  return event;
}

}  // namespace

std::optional<AppEvent> LoopSources::event_of(std::optional<AppEvent> got) {
  // The loop's own events are already `AppEvent`s and pass through unwrapped. On none,
  // `select_loop_event` simply waits again.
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
  // An interval has no closed state, so a tick is an event in every case.
  AppEvent event(AppEvent::Tick{});
  return event;
}

LoopSources loop_sources(async::Receiver<AppEvent> events, async::Receiver<ServerEvent> requests,
                         async::Receiver<DiscoveryEvent> discovery,
                         std::optional<async::Receiver<WebShareEvent>> web_share) {
  LoopSources sources;
  sources.events = std::move(events);
  sources.requests = std::move(requests);
  sources.discovery = std::move(discovery);
  // The select waits on this source in each mode, so it needs an open receiver even without a
  // browser link: a never-ready one whose sender `keep_web_share` holds.
  if (web_share) {
    sources.web_share = std::move(*web_share);
  } else {
    silence(sources.web_share, sources.keep_web_share);
  }
  return sources;
}

boost::asio::awaitable<AppEvent> select_loop_event(LoopSources& sources) {
  // The empty `<>` picks the template. A plain call would prefer this non-template overload and
  // recurse without end.
  auto selected = co_await select_loop_event<>(sources);
  co_return std::move(std::get<0>(selected));
}

}  // namespace tallowmere_cli::app
