// The send task against real receivers over HTTPS: the core's server with
// the receive test application, and a scripted peer for answers the core's
// server never gives. The program runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <quillvane/async/select.hpp>
#include <quillvane/crypto/hash.hpp>
#include <quillvane/http/client/v2.hpp>

#include "app/sending.hpp"
#include "send_task.hpp"
#include "support/netns.hpp"
#include "support/receive_support.hpp"
#include "support/scripted_peer.hpp"
#include "support/server_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/test_receiver.hpp"

namespace tallowmere_cli::app {
namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
namespace client = quillvane::http::client;
namespace fs = std::filesystem;
namespace hs = quillvane::http::server;
using namespace std::chrono_literals;
using quillvane::discovery::ChannelState;
using quillvane::discovery::DeviceChannel;
using quillvane::discovery::DeviceEntry;
using quillvane::discovery::DiscoveredDevice;
using quillvane::model::ProtocolType;
using testing::TestReceiver;

const std::shared_ptr<const storage::DeviceIdentity>& sender_identity() {
  static const auto identity = [] {
    auto made = storage::generate_device_identity("Sender", 53317);
    if (!made) throw std::runtime_error(made.error().text());
    return std::make_shared<const storage::DeviceIdentity>(std::move(*made));
  }();
  return identity;
}

DeviceEntry device_at(const std::string& alias, const std::string& fingerprint, std::uint16_t port,
                      ProtocolType protocol = ProtocolType::Https) {
  const DeviceChannel channel = DeviceChannel::Http({"127.0.0.1", port, protocol});
  DeviceEntry entry;
  entry.device = DiscoveredDevice{.alias = alias,
                                  .version = "2.2",
                                  .device_model = std::nullopt,
                                  .device_type = std::nullopt,
                                  .fingerprint = fingerprint,
                                  .channel = channel,
                                  .download = false};
  entry.channels.emplace(channel, ChannelState{});
  entry.visible = true;
  return entry;
}

std::string describe(const AppEvent& event) {
  const auto& value = event.value;
  if (const auto* reached = std::get_if<AppEvent::PeerReachable>(&value)) {
    const auto& observation = reached->observation;
    if (observation.is_failed()) return "PeerReachable Failed";
    return observation.kind == quillvane::discovery::ChannelObservation::Kind::Reachable ? "PeerReachable Reachable"
                                                                                        : "PeerReachable Untested";
  }
  if (const auto* accepted = std::get_if<AppEvent::SendAccepted>(&value))
    return fmt::format("SendAccepted {}", accepted->total_bytes);
  if (const auto* finished = std::get_if<AppEvent::SendFinished>(&value))
    return fmt::format("SendFinished {}", finished->success);
  if (const auto* log = std::get_if<AppEvent::Log>(&value))
    return fmt::format("Log {}{}", log->tag == LineTag::S ? "S " : "? ", log->text);
  return "other";
}

// The events of one send, in order, as text; "took" durations as "took _".
class SendEvents {
 public:
  explicit SendEvents(async::Runtime& runtime) : runtime_(runtime) {
    auto [tx, rx] = async::channel<AppEvent>(kAppEventCapacity);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  async::Sender<AppEvent> sender() const { return tx_; }

  // The next event within `timeout`, or nothing.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 20s) {
    auto got = runtime_.block_on(next_event(rx_, timeout));
    if (!got) return std::nullopt;
    std::string text = describe(*got);
    if (auto took = text.find(", took "); took != std::string::npos) text = text.substr(0, took) + ", took _)";
    return text;
  }
  // Every event up to and including SendFinished.
  std::vector<std::string> until_finished() {
    std::vector<std::string> events;
    while (auto event = next()) {
      events.push_back(*event);
      if (event->starts_with("SendFinished")) break;
    }
    return events;
  }

 private:
  static asio::awaitable<std::optional<AppEvent>> next_event(async::Receiver<AppEvent>& rx,
                                                            std::chrono::milliseconds timeout) {
    auto got = co_await async::select(rx, async::Deadline::after(timeout));
    if (got.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(got));
  }
  async::Runtime& runtime_;
  async::Sender<AppEvent> tx_;
  async::Receiver<AppEvent> rx_;
};

std::string sha256_of_file(const fs::path& path) {
  const std::string bytes = testing::read_file(path);
  return quillvane::crypto::write_lower_hex(quillvane::crypto::sha256_digest(std::string_view(bytes)));
}

class SendTask : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_PRIVATE_NETNS(); }

  fs::path make(const std::string& name, std::size_t size) {
    const fs::path path = files.path() / name;
    fs::create_directories(path.parent_path());
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + name.size()) % 26);
    testing::write_file(path, content);
    return path;
  }

  FileOffer offer_of(const std::vector<fs::path>& paths) {
    TerminalPrinter quiet = TerminalPrinter::new_quiet_printer();
    return build_file_offer(quiet, paths);
  }
  FileOffer text_offer(std::string text) {
    TerminalPrinter quiet = TerminalPrinter::new_quiet_printer();
    return build_text_offer(quiet, std::move(text));
  }

  // Starts the task; its events arrive on `events`.
  ActiveSend start(const DeviceEntry& device, FileOffer offer, SendEvents& events) {
    RunTasks run{runtime.executor(), tasks, events.sender()};
    auto host = dialable_channel(device);
    return start_send_task(run, sender_identity(), device, host.value_or(""), std::move(offer));
  }

  std::vector<std::string> send(const DeviceEntry& device, FileOffer offer) {
    SendEvents events(runtime);
    (void)start(device, std::move(offer), events);
    return events.until_finished();
  }

  void TearDown() override {
    tasks.close();
    runtime.block_on(tasks.wait());
  }

  async::Runtime runtime{2};
  async::TaskTracker tasks;
  testing::TempFolder files;
};

// ---- against the core's server ----

TEST_F(SendTask, AcceptedFilesAreUploadedInFileNameOrderAndArriveWhole) {
  TestReceiver receiver({});
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  const std::vector<fs::path> paths{make("b.bin", 300000), make("a.txt", 5), make("c.dat", 0)};
  const FileOffer offer = offer_of(paths);
  std::map<std::string, std::string> names;  // id to name
  for (const auto& [id, file] : offer.files) names[id] = file.file_name;

  const auto events = send(device_at("Receiver", receiver.identity().fingerprint, receiver.port()), offer);
  EXPECT_EQ(events, (std::vector<std::string>{"PeerReachable Reachable", "SendAccepted 300005",
                                              "Log S Receiver: Sent 3 files (300.0 KB, took _)",
                                              "SendFinished true"}));
  std::vector<std::string> order;
  for (const std::string& line : receiver.app().lines())
    if (line.starts_with("UploadStarted ")) order.push_back(names[line.substr(line.rfind(' ') + 1)]);
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "b.bin", "c.dat"}));
  for (const fs::path& path : paths) EXPECT_EQ(sha256_of_file(receiver.dir() / path.filename()), sha256_of_file(path));
  // The offer said who sends it.
  const auto prepare = receiver.app().last_prepare_copy();
  ASSERT_TRUE(prepare);
  EXPECT_EQ(prepare->info, storage::register_info(*sender_identity()));
  EXPECT_EQ(prepare->fingerprint, sender_identity()->fingerprint);
}

// Small files are read ahead in runs; a large file breaks a run, an empty
// one sits inside it, and more files than one run holds take several.
TEST_F(SendTask, ManySmallFilesWithALargeOneAmongThemAllArriveWhole) {
  TestReceiver receiver({});
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  std::vector<fs::path> paths;
  for (int i = 0; i < 150; ++i) paths.push_back(make(fmt::format("f{:03}.bin", i), (i * 37) % 3000));
  paths.push_back(make("f070-large.bin", 200000));
  const auto events = send(device_at("Receiver", receiver.identity().fingerprint, receiver.port()), offer_of(paths));
  ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
  EXPECT_TRUE(events[2].starts_with("Log S Receiver: Sent 151 files (")) << events[2];
  EXPECT_EQ(events[3], "SendFinished true");
  for (const fs::path& path : paths)
    EXPECT_EQ(sha256_of_file(receiver.dir() / path.filename()), sha256_of_file(path)) << path;
}

// A file no longer the size it was offered with is not sent from what was
// read ahead: it is read when its turn comes, and the receiver refuses the
// bytes it did not expect, as for any file that changed.
TEST_F(SendTask, ASmallFileThatGrewAfterTheOfferEndsTheSendAtItsTurn) {
  TestReceiver receiver({});
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  std::vector<fs::path> paths;
  for (int i = 0; i < 10; ++i) paths.push_back(make(fmt::format("f{:02}.bin", i), 100));
  const FileOffer offer = offer_of(paths);
  (void)make("f05.bin", 200);
  const auto events = send(device_at("Receiver", receiver.identity().fingerprint, receiver.port()), offer);
  ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
  EXPECT_TRUE(events[2].starts_with("Log S Receiver: Failed to upload f05.bin: ")) << events[2];
  EXPECT_EQ(events[3], "SendFinished false");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(sha256_of_file(receiver.dir() / paths[i].filename()), sha256_of_file(paths[i])) << paths[i];
}

TEST_F(SendTask, APartialAcceptanceSaysSoAndSendsOnlyThoseFiles) {
  TestReceiver receiver({});
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  receiver.app().set_decision([](const hs::ServerEvent::PrepareUpload& request) {
    std::set<std::string> chosen;
    for (const auto& [id, file] : *request.files)
      if (file.file_name != "two.txt") chosen.insert(id);
    return quillvane::receive_testing::Selection(chosen);
  });
  const auto events = send(device_at("Receiver", receiver.identity().fingerprint, receiver.port()),
                           offer_of({make("one.txt", 10), make("two.txt", 20), make("three.txt", 30)}));
  EXPECT_EQ(events, (std::vector<std::string>{"PeerReachable Reachable", "SendAccepted 40",
                                              "Log S Receiver: receiver accepted 2 of 3 files",
                                              "Log S Receiver: Sent 2 files (40 B, took _)", "SendFinished true"}));
  EXPECT_TRUE(fs::exists(receiver.dir() / "one.txt"));
  EXPECT_FALSE(fs::exists(receiver.dir() / "two.txt"));
}

TEST_F(SendTask, AMessageIsSentWhetherTheReceiverTakesItsFileOrNot) {
  TestReceiver receiver({});
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  const DeviceEntry device = device_at("Receiver", receiver.identity().fingerprint, receiver.port());
  EXPECT_EQ(send(device, text_offer("hello there")),
            (std::vector<std::string>{"PeerReachable Reachable", "SendAccepted 11", "Log S Receiver: Message sent",
                                      "SendFinished true"}));
  receiver.app().set_decision([](const auto&) { return quillvane::receive_testing::Selection(std::set<std::string>{}); });
  EXPECT_EQ(send(device, text_offer("shown from its preview")),
            (std::vector<std::string>{"PeerReachable Reachable", "Log S Receiver: Message sent", "SendFinished true"}));
  // A file is not a message: nothing taken is a refusal.
  EXPECT_EQ(send(device, offer_of({make("f.txt", 3)})),
            (std::vector<std::string>{"PeerReachable Reachable", "Log S Receiver: all files were declined",
                                      "SendFinished false"}));
}

TEST_F(SendTask, RefusalsByStatusHaveTheirOwnTexts) {
  const FileOffer offer = offer_of({make("f.txt", 3)});
  {
    TestReceiver receiver({});
    ASSERT_TRUE(receiver.ok()) << receiver.error();
    receiver.app().set_decision([](const auto&) { return quillvane::receive_testing::Selection(); });
    EXPECT_EQ(send(device_at("Receiver", receiver.identity().fingerprint, receiver.port()), offer),
              (std::vector<std::string>{"PeerReachable Reachable", "Log S Receiver: Declined", "SendFinished false"}));
  }
  {
    TestReceiver receiver({.alias = "Receiver", .port = 0, .pin = "1234"});
    ASSERT_TRUE(receiver.ok()) << receiver.error();
    const DeviceEntry device = device_at("Pinned", receiver.identity().fingerprint, receiver.port());
    EXPECT_EQ(send(device, offer), (std::vector<std::string>{"PeerReachable Reachable",
                                                             "Log S Pinned: PIN required (not supported by the CLI)",
                                                             "SendFinished false"}));
    // Three wrong PINs from this address, then every request is too many.
    auto wrong_pins = [&]() -> asio::awaitable<void> {
      auto http = client::create_client_v2(sender_identity()->key_pem, sender_identity()->cert_pem, std::nullopt,
                                           std::nullopt);
      for (int i = 0; i < 3; ++i) {
        quillvane::http::PrepareUploadRequestDtoV2 request{storage::register_info(*sender_identity()), offer.files};
        (void)co_await client::send_prepare_upload(*http, ProtocolType::Https, "127.0.0.1", receiver.port(),
                                                   std::nullopt, std::move(request), std::string("0000"),
                                                   async::CancelToken());
      }
    };
    runtime.block_on(wrong_pins());
    EXPECT_EQ(send(device, offer), (std::vector<std::string>{"PeerReachable Reachable",
                                                             "Log S Pinned: Too many requests", "SendFinished false"}));
  }
  {
    TestReceiver receiver({});
    ASSERT_TRUE(receiver.ok()) << receiver.error();
    receiver.app().set_hold_prepare(true);
    const DeviceEntry device = device_at("Receiver", receiver.identity().fingerprint, receiver.port());
    SendEvents first(runtime);
    (void)start(device, offer, first);
    ASSERT_TRUE(receiver.app().wait_for_prefix("PrepareUpload "));
    EXPECT_EQ(send(device, offer), (std::vector<std::string>{"PeerReachable Reachable",
                                                             "Log S Receiver: Blocked by another session",
                                                             "SendFinished false"}));
    ASSERT_TRUE(receiver.app().drop_held());
    EXPECT_EQ(first.until_finished().back(), "SendFinished false");
  }
}

TEST_F(SendTask, AReceiverThatCannotBeReachedOrIsNotTheOneDiscoveredIsAFailedChannel) {
  TestReceiver receiver({});
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  const FileOffer offer = offer_of({make("f.txt", 3)});
  // Another certificate than the one discovery saw: the pin refuses it.
  const auto impostor = send(device_at("Receiver", std::string(64, 'A'), receiver.port()), offer);
  ASSERT_EQ(impostor.size(), 3u);
  EXPECT_EQ(impostor[0], "PeerReachable Failed");
  EXPECT_TRUE(impostor[1].starts_with("Log S Receiver: ")) << impostor[1];
  EXPECT_EQ(impostor[2], "SendFinished false");
  EXPECT_EQ(receiver.app().count_prefix("PrepareUpload"), 0u);

  const std::uint16_t closed_port = receiver.port();
  receiver.vanish();
  const auto refused = send(device_at("Receiver", receiver.identity().fingerprint, closed_port), offer);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0], "PeerReachable Failed");
  EXPECT_EQ(refused[2], "SendFinished false");
}

TEST_F(SendTask, ADeviceWithoutChannelOrACancelBeforeTheRequestEndsAtOnce) {
  DeviceEntry nowhere = device_at("No\nwhere", std::string(64, 'B'), 1);
  nowhere.channels.clear();
  auto host = dialable_channel(nowhere);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().text(), "No where: No dialable address");
  EXPECT_EQ(send(nowhere, text_offer("x")),
            (std::vector<std::string>{"Log S No where: No dialable address", "SendFinished false"}));

  TestReceiver receiver({});
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  // The token fires before the task has sent anything.
  SendEvents events(runtime);
  FileOffer offer = text_offer("x");
  SendCancellation early = new_send_cancellation();
  early.token.cancel();
  SendJob job{sender_identity(),
              device_at("Receiver", receiver.identity().fingerprint, receiver.port()),
              offer.files,
              offer.sources,
              std::make_shared<std::atomic<std::uint64_t>>(0),
              early.token,
              early.cancelled_by_receiver,
              RunTasks{runtime.executor(), tasks, events.sender()}};
  tasks.spawn(runtime.executor(), send_target_task(std::move(job)));
  EXPECT_EQ(events.until_finished(), (std::vector<std::string>{"Log S Receiver: Cancelled", "SendFinished false"}));
  EXPECT_EQ(receiver.app().count_prefix("PrepareUpload"), 0u);
}

// ---- against a scripted peer ----

class ScriptedPeer : public SendTask {
 protected:
  void SetUp() override {
    SendTask::SetUp();
    if (IsSkipped()) return;
    script.emplace();
    ASSERT_TRUE(script->ok());
  }
  void TearDown() override {
    if (script) script->release();
    SendTask::TearDown();
    script.reset();
  }
  DeviceEntry peer() const {
    return device_at("Peer", quillvane::server_testing::server_identity().fingerprint, script->port());
  }
  void answer(std::uint16_t status, std::string body) { script->answer(status, std::move(body)); }

  std::optional<quillvane::server_testing::ScriptedPeer> script;
};

struct AnswerCase {
  std::uint16_t status;
  std::string body;
  std::string line;  // after "Peer: "
  friend std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.status << " " << c.body; }
};

class PrepareAnswer : public ScriptedPeer, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PrepareAnswer, EndsTheSendWithItsLine) {
  answer(GetParam().status, GetParam().body);
  EXPECT_EQ(send(peer(), offer_of({make("f.txt", 3)})),
            (std::vector<std::string>{"PeerReachable Reachable", "Log S Peer: " + GetParam().line,
                                      "SendFinished false"}));
  EXPECT_EQ(script->seen(), (std::vector<std::string>{"prepare"}));  // no upload, no cancel
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareAnswer,
    ::testing::Values(
        AnswerCase{200, R"({"sessionId":"s","files":{"not-offered":"t"}})", "Invalid prepare-upload response"},
        AnswerCase{200, R"({"sessionId":"s","files":{"{id}":""}})", "Invalid prepare-upload response"},
        AnswerCase{200, R"({"sessionId":"","files":{"{id}":"t"}})", "Invalid prepare-upload response"},
        AnswerCase{200, R"({"sessionId":"s","files":{}})", "Invalid prepare-upload response"},
        AnswerCase{201, R"({"sessionId":"s","files":{"{id}":"t"}})", "Invalid prepare-upload response"},
        // A peer's message is shown on one line, without control characters.
        AnswerCase{500, "{\"message\":\"Disk\\nfull\\u001b[2J\"}", "Request failed with status 500: Disk full[2J"},
        AnswerCase{500, "", "Request failed with status 500"},
        AnswerCase{418, R"({"other":1})", R"(Request failed with status 418: {"other":1})"}));

TEST_F(ScriptedPeer, AFailedUploadIsReportedAndTheSessionCancelled) {
  answer(200, R"({"sessionId":"s1","files":{"{id}":"t"}})");
  const FileOffer offer = offer_of({make("a.txt", 10), make("b.txt", 10)});
  const auto events = send(peer(), offer);
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[1], "SendAccepted 10");
  EXPECT_EQ(events[2], "Log S Peer: receiver accepted 1 of 2 files");
  EXPECT_TRUE(events[3].starts_with("Log S Peer: Failed to upload ")) << events[3];
  EXPECT_EQ(events[4], "SendFinished false");
  const auto seen = script->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].starts_with("upload "));
  EXPECT_EQ(seen[2], "cancel s1");
}

TEST_F(ScriptedPeer, ACancelDuringAnUploadAsksThePeerToCancelUnlessThePeerCancelled) {
  answer(200, R"({"sessionId":"s2","files":{"{id}":"t"}})");
  script->hold_uploads();
  // Big enough that the unread body fills every buffer on the way.
  const fs::path big = make("big.bin", 48u << 20);
  for (const bool by_receiver : {false, true}) {
    const std::size_t before = script->seen().size();
    SendEvents events(runtime);
    ActiveSend active = start(peer(), offer_of({big}), events);
    EXPECT_EQ(events.next(), "PeerReachable Reachable");
    EXPECT_EQ(events.next(), fmt::format("SendAccepted {}", 48u << 20));
    ASSERT_TRUE(quillvane::server_testing::wait_until(
        [&] { return active.progress->load() > 0 && script->seen().size() >= before + 2; }));
    if (by_receiver) active.cancelled_by_receiver->store(true);
    active.cancel.cancel();
    const auto rest = events.until_finished();
    if (by_receiver) {
      EXPECT_EQ(rest, (std::vector<std::string>{"Log S Peer: Cancelled by receiver (0 file(s) sent)",
                                                "SendFinished false"}));
      EXPECT_EQ(script->seen().size(), before + 2);  // its prepare and upload, no cancel
    } else {
      EXPECT_EQ(rest, (std::vector<std::string>{"Log S Peer: Cancelled (0 file(s) sent)", "SendFinished false"}));
      EXPECT_EQ(script->seen().size(), before + 3);
      EXPECT_EQ(script->seen().back(), "cancel s2");
    }
  }
}

// A file the receiver had whole when the cancel came counts as sent, as the
// receiver keeps it: the upload is given its answer before it is stopped.
TEST_F(ScriptedPeer, AFileTheReceiverTookAsTheCancelCameCountsAsSent) {
  answer(200, R"({"sessionId":"s4","files":{"{id}":"t"}})");
  script->take_uploads_at_cancel();
  SendEvents events(runtime);
  ActiveSend active = start(peer(), offer_of({make("whole.txt", 10)}), events);
  EXPECT_EQ(events.next(), "PeerReachable Reachable");
  EXPECT_EQ(events.next(), "SendAccepted 10");
  ASSERT_TRUE(quillvane::server_testing::wait_until([&] { return script->seen().size() >= 2; }));
  active.cancel.cancel();
  EXPECT_EQ(events.until_finished(),
            (std::vector<std::string>{"Log S Peer: Cancelled (1 file(s) sent)", "SendFinished false"}));
  EXPECT_EQ(script->seen().back(), "cancel s4");
}

// A receiver that stops taking the body: once it has taken no byte for the
// stall limit the send fails with a line that says so, and asks it to cancel.
TEST_F(ScriptedPeer, AReceiverThatTakesNoDataEndsTheSendWithinTheLimit) {
  testing::ScopedEnv env({}, {{"TALLOWMERE_STALL_TIMEOUT_MS", "1500"}});
  answer(200, R"({"sessionId":"s3","files":{"{id}":"t"}})");
  script->hold_uploads();
  const fs::path big = make("big.bin", 48u << 20);
  SendEvents events(runtime);
  ActiveSend active = start(peer(), offer_of({big}), events);
  EXPECT_EQ(events.next(), "PeerReachable Reachable");
  EXPECT_EQ(events.next(), fmt::format("SendAccepted {}", 48u << 20));
  EXPECT_EQ(events.until_finished(),
            (std::vector<std::string>{"Log S Peer: Receiver took no data for 1s (0 file(s) sent)", "SendFinished false"}));
  EXPECT_EQ(script->seen().back(), "cancel s3");
}

// ---- what the prepare-upload outcome says about the channel ----

TEST(Reachability, AnAnswerOfAnyKindIsReachableAFailedExchangeIsNot) {
  using client::ClientError;
  using client::TransportKind;
  using quillvane::Error;
  auto of = [](ClientError error) {
    return reachability_from_prepare(client::ClientResult<client::PrepareUploadOutcome>(std::unexpected(error)));
  };
  using Observation = quillvane::discovery::ChannelObservation;
  EXPECT_EQ(reachability_from_prepare(client::PrepareUploadOutcome{std::nullopt, 204}), Observation::reachable());
  EXPECT_EQ(of(ClientError::status_code({403, "Rejected"})), Observation::reachable());
  EXPECT_EQ(of(ClientError::transport(TransportKind::Body, Error("cut"))), Observation::reachable());
  EXPECT_EQ(of(ClientError::transport(TransportKind::Decode, Error("junk"))), Observation::reachable());
  const auto refused = ClientError::transport(TransportKind::Connect, Error("Connection refused"));
  EXPECT_EQ(of(refused), Observation::failed(refused.text()));
  EXPECT_EQ(of(ClientError::transport(TransportKind::Timeout, Error("late"))), Observation::failed("late"));
  EXPECT_EQ(of(ClientError::json(Error("j"))), std::nullopt);
  EXPECT_EQ(of(ClientError::io(Error("i"))), std::nullopt);
  EXPECT_EQ(of(ClientError::other(Error("o"))), std::nullopt);
  EXPECT_EQ(of(ClientError::cancelled()), std::nullopt);
}

}  // namespace
}  // namespace tallowmere_cli::app
