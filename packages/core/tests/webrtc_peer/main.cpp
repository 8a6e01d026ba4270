// The answering peer of the WebRTC tests, in a process of its own on a test
// host, so that it can be killed and its memory measured on its own.
//
//   core_webrtc_test_peer sink          counts and hashes binary messages up to "0"
//   core_webrtc_test_peer source BYTES  sends BYTES (0: without end) with send_chunked, then "0"
//
// Lines on standard input: "offer <compact SDP>". Lines on standard output:
// "answer <compact SDP>", "open", then "received <bytes> <sha256>" (sink) or
// "sent <bytes> peak-buffered <bytes>" (source), and "peak-rss-kib <n>". It
// keeps the connection until its standard input closes: the receiving side
// says when it is done.
//
//   core_webrtc_test_peer receive-session      answers the first offer with the receiving entry, takes every file
//   core_webrtc_test_peer send-session BYTES   offers one file of BYTES with the sending entry
//
// These two signal in the lines of support/line_signaling.hpp, print
// "progress <bytes>" every 4 MiB received, "file <id> <bytes> <sha256>" per
// file received and "result ok" or "result <error>" at the end of the entry.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <quillvane/async/runtime.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/crypto/hash.hpp>
#include <quillvane/crypto/token.hpp>
#include <quillvane/webrtc/connection.hpp>
#include <quillvane/webrtc/entry.hpp>
#include <quillvane/webrtc/transport.hpp>
#include "support/line_signaling.hpp"
#include "support/measured_channel.hpp"
#include "support/transport_cases.hpp"
#include "support/webrtc_apps.hpp"
#include "support/webrtc_link.hpp"
#include "support/webrtc_peer_entries.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillvane;
using namespace quillvane::webrtc;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs the mode on a new connection, which it leaves in `kept`: the caller
// keeps it open afterwards.
asio::awaitable<int> run_peer(std::string mode, std::uint64_t bytes, std::shared_ptr<PeerConnection>& kept) {
  auto setup = co_await create_peer_connection({});
  if (!setup) {
    std::fprintf(stderr, "peer: %s\n", setup.error().text().c_str());
    co_return 1;
  }
  kept = setup->peer_connection;
  auto accepted = testing::accept_data_channel(*setup->peer_connection);
  std::string line;
  if (!std::getline(std::cin, line) || line.rfind("offer ", 0) != 0) co_return 2;
  auto answer = co_await testing::compact_answer(*setup->peer_connection, line.substr(6));
  if (!answer) {
    std::fprintf(stderr, "peer: %s\n", answer.error().text().c_str());
    co_return 1;
  }
  say("answer " + *answer);
  auto opened = co_await wait_channel_open(accepted);
  if (!opened || !*opened) co_return 3;
  std::shared_ptr<DataChannel> channel = std::move(**opened);
  say("open");

  if (mode == "sink") {
    auto queue = create_message_queue(*channel, kInboundQueueCapacity);
    crypto::Sha256Hasher hasher;
    std::uint64_t received = 0;
    while (auto message = co_await queue.receive()) {
      if (message->is_text) break;
      hasher.update(message->bytes);
      received += message->bytes.size();
    }
    say("received " + std::to_string(received) + " " + crypto::write_lower_hex(hasher.finish()));
  } else {
    testing::MeasuredChannel measured(*channel);
    auto [tx, rx] = async::channel<model::ByteChunk>(1);
    async::TaskTracker producer;
    producer.spawn(co_await asio::this_coro::executor, testing::transport::produce_stream(std::move(tx), bytes));
    producer.close();
    auto sent = co_await send_chunked(measured, std::move(rx));
    if (sent) sent = send_end_marker(*channel);
    // An empty buffer only means that SCTP has taken the bytes, not that
    // they arrived: the connection stays until the receiving side is done.
    if (!sent) std::fprintf(stderr, "peer: %s\n", sent.error().text().c_str());
    say("sent " + std::to_string(measured.bytes_sent()) + " peak-buffered " +
        std::to_string(measured.peak_buffered_amount()));
  }
  say("peak-rss-kib " + std::to_string(testing::peak_rss_kib()));
  co_return 0;
}

asio::awaitable<void> run_receive_session(signaling::SignalingConnection& connection) {
  testing::ReceivingApp app({.decide = testing::accept_all(),
                             .keep_bytes = false,
                             .on_progress = [](const std::string&, std::uint64_t bytes) {
                               if (bytes % (4u << 20) < kDataChunkSize) testing::print_line("progress " + std::to_string(bytes));
                             }});
  app.start(co_await asio::this_coro::executor);
  auto message = co_await connection.server_messages_rx.receive();
  while (message && !std::holds_alternative<signaling::ServerOffer>(*message)) {
    message = co_await connection.server_messages_rx.receive();
  }
  if (!message) co_return;
  signaling::WsServerSdpMessage offer = std::get<signaling::ServerOffer>(*message).message;
  auto key = std::move(*crypto::generate_token_key());
  auto result = co_await webrtc_receive_session(
      connection, {}, std::move(offer), std::move(key), nullptr, std::nullopt,
      std::move(app.status_tx), std::move(app.file_list_tx), std::move(app.file_list_answer_rx),
      std::move(app.file_event_tx), std::move(app.pin_request_tx), std::move(app.incoming_file_tx),
      std::move(app.file_result_rx));
  (void)co_await app.finish();
  for (const auto& [id, file] : app.report().files) {
    testing::print_line("file " + id + " " + std::to_string(file.size) + " " + file.sha256);
  }
  testing::print_line("result " + testing::result_text(result));
}

asio::awaitable<void> run_send_session(signaling::SignalingConnection& connection, std::uint64_t bytes) {
  // Named, not written in the co_await: g++ 12 destroys such temporaries twice.
  std::vector<model::FileDto> offered{testing::offered_file("big", bytes)};
  testing::SendingApp app({.offered = offered});
  app.start(co_await asio::this_coro::executor);
  boost::uuids::uuid anyone{};  // the lines reach whoever reads them
  auto key = std::move(*crypto::generate_token_key());
  auto result = co_await webrtc_send_session(
      connection, {}, anyone, std::move(key), nullptr, std::nullopt, std::move(offered),
      std::move(app.status_tx), std::move(app.selection_tx), std::move(app.file_event_tx),
      std::move(app.pin_request_tx), std::move(app.pair_request_tx), std::move(app.send_files_rx));
  (void)co_await app.finish();
  testing::print_line("result " + testing::result_text(result));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const std::uint64_t bytes = argc > 2 ? std::stoull(argv[2]) : 0;
  async::Runtime runtime(2);
  if (mode == "receive-session" || mode == "send-session") {
    testing::StdioSignaling signaling(runtime, mode);
    if (mode == "receive-session") {
      runtime.block_on(run_receive_session(signaling.connection()));
    } else {
      runtime.block_on(run_send_session(signaling.connection(), bytes));
    }
    testing::print_line("peak-rss-kib " + std::to_string(testing::peak_rss_kib()));
    return 0;  // once standard input has closed
  }
  std::shared_ptr<PeerConnection> connection;
  const int status = runtime.block_on(run_peer(mode, bytes, connection));
  if (status == 0) {
    // Stays connected until the test closes standard input (or kills it).
    std::string rest;
    while (std::getline(std::cin, rest)) {
    }
  }
  if (connection) (void)runtime.block_on(connection->close());
  return status;
}
