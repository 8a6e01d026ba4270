// The PIN exchange over a real data channel between two test hosts: one
// side demands (`verify_pin_challenge`), the other answers with the PINs its
// application gives (`answer_pin_challenge`), either way round. Each case
// checks both results, both sides' statuses, the PIN requests and the
// verdicts the answering side saw.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <quillvane/async/tracker.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/webrtc/messages.hpp>
#include <quillvane/webrtc/pin.hpp>
#include "support/async_support.hpp"
#include "support/webrtc_link.hpp"

namespace quillvane::webrtc {
namespace {

namespace asio = boost::asio;
using testing::WebRtcLink;

std::string name_of(const WebRtcStatus& status) {
  static const char* const names[] = {"Connected",      "Authenticated", "PinChallenge", "PinAttemptsExhausted",
                                      "DeclinedByPeer", "ErrorText",     "Finished"};
  return names[status.value.index()];
}

using Names = std::vector<std::string>;

struct Side {
  std::string result;  // "ok" or the error text
  Names statuses;
};

struct Answering : Side {
  std::size_t pin_requests = 0;
  Names verdicts;  // as the answering side read them
};

model::FileDto offered_file() {
  model::FileDto file;
  file.id = "f1";
  file.file_name = "a.txt";
  file.size = 3;
  file.file_type = "text/plain";
  return file;
}

Names drain(async::Receiver<WebRtcStatus>& rx) {
  Names out;
  while (auto status = rx.try_receive()) out.push_back(name_of(*status));
  return out;
}

// The demanding side, then the positive verdict its session would send.
asio::awaitable<Side> demand(DataChannel& channel, PinConfig config, bool sending_peer, bool status_closed) {
  auto queue = create_message_queue(channel, kInboundQueueCapacity);
  auto [status_tx, status_rx] = async::channel<WebRtcStatus>(16);
  if (status_closed) status_rx.close();
  Side side;
  auto verified = co_await verify_pin_challenge(config, channel, status_tx, queue, sending_peer);
  side.result = verified ? "ok" : verified.error().text();
  if (verified) {
    if (sending_peer) {
      RTCPinSendingResponse ok{RTCPinSendingResponse::Ok{{offered_file()}}};
      const std::string json = json::write_record(ok);
      EXPECT_TRUE(co_await send_framed(channel, std::vector<std::uint8_t>(json.begin(), json.end())));
      EXPECT_TRUE(send_end_marker(channel));
    } else {
      RTCPinReceivingResponse ok{RTCPinReceivingResponse::Ok{}};
      EXPECT_TRUE(channel.send_text(json::write_record(ok)));
    }
  }
  side.statuses = drain(status_rx);
  co_return side;
}

template <class T>
VerdictParser<T> counting(VerdictParser<T> parse, Names& seen) {
  return [parse, &seen](std::span<const std::uint8_t> bytes) {
    auto verdict = parse(bytes);
    static const char* const names[] = {"Accepted", "PinRequired", "TooManyAttempts", "Failed"};
    seen.push_back(names[verdict.value.index()]);
    return verdict;
  };
}

// The application's side of the PIN requests: each gets the next answer
// (none: the request is dropped unanswered).
asio::awaitable<void> answer_requests(async::Receiver<PinRequest> requests,
                                      std::vector<std::optional<std::string>> answers, std::size_t* count) {
  std::size_t next = 0;
  while (auto request = co_await requests.receive()) {
    ++*count;
    if (next < answers.size() && answers[next]) (void)request->reply.send(*answers[next]);
    ++next;
  }
}

// The answering side as its session runs it: the receiving peer first reads
// the sending peer's framed verdict; the sending peer answers at once (its
// token answer asked).
asio::awaitable<Answering> answer(DataChannel& channel, bool sending_peer_demands,
                                  std::vector<std::optional<std::string>> answers) {
  auto queue = create_message_queue(channel, kInboundQueueCapacity);
  auto [status_tx, status_rx] = async::channel<WebRtcStatus>(16);
  auto [request_tx, request_rx] = async::channel<PinRequest>(1);
  Answering side;
  async::TaskTracker app;
  app.spawn(co_await asio::this_coro::executor, answer_requests(std::move(request_rx), answers, &side.pin_requests));
  app.close();
  if (sending_peer_demands) {
    auto parse = counting<OfferedFiles>(parse_pin_sending_verdict, side.verdicts);
    auto first = co_await receive_framed(queue);
    auto verdict = parse(first ? *first : std::vector<std::uint8_t>{});
    using V = PinVerdict<OfferedFiles>;
    if (auto* accepted = std::get_if<V::Accepted>(&verdict.value)) {
      side.result = "ok " + std::to_string(accepted->value.size()) + " file";
    } else if (std::holds_alternative<V::PinRequired>(verdict.value)) {
      auto files = co_await answer_pin_challenge<OfferedFiles>(channel, status_tx, request_tx, queue, true, parse);
      side.result = files ? "ok " + std::to_string(files->size()) + " file" : files.error().text();
    } else if (std::holds_alternative<V::TooManyAttempts>(verdict.value)) {
      side.result = "Unexpected TooManyAttempts response";
    } else {
      side.result = std::get<V::Failed>(verdict.value).error.text();
    }
  } else {
    auto parse = counting<NoFiles>(parse_pin_receiving_verdict, side.verdicts);
    auto done = co_await answer_pin_challenge<NoFiles>(channel, status_tx, request_tx, queue, false, parse);
    side.result = done ? "ok" : done.error().text();
  }
  request_tx.close();
  co_await app.wait();
  side.statuses = drain(status_rx);
  co_return side;
}

struct PinCase {
  std::string name;
  bool sending_peer_demands;  // else the receiving peer demands
  PinConfig config;
  std::vector<std::optional<std::string>> answers;
  std::string demand_result;
  Names demand_statuses;
  std::string answer_result;
  Names answer_statuses;
  std::size_t pin_requests;
  Names verdicts;
  bool demand_status_closed = false;
};

// Runs both sides at once. A side that has ended and whose peer still waits
// after a grace period closes its end, as its session would, so that the
// other ends too (closing at once could overtake its last message).
void run_case(const PinCase& c) {
  WebRtcLink link;
  ASSERT_TRUE(link.ok()) << link.error();
  auto demanded = asio::co_spawn(link.runtime(1).executor(),
                                 demand(*link.offerer_channel, c.config, c.sending_peer_demands, c.demand_status_closed),
                                 asio::use_future);
  auto answered = asio::co_spawn(link.runtime(2).executor(),
                                 answer(*link.answerer_channel, c.sending_peer_demands, c.answers), asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(30);
  std::optional<std::chrono::steady_clock::time_point> first_done;
  bool demand_done = false, answer_done = false, closed = false;
  while ((!demand_done || !answer_done) && std::chrono::steady_clock::now() < deadline) {
    if (!demand_done && demanded.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      demand_done = true;
    }
    if (!answer_done && answered.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
      answer_done = true;
    }
    if ((demand_done || answer_done) && !first_done) first_done = std::chrono::steady_clock::now();
    if (first_done && !closed && std::chrono::steady_clock::now() - *first_done > std::chrono::seconds(2)) {
      closed = true;
      (void)(demand_done ? link.offerer_channel : link.answerer_channel)->close();
    }
  }
  ASSERT_TRUE(demand_done && answer_done) << "the exchange did not end within 30 s";
  const Side d = demanded.get();
  const Answering a = answered.get();
  EXPECT_EQ(d.result, c.demand_result);
  EXPECT_EQ(d.statuses, c.demand_statuses);
  EXPECT_EQ(a.result, c.answer_result);
  EXPECT_EQ(a.statuses, c.answer_statuses);
  EXPECT_EQ(a.pin_requests, c.pin_requests);
  EXPECT_EQ(a.verdicts, c.verdicts);
}

const std::string PC = "PinChallenge", EX = "PinAttemptsExhausted";
const std::string REQ = "PinRequired", TOO = "TooManyAttempts", ACC = "Accepted", BAD = "Failed";

class PinExchange : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinExchange, VerdictsAttemptsAndTexts) {
  SKIP_UNLESS_NAMESPACES();
  run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    OverARealChannel, PinExchange,
    ::testing::Values(
        // The sending peer asks before every PIN; the receiving peer's token
        // answer asked for the first one, so it asks one time less.
        PinCase{"SenderDemandsWrongPinsUntilAttemptsRunOut", true, {"4321", 3}, {"1", "2", "3"},
                "Too many requests", {PC, EX}, "Too many requests", {PC, PC, PC, EX}, 3, {REQ, REQ, REQ, TOO}},
        PinCase{"ReceiverDemandsWrongPinsUntilAttemptsRunOut", false, {"4321", 3}, {"1", "2", "3"},
                "Too many requests", {PC, EX}, "Too many requests", {PC, PC, PC, EX}, 3, {REQ, REQ, TOO}},
        PinCase{"SenderDemandsRightPinOnTheSecondTry", true, {"4321", 3}, {"0000", "4321"},
                "ok", {PC}, "ok 1 file", {PC, PC}, 2, {REQ, REQ, ACC}},
        PinCase{"ReceiverDemandsRightPinOnTheSecondTry", false, {"4321", 3}, {"0000", "4321"},
                "ok", {PC}, "ok", {PC, PC}, 2, {REQ, ACC}},
        PinCase{"RightPinAtOnce", false, {"4321", 1}, {"4321"}, "ok", {PC}, "ok", {PC}, 1, {ACC}},
        PinCase{"OnlyTheExactBytesMatch", false, {"abcd", 4}, {"abcd ", "0abcd", "ABCD", "abcd"},
                "ok", {PC}, "ok", {PC, PC, PC, PC}, 4, {REQ, REQ, REQ, ACC}},
        PinCase{"SenderAllowingNoAttemptsRefusesAtOnce", true, {"4321", 0}, {},
                "Too many requests", {PC, EX}, "Unexpected TooManyAttempts response", {}, 0, {TOO}},
        PinCase{"ReceiverAllowingNoAttemptsRefusesAtOnce", false, {"4321", 0}, {"4321"},
                "Too many requests", {PC, EX}, "Too many requests", {PC, EX}, 1, {TOO}},
        PinCase{"EmptyExpectedPinIsMetAtOnce", true, {"", 3}, {}, "ok", {PC}, "ok 1 file", {}, 0, {ACC}},
        PinCase{"ApplicationGivesNoPin", false, {"4321", 3}, {std::nullopt},
                "Failed to receive pin", {PC}, "PIN required but not provided", {PC}, 1, {}},
        PinCase{"DemandingSideWithoutStatusReader", true, {"4321", 3}, {"4321"},
                "channel closed", {}, "Failed to parse pin response", {}, 0, {BAD}, true}),
    [](const ::testing::TestParamInfo<PinCase>& info) { return info.param.name; });

asio::awaitable<void> reply_once(async::Receiver<PinRequest>& requests) {
  if (auto request = co_await requests.receive()) (void)request->reply.send("1111");
}

// `answer_pin_challenge` with a task beside it that answers one PIN request.
template <class T>
asio::awaitable<Result<T>> answer_and_reply(DataChannel& channel, async::Sender<WebRtcStatus>& status_tx,
                                            async::Sender<PinRequest>& request_tx,
                                            async::Receiver<PinRequest>& request_rx, InboundQueue& queue,
                                            bool framed, VerdictParser<T> parse) {
  async::TaskTracker app;
  app.spawn(co_await asio::this_coro::executor, reply_once(request_rx));
  app.close();
  auto result = co_await answer_pin_challenge<T>(channel, status_tx, request_tx, queue, framed, std::move(parse));
  co_await app.wait();
  co_return result;
}

// Messages that are not what the exchange expects, sent by hand.
TEST(PinExchangeMessages, KindsTheTwoSidesAcceptOrRefuse) {
  SKIP_UNLESS_NAMESPACES();
  WebRtcLink link;
  ASSERT_TRUE(link.ok()) << link.error();
  link.run([](DataChannel& local, DataChannel& remote) -> asio::awaitable<void> {
    auto at_local = create_message_queue(local, kInboundQueueCapacity);
    auto at_remote = create_message_queue(remote, kInboundQueueCapacity);
    auto [status_tx, status_rx] = async::channel<WebRtcStatus>(16);
    const PinConfig config{"4321", 3};  // named: g++ 12 frees a temporary aggregate in co_await twice

    // A PIN that comes as a binary message with valid JSON is read all the same.
    const std::string pin = R"({"pin":"4321"})";
    EXPECT_TRUE(remote.send_binary(std::vector<std::uint8_t>(pin.begin(), pin.end())));
    auto verified = co_await verify_pin_challenge(config, local, status_tx, at_local, false);
    EXPECT_TRUE(verified) << verified.error().text();

    // A PIN message that does not read: the reader's error, unchanged.
    EXPECT_TRUE(remote.send_text(R"({"PIN":"4321"})"));
    auto unreadable = co_await verify_pin_challenge(config, local, status_tx, at_local, false);
    CO_ASSERT_TRUE(!unreadable);
    EXPECT_EQ(unreadable.error().text(), "missing field `pin`");

    // The sending peer wants a text verdict: a binary one is refused.
    auto [request_tx, request_rx] = async::channel<PinRequest>(1);
    EXPECT_TRUE(local.send_binary(std::vector<std::uint8_t>{'{', '}'}));
    auto asked = co_await answer_and_reply<NoFiles>(remote, status_tx, request_tx, request_rx, at_remote, false,
                                                    parse_pin_receiving_verdict);
    CO_ASSERT_TRUE(!asked);
    EXPECT_EQ(asked.error().text(), "Expected string message");
    EXPECT_EQ(co_await at_local.receive(), InboundMessage::from_text(R"({"pin":"1111"})"));

    // The receiving peer reads any text as the end of a framed verdict.
    EXPECT_TRUE(local.send_text(R"({"status":"OK","files":[]})"));
    auto framed = co_await answer_and_reply<OfferedFiles>(remote, status_tx, request_tx, request_rx, at_remote, true,
                                                          parse_pin_sending_verdict);
    CO_ASSERT_TRUE(!framed);
    EXPECT_EQ(framed.error().text(), "Failed to parse pin response");

    // No reader of the PIN requests any more.
    request_rx.close();
    auto no_app = co_await answer_pin_challenge<NoFiles>(remote, status_tx, request_tx, at_remote, false,
                                                         parse_pin_receiving_verdict);
    CO_ASSERT_TRUE(!no_app);
    EXPECT_EQ(no_app.error().text(), "Failed to send PIN request");
  }(*link.offerer_channel, *link.answerer_channel));
}

}  // namespace
}  // namespace quillvane::webrtc
