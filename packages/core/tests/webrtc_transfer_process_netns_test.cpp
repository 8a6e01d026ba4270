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

#include <gtest/gtest.h>

#include <quillvane/async/select.hpp>
#include "support/line_signaling.hpp"
#include "support/netns.hpp"
#include "support/peer_process.hpp"
#include "support/webrtc_apps.hpp"
#include "support/webrtc_peer_entries.hpp"

namespace quillvane::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Names;
using testing::PeerProcess;

// Starts a peer process on host 2, lets it move part of a 1 GiB file, kills it and checks how the
// entry in this process ends. The entry runs on the runtime and reports through a std::future,
// while the test thread watches progress: from lines the peer prints when this side sends, from a
// counter when it receives. Once the future is ready, app.finish() runs before app.report() is
// read.
constexpr std::uint64_t kGiB = 1ull << 30;
// 1/128 of the file: enough to show that data flows, with so much left that the transfer should
// not complete before the kill.
constexpr std::uint64_t kMidFile = 8ull << 20;  // received before the kill
// About three times the expected delay, so a slow detection passes and a hang still fails.
constexpr auto kLossBound = 150s;

TEST(WebRtcTransferProcess, ReceiverKilledMidFileEndsTheSendingEntryWithAnError) {
  MAKE_PEER_HOSTS(h);
  PeerProcess peer(h.hosts.host(2), {WEBRTC_TEST_PEER, "receive-session"});
  ASSERT_TRUE(peer.started());
  testing::LineSignaling signaling(*h.runtime);
  const model::FileDto file = testing::offered_file("big", kGiB);
  testing::SendingApp app({.offered = {file}});
  app.start(h.runtime->executor());
  auto started = testing::send_to_peer(*h.runtime, signaling, peer, app, {file});
  ASSERT_TRUE(started) << started.error().text();
  std::future<Result<void>> sent = std::move(*started);
  std::optional<std::string> progress;
  // Ends on a count of at least 8 MiB or when no line comes within 60 s; the assertion below tells
  // the two apart. The limit applies to each line, not to the whole loop.
  while ((progress = peer.read_line_starting("progress ", 60s)) && std::stoull(*progress) < kMidFile) {
  }
  ASSERT_TRUE(progress) << "the peer received nothing";
  peer.kill();
  const auto killed = std::chrono::steady_clock::now();

  // get() alone would block without limit if the entry hung, so the bounded wait comes first.
  ASSERT_EQ(sent.wait_for(kLossBound), std::future_status::ready) << "the entry did not end";
  const std::string result = testing::result_text(sent.get());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("sending entry ended %.1f s after the receiver was killed: %s\n", seconds, result.c_str());
  EXPECT_NE(result, "ok");
  EXPECT_EQ(result, "Connection to the peer lost before the transfer was complete");
  EXPECT_TRUE(h.runtime->block_on(app.finish()));
  EXPECT_EQ(app.report().statuses, (Names{"Connected", "Authenticated"}));  // never Finished
}

TEST(WebRtcTransferProcess, SenderKilledMidFileEndsTheReceivingEntryWithAnError) {
  MAKE_PEER_HOSTS(h);
  PeerProcess peer(h.hosts.host(2), {WEBRTC_TEST_PEER, "send-session", std::to_string(kGiB)});
  ASSERT_TRUE(peer.started());
  testing::LineSignaling signaling(*h.runtime);
  // Written by the progress callback and polled by the test thread, hence atomic; shared ownership
  // keeps it alive as long as the callback.
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  testing::ReceivingApp app({.decide = testing::accept_all(),
                             .keep_bytes = false,
                             .on_progress = [received](const std::string&, std::uint64_t bytes) { *received = bytes; }});
  app.start(h.runtime->executor());

  auto started = testing::receive_from_peer(*h.runtime, signaling, peer, app);
  ASSERT_TRUE(started) << started.error().text();
  std::future<Result<void>> done = std::move(*started);
  // One deadline for the whole loop, so a stalled transfer reaches the assertion below instead of
  // spinning on.
  const auto moving = std::chrono::steady_clock::now() + 60s;
  while (*received < kMidFile && std::chrono::steady_clock::now() < moving) std::this_thread::sleep_for(10ms);
  ASSERT_GE(*received, kMidFile) << "nothing arrived";
  peer.kill();
  const auto killed = std::chrono::steady_clock::now();

  ASSERT_EQ(done.wait_for(kLossBound), std::future_status::ready) << "the entry did not end";
  const std::string result = testing::result_text(done.get());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("receiving entry ended %.1f s after the sender was killed: %s\n", seconds, result.c_str());
  EXPECT_NE(result, "ok");
  EXPECT_TRUE(h.runtime->block_on(app.finish()));
  EXPECT_EQ(app.report().statuses, (Names{"Connected", "Authenticated"}));  // never Finished
  // The size is recorded even though keep_bytes is false. Being short of 1 GiB, it confirms that
  // the kill fell inside the file.
  EXPECT_LT(app.report().files.at("big").size, kGiB);
}

}  // namespace
}  // namespace quillvane::webrtc
