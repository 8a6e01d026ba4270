/*
 * Carries WebRTC offers and answers as single text lines, so two ends can signal without a
 * signaling server. Each class makes a connection from a pair of channels: messages the connection
 * sends become lines, and lines that parse are fed back in as server messages. StdioSignaling does
 * this over standard output and input, while LineSignaling hands the lines to its caller.
 */
#include "support/line_signaling.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <quillvane/async/select.hpp>

namespace quillvane::testing {

namespace asio = boost::asio;
using namespace quillvane::webrtc::signaling;

// The form is "offer session sender sdp", parted by single spaces with no quoting, so the session
// id and sdp must hold no white space to be parsed again. Other message kinds give nothing.
std::optional<std::string> signaling_line(const WsClientMessage& message, const Uuid& from) {
  const WsClientSdpMessage* sdp = nullptr;
  std::string kind;
  if (const auto* offer = std::get_if<ClientOffer>(&message)) {
    sdp = &offer->message;
    kind = "offer";
  } else if (const auto* answer = std::get_if<ClientAnswer>(&message)) {
    sdp = &answer->message;
    kind = "answer";
  } else {
    return std::nullopt;
  }
  return kind + " " + sdp->session_id + " " + boost::uuids::to_string(from) + " " + sdp->sdp;
}

std::optional<WsServerMessage> parse_signaling_line(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string kind, session, from, sdp;
  // Any missing word rejects the line; words after the fourth are ignored.
  if (!(in >> kind >> session >> from >> sdp)) return std::nullopt;
  Uuid id;
  try {
    // Throws on text that is not a UUID, which is turned into an ordinary "not a signaling line"
    // result.
    id = boost::uuids::string_generator()(from);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  WsServerSdpMessage message{ClientInfo{.id = id}, session, sdp};
  if (kind == "offer") return WsServerMessage(ServerOffer{std::move(message)});
  if (kind == "answer") return WsServerMessage(ServerAnswer{std::move(message)});
  return std::nullopt;
}

// The mutex keeps lines from different threads whole. The flush matters when standard output is a
// pipe, since the text would otherwise sit in the buffer while the other process waits.
void print_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

namespace {

asio::awaitable<void> print_outgoing(async::Receiver<WsClientMessage> outgoing, Uuid own) {
  while (auto message = co_await outgoing.receive()) {
    if (auto line = signaling_line(*message, own)) print_line(*line);
  }
}

}  // namespace

StdioSignaling::StdioSignaling(async::Runtime& runtime, std::string alias,
                               std::function<void(const std::string&)> on_line) {
  boost::uuids::random_generator generate;
  ClientInfo own{.id = generate(), .alias = std::move(alias), .version = "2.2", .fingerprint = "peer"};
  auto [outgoing_tx, outgoing_rx] = async::channel<WsClientMessage>(8);
  auto [incoming_tx, incoming_rx] = async::channel<WsServerMessage>(16);
  writer_.spawn(runtime.executor(), print_outgoing(std::move(outgoing_rx), own.id));
  writer_.close();
  connection_ = new_signaling_connection(runtime.executor(), own, std::move(outgoing_tx), std::move(incoming_rx));
  // std::getline blocks, so it gets a thread of its own instead of holding up the runtime. The
  // runtime is captured by reference and must outlive this thread.
  reader_ = std::thread([&runtime, tx = std::move(incoming_tx), on_line = std::move(on_line)]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (auto message = parse_signaling_line(line)) {
        // Waits here while the channel is full; a false result ends the reading, as the message
        // was not taken.
        if (!runtime.block_on(tx.send(std::move(*message)))) break;
      } else if (on_line) {
        // Lines that are not signaling go to the callback, which runs on this reader thread.
        on_line(line);
      }
    }
    tx.close();
  });
}

StdioSignaling::~StdioSignaling() {
  writer_.abort();
  // It ends at the end of standard input, which whoever started this
  // process closes (or it kills the process).
  if (reader_.joinable()) reader_.join();
}

// Keeps the far ends of both channels, so the test itself stands in for the signaling server.
LineSignaling::LineSignaling(async::Runtime& runtime) : runtime_(runtime) {
  auto [outgoing_tx, outgoing_rx] = async::channel<WsClientMessage>(8);
  auto [incoming_tx, incoming_rx] = async::channel<WsServerMessage>(16);
  outgoing_rx_ = std::move(outgoing_rx);
  incoming_tx_ = std::move(incoming_tx);
  boost::uuids::random_generator generate;
  connection_ = new_signaling_connection(runtime.executor(), ClientInfo{.id = generate(), .alias = "test"},
                                         std::move(outgoing_tx), std::move(incoming_rx));
}

std::optional<std::string> LineSignaling::next_line() {
  return runtime_.block_on([](async::Receiver<WsClientMessage>& rx, Uuid own) -> asio::awaitable<std::optional<std::string>> {
    auto got = co_await async::select(rx, async::Deadline::after(std::chrono::seconds(30)));
    // Index 1 means the 30 seconds ran out; an empty message means the channel closed. A message
    // that is neither offer nor answer also gives nothing, and is used up.
    if (got.index() == 1 || !std::get<0>(got)) co_return std::nullopt;
    co_return signaling_line(*std::get<0>(got), own);
  }(outgoing_rx_, connection_.own_info.id));
}

// False means either that the line did not parse or that the channel did not take the message.
bool LineSignaling::deliver(const std::string& line) {
  auto message = parse_signaling_line(line);
  if (!message) return false;
  return runtime_.block_on(incoming_tx_.send(std::move(*message)));
}

}  // namespace quillvane::testing
