#pragma once
// A send as a run holds it while it runs, for tests of the handlers that
// follow or end it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "send_task.hpp"
#include "util.hpp"

namespace tallowmere_cli::testing {

struct RunningSend {
  std::string target = "Peer";
  std::string host = "10.0.0.9";
  std::string session_id = "s1";
  std::uint64_t sent = 0;
  std::uint64_t total = 10;
  RateMeter rate{};
};

inline app::ActiveSend running_send(RunningSend send = {}) {
  app::SendCancellation cancellation = app::new_send_cancellation();
  return app::ActiveSend{.target = std::move(send.target),
                         .host = std::move(send.host),
                         .session_id = std::move(send.session_id),
                         .rate = send.rate,
                         .progress = std::make_shared<std::atomic<std::uint64_t>>(send.sent),
                         .cancel = cancellation.token,
                         .cancelled_by_receiver = cancellation.cancelled_by_receiver,
                         .total = send.total};
}

}  // namespace tallowmere_cli::testing
