/*
 * Routes offers and answers between participants inside one process, without a socket. Joining
 * gives a participant one channel for what it sends and one for what it receives; a coroutine per
 * participant reads the first and puts each message into the receiving channel of the addressed
 * peer. The participant map, the answer mode and the forged SDP live in one shared state under a
 * mutex, which every relay coroutine keeps alive by its own shared pointer.
 */
#include "support/signaling_relay.hpp"

#include <map>
#include <mutex>

#include <boost/uuid/random_generator.hpp>

namespace quillvane::testing {

namespace asio = boost::asio;
using namespace quillvane::webrtc::signaling;

struct SignalingRelay::State {
  std::mutex mutex;
  std::map<Uuid, std::pair<ClientInfo, async::Sender<WsServerMessage>>> participants;
  RelayAnswers mode = RelayAnswers::Deliver;
  std::string forged_sdp;
  std::atomic<std::size_t> offers{0};
};

namespace {

asio::awaitable<void> deliver(std::shared_ptr<SignalingRelay::State> state, Uuid to, WsServerMessage message) {
  async::Sender<WsServerMessage> target;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->participants.find(to);
    if (it == state->participants.end()) co_return;  // nobody with that id: dropped, as a service does
    // The sender is copied out so that the lock ends before the co_await below: a send waiting on
    // a full channel must not hold the mutex while suspended.
    target = it->second.second;
  }
  (void)co_await target.send(std::move(message));
}

asio::awaitable<void> relay_from(std::shared_ptr<SignalingRelay::State> state, ClientInfo from,
                                 async::Receiver<WsClientMessage> outgoing) {
  while (auto message = co_await outgoing.receive()) {
    if (auto* offer = std::get_if<ClientOffer>(&*message)) {
      // Counted before the mode or the target is looked at, so forged offers and offers to unknown
      // ids count too.
      ++state->offers;
      RelayAnswers mode;
      std::string forged;
      ClientInfo target_info;
      {
        std::lock_guard lock(state->mutex);
        mode = state->mode;
        forged = state->forged_sdp;
        if (auto it = state->participants.find(offer->message.peer_id); it != state->participants.end()) {
          target_info = it->second.first;
        }
      }
      if (mode == RelayAnswers::Forge) {
        // The answer names the addressed participant as its peer, so the offerer takes it for that
        // peer's own; the real target never sees the offer. For an unknown id, `target_info` stays
        // default-constructed.
        WsServerMessage answer = ServerAnswer{WsServerSdpMessage{target_info, offer->message.session_id, forged}};
        co_await deliver(state, from.id, std::move(answer));
        continue;
      }
      WsServerMessage relayed = ServerOffer{WsServerSdpMessage{from, offer->message.session_id, offer->message.sdp}};
      co_await deliver(state, offer->message.peer_id, std::move(relayed));
    } else if (auto* answer = std::get_if<ClientAnswer>(&*message)) {
      RelayAnswers mode;
      {
        std::lock_guard lock(state->mutex);
        mode = state->mode;
      }
      // Genuine answers are swallowed in both Drop and Forge; in Drop the offer itself has still
      // been delivered.
      if (mode != RelayAnswers::Deliver) continue;
      WsServerMessage relayed =
          ServerAnswer{WsServerSdpMessage{from, answer->message.session_id, answer->message.sdp}};
      co_await deliver(state, answer->message.peer_id, std::move(relayed));
    }
  }
}

}  // namespace

SignalingRelay::SignalingRelay(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

SignalingRelay::~SignalingRelay() {
  {
    std::lock_guard lock(state_->mutex);
    state_->participants.clear();  // their incoming channels close
  }
  tasks_.abort();
}

SignalingConnection SignalingRelay::join(const asio::any_io_executor& executor, const std::string& alias) {
  boost::uuids::random_generator generate;
  ClientInfo info{.id = generate(), .alias = alias, .version = "2.2", .fingerprint = alias + "-fingerprint"};
  auto [outgoing_tx, outgoing_rx] = async::channel<WsClientMessage>(8);
  auto [incoming_tx, incoming_rx] = async::channel<WsServerMessage>(16);
  {
    std::lock_guard lock(state_->mutex);
    // Registered before the connection is returned, so others can address the new id at once.
    state_->participants.emplace(info.id, std::make_pair(info, std::move(incoming_tx)));
  }
  tasks_.spawn(executor_, relay_from(state_, info, std::move(outgoing_rx)));
  return new_signaling_connection(executor, info, std::move(outgoing_tx), std::move(incoming_rx));
}

void SignalingRelay::answers(RelayAnswers mode, std::string forged_sdp) {
  // Mode and SDP change under one lock, so a relay coroutine never pairs a new mode with an old
  // SDP.
  std::lock_guard lock(state_->mutex);
  state_->mode = mode;
  state_->forged_sdp = std::move(forged_sdp);
}

std::size_t SignalingRelay::offers_relayed() const { return state_->offers; }

}  // namespace quillvane::testing
