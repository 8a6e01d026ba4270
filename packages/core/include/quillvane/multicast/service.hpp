#pragma once
// The UDP side of discovery: listens on every multicast socket for the
// announcements of other devices (its own are dropped) and hands them to
// discovery as `MulticastEvent`s; on request announces this device three
// times. It stops when the stop signal fires (sent or its sender dropped) or
// when every receive task has ended.
//
//   auto [events_tx, events_rx] = async::channel<MulticastEvent>(64);
//   auto service = co_await start_multicast_listener(MulticastConfig{..., std::move(events_tx), ...},
//                                                    std::move(stop_rx));
//   co_await run_announcements(*service);
//   ...
//   stop_tx.send({});  co_await service->wait_stopped();
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/model/discovery.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/util/interface.hpp>
#include <quillvane/util/peer_address.hpp>

namespace quillvane::multicast {

using util::PeerAddress;
using util::Ipv4Address;
using util::Ipv6Address;

inline constexpr std::size_t kReceiveBufferSize = 65536;
inline constexpr int kMaxConsecutiveReceiveErrors = 10;
inline constexpr std::chrono::milliseconds kAnnouncementDelays[] = {std::chrono::milliseconds(100),
                                                                   std::chrono::milliseconds(500),
                                                                   std::chrono::milliseconds(2000)};

struct MulticastEvent {
  // Another device's announcement, with the address it came from (an IPv6
  // sender keeps its non-zero scope id).
  struct Message {
    model::MulticastMessageV2 message;
    PeerAddress sender;
  };
  // Every receive task has ended.
  struct Stopped {};

  std::variant<Message, Stopped> value;
};

// Completes when the application sends on it or drops its sender.
using StopSignal = async::OneshotReceiver<std::monostate>;

struct MulticastConfig {
  model::MulticastMessageV2 own_message;
  util::InterfaceFilter interfaces;
  // The service's only sending ends of the channel are given to its tasks;
  // the channel closes when the service has stopped.
  async::Sender<MulticastEvent> multicast_events;
  Ipv4Address ipv4_group;
  std::uint16_t multicast_port = 0;
  std::optional<Ipv6Address> ipv6_group;
};

namespace detail {
struct ServiceState;
}

class MulticastService {
 public:
  // Returns once the supervisor task has ended. The first call waits for it;
  // calls made while it waits return when it returns (or is abandoned), and
  // every later call returns at once.
  [[nodiscard]] boost::asio::awaitable<void> wait_stopped() const;

  explicit MulticastService(std::shared_ptr<detail::ServiceState> state) : state_(std::move(state)) {}
  const std::shared_ptr<detail::ServiceState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::ServiceState> state_;
};

// Binds the sockets and spawns the supervisor on the calling coroutine's
// executor; waits for nothing. Fails with the interface enumeration's error;
// with "Could not bind UDP port {} for multicast" over the first socket's
// error when no socket could be set up; or with "No network interface
// available for multicast on port {}" when no interface was usable.
[[nodiscard]] boost::asio::awaitable<Result<MulticastService>> start_multicast_listener(MulticastConfig config,
                                                                                        StopSignal stop);

// Three announcements, after 100 ms, 500 ms and 2 s; returns early (sending
// no more) once the service stops.
[[nodiscard]] boost::asio::awaitable<void> run_announcements(const MulticastService& service);

// One announcement on every socket of the service (none once it stopped).
[[nodiscard]] boost::asio::awaitable<void> send_announcement(const MulticastService& service);

}  // namespace quillvane::multicast
