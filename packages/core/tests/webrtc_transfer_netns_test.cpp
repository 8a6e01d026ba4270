// WebRTC transfers end to end: the sending entry on one test host, the
// receiving entry on another, real peer connections between them, offers
// and answers through an in-memory signaling relay. Files come from disk and
// are compared by SHA-256 on arrival; each case checks both entries'
// results and statuses in the order they came.
#include <chrono>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quillvane/webrtc/sdp.hpp>
#include "support/netns.hpp"
#include "support/webrtc_transfer.hpp"

namespace quillvane::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::Names;
using testing::TransferHosts;
using testing::TransferPlan;
using testing::Verify;

#define MAKE_HOSTS(h)       \
  SKIP_UNLESS_NAMESPACES(); \
  TransferHosts h;          \
  ASSERT_TRUE(h.ok()) << h.error()

const std::string CO = "Connected", AU = "Authenticated", PC = "PinChallenge", EX = "PinAttemptsExhausted",
                  DE = "DeclinedByPeer", FI = "Finished";

// Every accepted file arrived whole, nothing else did.
void expect_files(const testing::TransferRun& run, const testing::FileSet& set, const std::set<std::string>& ids) {
  std::set<std::string> got;
  for (const auto& [id, received] : run.received.files) {
    got.insert(id);
    EXPECT_EQ(received.sha256, set.sha256().at(id)) << id;
  }
  EXPECT_EQ(got, ids);
}

struct Sizes {
  std::string name;
  std::vector<std::uint64_t> sizes;
};

void PrintTo(const Sizes& c, std::ostream* os) { *os << c.name; }

class WebRtcTransferFiles : public ::testing::TestWithParam<Sizes> {};

TEST_P(WebRtcTransferFiles, ArriveByteForByte) {
  MAKE_HOSTS(h);
  testing::FileSet set;
  std::set<std::string> ids;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < GetParam().sizes.size(); ++i) {
    set.add("file-" + std::to_string(i), GetParam().sizes[i]);
    ids.insert("file-" + std::to_string(i));
    total += GetParam().sizes[i];
  }
  TransferPlan plan{set.files()};
  plan.sending.content = testing::disk_content(set.paths());
  plan.receiving.keep_bytes = false;
  const auto run = h.run(std::move(plan));
  EXPECT_EQ(run.sender, "ok");
  EXPECT_EQ(run.receiver, "ok");
  EXPECT_EQ(run.sent.statuses, (Names{CO, AU, FI}));
  EXPECT_EQ(run.received.statuses, (Names{CO, AU, FI}));
  EXPECT_EQ(run.sent.events, std::vector<std::string>{});
  EXPECT_EQ(run.received.events, std::vector<std::string>{});
  expect_files(run, set, ids);
  std::printf("%zu files, %llu bytes: %.2f s from the offer to both entries' end\n", GetParam().sizes.size(),
              static_cast<unsigned long long>(total), run.seconds);
}

std::vector<std::uint64_t> twenty_sizes() {
  std::vector<std::uint64_t> sizes{0, 1, 16383, 16384, 16385, 32768, 524288, 524289, 1048576};
  for (std::uint64_t i = 0; sizes.size() < 20; ++i) sizes.push_back(1000 + i * 7919);
  return sizes;
}

std::vector<std::uint64_t> two_hundred_sizes() {
  std::vector<std::uint64_t> sizes{0};
  for (std::uint64_t i = 1; sizes.size() < 200; ++i) sizes.push_back((i * 2654435761u) % 40000);
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(BetweenTwoHosts, WebRtcTransferFiles,
                         ::testing::Values(Sizes{"OneOf100MiB", {100ull * 1024 * 1024}},
                                           Sizes{"Twenty", twenty_sizes()},
                                           Sizes{"TwoHundred", two_hundred_sizes()}),
                         [](const ::testing::TestParamInfo<Sizes>& info) { return info.param.name; });

// Flows over three small files: the choices of the receiving application,
// tokens, PINs either way.
struct FlowCase {
  std::string name;
  TransferPlan plan;
  std::string sender;
  std::string receiver;
  Names sender_statuses;
  Names receiver_statuses;
  std::set<std::string> received;
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class WebRtcTransferFlow : public ::testing::TestWithParam<FlowCase> {};

TEST_P(WebRtcTransferFlow, ResultsAndStatusesOnBothSides) {
  MAKE_HOSTS(h);
  testing::FileSet set;
  set.add("a", 0);
  set.add("b", 20000);
  set.add("c", 70000);
  TransferPlan plan = GetParam().plan;
  plan.files = set.files();
  plan.sending.content = testing::disk_content(set.paths());
  const auto run = h.run(std::move(plan));
  EXPECT_EQ(run.sender, GetParam().sender);
  EXPECT_EQ(run.receiver, GetParam().receiver);
  EXPECT_EQ(run.sent.statuses, GetParam().sender_statuses);
  EXPECT_EQ(run.received.statuses, GetParam().receiver_statuses);
  expect_files(run, set, GetParam().received);
  std::printf("%s: %.2f s\n", GetParam().name.c_str(), run.seconds);
}

TransferPlan receiving(testing::ReceivingPlan plan) {
  TransferPlan out;
  out.receiving = std::move(plan);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    BetweenTwoHosts, WebRtcTransferFlow,
    ::testing::Values(
        FlowCase{"ReceiverAcceptsASubset", receiving({.decide = testing::accept_only({"a", "c"})}), "ok", "ok",
                 {CO, AU, FI}, {CO, AU, FI}, {"a", "c"}},
        FlowCase{"ReceiverDeclines", receiving({.decide = testing::decline()}), "ok", "ok", {CO, AU, DE, FI},
                 {CO, AU, FI}, {}},
        // Paired devices know each other's key: each side checks the other's token.
        FlowCase{"PairedPeersVerifyEachOthersToken",
                 {.sender_verifies = Verify::Right, .receiver_verifies = Verify::Right}, "ok", "ok", {CO, AU, FI},
                 {CO, AU, FI}, {"a", "b", "c"}},
        FlowCase{"ReceiverAsksForThePinWrongOnceThenRight",
                 {.sending = {.pin_answers = {"0000", "4321"}}, .receiver_pin = PinConfig{"4321", 3}}, "ok", "ok",
                 {CO, PC, PC, AU, FI}, {CO, PC, AU, FI}, {"a", "b", "c"}},
        FlowCase{"SenderAsksForThePinWrongOnceThenRight",
                 {.sender_pin = PinConfig{"4321", 3},
                  .receiving = {.pin_answers = {"0000", "4321"}, .decide = testing::accept_all()}},
                 "ok", "ok", {CO, PC, AU, FI}, {CO, PC, PC, AU, FI}, {"a", "b", "c"}},
        FlowCase{"AttemptsExhausted",
                 {.sending = {.pin_answers = {"1", "2", "3"}}, .receiver_pin = PinConfig{"4321", 2}},
                 "Too many requests", "Too many requests", {CO, PC, PC, EX}, {CO, PC, EX}, {}},
        FlowCase{"TokenThatDoesNotVerify", {.receiver_verifies = Verify::Wrong},
                 "Invalid token signature from receiving peer", "Invalid token signature or nonce", {CO}, {CO}, {}}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return info.param.name; });

// An answer that never comes: the offering entry gives up after its bound,
// having sent no status, and leaves no callback behind.
TEST(WebRtcTransferSignaling, AnswerThatNeverComesEndsTheWaitWithAnError) {
  MAKE_HOSTS(h);
  TransferPlan plan{{}, {}, Verify::None, {}, {}, Verify::None, {}, {.answer = 2s}};
  plan.start_receiver = false;
  plan.answers = testing::RelayAnswers::Drop;
  const auto run = h.run(std::move(plan), 30s);
  EXPECT_EQ(run.sender, "No answer to the offer within 2 s");
  EXPECT_EQ(run.sent.statuses, Names{});
  EXPECT_FALSE(run.pending_answers_left);
  EXPECT_LT(run.seconds, 15.0);
}

// The answer's callback is in place before the offer goes out: an answer
// that the service sends back at once is taken (here it cannot be applied).
TEST(WebRtcTransferSignaling, AnswerArrivingAtOnceIsTaken) {
  MAKE_HOSTS(h);
  TransferPlan plan{{}, {}, Verify::None, {}, {}, Verify::None, {}, {.answer = 10s}};
  plan.start_receiver = false;
  plan.answers = testing::RelayAnswers::Forge;
  plan.forged_sdp = "not a compact description";
  const auto run = h.run(std::move(plan), 30s);
  EXPECT_TRUE(run.sender.starts_with("Base64 decode of SDP failed: ")) << run.sender;
  EXPECT_EQ(run.sent.statuses, (Names{CO}));
  EXPECT_FALSE(run.pending_answers_left);
}

}  // namespace
}  // namespace quillvane::webrtc
