/*
 * Builds a real WebRTC connection between two test hosts in one process, each with its own
 * runtime, and leaves both ends of one open data channel for the tests. The constructor runs the
 * whole offer and answer exchange by blocking on the two runtimes in turn; on a failure it stores
 * a text in error_ and returns early. Descriptions travel in compact form with their candidates
 * included, so nothing else has to be exchanged.
 */
#include "support/webrtc_link.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include <quillvane/webrtc/sdp.hpp>
#include <quillvane/webrtc/transfer.hpp>

namespace quillvane::testing {

namespace asio = boost::asio;
using namespace quillvane::webrtc;

namespace {

// The local description once gathering is complete, in the compact form.
asio::awaitable<Result<std::string>> gathered_description(PeerConnection& connection, SessionDescription local) {
  // Taken before the local description is set, because setting it starts the gathering, which
  // could otherwise finish unobserved.
  auto gathered = connection.ice_gathering_complete();
  auto set = co_await connection.set_local_description(std::move(local));
  if (!set) co_return fail(set.error());
  auto done = co_await wait_ice_gathering(gathered);
  if (!done) co_return fail(done.error());
  // Read back from the connection, since the description passed in was made before gathering and
  // lacks the candidates found since.
  auto description = connection.local_description();
  if (!description) co_return fail("no local description");
  co_return encode_sdp(description->sdp);
}

// An outer error means that the wait failed; an empty inner value means that the channel closed
// before it opened.
template <class T>
asio::awaitable<Result<std::optional<T>>> opened(async::Receiver<T>& rx) {
  co_return co_await wait_channel_open(rx);
}

}  // namespace

WebRtcLink::WebRtcLink() {
  if (!hosts_.ok()) {
    error_ = hosts_.error();
    return;
  }
  // The runtimes' threads start inside their hosts: every socket of the
  // stack is made there.
  hosts_.run_in(1, [&] { runtime1_ = std::make_unique<async::Runtime>(2); });
  hosts_.run_in(2, [&] { runtime2_ = std::make_unique<async::Runtime>(2); });

  auto one = runtime1_->block_on(create_peer_connection({}));
  auto two = runtime2_->block_on(create_peer_connection({}));
  if (!one || !two) {
    // Names the offerer's error when both failed.
    error_ = "create_peer_connection: " + (one ? two.error() : one.error()).text();
    return;
  }
  offerer = std::move(*one);
  answerer = std::move(*two);

  // Registered before the exchange starts, so the incoming channel cannot arrive without a
  // handler.
  auto handoff_rx = accept_data_channel(*answerer.peer_connection);

  // The channel has to exist before the offer is made, or the offer would have no data section to
  // negotiate.
  auto created = offerer.peer_connection->create_data_channel(std::string(kDataChannelLabel), {});
  if (!created) {
    error_ = "create_data_channel: " + created.error().text();
    return;
  }
  offerer_channel = *created;
  // Hooked up before negotiation for the same reason: the channel may open as soon as the answer
  // is applied.
  auto open_rx = open_signal(*offerer_channel);

  auto offer = runtime1_->block_on(compact_offer(*offerer.peer_connection));
  if (!offer) {
    error_ = "offer: " + offer.error().text();
    return;
  }
  offer_sdp = *decode_sdp(*offer);
  auto answer = runtime2_->block_on(compact_answer(*answerer.peer_connection, *offer));
  if (!answer) {
    error_ = "answer: " + answer.error().text();
    return;
  }
  answer_sdp = *decode_sdp(*answer);
  if (auto applied = runtime1_->block_on(apply_compact_answer(*offerer.peer_connection, *answer)); !applied) {
    error_ = "apply answer: " + applied.error().text();
    return;
  }
  // The two waits can run one after the other because each signal stays queued in its channel
  // until it is read.
  auto local_open = runtime1_->block_on(opened(open_rx));
  auto remote_open = runtime2_->block_on(opened(handoff_rx));
  if (!local_open || !*local_open) {
    error_ = "offerer channel: " + (local_open ? std::string("closed") : local_open.error().text());
    return;
  }
  if (!remote_open || !*remote_open) {
    error_ = "answerer channel: " + (remote_open ? std::string("closed") : remote_open.error().text());
    return;
  }
  answerer_channel = std::move(**remote_open);
}

// Takes things down in order of dependence: channels first, then each connection is closed on its
// own runtime while that still runs, and the runtimes go last. The null checks cover a constructor
// that returned early, when the runtimes may not exist either.
WebRtcLink::~WebRtcLink() {
  offerer_channel.reset();
  answerer_channel.reset();
  if (offerer.peer_connection) (void)runtime1_->block_on(offerer.peer_connection->close());
  if (answerer.peer_connection) (void)runtime2_->block_on(answerer.peer_connection->close());
  offerer = {};
  answerer = {};
  runtime1_.reset();
  runtime2_.reset();
}

asio::awaitable<Result<std::string>> compact_offer(PeerConnection& connection) {
  auto offer = co_await connection.create_offer();
  if (!offer) co_return fail(offer.error());
  co_return co_await gathered_description(connection, std::move(*offer));
}

asio::awaitable<Result<std::string>> compact_answer(PeerConnection& connection, std::string compact_offer) {
  auto offer = decode_sdp(compact_offer);
  if (!offer) co_return fail(offer.error());
  SessionDescription remote{SdpType::Offer, std::move(*offer)};
  // The offer must be in place before an answer can be created from it.
  auto set = co_await connection.set_remote_description(std::move(remote));
  if (!set) co_return fail(set.error());
  auto answer = co_await connection.create_answer();
  if (!answer) co_return fail(answer.error());
  co_return co_await gathered_description(connection, std::move(*answer));
}

asio::awaitable<Result<void>> apply_compact_answer(PeerConnection& connection, std::string compact_answer) {
  auto answer = decode_sdp(compact_answer);
  if (!answer) co_return fail(answer.error());
  SessionDescription remote{SdpType::Answer, std::move(*answer)};
  co_return co_await connection.set_remote_description(std::move(remote));
}

// Passes on channels with the expected label once they open and ignores the others. The open
// handler holds the channel, which keeps it alive between its announcement and its opening, and
// has its own copy of the sender.
async::Receiver<std::shared_ptr<DataChannel>> accept_data_channel(PeerConnection& connection) {
  auto [handoff_tx, handoff_rx] = async::channel<std::shared_ptr<DataChannel>>(kChannelHandoffCapacity);
  connection.on_data_channel([tx = std::move(handoff_tx)](std::shared_ptr<DataChannel> channel) {
    if (channel->label() != kDataChannelLabel) return;
    channel->on_open([tx, channel]() mutable { forward_opened_channel(tx, channel); });
  });
  return std::move(handoff_rx);
}

async::Receiver<Opened> open_signal(DataChannel& channel) {
  auto [open_tx, open_rx] = async::channel<Opened>(kOpenSignalCapacity);
  // The handler is a plain callback and cannot wait, hence try_send; its result does not matter,
  // as a full queue already holds a signal.
  channel.on_open([tx = std::move(open_tx)]() mutable { (void)tx.try_send(Opened{}); });
  return std::move(open_rx);
}

// Reads the peak resident memory of the whole process, which never falls, so a later call includes
// earlier work. For "VmHWM: 12345 kB" the parse starts after the six characters of the label,
// skips the blanks and stops before the unit, giving 12345. Without that file or line, as outside
// Linux, the result is -1.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace quillvane::testing
