// WebRTC transfer speed and memory: one generated file through the two
// entries (sessions, tokens, per-file results), beside the raw rate of a
// second data channel ("raw") of the same two peer connections, measured in
// the same run, after a warm-up run on that channel. Each side is a process of its own on a test host (network
// namespaces joined by veth), so that its peak resident memory is its own;
// this program starts them, passes their signaling lines on and prints the
// figures. Needs root. Asserts nothing.
//
//   core_webrtc_bench [MiB=100] [rounds=3]
//
// Both rates are taken on the receiving side, from the first to the last
// binary message of the run of bytes; the receiving application hashes what
// it takes in both. Rounds alternate which of the two runs first.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <quillvane/async/runtime.hpp>
#include <quillvane/async/select.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/crypto/hash.hpp>
#include <quillvane/crypto/token.hpp>
#include <quillvane/webrtc/connection.hpp>
#include <quillvane/webrtc/entry.hpp>
#include <quillvane/webrtc/transport.hpp>
#include "support/line_signaling.hpp"
#include "support/netns.hpp"
#include "support/peer_process.hpp"
#include "support/transport_cases.hpp"
#include "support/webrtc_apps.hpp"
#include "support/webrtc_link.hpp"
#include "support/webrtc_transfer.hpp"
#include "webrtc/entry_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillvane;
using namespace quillvane::webrtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both processes depend on this one label: connect_with_raw creates the channel under it and
// RawTap picks it out by it, so a change here keeps the two in step.
constexpr std::string_view kRawLabel = "raw";

// User plus system time of the whole process, all threads together. With 1 s and 250000 us of user
// time and 0 s and 500000 us of system time the result is 1.75.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The order is part of the protocol with the parent: collect() stops reading at the "cpu-seconds"
// line, so any line printed after it would be lost.
void say_figures() {
  testing::print_line("peak-rss-kib " + std::to_string(testing::peak_rss_kib()));
  testing::print_line("cpu-seconds " + std::to_string(cpu_seconds()));
}

// First and last arrival of a run of bytes.
struct Span {
  std::mutex mutex;
  std::optional<Clock::time_point> first, last;
  // The clock is read under the lock, so that calls from different threads store their times in
  // order and `last` never falls before `first`.
  void note() {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    if (!first) first = now;
    last = now;
  }
  // Arrivals at 1.0, 1.5 and 3.0 s give 2.0. With no arrival, or a single one, the result is 0.
  // The wait before the first message is not counted, though that message's bytes are part of the
  // caller's total.
  double seconds() {
    std::lock_guard lock(mutex);
    return first && last ? std::chrono::duration<double>(*last - *first).count() : 0;
  }
};

// ---- the receiving process ----

// The connection as the entry sees it, except that the channel "raw" goes
// to the benchmark.
class RawTap final : public PeerConnection {
 public:
  // `raw` is where the channel is handed over once it opens; the calls below that do not concern
  // incoming channels go straight to `inner`.
  RawTap(std::shared_ptr<PeerConnection> inner, async::Sender<std::shared_ptr<DataChannel>> raw)
      : inner_(std::move(inner)), raw_(std::move(raw)) {}
  void on_state_change(StateHandler handler) override { inner_->on_state_change(std::move(handler)); }
  // Wraps the entry's handler instead of replacing it: a channel with another label reaches it
  // unchanged, while the raw one is held back, so the entry never learns of it.
  void on_data_channel(DataChannelHandler handler) override {
    inner_->on_data_channel([handler = std::move(handler), raw = raw_](std::shared_ptr<DataChannel> channel) mutable {
      if (channel->label() != kRawLabel) {
        if (handler) handler(std::move(channel));
        return;
      }
      // Handed over only when open, because take_raw sends on the channel as well as reading from
      // it. The callback cannot wait, hence try_send, and its own copy of the pointer keeps the
      // channel alive until then.
      channel->on_open([raw, channel]() mutable { (void)raw.try_send(channel); });
    });
  }
  void on_data_channel_closed(ChannelClosedHandler handler) override {
    inner_->on_data_channel_closed(std::move(handler));
  }
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                           const DataChannelInit& init) override {
    return inner_->create_data_channel(label, init);
  }
  asio::awaitable<Result<SessionDescription>> create_offer() override { return inner_->create_offer(); }
  asio::awaitable<Result<SessionDescription>> create_answer() override { return inner_->create_answer(); }
  asio::awaitable<Result<void>> set_local_description(SessionDescription d) override {
    return inner_->set_local_description(std::move(d));
  }
  asio::awaitable<Result<void>> set_remote_description(SessionDescription d) override {
    return inner_->set_remote_description(std::move(d));
  }
  std::optional<SessionDescription> local_description() const override { return inner_->local_description(); }
  async::Receiver<IceGatheringComplete> ice_gathering_complete() override { return inner_->ice_gathering_complete(); }
  asio::awaitable<Result<void>> close() override { return inner_->close(); }

 private:
  std::shared_ptr<PeerConnection> inner_;
  async::Sender<std::shared_ptr<DataChannel>> raw_;
};

// The raw channel's receiving end: counts and hashes each run of bytes up
// to "0" (the first run warms the connection up) and says so on the
// channel; tells the sender on it when the session's file has arrived.
asio::awaitable<void> take_raw(async::Receiver<std::shared_ptr<DataChannel>> opened,
                               async::Receiver<bool> file_done) {
  // nullopt means that every sender was dropped before a raw channel opened, so there is nothing
  // to measure.
  auto channel = co_await opened.receive();
  if (!channel) co_return;
  auto queue = create_message_queue(**channel, kInboundQueueCapacity);
  // Held by pointer because a Span contains a mutex and cannot be assigned; each new run gets a
  // new object instead.
  auto span = std::make_unique<Span>();
  crypto::Sha256Hasher hasher;
  std::uint64_t bytes = 0;
  // Only tells the first run from the later ones: run 0 is printed as "warm-up", the others as
  // "raw".
  int runs = 0;
  bool telling = true;  // until the session's file has been told of (or its sender is gone)
  for (;;) {
    std::optional<InboundMessage> message;
    if (telling) {
      // Both sources are watched because the file may finish while no raw message is on its way.
      // The select takes an item from one of them and leaves the other's queue untouched.
      auto got = co_await async::select(queue, file_done);
      if (got.index() == 1) {
        // Must be cleared even when the sender is merely gone: a closed receiver stays ready in a
        // select, so the loop would otherwise spin on it.
        telling = false;
        if (std::get<1>(got)) (void)(*channel)->send_text("file-done");
        continue;
      }
      message = std::move(std::get<0>(got));
    } else {
      // Once the file has been told of, only the raw queue is left to wait for.
      message = co_await queue.receive();
    }
    if (!message) break;
    // Any text message ends the run, whatever it says; binary messages are the payload.
    if (message->is_text) {
      // The line reads "warm-up" or "raw", then bytes, seconds and hash, and run_round expects
      // exactly those three values after the key. The warm-up has a key of its own, so it cannot
      // overwrite the measured figures.
      testing::print_line(std::string(runs++ == 0 ? "warm-up " : "raw ") + std::to_string(bytes) + " " +
                          std::to_string(span->seconds()) + " " + crypto::write_lower_hex(hasher.finish()));
      (void)(*channel)->send_text("raw-done");
      // Time, hash and count start afresh together, or the next run would include bytes or idle
      // time from this one.
      span = std::make_unique<Span>();
      hasher = crypto::Sha256Hasher();
      bytes = 0;
      continue;
    }
    // Noted before hashing, so the span leaves out the hashing of the last message but includes
    // that of the earlier ones.
    span->note();
    hasher.update(message->bytes);
    bytes += message->bytes.size();
  }
}

asio::awaitable<Result<PeerConnectionSetup>> connect_tapped(std::vector<std::string> ice,
                                                            async::Sender<std::shared_ptr<DataChannel>> raw) {
  // The tap is put around the connection before watch_connection_loss receives it, so whatever the
  // entry later registers goes through the tap.
  auto connection =
      co_await WebRtcApi::with_defaults().new_peer_connection(peer_connection_configuration(std::move(ice)));
  if (!connection) co_return fail(connection.error());
  co_return watch_connection_loss(std::make_shared<RawTap>(std::move(*connection), std::move(raw)));
}

asio::awaitable<void> run_receiver(signaling::SignalingConnection& connection, std::uint64_t file_size) {
  auto executor = co_await asio::this_coro::executor;
  auto [raw_tx, raw_rx] = async::channel<std::shared_ptr<DataChannel>>(1);
  auto [done_tx, done_rx] = async::channel<bool>(1);
  auto file_span = std::make_shared<Span>();
  async::TaskTracker raw;
  // Started before signaling begins, so that it is already waiting when the raw channel opens.
  raw.spawn(executor, take_raw(std::move(raw_rx), std::move(done_rx)));
  raw.close();

  // Shared because the progress callback is not a mutable lambda, and try_send is not a const
  // call; through the pointer it can still be made.
  auto file_done = std::make_shared<async::Sender<bool>>(std::move(done_tx));
  testing::ReceivingApp app({.decide = testing::accept_all(),
                             .keep_bytes = false,
                             .on_progress = [file_span, file_done, file_size](const std::string&, std::uint64_t bytes) {
                               file_span->note();
                               // Compares with the size given on the command line, 104857600 for
                               // 100 MiB, so a short file never triggers the signal. A repeated
                               // report does no harm: take_raw listens for one signal only, and a
                               // full channel just refuses the next.
                               if (bytes == file_size) (void)file_done->try_send(true);
                             }});
  app.start(executor);
  auto message = co_await connection.server_messages_rx.receive();
  // Other signaling messages are dropped until the offer comes. If the connection ends first, the
  // function returns without a "session" or "result" line, and the parent counts the round as
  // incomplete.
  while (message && !std::holds_alternative<signaling::ServerOffer>(*message)) {
    message = co_await connection.server_messages_rx.receive();
  }
  if (!message) co_return;
  signaling::WsServerSdpMessage offer = std::get<signaling::ServerOffer>(*message).message;
  detail::EntryOptions options;
  // The entry calls this to make its connection, which is how the tap gets in. The lambda keeps
  // its own sender for the raw channel.
  options.make_connection = [raw_tx](std::vector<std::string> ice) {
    return connect_tapped(std::move(ice), raw_tx);
  };
  auto key = std::move(*crypto::generate_token_key());
  detail::ReceiveTransfer transfer{
      .signaling_connection = connection, .received_offer = std::move(offer), .identity_key = std::move(key)};
  detail::ReceiverChannels channels = testing::receiver_channels(app);
  auto result = co_await detail::receive_session_with(std::move(options), std::move(transfer), std::move(channels));
  (void)co_await app.finish();
  // Same layout as the "raw" line: size, seconds, hash. The one span serves because the benchmark
  // offers a single file.
  for (const auto& [id, file] : app.report().files) {
    testing::print_line("session " + std::to_string(file.size) + " " + std::to_string(file_span->seconds()) + " " +
                        file.sha256);
  }
  testing::print_line(std::string("result ") + (result ? "ok" : error_chain_text(result.error())));
  // take_raw may still be waiting for a channel or for another run, so it is stopped before the
  // wait, which could otherwise go on without end.
  raw.abort();
  co_await raw.wait();
}

// ---- the sending process ----

struct RawSide {
  // Null until connect_with_raw has succeeded, which raw_phase checks before it uses the rest.
  std::shared_ptr<DataChannel> channel;
  async::Receiver<testing::Opened> opened;
  InboundQueue queue;
};

// The connection as the entry makes it, with the channel "raw" on it
// before the entry adds its own, so that both are in the one offer.
asio::awaitable<Result<PeerConnectionSetup>> connect_with_raw(std::vector<std::string> ice,
                                                              std::shared_ptr<RawSide> raw) {
  // Fills the shared RawSide as a side effect; the entry gets the setup back as usual and knows
  // nothing of the extra channel.
  auto setup = co_await create_peer_connection(std::move(ice));
  if (!setup) co_return fail(setup.error());
  auto channel = setup->peer_connection->create_data_channel(std::string(kRawLabel), {});
  if (!channel) co_return fail(channel.error());
  raw->channel = *channel;
  // The open signal and the queue are attached before the setup is returned, thus before the entry
  // can negotiate and the channel can open.
  raw->opened = testing::open_signal(**channel);
  raw->queue = create_message_queue(**channel, kInboundQueueCapacity);
  co_return std::move(*setup);
}

// Skips every message other than `text`. The 120 s limit starts again with each message, so it
// bounds the silence and not the whole wait. False means that the limit passed or the queue ended.
asio::awaitable<bool> wait_text(InboundQueue& queue, std::string_view text) {
  for (;;) {
    auto got = co_await async::select(queue, async::Deadline::after(120s));
    if (got.index() == 1 || !std::get<0>(got)) co_return false;
    if (std::get<0>(got)->is_text && std::get<0>(got)->text() == text) co_return true;
  }
}

// 16 MiB, or 16777216 bytes, whatever size is being measured.
constexpr std::uint64_t kWarmUpBytes = 16ull << 20;

// A raw run: the same bytes through the chunked send alone.
asio::awaitable<bool> raw_run(RawSide& side, std::uint64_t bytes) {
  // Room for four chunks: the producer waits when the send falls behind, so the generated data
  // does not pile up in the memory being measured.
  auto [tx, rx] = async::channel<model::ByteChunk>(4);
  async::TaskTracker producer;
  producer.spawn(co_await asio::this_coro::executor, testing::transport::produce_stream(std::move(tx), bytes));
  producer.close();
  auto sent = co_await send_chunked(*side.channel, std::move(rx));
  // The marker goes out only after all bytes were sent, since it is what makes take_raw close the
  // run and print its figures.
  if (sent) sent = send_end_marker(*side.channel);
  co_await producer.wait();
  // Waiting for the confirmation keeps runs apart: each one consumes its own "raw-done", and
  // nothing else starts while its bytes are still arriving.
  co_return sent && co_await wait_text(side.queue, "raw-done");
}

// Before the session's file: a warm-up run, then the measured one when it
// goes first. After the file, once the receiving side has all of it: the
// measured run.
asio::awaitable<void> raw_phase(std::shared_ptr<RawSide> raw, std::uint64_t bytes, bool before_file, bool measured) {
  RawSide& side = *raw;
  bool ok = true;
  if (before_file) {
    // Each step needs the one before: a channel must exist, then open, and only then can it carry
    // the warm-up. A failure skips the rest.
    ok = side.channel && co_await side.opened.receive() && co_await raw_run(side, kWarmUpBytes);
  } else {
    // The receiver's word is awaited, not the end of the local send, so that the last bytes of the
    // file do not compete with the raw run.
    ok = co_await wait_text(side.queue, "file-done");
  }
  if (ok && measured) ok = co_await raw_run(side, bytes);
  if (!ok) testing::print_line("raw-failed");
}

asio::awaitable<void> run_sender(signaling::SignalingConnection& connection, std::uint64_t bytes, bool raw_first) {
  auto executor = co_await asio::this_coro::executor;
  auto raw = std::make_shared<RawSide>();
  model::FileDto file;
  file.id = "bench";
  file.file_name = "bench.bin";
  file.size = bytes;
  file.file_type = "application/octet-stream";
  std::vector<model::FileDto> offered{file};
  testing::SendingPlan plan;
  plan.offered = offered;
  plan.content = [](const model::FileDto& f, async::Sender<model::ByteChunk> chunks) {
    return testing::transport::produce_stream(std::move(chunks), f.size);
  };
  // The warm-up takes place in either order. With raw_first the sequence is warm-up, raw run,
  // file; without it, warm-up, file, raw run.
  plan.before_files = [raw, bytes, raw_first] { return raw_phase(raw, bytes, true, raw_first); };
  if (!raw_first) plan.after_files = [raw, bytes] { return raw_phase(raw, bytes, false, true); };
  testing::SendingApp app(std::move(plan));
  app.start(executor);
  detail::EntryOptions options;
  // The same RawSide goes to the connection maker, which fills it, and to the phases above, which
  // use it once the session reaches them.
  options.make_connection = [raw](std::vector<std::string> ice) { return connect_with_raw(std::move(ice), raw); };
  auto key = std::move(*crypto::generate_token_key());
  const signaling::Uuid anyone{};
  detail::SendTransfer transfer{.signaling_connection = connection,
                                .target_id = anyone,
                                .identity_key = std::move(key),
                                .offered_files = std::move(offered)};
  detail::SenderChannels channels = testing::sender_channels(app);
  auto result = co_await detail::send_session_with(std::move(options), std::move(transfer), std::move(channels));
  (void)co_await app.finish();
  testing::print_line(std::string("result ") + (result ? "ok" : error_chain_text(result.error())));
}

// ---- the benchmark itself ----

std::map<std::string, std::string> collect(testing::PeerProcess& side) {
  std::map<std::string, std::string> lines;
  // The limit applies to each line, not to the whole collection; a timeout or the end of output
  // leaves the map with what has come so far.
  while (auto line = side.read_line(300s)) {
    const auto space = line->find(' ');
    // Splits at the first space only: "raw 104857600 2.5 ab" is stored under "raw" with the rest
    // as its value. A line without a space becomes a key with an empty value, and a repeated key
    // keeps its latest value.
    lines[line->substr(0, space)] = space == std::string::npos ? "" : line->substr(space + 1);
    // The child stays alive until its input is closed, so reading past its last line would only
    // run into the time limit.
    if (line->starts_with("cpu-seconds")) break;
  }
  return lines;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Takes a copy because it sorts. An even count yields the upper of the two middle values: 1, 2, 3,
// 4 gives 3.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Round {
  double raw_mbps = 0, session_mbps = 0, ratio = 0;
  double sender_rss_mib = 0, receiver_rss_mib = 0;
  double sender_cpu = 0, receiver_cpu = 0;
  // Starts false, so a round that returns early counts as failed without further marking.
  bool ok = false;
};

Round run_round(const testing::NetnsHosts& hosts, const std::string& self, std::uint64_t bytes, bool raw_first) {
  Round round;
  testing::PeerProcess receiver(hosts.host(2), {self, "receiver", std::to_string(bytes)});
  testing::PeerProcess sender(hosts.host(1), {self, "sender", std::to_string(bytes), raw_first ? "raw-first" : "session-first"});
  if (!receiver.started() || !sender.started()) return round;
  // Offer and answer are relayed strictly in turn, as the receiver cannot answer before it has the
  // offer. A side that stays silent for 30 s ends the round.
  auto offer = sender.read_line_starting("offer ", 30s);
  if (!offer || !receiver.write_line("offer " + *offer)) return round;
  auto answer = receiver.read_line_starting("answer ", 30s);
  if (!answer || !sender.write_line("answer " + *answer)) return round;
  // Both reports are read before either input is closed, since closing it is what lets a child
  // exit.
  auto received = collect(receiver);
  auto sent = collect(sender);
  receiver.close_input();
  sender.close_input();
  (void)receiver.wait(20s);
  (void)sender.wait(20s);

  const std::string expected = testing::transport::stream_sha256(bytes);
  // A key that never came reads as an empty string here and splits into no words, which the size
  // check below catches.
  const auto raw = words(received["raw"]);
  const auto session = words(received["session"]);
  if (raw.size() != 3 || session.size() != 3) {
    std::fprintf(stderr, "incomplete round: receiver %s / %s, sender %s\n", received["result"].c_str(),
                 received["raw-failed"].c_str(), sent["result"].c_str());
    return round;
  }
  // A rate counts only if both sides ended well and both runs delivered the full size with the
  // expected hash, so a fast but damaged transfer is not reported.
  round.ok = received["result"] == "ok" && sent["result"] == "ok" && raw[0] == std::to_string(bytes) &&
             session[0] == std::to_string(bytes) && raw[2] == expected && session[2] == expected;
  if (!round.ok) {
    std::fprintf(stderr, "round failed: receiver %s, sender %s, raw %s, session %s\n", received["result"].c_str(),
                 sent["result"].c_str(), received["raw"].c_str(), received["session"].c_str());
  }
  // Decimal megabytes, although the size is given in MiB: 104857600 bytes in 0.5 s are 209.7 MB/s.
  round.raw_mbps = static_cast<double>(bytes) / std::stod(raw[1]) / 1e6;
  round.session_mbps = static_cast<double>(bytes) / std::stod(session[1]) / 1e6;
  round.ratio = round.session_mbps / round.raw_mbps;
  // The children report KiB, so 51200 becomes 50 MiB. The peak covers the child's whole life:
  // warm-up, raw run and session together.
  round.sender_rss_mib = std::stod(sent["peak-rss-kib"]) / 1024;
  round.receiver_rss_mib = std::stod(received["peak-rss-kib"]) / 1024;
  round.sender_cpu = std::stod(sent["cpu-seconds"]);
  round.receiver_cpu = std::stod(received["cpu-seconds"]);
  return round;
}

std::string self_path() {
  char buffer[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. If it
  // fails, the plain program name is used.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("core_webrtc_bench");
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument is either a role, given by run_round when it starts this program again, or
  // the size in MiB for the parent.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "receiver" || mode == "sender") {
    const std::uint64_t bytes = argc > 2 ? std::stoull(argv[2]) : 0;
    async::Runtime runtime(2);
    testing::StdioSignaling signaling(runtime, mode);
    if (mode == "receiver") {
      runtime.block_on(run_receiver(signaling.connection(), bytes));
    } else {
      const bool raw_first = argc > 3 && std::string(argv[3]) == "raw-first";
      runtime.block_on(run_sender(signaling.connection(), bytes, raw_first));
    }
    // Printed after the coroutine has ended, so that the figures include all of its work.
    say_figures();
    return 0;  // once standard input has closed
  }

  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 100;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  if (!testing::namespaces_available()) {
    std::fprintf(stderr, "core_webrtc_bench: needs root, to make network namespaces\n");
    return 1;
  }
  testing::NetnsHosts hosts(2);
  if (!hosts.ok()) {
    std::fprintf(stderr, "core_webrtc_bench: %s\n", hosts.error().c_str());
    return 1;
  }
  const std::string self = self_path();
  const std::uint64_t bytes = mib << 20;
  std::printf("WebRTC transfer of one %llu MiB file between two test hosts (veth), %d rounds\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("%-6s %-14s %10s %10s %7s %12s %12s %9s %9s\n", "round", "first", "raw MB/s", "entry MB/s", "ratio",
              "sender MiB", "receiver MiB", "send CPU", "recv CPU");
  std::vector<double> raw, session, ratio, sender_rss, receiver_rss;
  for (int i = 0; i < rounds; ++i) {
    // Round 1 starts with the raw channel, round 2 with the entries, and so on, so that neither
    // gains steadily from running second.
    const bool raw_first = i % 2 == 0;
    const Round r = run_round(hosts, self, bytes, raw_first);
    // A failed round is shown but kept out of the medians.
    if (!r.ok) {
      std::printf("%-6d failed\n", i + 1);
      continue;
    }
    std::printf("%-6d %-14s %10.1f %10.1f %7.2f %12.1f %12.1f %8.2fs %8.2fs\n", i + 1,
                raw_first ? "raw" : "entries", r.raw_mbps, r.session_mbps, r.ratio, r.sender_rss_mib,
                r.receiver_rss_mib, r.sender_cpu, r.receiver_cpu);
    raw.push_back(r.raw_mbps);
    session.push_back(r.session_mbps);
    ratio.push_back(r.ratio);
    sender_rss.push_back(r.sender_rss_mib);
    receiver_rss.push_back(r.receiver_rss_mib);
  }
  // Without one good round there is nothing to sum up, and max_element below would yield an end
  // iterator that must not be dereferenced.
  if (ratio.empty()) return 1;
  // The ratio is the median of the per-round ratios, which can differ from the quotient of the two
  // median rates. The targets are only printed; missing them does not change the exit code.
  std::printf("medians: raw %.1f MB/s, through the entries %.1f MB/s; per round, the entries made %.2f of the raw "
              "rate (target >= 0.8); peak RSS sender %.1f MiB, receiver %.1f MiB (largest %.1f / %.1f; target <= 64)\n",
              median(raw), median(session), median(ratio), median(sender_rss), median(receiver_rss),
              *std::max_element(sender_rss.begin(), sender_rss.end()),
              *std::max_element(receiver_rss.begin(), receiver_rss.end()));
  return 0;
}
