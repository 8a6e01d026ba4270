#include "webrtc/session_support.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/crypto.h>

#include <quillvane/async/select.hpp>
#include <quillvane/webrtc/connection.hpp>

namespace quillvane::webrtc::detail {

namespace asio = boost::asio;

std::string random_uuid_text() {
  // Drawn from the operating system's generator on every call.
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

asio::awaitable<Result<void>> send_framed_text(DataChannel& channel, std::string json) {
  auto sent = co_await send_framed(channel, bytes_of(json));
  if (!sent) co_return sent;
  co_return send_end_marker(channel);
}

asio::awaitable<void> linger(std::shared_ptr<DataChannel> channel, InboundQueue& queue,
                             std::chrono::milliseconds drain, std::chrono::milliseconds peer_close) {
  (void)co_await drain_buffer(*channel, drain);  // a full buffer after the limit changes nothing here
  auto deadline = async::Deadline::after(peer_close);
  for (;;) {
    auto got = co_await async::select(queue, deadline);
    if (got.index() == 1 || !std::get<0>(got)) co_return;
  }
}

bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillvane::webrtc::detail
