#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/webrtc/signaling.hpp>

namespace quillvane::webrtc::signaling::detail {

// The connection's task: hands each answer to the callback registered for
// its session id, then forwards every message in order, waiting while the
// forwarding channel is full. Ends when `incoming_rx` is closed and drained,
// or when nobody reads the forwarding channel any more.
boost::asio::awaitable<void> dispatch_signaling_messages(async::Receiver<WsServerMessage> incoming_rx,
                                                         std::shared_ptr<PendingAnswers> pending_answers,
                                                         async::Sender<WsServerMessage> forward_tx);

}  // namespace quillvane::webrtc::signaling::detail
