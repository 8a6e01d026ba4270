// The bridge's handlers on an App with no services behind it: which requests
// may wait for the front end, the answers, the end of a receive, and the
// checks of a send. Events are read from a pipe in place of standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <quillvane/async/runtime.hpp>

#include "app/desktop/bridge.hpp"
#include "app/desktop/texts.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli::desktop {
namespace {

namespace async = quillvane::async;
namespace fs = std::filesystem;
namespace server = quillvane::http::server;
using quillvane::model::FileDto;
using Reply = async::OneshotReceiver<std::optional<std::set<std::string>>>;

// The id is what an accepted reply lists. A type of text/plain together with a preview makes the
// file a text message, as the test with the cleaned message uses it.
FileDto file(std::string id, std::string name, std::uint64_t size, std::string type = "application/octet-stream",
             std::optional<std::string> preview = std::nullopt) {
  return FileDto{.id = id, .file_name = name, .size = size, .file_type = type, .preview = preview};
}

// Keys each file by its own id, so ids have to differ for the map to keep the full count.
server::FileMap files_of(std::vector<FileDto> files) {
  server::FileMap map;
  for (FileDto& f : files) map.emplace(f.id, std::move(f));
  return map;
}

// Files of one byte each, so count is also the total size: numbered(2) gives f0 and f1, named n0
// and n1, with 2 bytes in all.
server::FileMap numbered(std::size_t count) {
  std::vector<FileDto> files;
  for (std::size_t i = 0; i < count; ++i) files.push_back(file(fmt::format("f{}", i), fmt::format("n{}", i), 1));
  return files_of(std::move(files));
}

// Calls the handlers directly and reads back what they print. A test acts, then compares lines()
// with the exact JSON expected; replies to the network side come through the Reply that request()
// returns.
class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    // Non-blocking, so that lines() ends on an empty pipe instead of waiting for more. A
    // constructor cannot use the ASSERT macros, hence the abort.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    // The output is redirected before the App is built, so no event from here on reaches the real
    // standard output.
    event_output().set_fd(fds[1]);
    auto [tx, rx] = async::channel<app::AppEvent>(app::kAppEventCapacity);
    // Kept as a member so that the channel stays open while the App holds its sending side.
    events_rx = std::move(rx);
    auto identity = std::make_shared<storage::DeviceIdentity>();
    identity->alias = "Here";
    identity->fingerprint = "OWN";
    // The App is in an optional because its setup needs the pipe, the channel and the identity,
    // which are made in this body. The paired store starts empty.
    app.emplace(app::build_app(app::AppSetup{
        .settings = storage::Settings{folder.path() / "config", folder.path() / "in",
                                      storage::PairedStore(folder.path() / "paired-v2.json", {}), identity},
        .printer = TerminalPrinter::new_quiet_printer(),
        .executor = runtime.executor(),
        .events_tx = std::move(tx),
    }));
  }
  // Tasks are aborted and waited for first, so none of them can write to the pipe once it is
  // closed. The output then goes back to standard output, since event_output() is not part of the
  // App and outlives the test.
  ~Bridge() override {
    app->run.tasks.tracker.abort();
    app->run.tasks.tracker.close();
    runtime.block_on(app->run.tasks.tracker.wait());
    event_output().set_fd(STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
  }

  // The lines written since the last call.
  std::vector<std::string> lines() {
    std::string out;
    char buffer[65536];
    // Ends when the empty pipe makes read return -1. Reading also removes the data, so a bare call
    // to lines() discards events a test does not care about.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    std::vector<std::string> split;
    // Only text closed by a newline counts: "a\nb\nc" would give "a" and "b", and the rest would
    // be dropped.
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
      split.push_back(out.substr(start, end - start));
    return split;
  }

  // Plays the network server: offers an upload to the bridge and returns the end on which the
  // answer arrives. Without a certificate the event has no fingerprint of its own, although the
  // sender's info still states "PEER".
  Reply request(server::FileMap files, bool with_certificate = true, const std::string& session = "s1",
                const std::string& alias = "Phone") {
    auto [reply_tx, reply_rx] = async::oneshot<std::optional<std::set<std::string>>>();
    server::ServerEvent::PrepareUpload offered{
        .session_id = session,
        .sender = server::PeerAddress{quillvane::util::Ipv4Address{{192, 168, 1, 9}}, std::nullopt},
        .info = quillvane::http::RegisterDtoV2{.alias = alias,
                                               .version = "2.2",
                                               .device_model = std::nullopt,
                                               .device_type = std::nullopt,
                                               .fingerprint = "PEER",
                                               .port = 53317,
                                               .protocol = quillvane::model::ProtocolType::Https,
                                               .download = false},
        .fingerprint = with_certificate ? std::optional<std::string>("PEER") : std::nullopt,
        .files = std::make_shared<const server::FileMap>(std::move(files)),
        .reply = std::move(reply_tx),
    };
    // True for refused requests too: it says that the event was handled, not that it was accepted.
    EXPECT_TRUE(emit_incoming(*app, server::ServerEvent(std::move(offered))));
    // reply_rx is a structured binding, which a return statement does not move by itself.
    return std::move(reply_rx);
  }

  // Builds the expected line as text, with its keys in alphabetical order. The message is inserted
  // as it is, so a caller has to pass it already escaped for JSON.
  static std::string transfer(std::string_view direction, std::string_view state, std::string_view message,
                              std::uint64_t bytes, std::uint64_t total) {
    return fmt::format(R"({{"bytes":{},"direction":"{}","message":"{}","state":"{}","total":{},"type":"transfer"}})",
                       bytes, direction, message, state, total);
  }
  static std::string error(std::string_view operation, std::string_view message) {
    return fmt::format(R"({{"message":"{}","operation":"{}","type":"error"}})", message, operation);
  }

  // Declared first and so destroyed last: the App uses its executor, and the folder too has to
  // outlive the App.
  async::Runtime runtime;
  testing::TempFolder folder;
  int fds[2] = {-1, -1};
  async::Receiver<app::AppEvent> events_rx;
  std::optional<app::App> app;
};

TEST_F(Bridge, RefusesRequestsThatCannotWaitForTheFrontEndWithoutATrace) {
  // This is 2^63. Two such sizes add up to 2^64, which would wrap to 0 in 64 bits.
  const std::uint64_t half = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
  struct Case {
    const char* what;
    server::FileMap files;
    bool certificate;
  };
  const std::vector<Case> refused{
      {"no client certificate", numbered(1), false},
      {"no file", {}, true},
      {"257 files", numbered(257), true},
      {"sizes past 64 bits", files_of({file("a", "a", half), file("b", "b", half)}), true},
  };
  for (const Case& c : refused) {
    Reply reply = request(c.files, c.certificate);
    // The outer optional says whether an answer has come, the inner one whether it accepts. A
    // refusal is therefore an answer that holds nullopt.
    auto answer = reply.try_receive();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(*answer, std::nullopt) << c.what;
    EXPECT_FALSE(app->incoming.pending) << c.what;
    EXPECT_TRUE(lines().empty()) << c.what;
  }

  // 256 files of sizes that just fit wait for an answer; a second request
  // meanwhile is refused.
  server::FileMap most = numbered(255);
  // 255 files of one byte and this one add up to exactly the largest 64-bit value, and to 256
  // files, so both limits are met at once.
  most.emplace("big", file("big", "big", std::numeric_limits<std::uint64_t>::max() - 255));
  Reply waiting = request(most, true, "s1");
  EXPECT_FALSE(waiting.try_receive());
  ASSERT_TRUE(app->incoming.pending);
  const std::vector<std::string> incoming = lines();
  ASSERT_EQ(incoming.size(), 1u);
  // The size must appear with all its digits as an integer. Only the start is compared, because
  // 255 more files follow.
  EXPECT_TRUE(incoming[0].starts_with(R"({"alias":"Phone","files":[{"name":"big","size":18446744073709551360},)"))
      << incoming[0];
  Reply second = request(numbered(1), true, "s2");
  auto answer = second.try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  // The refused second request must not replace the first, which can still be answered.
  EXPECT_EQ(app->incoming.pending->session_id, "s1");
  EXPECT_TRUE(lines().empty());
}

TEST_F(Bridge, AnswersThePendingRequestByItsId) {
  // Nothing is pending yet. The call returns true all the same: a wrong answer is reported as an
  // event and does not count as a failure of the call.
  ASSERT_TRUE(desktop_answer(*app, "s1", true));
  EXPECT_EQ(lines(), (std::vector<std::string>{error("answer", texts::kRequestEnded)}));

  // Both the name and the alias hold a byte that is not valid UTF-8. It is shown as the
  // replacement character, so the line stays valid JSON.
  Reply reply = request(files_of({file("1", "caf\xe9.txt", 5), file("2", "b.bin", 7)}), true, "s1", "Ph\xffone");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"alias":"Ph�one","files":[{"name":"b.bin","size":7},{"name":"caf�.txt","size":5}],)"
                         R"("id":"s1","type":"incoming"})"}));
  // An answer for another id must leave the pending request as it was, so that the right answer
  // can still follow.
  ASSERT_TRUE(desktop_answer(*app, "s2", true));
  EXPECT_EQ(lines(), (std::vector<std::string>{error("answer", texts::kRequestChanged)}));
  ASSERT_TRUE(app->incoming.pending);

  // The total is 5 + 7 = 12 bytes, with none received yet. The reply lists the ids of the accepted
  // files, not their names.
  ASSERT_TRUE(desktop_answer(*app, "s1", true));
  EXPECT_EQ(lines(), (std::vector<std::string>{transfer("receive", "active", texts::kReceiveActive, 0, 12)}));
  auto accepted = reply.try_receive();
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ(**accepted, (std::set<std::string>{"1", "2"}));
  ASSERT_TRUE(app->incoming.receive);
  EXPECT_TRUE(desktop_busy(*app));
  // The request was used up by the first answer, so a late refusal cannot stop the receive that is
  // running.
  ASSERT_TRUE(desktop_answer(*app, "s1", false));
  EXPECT_EQ(lines(), (std::vector<std::string>{error("answer", texts::kRequestEnded)}));

  // The receive ends: completed only when every file came and the sender did
  // not cancel.
  app->incoming.receive->done = 2;
  // The counters are set by hand, as no upload runs here. With 2 of 2 files the result depends on
  // the second argument, whether the sender cancelled; with 1 of 2 it fails even without a cancel,
  // and reports the 5 bytes that came.
  app->incoming.receive->completed_bytes = 12;
  emit_receive_finished(*app->incoming.receive, false);
  emit_receive_finished(*app->incoming.receive, true);
  app->incoming.receive->done = 1;
  app->incoming.receive->completed_bytes = 5;
  emit_receive_finished(*app->incoming.receive, false);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         transfer("receive", "completed", "Arquivos de Ph�one salvos na pasta de recebimento.", 12, 12),
                         transfer("receive", "failed", texts::kReceiveFailed, 12, 12),
                         transfer("receive", "failed", texts::kReceiveFailed, 5, 12)}));
}

TEST_F(Bridge, RejectsDeclinesAndAcceptsATextAsTheCleanedMessage) {
  Reply rejected = request(numbered(2));
  (void)lines();
  ASSERT_TRUE(desktop_answer(*app, "s1", false));
  EXPECT_EQ(lines(), (std::vector<std::string>{transfer("receive", "declined", texts::kReceiveDeclined, 0, 0)}));
  auto refused = rejected.try_receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::nullopt);
  EXPECT_FALSE(desktop_busy(*app));

  // Covers the cleaning step by step: \r\n becomes one newline, the escape character goes but its
  // "[2J" stays, the tab is kept, and the last \r becomes a newline.
  const std::string text = "Ol\xc3\xa1\r\nmundo\x1b[2J\tfim\r";
  Reply message = request(files_of({file("t", "t.txt", text.size(), "text/plain", text)}), true, "s2");
  EXPECT_EQ(lines().size(), 1u);  // a text waits for the front end like any request
  ASSERT_TRUE(desktop_answer(*app, "s2", true));
  EXPECT_EQ(lines(), (std::vector<std::string>{transfer("receive", "completed", "Olá\\nmundo[2J\\tfim\\n", 0, 0)}));
  auto taken = message.try_receive();
  ASSERT_TRUE(taken && *taken);
  // Accepted with an empty set: the text came with the request, so no file is left to upload and
  // no receive begins.
  EXPECT_TRUE((*taken)->empty());
  EXPECT_FALSE(app->incoming.receive);

  // A requester that is gone before the answer.
  { Reply gone = request(numbered(1), true, "s3"); }
  (void)lines();
  // The receiving end was destroyed with its block, so the acceptance reaches nobody and is
  // reported as a failed receive.
  ASSERT_TRUE(desktop_answer(*app, "s3", true));
  EXPECT_EQ(lines(), (std::vector<std::string>{transfer("receive", "failed", texts::kRequestEnded, 0, 0)}));

  // The sender withdraws its request.
  Reply withdrawn = request(numbered(1), true, "s4");
  (void)lines();
  // Naming another session is handled without an event and leaves s4 pending.
  EXPECT_TRUE(emit_incoming(*app, server::ServerEvent(server::ServerEvent::PendingAborted{"other"})));
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(emit_incoming(*app, server::ServerEvent(server::ServerEvent::PendingAborted{"s4"})));
  EXPECT_EQ(lines(), (std::vector<std::string>{transfer("receive", "failed", texts::kRequestWithdrawn, 0, 0)}));
  EXPECT_FALSE(app->incoming.pending);
}

TEST_F(Bridge, ChecksASendsPathsBeforeItsDevice) {
  const fs::path files = folder.path() / "files";
  fs::create_directories(files);
  std::vector<std::string> existing;
  // One file more than a send may hold; all_but_one below has the 256 that pass.
  for (int i = 0; i < 257; ++i) {
    const fs::path path = files / fmt::format("f{}.txt", i);
    testing::write_file(path, "x");
    existing.push_back(path.string());
  }
  fs::create_symlink(files / "f0.txt", files / "link.txt");
  const std::vector<std::string> all_but_one(existing.begin(), existing.end() - 1);
  // An error about the device means that the paths passed, since no device "PEER" is known here.
  // The link to a regular file passes; a folder, a relative path and a missing file do not.
  const std::vector<std::pair<std::vector<std::string>, std::string_view>> cases{
      {{}, texts::kSendFiles},
      {{files.string()}, texts::kSendFiles},
      {{"f0.txt"}, texts::kSendFiles},
      {{(files / "missing").string()}, texts::kSendFiles},
      // The part before the NUL names a file; the whole name does not.
      {{existing[0] + std::string("\0.exe", 5)}, texts::kSendFiles},
      {{existing[1] + std::string(1, '\0')}, texts::kSendFiles},
      {existing, texts::kSendFiles},
      {all_but_one, texts::kSendDevice},
      {{(files / "link.txt").string()}, texts::kSendDevice},
  };
  for (const auto& [paths, message] : cases) {
    ASSERT_TRUE(desktop_send(*app, "PEER", paths));
    EXPECT_EQ(lines(), (std::vector<std::string>{error("send", message)})) << paths.size();
  }
  // Kept in a variable so that the requester is still there during the send. The path is good and
  // the device unknown, so the busy error shows that a pending request is checked before the
  // device.
  Reply waiting = request(numbered(1));
  (void)lines();
  ASSERT_TRUE(desktop_send(*app, "PEER", {existing[0]}));
  EXPECT_EQ(lines(), (std::vector<std::string>{error("send", texts::kSendBusy)}));
}

}  // namespace
}  // namespace tallowmere_cli::desktop
