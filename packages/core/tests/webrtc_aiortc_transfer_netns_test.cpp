// Transfers between the entries and an independent peer: Debian's aiortc on
// a second test host, speaking the data-channel exchange of a transfer on
// its own (webrtc_peer/aiortc_transfer_peer.py), as the offering and as the
// answering side. Besides whole transfers: the run of files ended by the
// empty text, and a peer that aborts its association (closes its connection
// without closing the channel first), mid-file and after its last message,
// which must end this side at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quillvane/crypto/hash.hpp>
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
using testing::NetnsHosts;
using testing::PeerProcess;

constexpr std::uint64_t kMiB = 1ull << 20;
// How soon after the peer's last act (its close, its abort) this side's
// entry must have ended: at once, not after a wait of its own (5 s) or the
// ICE checks (about 50 s).
constexpr auto kAtOnce = 2s;

const std::string CO = "Connected", AU = "Authenticated", FI = "Finished";

std::vector<std::string> peer_command(const std::string& role, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", WEBRTC_AIORTC_TRANSFER_PEER, role};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string sizes_argument(const std::vector<std::uint64_t>& sizes) {
  std::string out;
  for (auto size : sizes) out += (out.empty() ? "" : ",") + std::to_string(size);
  return out;
}

// The bytes the peer sends as its file number `index`.
std::string peer_file_sha256(std::size_t index, std::uint64_t size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((index + i) % 251);
  return crypto::sha256_hex(bytes);
}

std::string join(const std::vector<std::string>& lines, const std::string& between) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : between) + line;
  return out;
}

struct Host {
  NetnsHosts hosts{2};
  std::unique_ptr<async::Runtime> runtime;  // its threads on host 1
  Host() {
    if (hosts.ok()) hosts.run_in(1, [&] { runtime = std::make_unique<async::Runtime>(2); });
  }
};

#define MAKE_HOST(h)        \
  SKIP_UNLESS_NAMESPACES(); \
  Host h;                   \
  ASSERT_TRUE(h.hosts.ok()) << h.hosts.error()

// Lines of the peer up to (and with) the first that starts with one of
// `last`; every line read is kept.
std::optional<std::string> read_until(PeerProcess& peer, const std::vector<std::string>& last,
                                      std::vector<std::string>& lines, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto line = peer.read_line(left);
    if (!line) return std::nullopt;
    lines.push_back(*line);
    for (const auto& prefix : last) {
      if (line->starts_with(prefix)) return prefix;
    }
  }
}

// How the entry ended after the peer's last act (its line `last_act`).
struct EntryEnd {
  std::string problem;  // empty when the act came and the entry ended
  std::vector<std::string> lines;  // the peer's, up to the act
  std::string result;
  double seconds = -1;  // from the act to the entry's end
};

EntryEnd wait_after_last_act(PeerProcess& peer, const std::string& last_act, std::future<Result<void>>& done) {
  EntryEnd end;
  auto act = read_until(peer, {last_act, "error "}, end.lines, 120s);
  const auto acted = std::chrono::steady_clock::now();
  if (act != last_act) {
    end.problem = "the peer's lines: " + join(end.lines, " | ");
    (void)done.wait_for(60s);  // the entry borrows what the test holds
    return end;
  }
  if (done.wait_for(kAtOnce + 10s) != std::future_status::ready) {
    end.problem = "the entry did not end";
    (void)done.wait_for(60s);
    return end;
  }
  end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - acted).count();
  end.result = testing::result_text(done.get());
  std::printf("the entry ended %.2f s after the peer's \"%s\": %s\n", end.seconds, last_act.c_str(),
              end.result.c_str());
  return end;
}

// ---- aiortc offers and sends, the receiving entry takes the files ----

struct FromPeer {
  std::string name;
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> options;  // of the peer
  std::string last_act;              // the peer's line right before it closes or aborts
  std::string result;                // of the receiving entry
  Names statuses;
  std::vector<std::string> events;
  bool files_whole;  // every file arrived and the peer was told so
};

void PrintTo(const FromPeer& c, std::ostream* os) { *os << c.name; }

class AiortcSends : public ::testing::TestWithParam<FromPeer> {};

TEST_P(AiortcSends, TheReceivingEntryEndsAsThePeerDoes) {
  const FromPeer& c = GetParam();
  MAKE_HOST(h);
  std::vector<std::string> args{sizes_argument(c.sizes)};
  args.insert(args.end(), c.options.begin(), c.options.end());
  PeerProcess peer(h.hosts.host(2), peer_command("send", args));
  ASSERT_TRUE(peer.started());
  testing::LineSignaling signaling(*h.runtime);
  testing::ReceivingApp app({.decide = testing::accept_all(), .keep_bytes = false});
  app.start(h.runtime->executor());
  auto done = testing::receive_from_peer(*h.runtime, signaling, peer, app);
  ASSERT_TRUE(done) << done.error().text();

  const EntryEnd end = wait_after_last_act(peer, c.last_act, *done);
  ASSERT_TRUE(end.problem.empty()) << end.problem;
  EXPECT_LT(end.seconds, std::chrono::duration<double>(kAtOnce).count());
  EXPECT_EQ(end.result, c.result);
  EXPECT_TRUE(h.runtime->block_on(app.finish()));
  EXPECT_EQ(app.report().statuses, c.statuses);
  EXPECT_EQ(app.report().events, c.events);
  if (c.files_whole) {
    ASSERT_EQ(app.report().files.size(), c.sizes.size());
    std::vector<std::string> results;
    for (const auto& line : end.lines) {
      if (line.starts_with("result ")) results.push_back(line.substr(7));
    }
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string id = "file-" + std::to_string(i);
      ASSERT_TRUE(app.report().files.contains(id)) << id;
      EXPECT_EQ(app.report().files.at(id).sha256, peer_file_sha256(i, c.sizes[i])) << id;
      EXPECT_NE(std::find(results.begin(), results.end(), R"({"id":")" + id + R"(","success":true})"),
                results.end())
          << id << ": " << join(results, " | ");
    }
  }
  peer.close_input();
  EXPECT_EQ(peer.wait(20s), 0);
}

const std::vector<std::uint64_t> kThreeFiles{0, 40000, 3 * kMiB + 5};

INSTANTIATE_TEST_SUITE_P(
    Aiortc, AiortcSends,
    ::testing::Values(
        FromPeer{"EndedByZero", kThreeFiles, {}, "closing", "ok", {CO, AU, FI}, {}, true},
        // A standard peer's empty text: the stack hands it over as an empty binary message.
        FromPeer{"EndedByTheEmptyText", kThreeFiles, {"--end-marker", "empty"}, "closing", "ok", {CO, AU, FI}, {},
                 true},
        // Its last message read, the peer aborts: this side's wait for its close ends at once.
        FromPeer{"AbortingAfterTheResults", kThreeFiles, {"--after-results", "abort"}, "closing", "ok",
                 {CO, AU, FI}, {}, true},
        FromPeer{"AbortingMidFile",
                 {8 * kMiB},
                 {"--abort-after", std::to_string(2 * kMiB)},
                 "aborted",
                 "The connection closed before the sending peer ended the transfer",
                 {CO, AU},
                 {"file-0: The connection closed before the file was complete"},
                 false}),
    [](const ::testing::TestParamInfo<FromPeer>& info) { return info.param.name; });

// ---- the sending entry offers and sends, aiortc answers and takes the files ----

struct ToPeer {
  std::string name;
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> options;  // of the peer
  std::string last_act;              // the peer's line once it is done or right before it aborts
  std::string result;                // of the sending entry
  Names statuses;
  std::vector<std::string> events;
  bool files_whole;
};

void PrintTo(const ToPeer& c, std::ostream* os) { *os << c.name; }

class AiortcReceives : public ::testing::TestWithParam<ToPeer> {};

TEST_P(AiortcReceives, TheSendingEntryEndsAsThePeerDoes) {
  const ToPeer& c = GetParam();
  MAKE_HOST(h);
  PeerProcess peer(h.hosts.host(2), peer_command("receive", c.options));
  ASSERT_TRUE(peer.started());
  testing::LineSignaling signaling(*h.runtime);
  std::vector<model::FileDto> offered;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) offered.push_back(testing::offered_file("f" + std::to_string(i), c.sizes[i]));
  testing::SendingApp app({.offered = offered});
  app.start(h.runtime->executor());
  auto done = testing::send_to_peer(*h.runtime, signaling, peer, app, offered);
  ASSERT_TRUE(done) << done.error().text();

  const EntryEnd end = wait_after_last_act(peer, c.last_act, *done);
  ASSERT_TRUE(end.problem.empty()) << end.problem;
  EXPECT_LT(end.seconds, std::chrono::duration<double>(kAtOnce).count());
  EXPECT_EQ(end.result, c.result);
  EXPECT_TRUE(h.runtime->block_on(app.finish()));
  EXPECT_EQ(app.report().statuses, c.statuses);
  EXPECT_EQ(app.report().events, c.events);
  if (c.files_whole) {
    for (const auto& file : offered) {
      const std::string line = "file " + file.id + " " + std::to_string(file.size) + " " +
                               crypto::sha256_hex(testing::pattern_bytes(file));
      EXPECT_NE(std::find(end.lines.begin(), end.lines.end(), line), end.lines.end()) << line;
    }
    // The peer, whose last result was the last message, waits for this
    // side's close, which must reach it (not only the ICE checks failing).
    EXPECT_EQ(peer.read_line(10s), std::optional<std::string>("closed"));
  }
  peer.close_input();
  EXPECT_EQ(peer.wait(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Aiortc, AiortcReceives,
    ::testing::Values(ToPeer{"WholeFiles", kThreeFiles, {}, "end-marker", "ok", {CO, AU, FI}, {}, true},
                      // The file's bytes, then the end marker, meet the closed channel.
                      ToPeer{"AbortingMidFile",
                             {8 * kMiB},
                             {"--abort-after", std::to_string(2 * kMiB)},
                             "aborted",
                             "The data channel is closed",
                             {CO, AU},
                             {"f0: The data channel is closed"},
                             false}),
    [](const ::testing::TestParamInfo<ToPeer>& info) { return info.param.name; });

}  // namespace
}  // namespace quillvane::webrtc
