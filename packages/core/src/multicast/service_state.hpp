#pragma once
// State shared by the multicast service handle and its tasks (internal).
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/semaphore.hpp>
#include <quillvane/multicast/service.hpp>
#include "multicast/socket.hpp"

namespace quillvane::multicast::detail {

struct ServiceState {
  model::MulticastMessageV2 own_message;

  // One (target, socket) pair per bound socket; emptied once the service stops.
  std::shared_mutex sending_mutex;
  std::vector<std::pair<UdpEndpoint, std::shared_ptr<UdpSocket>>> sending_list;

  // Fired by the supervisor only: ends the receive tasks and the announcements.
  async::CancelToken cancel;

  // Fired when the supervisor task has ended.
  async::CancelToken supervisor_ended;
  // Held by `wait_stopped` while it waits; `supervisor_taken` is guarded by it.
  async::Semaphore supervisor_lock{1};
  bool supervisor_taken = false;
};

// The text of a socket error: "{message} (os error {code})" for system errors.
std::string socket_error_text(const boost::system::error_code& ec);

boost::asio::awaitable<void> receive_multicast(MulticastSocket socket, std::shared_ptr<ServiceState> shared,
                                               async::Sender<MulticastEvent> events, async::CancelToken cancel);

}  // namespace quillvane::multicast::detail
