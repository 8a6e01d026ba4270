/*
 * Gives a caller waiting for an answer its own copy before the same message goes on to the general
 * stream.
 */
#include "webrtc/dispatch.hpp"

namespace quillvane::webrtc::signaling::detail {

namespace asio = boost::asio;

asio::awaitable<void> dispatch_signaling_messages(async::Receiver<WsServerMessage> incoming_rx,
                                                  std::shared_ptr<PendingAnswers> pending_answers,
                                                  async::Sender<WsServerMessage> forward_tx) {
  while (auto message = co_await incoming_rx.receive()) {
    if (const auto* answer = std::get_if<ServerAnswer>(&*message)) {
      auto permit = co_await pending_answers->lock.acquire();
      // Extracting the entry makes each callback run at most once; a repeated answer is only
      // forwarded. The permit is held during the callback, which must not wait for this lock, and
      // is released before the send below, which may block.
      auto entry = pending_answers->callbacks.extract(answer->message.session_id);
      if (entry) {
        WsServerSdpMessage copy = answer->message;
        entry.mapped()(std::move(copy));
      }
    }
    if (!co_await forward_tx.send(std::move(*message))) co_return;
  }
}

}  // namespace quillvane::webrtc::signaling::detail
