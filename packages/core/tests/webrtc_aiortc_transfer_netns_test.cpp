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

struct PeerCase {
  std::string name;
  std::vector<std::uint64_t> sizes;  // of the files offered
  std::vector<std::string> options;  // of the peer
  std::string last_act;              // the peer's line once it is done, or right before it closes or aborts
  std::string result;                // of this side's entry
  Names statuses;
  std::vector<std::string> events;
  bool files_whole;  // every file arrived (and the peer was told so)
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

// The peer's lines up to its last act, once this side's entry has ended
// at once after it as the case says, with the application's statuses and
// events; nullopt (a failure said) when the act or the end did not come.
template <class App>
std::optional<std::vector<std::string>> expect_entry_end(async::Runtime& runtime, PeerProcess& peer,
                                                         std::future<Result<void>>& done, App& app, const PeerCase& c) {
  std::vector<std::string> lines;
  auto act = read_until(peer, {c.last_act, "error "}, lines, 120s);
  const auto acted = std::chrono::steady_clock::now();
  const bool ended = act == c.last_act && done.wait_for(kAtOnce + 10s) == std::future_status::ready;
  if (!ended) {
    ADD_FAILURE() << (act == c.last_act ? "the entry did not end" : "the peer's lines: " + join(lines, " | "));
    (void)done.wait_for(60s);  // the entry borrows what the test holds
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - acted).count();
  const std::string result = testing::result_text(done.get());
  std::printf("the entry ended %.2f s after the peer's \"%s\": %s\n", seconds, c.last_act.c_str(), result.c_str());
  EXPECT_LT(seconds, std::chrono::duration<double>(kAtOnce).count());
  EXPECT_EQ(result, c.result);
  EXPECT_TRUE(runtime.block_on(app.finish()));
  EXPECT_EQ(app.report().statuses, c.statuses);
  EXPECT_EQ(app.report().events, c.events);
  return lines;
}

const std::vector<std::uint64_t> kThreeFiles{0, 40000, 3 * kMiB + 5};

// ---- aiortc offers and sends, the receiving entry takes the files ----

class AiortcSends : public ::testing::TestWithParam<PeerCase> {};

TEST_P(AiortcSends, TheReceivingEntryEndsAsThePeerDoes) {
  const PeerCase& c = GetParam();
  MAKE_PEER_HOSTS(h);
  std::vector<std::string> args{sizes_argument(c.sizes)};
  args.insert(args.end(), c.options.begin(), c.options.end());
  PeerProcess peer(h.hosts.host(2), peer_command("send", args));
  ASSERT_TRUE(peer.started());
  testing::LineSignaling signaling(*h.runtime);
  testing::ReceivingApp app({.decide = testing::accept_all(), .keep_bytes = false});
  app.start(h.runtime->executor());
  auto done = testing::receive_from_peer(*h.runtime, signaling, peer, app);
  ASSERT_TRUE(done) << done.error().text();

  auto lines = expect_entry_end(*h.runtime, peer, *done, app, c);
  ASSERT_TRUE(lines);
  if (c.files_whole) {
    ASSERT_EQ(app.report().files.size(), c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string id = "file-" + std::to_string(i);
      ASSERT_TRUE(app.report().files.contains(id)) << id;
      EXPECT_EQ(app.report().files.at(id).sha256, peer_file_sha256(i, c.sizes[i])) << id;
      const std::string told = "result " + std::string(R"({"id":")") + id + R"(","success":true})";
      EXPECT_NE(std::find(lines->begin(), lines->end(), told), lines->end()) << told << ": " << join(*lines, " | ");
    }
  }
  peer.close_input();
  EXPECT_EQ(peer.wait(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Aiortc, AiortcSends,
    ::testing::Values(
        PeerCase{"EndedByZero", kThreeFiles, {}, "closing", "ok", {CO, AU, FI}, {}, true},
        // A standard peer's empty text: the stack hands it over as an empty binary message.
        PeerCase{"EndedByTheEmptyText", kThreeFiles, {"--end-marker", "empty"}, "closing", "ok", {CO, AU, FI}, {},
                 true},
        // Its last message read, the peer aborts: this side's wait for its close ends at once.
        PeerCase{"AbortingAfterTheResults", kThreeFiles, {"--after-results", "abort"}, "closing", "ok",
                 {CO, AU, FI}, {}, true},
        PeerCase{"AbortingMidFile",
                 {8 * kMiB},
                 {"--abort-after", std::to_string(2 * kMiB)},
                 "aborted",
                 "The connection closed before the sending peer ended the transfer",
                 {CO, AU},
                 {"file-0: The connection closed before the file was complete"},
                 false}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

// ---- the sending entry offers and sends, aiortc answers and takes the files ----

class AiortcReceives : public ::testing::TestWithParam<PeerCase> {};

TEST_P(AiortcReceives, TheSendingEntryEndsAsThePeerDoes) {
  const PeerCase& c = GetParam();
  MAKE_PEER_HOSTS(h);
  PeerProcess peer(h.hosts.host(2), peer_command("receive", c.options));
  ASSERT_TRUE(peer.started());
  testing::LineSignaling signaling(*h.runtime);
  std::vector<model::FileDto> offered;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    offered.push_back(testing::offered_file("f" + std::to_string(i), c.sizes[i]));
  }
  testing::SendingApp app({.offered = offered});
  app.start(h.runtime->executor());
  auto done = testing::send_to_peer(*h.runtime, signaling, peer, app, offered);
  ASSERT_TRUE(done) << done.error().text();

  auto lines = expect_entry_end(*h.runtime, peer, *done, app, c);
  ASSERT_TRUE(lines);
  if (c.files_whole) {
    for (const auto& file : offered) {
      const std::string got = "file " + file.id + " " + std::to_string(file.size) + " " +
                              crypto::sha256_hex(testing::pattern_bytes(file));
      EXPECT_NE(std::find(lines->begin(), lines->end(), got), lines->end()) << got;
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
    ::testing::Values(PeerCase{"WholeFiles", kThreeFiles, {}, "end-marker", "ok", {CO, AU, FI}, {}, true},
                      // The file's bytes, then the end marker, meet the closed channel.
                      PeerCase{"AbortingMidFile",
                               {8 * kMiB},
                               {"--abort-after", std::to_string(2 * kMiB)},
                               "aborted",
                               "The data channel is closed",
                               {CO, AU},
                               {"f0: The data channel is closed"},
                               false}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillvane::webrtc
