// A WebRTC transfer to or from a peer in a process of its own on another
// test host, killed in the middle of the file: the entry of this side must
// end with an error, never with success. A killed peer closes nothing, so
// the loss shows only when the ICE checks fail (about 50 s).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <quillvane/async/select.hpp>
#include <quillvane/webrtc/entry.hpp>
#include "support/line_signaling.hpp"
#include "support/netns.hpp"
#include "support/peer_process.hpp"
#include "support/webrtc_apps.hpp"
#include "support/webrtc_transfer.hpp"

namespace quillvane::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Names;
using testing::NetnsHosts;
using testing::PeerProcess;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMidFile = 8ull << 20;  // received before the kill
constexpr auto kLossBound = 150s;

struct Host {
  NetnsHosts hosts{2};
  std::unique_ptr<async::Runtime> runtime;  // its threads on host 1
  Host() {
    if (hosts.ok()) hosts.run_in(1, [&] { runtime = std::make_unique<async::Runtime>(2); });
  }
};

#define MAKE_HOST(h)          \
  SKIP_UNLESS_NAMESPACES();   \
  Host h;                     \
  ASSERT_TRUE(h.hosts.ok()) << h.hosts.error()

std::string text_of(const Result<void>& result) { return result ? "ok" : error_chain_text(result.error()); }

TEST(WebRtcTransferProcess, ReceiverKilledMidFileEndsTheSendingEntryWithAnError) {
  MAKE_HOST(h);
  PeerProcess peer(h.hosts.host(2), {WEBRTC_TEST_PEER, "receive-session"});
  ASSERT_TRUE(peer.started());
  testing::LineSignaling signaling(*h.runtime);
  model::FileDto file;
  file.id = "big";
  file.file_name = "big.bin";
  file.size = kGiB;
  file.file_type = "application/octet-stream";
  testing::SendingApp app({.offered = {file}});
  app.start(h.runtime->executor());
  const signaling::Uuid anyone{};  // the lines reach the peer whatever the id
  auto sent = asio::co_spawn(
      h.runtime->executor(),
      webrtc_send_session(signaling.connection(), {}, anyone, testing::new_token_key(), nullptr, std::nullopt,
                          {file}, std::move(app.status_tx), std::move(app.selection_tx), std::move(app.file_event_tx),
                          std::move(app.pin_request_tx), std::move(app.pair_request_tx), std::move(app.send_files_rx)),
      asio::use_future);

  auto offer = signaling.next_line();
  ASSERT_TRUE(offer) << "no offer";
  ASSERT_TRUE(peer.write_line(*offer));
  auto answer = peer.read_line_starting("answer ", 30s);
  ASSERT_TRUE(answer) << "the peer gave no answer";
  ASSERT_TRUE(signaling.deliver("answer " + *answer));
  std::optional<std::string> progress;
  while ((progress = peer.read_line_starting("progress ", 60s)) && std::stoull(*progress) < kMidFile) {
  }
  ASSERT_TRUE(progress) << "the peer received nothing";
  peer.kill();
  const auto killed = std::chrono::steady_clock::now();

  ASSERT_EQ(sent.wait_for(kLossBound), std::future_status::ready) << "the entry did not end";
  const std::string result = text_of(sent.get());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("sending entry ended %.1f s after the receiver was killed: %s\n", seconds, result.c_str());
  EXPECT_NE(result, "ok");
  EXPECT_EQ(result, "Connection to the peer lost before the transfer was complete");
  EXPECT_TRUE(h.runtime->block_on(app.finish()));
  EXPECT_EQ(app.report().statuses, (Names{"Connected", "Authenticated"}));  // never Finished
}

TEST(WebRtcTransferProcess, SenderKilledMidFileEndsTheReceivingEntryWithAnError) {
  MAKE_HOST(h);
  PeerProcess peer(h.hosts.host(2), {WEBRTC_TEST_PEER, "send-session", std::to_string(kGiB)});
  ASSERT_TRUE(peer.started());
  testing::LineSignaling signaling(*h.runtime);
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  testing::ReceivingApp app({.decide = testing::accept_all(),
                             .keep_bytes = false,
                             .on_progress = [received](const std::string&, std::uint64_t bytes) { *received = bytes; }});
  app.start(h.runtime->executor());

  auto offer_line = peer.read_line_starting("offer ", 30s);
  ASSERT_TRUE(offer_line) << "the peer made no offer";
  auto offer = testing::parse_signaling_line("offer " + *offer_line);
  ASSERT_TRUE(offer && std::holds_alternative<signaling::ServerOffer>(*offer));
  auto done = asio::co_spawn(
      h.runtime->executor(),
      webrtc_receive_session(signaling.connection(), {}, std::get<signaling::ServerOffer>(*offer).message,
                             testing::new_token_key(), nullptr, std::nullopt, std::move(app.status_tx),
                             std::move(app.file_list_tx), std::move(app.file_list_answer_rx),
                             std::move(app.file_event_tx), std::move(app.pin_request_tx),
                             std::move(app.incoming_file_tx), std::move(app.file_result_rx)),
      asio::use_future);
  auto answer = signaling.next_line();
  ASSERT_TRUE(answer) << "no answer";
  ASSERT_TRUE(peer.write_line(*answer));
  const auto moving = std::chrono::steady_clock::now() + 60s;
  while (*received < kMidFile && std::chrono::steady_clock::now() < moving) std::this_thread::sleep_for(10ms);
  ASSERT_GE(*received, kMidFile) << "nothing arrived";
  peer.kill();
  const auto killed = std::chrono::steady_clock::now();

  ASSERT_EQ(done.wait_for(kLossBound), std::future_status::ready) << "the entry did not end";
  const std::string result = text_of(done.get());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("receiving entry ended %.1f s after the sender was killed: %s\n", seconds, result.c_str());
  EXPECT_NE(result, "ok");
  EXPECT_TRUE(h.runtime->block_on(app.finish()));
  EXPECT_EQ(app.report().statuses, (Names{"Connected", "Authenticated"}));  // never Finished
  EXPECT_LT(app.report().files.at("big").size, kGiB);
}

}  // namespace
}  // namespace quillvane::webrtc
