#pragma once
// The entries of this side against a WebRTC peer in a process of its own
// that signals in the lines of line_signaling.hpp: each starts the entry on
// `runtime` with the application's ends, passes the offer and the answer
// between the entry and the peer, and gives the entry's outcome to come.
// No verifier and no PIN on this side.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <quillvane/async/runtime.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/util/error.hpp>
#include "support/line_signaling.hpp"
#include "support/netns.hpp"
#include "support/peer_process.hpp"
#include "support/webrtc_apps.hpp"

namespace quillvane::testing {

// Two test hosts: this side's runtime (two threads) on host 1, for a peer
// process on host 2.
struct PeerHosts {
  NetnsHosts hosts{2};
  std::unique_ptr<async::Runtime> runtime;
  PeerHosts();
};

#define MAKE_PEER_HOSTS(h)                \
  SKIP_UNLESS_NAMESPACES();               \
  ::quillvane::testing::PeerHosts h;      \
  ASSERT_TRUE(h.hosts.ok()) << h.hosts.error()

// Takes the peer's offer and answers it with the receiving entry. Errors:
// the peer made no offer, the entry sent no answer, the peer took none.
Result<std::future<Result<void>>> receive_from_peer(async::Runtime& runtime, LineSignaling& signaling,
                                                    PeerProcess& peer, ReceivingApp& app);

// Offers `offered` to the peer with the sending entry and hands it the
// peer's answer. Errors: no offer, the peer took none or gave no answer.
Result<std::future<Result<void>>> send_to_peer(async::Runtime& runtime, LineSignaling& signaling, PeerProcess& peer,
                                               SendingApp& app, std::vector<model::FileDto> offered);

// A file of `size` bytes offered as `id` ("{id}.bin").
model::FileDto offered_file(std::string id, std::uint64_t size);

// "ok", or the error with its causes.
std::string result_text(const Result<void>& result);

}  // namespace quillvane::testing
