// Incoming requests and received files as the loop handles them: the
// server's events are built here and handed to the app as the server would,
// and the files are written by the test in the server's place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <quillvane/async/race.hpp>
#include <quillvane/async/runtime.hpp>

#include "app/interactive.hpp"
#include "app/receive.hpp"
#include "app/state.hpp"
#include "app/status.hpp"
#include "app/transfer_limits.hpp"
#include "app/upload_outcomes.hpp"
#include "support/active_send.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"
#include "terminal/text.hpp"

namespace tallowmere_cli::app {
namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
namespace fs = std::filesystem;
namespace server = quillvane::http::server;
using namespace std::chrono_literals;
using quillvane::model::FileDto;
using Reply = async::OneshotReceiver<std::optional<std::set<std::string>>>;
using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::KeyEventKind;
using terminal::KeyModifiers;

constexpr const char* kPeer = "AAAA0000";  // the sender's fingerprint
const KeyEvent kCtrlC{KeyCode::of_char(U'c'), KeyModifiers{false, true, false}, KeyEventKind::Press};

// Builds one offered file. Without `preview` it stands for an ordinary file. A test that wants a
// text message passes a text type and the text itself as the preview.
FileDto file(std::string id, std::string name, std::uint64_t size, std::string type = "application/octet-stream",
             std::optional<std::string> preview = std::nullopt) {
  return FileDto{.id = id, .file_name = name, .size = size, .file_type = type, .preview = preview};
}

// The result is keyed by each file's own id, so a test has to give its files different ids. Two
// files with one id would leave a single entry, and the counts in the prompt would no longer
// match.
FileMap files_of(std::vector<FileDto> files) {
  FileMap map;
  for (FileDto& f : files) map.emplace(f.id, std::move(f));
  return map;
}

// The last octet alone tells peers apart: offers come from 12, while the cancel test uses 13 for
// the receiver of the running send and 14 for a stranger.
server::PeerAddress peer_at(std::uint8_t last) {
  return server::PeerAddress{quillvane::util::Ipv4Address{{198, 18, 0, last}}, std::nullopt};
}

// An App with no services behind it: its printer writes into a string, its
// destination and paired-devices file are in a temporary folder, and the
// test reads what its tasks post.
class Receiving : public ::testing::Test {
 protected:
  // The app gets the sending end of the event channel and the fixture keeps the receiving end, so
  // no loop runs unless a test builds one. The destination lies two levels below the temporary
  // folder and is not made here, which lets tests see that accepting a request makes it with its
  // parent.
  Receiving() {
    auto [tx, rx] = async::channel<AppEvent>(kAppEventCapacity);
    events_rx = std::move(rx);
    auto identity = std::make_shared<storage::DeviceIdentity>();
    identity->alias = "Here";
    identity->fingerprint = "OWN";
    // The printer asks for the width through a lambda that reads the member, so a test may set
    // `width` after construction and the next output follows it. The lambda holds `this`, which is
    // why the app must not outlive the fixture.
    app.emplace(build_app(AppSetup{
        .settings = storage::Settings{folder.path() / "config", folder.path() / "Downloads" / "in",
                                      storage::PairedStore(folder.path() / "paired-v2.json", {}), identity},
        .printer = TerminalPrinter(out, [this] { return width; }),
        .executor = runtime.executor(),
        .events_tx = std::move(tx),
    }));
  }
  // Tasks may still use the app, the output string or the folder, so they are ended while every
  // member is alive: abort them, close the tracker to new ones, then wait until none is left. Left
  // running, a task could touch members already destroyed.
  ~Receiving() override {
    app->run.tasks.tracker.abort();
    app->run.tasks.tracker.close();
    runtime.block_on(app->run.tasks.tracker.wait());
  }

  fs::path destination() const { return app->run.settings.destination; }
  std::set<std::string> names() const { return testing::names_in(destination()); }

  // Runs one event to its end on the runtime before returning, so a test can check the app's state
  // right after it. The result says whether the loop should quit: true comes from Ctrl+C with
  // nothing left to decline or cancel, false from the other keys pressed here.
  bool handle(AppEvent event) { return runtime.block_on(handle_app_event(*app, std::move(event))); }
  void server_event(server::ServerEvent event) { (void)handle(AppEvent::Server{std::move(event)}); }
  bool press(char32_t c) {
    return handle(AppEvent::Key{KeyEvent{KeyCode::of_char(c), {}, KeyEventKind::Press}});
  }

  // A prepare-upload request as the server hands it over; the reply the
  // peer would get is returned.
  Reply request(const std::string& alias, FileMap files, bool with_certificate = true,
                const std::string& session = "s1") {
    // `reply` is a structured binding, and returning one by name does not move it. The explicit
    // std::move hands the receiving end over to the caller.
    auto [offered, reply] = prepare_upload(alias, std::move(files), with_certificate, session);
    server_event(server::ServerEvent(std::move(offered)));
    return std::move(reply);
  }
  // The same request taken as the desktop bridge takes it.
  Reply desktop_request(const std::string& alias, FileMap files) {
    // Always with a certificate, so a test that finds the request waiting knows that the policy
    // made it wait and not a missing proof.
    auto [offered, reply] = prepare_upload(alias, std::move(files), true, "s1");
    (void)take_incoming_request(*app, std::move(offered), RequestPolicy::Desktop);
    return std::move(reply);
  }
  // Builds the event and the channel its answer comes back on. The event carries the sending end
  // and the caller holds the receiving end, so destroying the returned Reply plays a peer that no
  // longer waits.
  static std::pair<server::ServerEvent::PrepareUpload, Reply> prepare_upload(const std::string& alias, FileMap files,
                                                                             bool with_certificate,
                                                                             const std::string& session) {
    auto [reply_tx, reply_rx] = async::oneshot<std::optional<std::set<std::string>>>();
    // The fingerprint appears twice: in `info` it is what the sender says of itself and is always
    // kPeer, while the event's own `fingerprint` is filled only with a certificate. Tests for
    // unproven senders depend on the first being there without the second.
    server::ServerEvent::PrepareUpload offered{
        .session_id = session,
        .sender = peer_at(12),
        .info = quillvane::http::RegisterDtoV2{.alias = alias,
                                               .version = "2.2",
                                               .device_model = std::nullopt,
                                               .device_type = std::nullopt,
                                               .fingerprint = kPeer,
                                               .port = 53317,
                                               .protocol = quillvane::model::ProtocolType::Https,
                                               .download = false},
        .fingerprint = with_certificate ? std::optional<std::string>(kPeer) : std::nullopt,
        .files = std::make_shared<const server::FileMap>(std::move(files)),
        .reply = std::move(reply_tx),
    };
    return {std::move(offered), std::move(reply_rx)};
  }

  // An upload of the active receive starts; the target the app answered, if any.
  std::optional<server::UploadTarget> upload(const std::string& file_id, const std::string& session = "s1") {
    // The description comes from the active receive when it knows the id, whatever session the
    // caller names. Otherwise an empty file named after its id stands in, so that the event can be
    // built even when no receive is active and the app is expected to refuse.
    const FileDto described = app->incoming.receive && app->incoming.receive->files->contains(file_id)
                                  ? app->incoming.receive->files->at(file_id)
                                  : file(file_id, file_id, 0);
    auto [reply_tx, reply_rx] = async::oneshot<server::UploadTarget>();
    server::ServerEvent::UploadStarted started{
        .session_id = session,
        .file_id = file_id,
        .file = std::make_shared<const FileDto>(described),
        .reply = std::move(reply_tx)};
    server_event(server::ServerEvent(std::move(started)));
    // The event has been handled completely by now, so the answer is either there or its sender
    // was dropped. Nothing is waited for: no target at this point means the app refused the
    // upload.
    auto target = reply_rx.try_receive();
    if (!target) return std::nullopt;
    return std::move(*target);
  }

  // Writes `bytes` where the target says, as the server's writer would
  // (the path written to is returned)...
  static fs::path write(server::UploadTarget& target, const std::string& bytes) {
    // Expects a target that writes to a file; std::get throws on another kind. If the app follows
    // running counts, the whole size is reported as one count, and the sender is then dropped
    // because no more bytes will come.
    auto& destination = std::get<server::UploadTarget::File>(target.kind);
    testing::write_file(destination.path, bytes);
    if (destination.progress) (void)destination.progress->try_send(bytes.size());
    destination.progress.reset();
    return destination.path;
  }
  // ... and reports the outcome.
  static void finish(server::UploadTarget& target, std::optional<std::string> error = std::nullopt,
                     UploadFailure::Kind kind = UploadFailure::Kind::Failed) {
    // An empty `failure` reports success, so `kind` matters only together with an error text.
    // ChecksumMismatch is the kind after which the tests let the same file be uploaded again.
    std::optional<UploadFailure> failure;
    if (error) failure = UploadFailure{.kind = kind, .text = std::move(*error)};
    (void)std::get<server::UploadTarget::File>(target.kind).done.send(std::move(failure));
  }
  static fs::path write_and_finish(server::UploadTarget& target, const std::string& bytes,
                                   std::optional<std::string> error = std::nullopt,
                                   UploadFailure::Kind kind = UploadFailure::Kind::Failed) {
    // The returned path is that of the temporary file. Once the outcome is handled, a whole file
    // has moved to its final name and a failed one is gone, so tests use this path for its name
    // and folder and not to read it back.
    const fs::path written = write(target, bytes);
    finish(target, std::move(error), kind);
    return written;
  }

  // Handles the end of the oldest upload once its outcome has come, as the
  // loop does.
  void handle_outcome() {
    // A fatal assertion in a helper leaves the helper, not the test that called it. After such a
    // failure the test goes on with the outcome unhandled, and the checks that follow it fail too.
    ASSERT_FALSE(app->uploads.empty()) << "no upload is followed";
    // Two optionals are nested here with different meanings. The outer one is empty when the
    // server's side went away without an outcome; the inner one is empty when the upload succeeded
    // and holds the failure otherwise.
    auto next = [this]() -> asio::awaitable<std::optional<std::optional<UploadFailure>>> {
      co_return co_await app->uploads.oldest().receive();
    };
    // The deadline turns an outcome that never comes into a failed test after 5 seconds instead of
    // a run that hangs.
    auto got = runtime.block_on(async::race(next(), async::Deadline::after(5s)));
    ASSERT_EQ(got.winner, async::RaceWinner::Operation) << "no outcome came";
    ASSERT_TRUE(got.value);
    (void)handle(AppEvent(app->uploads.settle_oldest(std::move(*got.value))));
  }

  // Sends the session's end through the general event handler, which hands nothing back but the
  // quit flag. Tests that need the finished receive itself call handle_server_event directly.
  void session_ended(bool cancelled_by_sender, const std::string& session = "s1") {
    server_event(server::ServerEvent(server::ServerEvent::SessionEnded{session, cancelled_by_sender}));
  }

  // Everything printed since `out` was last cleared, as a terminal would show it. How long a
  // receive took differs from run to run, so that part is replaced: "(11 B, took 0s)" becomes "(11
  // B, took _)" and can be compared exactly.
  std::vector<std::string> lines() {
    std::vector<std::string> shown = testing::terminal_lines(out.str());
    static const std::regex took(R"(, took [0-9hms ]+\))");
    for (std::string& line : shown) line = std::regex_replace(line, took, ", took _)");
    return shown;
  }
  // Gives an empty string when nothing was printed, so a comparison fails with a readable message
  // instead of reading past the end.
  std::string last_line() {
    auto shown = lines();
    return shown.empty() ? std::string() : shown.back();
  }

  // The order of the members matters, since they are destroyed from the last to the first: the app
  // goes before the channel, the output string and the folder it uses, and the runtime that
  // carries its tasks goes last.
  async::Runtime runtime;
  testing::TempFolder folder;
  std::ostringstream out;
  std::uint16_t width = 120;
  async::Receiver<AppEvent> events_rx;
  std::optional<App> app;
};

TEST_F(Receiving, APromptListsAtMostTwentyFilesLargestFirstAndOffersPairingOnlyWithACertificate) {
  std::vector<FileDto> many;
  for (int i = 1; i <= 25; ++i) many.push_back(file(fmt::format("id{}", i), fmt::format("f{}.bin", i), i * 1000u));
  // The alias tries to break the layout: its line feed is shown as a space and its escape byte is
  // dropped, so what remains of the clear-screen sequence is the harmless text "[2J".
  Reply reply = request("Lap\ntop\x1b[2J", files_of(many));
  std::vector<std::string> expected{"R Lap top[2J", "  ", "  Files (25, 325.0 KB):"};
  for (int i = 25; i >= 6; --i) expected.push_back(fmt::format("    f{}.bin ({}.0 KB)", i, i));
  expected.insert(expected.end(), {"    ... and 5 more", "  ", "  Accept? Y/N/P (P = accept and pair)"});
  EXPECT_EQ(lines(), expected);
  // The prompt alone decides nothing. The request stays in `pending` with the host and fingerprint
  // that a later answer and pairing use.
  ASSERT_TRUE(app->incoming.pending);
  EXPECT_TRUE(app->incoming.pending->proven);
  EXPECT_EQ(app->incoming.pending->sender.host, "198.18.0.12");
  EXPECT_EQ(app->incoming.pending->sender.fingerprint, kPeer);
  EXPECT_EQ(reply.try_receive().error(), async::ReceiveStatus::empty);  // held open

  // A request without a client certificate is never proven: Y/N only, and P
  // accepts without pairing.
  out.str("");
  // Drops the first request together with its reply, so that the second one is judged by itself.
  app->incoming.pending.reset();
  Reply plain = request("Plain", files_of({file("a", "a.txt", 3)}), false);
  EXPECT_EQ(lines(), (std::vector<std::string>{"R Plain", "  ", "  Files (1, 3 B):", "    a.txt (3 B)", "  ",
                                               "  Accept? Y/N"}));
  EXPECT_FALSE(press(U'p'));
  // Accepting answers with the ids of the files the peer may upload, here the only one offered.
  EXPECT_EQ(plain.try_receive().value(), (std::set<std::string>{"a"}));
  EXPECT_EQ(last_line(), "R Plain: You accepted");
  EXPECT_FALSE(app->run.settings.paired.contains(kPeer));
  EXPECT_TRUE(app->incoming.receive);
}

TEST_F(Receiving, APromptsFileLineLongerThanTheTerminalIsWrappedWithTheWholeName) {
  // At 40 columns a line may fill 39. A file's first line has an indent of 4 and so 35 columns for
  // text; a continuation has an indent of 6 and so 33. The long name with its size needs 156
  // columns and therefore several lines.
  width = 40;
  // Forty characters that each take two columns, 80 in all. They test that the wrapping counts
  // columns and not characters or bytes: 35 free columns hold 17 of them, and one column stays
  // empty.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\u6771\u4eac";
  const std::string long_name = std::string(140, 'n') + ".tar.gz";
  Reply reply = request("Phone", files_of({file("a", long_name, 2'000'000), file("b", wide + ".txt", 5),
                                           file("c", "short.txt", 1)}));
  const std::vector<std::string> shown = lines();
  ASSERT_GE(shown.size(), 6u) << ::testing::PrintToString(shown);
  // Each file's text, its lines joined without their indents: a file's
  // first line is indented as the printer indents it, its continuation
  // further.
  std::vector<std::string> files;
  // Skips the three lines above the files (the alias, a blank line and the count) and stops before
  // the last two (a blank line and the question).
  for (std::size_t i = 3; i + 2 < shown.size(); ++i) {
    const std::string& line = shown[i];
    EXPECT_LT(terminal::display_width(line), width) << line;  // the last column stays free
    // The deeper indent is tested first, because a continuation also begins with the four spaces
    // of a file's first line. The check of the fifth character below tells the two apart the other
    // way round.
    if (line.starts_with("      ")) {
      ASSERT_FALSE(files.empty()) << line;
      files.back() += line.substr(6);
    } else {
      ASSERT_TRUE(line.starts_with("    ") && line[4] != ' ') << line;
      files.push_back(line.substr(4));
    }
  }
  // Joined again, the pieces give each name whole, so wrapping neither shortens a name nor adds or
  // loses a character. The files also appear by size, 2000000, 5 and 1 bytes.
  EXPECT_EQ(files, (std::vector<std::string>{long_name + " (2.0 MB)", wide + ".txt (5 B)", "short.txt (1 B)"}));
  EXPECT_EQ(shown[3], "    " + std::string(35, 'n'));
  EXPECT_EQ(shown.back(), "  Accept? Y/N/P (P = accept and pair)");
}

TEST_F(Receiving, ATextMessageIsShownAndAnsweredAtOnce) {
  // Mixes both line ends a peer may send, a CR LF pair and a lone CR, each of which must give one
  // line break. The title sequence must lose its escape and bell bytes, so only its printable rest
  // is shown.
  const std::string text = "hi\r\nthere\rfriend\x1b]0;title\x07!";
  Reply reply = request("Phone", files_of({file("m", "m.txt", text.size(), "text/plain", text)}));
  // An empty set differs from no set: it accepts the request while asking for no file, whereas
  // std::nullopt refuses it.
  EXPECT_EQ(reply.try_receive().value(), std::set<std::string>{});  // 204: nothing to upload
  EXPECT_EQ(lines(), (std::vector<std::string>{"R Phone: Message received", "  hi", "  there", "  friend]0;title!"}));
  EXPECT_FALSE(app->incoming.pending);
  EXPECT_FALSE(app->incoming.receive);
}

// One offer of a single file and whether it counts as a text message. The name is used as the
// test's suffix, so it may hold only letters, digits and underscores.
struct MessageCase {
  const char* name;
  std::string type;
  std::uint64_t size;
  std::optional<std::string> preview;
  bool message;
  // Lets GoogleTest print the case's name in a failure instead of its raw bytes or the 16 KiB
  // preview.
  friend std::ostream& operator<<(std::ostream& os, const MessageCase& c) { return os << c.name; }
};

class TextMessagePreview : public ::testing::TestWithParam<MessageCase> {};

TEST_P(TextMessagePreview, OneShortTextFileWithItsPreview) {
  const MessageCase& c = GetParam();
  const auto got = text_message_preview(files_of({file("x", "x.txt", c.size, c.type, c.preview)}));
  EXPECT_EQ(got.has_value(), c.message);
  // A case that is no message may have no preview at all, so the text is compared only where one
  // is expected.
  if (c.message) {
    EXPECT_EQ(*got, *c.preview);
  }
}

// The longest text still shown as a message. The cases go past the limit in two independent ways:
// by an offered size of 16385 with a preview that fits, and by a preview of 16385 bytes whose
// offered size claims 10.
const std::string kAtLimit(16384, 'm');
INSTANTIATE_TEST_SUITE_P(
    Cases, TextMessagePreview,
    ::testing::Values(MessageCase{"at_the_limit", "text/plain", 16384, kAtLimit, true},
                      MessageCase{"type_text", "text", 2, "hi", true},
                      MessageCase{"text_html", "text/html", 2, "hi", true},
                      MessageCase{"size_past_the_limit", "text/plain", 16385, kAtLimit, false},
                      MessageCase{"preview_past_the_limit", "text/plain", 10, kAtLimit + "m", false},
                      MessageCase{"no_preview", "text/plain", 2, std::nullopt, false},
                      MessageCase{"not_text", "application/json", 2, "{}", false},
                      MessageCase{"texts_prefix_only", "textual/plain", 2, "hi", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of these files would be a message if offered alone, so it is the number of files that rules
// the offer out.
TEST(TextMessagePreviewOf, TwoFilesAreNoMessage) {
  EXPECT_FALSE(text_message_preview(
      files_of({file("a", "a.txt", 2, "text/plain", "hi"), file("b", "b.txt", 2, "text/plain", "ho")})));
}

// Both requests name the paired fingerprint, and only the second proves it. The first must wait
// for an answer like a stranger's and may not even offer pairing; otherwise a device could be
// accepted by merely stating a known fingerprint.
TEST_F(Receiving, APairedSenderIsAcceptedWithoutAPromptOnlyWhenItsCertificateProvesIt) {
  ASSERT_TRUE(app->run.settings.paired.insert(kPeer, "Paired", {}));
  Reply unproven = request("Paired", files_of({file("a", "a.txt", 3)}), false);
  EXPECT_EQ(unproven.try_receive().error(), async::ReceiveStatus::empty);
  EXPECT_EQ(last_line(), "  Accept? Y/N");
  app->incoming.pending.reset();

  out.str("");
  Reply proven = request("Paired", files_of({file("a", "a.txt", 3), file("b", "b.txt", 4)}), true, "s2");
  EXPECT_EQ(proven.try_receive().value(), (std::set<std::string>{"a", "b"}));
  // An automatic acceptance prints nothing, neither a prompt nor a line about the answer.
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(app->incoming.receive);
  EXPECT_EQ(app->incoming.receive->session_id, "s2");
  // The total is the sum of the offered sizes, 3 + 4, and is known before a byte arrives.
  EXPECT_EQ(app->incoming.receive->total, 7u);
  EXPECT_TRUE(fs::is_directory(destination()));  // made with its parents on acceptance
}

// Sizes that add up past the largest unsigned 64-bit value could not be
// shown or counted: such an offer gets the answer of a declined request,
// even from a paired device, and leaves what was already there alone.
TEST_F(Receiving, AnOfferWhoseSizesAddUpPastTheLargestValueIsDeclinedInEveryCase) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Half of the range rounded up, 2^63. Two of them make 2^64, which a 64-bit sum would hold as 0,
  // so a check that looks only at the final sum would take the offer for an empty one.
  constexpr std::uint64_t kHalf = kMax / 2 + 1;
  struct Case {
    std::string name;
    std::vector<std::uint64_t> sizes;
    bool paired;
    std::string shown;  // the prompt's count and size; empty: declined
  };
  // The first two cases reach the largest value exactly and must still be shown:
  // 18446744073709551615 bytes are 18446744.07 TB, rounded to 18446744.1. The third goes past it
  // by one byte. With three files the sum is 2^65 + 2, which would wrap to 2, so the overflow has
  // to be noticed while adding.
  const std::vector<Case> cases{
      {"OneFileOfTheLargestSize", {kMax}, false, "Files (1, 18446744.1 TB):"},
      {"SizesThatAddUpToItExactly", {kMax - 1, 1}, false, "Files (2, 18446744.1 TB):"},
      {"OneByteMore", {kMax, 1}, false, ""},
      {"TwoHalvesThatWouldWrapToNothing", {kHalf, kHalf}, false, ""},
      {"ThreeThatWouldWrapToTwoBytes", {kMax, kMax, 4}, false, ""},
      {"FromAPairedDevice", {kMax, 1}, true, ""},
  };
  const std::string declined =
      "R Big: Declined the incoming request (its file sizes add up to more than 18446744073709551615 bytes)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The app is shared by all the cases, so both the pending request and the active receive are
    // cleared, and the pairing is set anew for each case.
    app->incoming.pending.reset();
    app->incoming.receive.reset();
    if (c.paired) {
      ASSERT_TRUE(app->run.settings.paired.insert(kPeer, "Big", {}));
    } else {
      (void)app->run.settings.paired.remove(kPeer);
    }
    // Something for the refused offer to disturb. It waits as the pending request when the sender
    // is not paired, and is accepted at once as the active receive when it is.
    Reply earlier = request("Earlier", files_of({file("e", "e.txt", 1)}), true, "s0");
    out.str("");
    std::vector<FileDto> offered;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      offered.push_back(file(fmt::format("id{}", i), fmt::format("f{}.bin", i), c.sizes[i]));
    Reply reply = request("Big", files_of(offered), true, "s1");
    const std::vector<std::string> shown = lines();
    ASSERT_FALSE(shown.empty());
    if (c.shown.empty()) {
      // Two levels again: the assertion demands that an answer was sent at all, and the empty
      // value inside it is the refusal.
      auto answer = reply.try_receive();
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, std::nullopt);  // refused: the peer gets 403, as for N
      EXPECT_EQ(shown, std::vector<std::string>{declined});
      // What was there stays: the earlier request, or its receive when its sender is paired.
      const bool earlier_kept = c.paired ? app->incoming.receive && app->incoming.receive->session_id == "s0"
                                         : app->incoming.pending && app->incoming.pending->session_id == "s0";
      EXPECT_TRUE(earlier_kept);
    } else {
      EXPECT_EQ(reply.try_receive().error(), async::ReceiveStatus::empty);  // held for the answer
      ASSERT_GE(shown.size(), 3u);
      EXPECT_EQ(shown[2], "  " + c.shown);
      ASSERT_TRUE(app->incoming.pending);
      // An offer that can be counted takes the place of the earlier pending request, which is why
      // the session is now "s1" and no longer "s0".
      EXPECT_EQ(app->incoming.pending->session_id, "s1");
    }
  }
}

// Both offers would be answered without a question under the terminal's policy: the first is a
// text message, the second comes from a paired sender with its certificate. Here each must stay
// pending with its reply open.
TEST_F(Receiving, InTheDesktopBridgeMessagesAndPairedSendersWaitForTheFrontEnd) {
  ASSERT_TRUE(app->run.settings.paired.insert(kPeer, "Paired", {}));
  Reply message = desktop_request("Phone", files_of({file("m", "m.txt", 2, "text/plain", "hi")}));
  EXPECT_EQ(message.try_receive().error(), async::ReceiveStatus::empty);
  ASSERT_TRUE(app->incoming.pending);
  app->incoming.pending.reset();
  Reply paired = desktop_request("Paired", files_of({file("a", "a.txt", 3)}));
  EXPECT_EQ(paired.try_receive().error(), async::ReceiveStatus::empty);
  EXPECT_TRUE(app->incoming.pending);
  EXPECT_FALSE(app->incoming.receive);
}

// The answers work in either case, as the capital N and the small y and p show. Each one uses up
// the pending request, so a further key finds nothing to answer and prints nothing.
TEST_F(Receiving, AnswersDeclineAcceptOrPair) {
  Reply declined = request("Laptop", files_of({file("a", "a.txt", 3)}));
  EXPECT_FALSE(press(U'N'));
  EXPECT_EQ(declined.try_receive().value(), std::nullopt);  // 403
  EXPECT_EQ(last_line(), "R Laptop: You declined");
  EXPECT_FALSE(app->incoming.pending);
  EXPECT_FALSE(press(U'y'));  // nothing pending: nothing happens
  EXPECT_EQ(last_line(), "R Laptop: You declined");

  Reply paired = request("Laptop", files_of({file("a", "a.txt", 3)}), true, "s2");
  EXPECT_FALSE(press(U'p'));
  EXPECT_EQ(paired.try_receive().value(), std::set<std::string>{"a"});
  auto shown = lines();
  ASSERT_GE(shown.size(), 2u);
  // Pairing accepts first and pairs second, so the two lines come in that order, and the same key
  // starts the receive.
  EXPECT_EQ(std::vector<std::string>(shown.end() - 2, shown.end()),
            (std::vector<std::string>{"R Laptop: You accepted", "R Laptop: Paired. Future requests are auto-accepted."}));
  EXPECT_TRUE(app->run.settings.paired.contains(kPeer));
  // The pairing is checked in the file as well as in memory, since only the file carries it over
  // to the next run.
  EXPECT_NE(testing::read_file(folder.path() / "paired-v2.json").find(kPeer), std::string::npos);
  ASSERT_TRUE(app->incoming.receive);
  EXPECT_EQ(app->incoming.receive->session_id, "s2");
}

TEST_F(Receiving, PairingThatCannotBeSavedHoldsForTheRun) {
  // The store's file lies in a folder that does not exist, so writing it fails. The pairing must
  // then still count in memory, and the line must say that it lasts only for this run.
  app->run.settings.paired = storage::PairedStore(folder.path() / "missing" / "paired-v2.json", {});
  Reply reply = request("Laptop", files_of({file("a", "a.txt", 3)}));
  EXPECT_FALSE(press(U'p'));
  EXPECT_TRUE(lines().back().starts_with("R Laptop: Paired for this run, but saving failed: Could not write ")) << out.str();
  EXPECT_TRUE(app->run.settings.paired.contains(kPeer));
}

TEST_F(Receiving, AcceptingARequestThatHasEndedStartsNoReceive) {
  {
    // The reply lives only in this inner block. When Y is pressed its receiving end is already
    // gone, so the acceptance can't be delivered, and the app must not wait for files that nobody
    // will send.
    Reply gone = request("Laptop", files_of({file("a", "a.txt", 3)}));
  }
  EXPECT_FALSE(press(U'y'));
  auto shown = lines();
  EXPECT_EQ(std::vector<std::string>(shown.end() - 2, shown.end()),
            (std::vector<std::string>{"R Laptop: You accepted", "R Laptop: request already ended"}));
  EXPECT_FALSE(app->incoming.receive);

  // A request the server no longer waits for is not even shown.
  out.str("");
  { Reply late = request("Late", files_of({file("a", "a.txt", 3)})); }
  // The abort names the default session "s1" and arrives after the prompt was printed. It
  // therefore adds a single line below the prompt, before any key is pressed.
  server_event(server::ServerEvent(server::ServerEvent::PendingAborted{"s1"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"R Late", "  ", "  Files (1, 3 B):", "    a.txt (3 B)", "  ",
                                               "  Accept? Y/N/P (P = accept and pair)", "R Late: Aborted by sender"}));
}

// The folders in the offered names are dropped, so x and y both want "a.txt". That name and "a
// (1).txt" exist beforehand, which makes the first file "a (2).txt" and the second "a (3).txt".
TEST_F(Receiving, FilesArriveUnderFreeNamesAndTheResultCountsThem) {
  fs::create_directories(destination());
  testing::write_file(destination() / "a.txt", "old a");
  testing::write_file(destination() / "a (1).txt", "old a1");
  Reply reply = request("Laptop",
                files_of({file("x", "photos/x/a.txt", 5), file("y", "photos/y/a.txt", 6), file("z", "z.bin", 7)}));
  EXPECT_FALSE(press(U'y'));
  auto x = upload("x");
  ASSERT_TRUE(x);
  const fs::path x_path = write_and_finish(*x, "new x");
  handle_outcome();
  auto y = upload("y");
  ASSERT_TRUE(y);
  const fs::path y_path = write_and_finish(*y, "new yy");
  handle_outcome();
  auto z = upload("z");
  ASSERT_TRUE(z);
  const fs::path z_path = write_and_finish(*z, "partial", "Expected 7 bytes, received 8");
  handle_outcome();
  // Captured before the outcomes were handled, these paths show that each file was written in the
  // destination folder itself under a temporary name, including the one that failed.
  for (const fs::path& written : {x_path, y_path, z_path}) {
    EXPECT_EQ(written.parent_path(), destination());
    EXPECT_TRUE(written.filename().string().ends_with(".incomplete")) << written;
  }
  EXPECT_EQ(testing::read_file(destination() / "a.txt"), "old a");
  EXPECT_EQ(testing::read_file(destination() / "a (1).txt"), "old a1");
  EXPECT_EQ(testing::read_file(destination() / "a (2).txt"), "new x");
  EXPECT_EQ(testing::read_file(destination() / "a (3).txt"), "new yy");
  // A failed file does not stay, under no name.
  EXPECT_EQ(names(), (std::set<std::string>{"a.txt", "a (1).txt", "a (2).txt", "a (3).txt"}));
  EXPECT_EQ(last_line(), "R Laptop: Failed to receive z.bin: Expected 7 bytes, received 8");
  session_ended(false);
  // Only whole files count towards the size, 5 + 6 = 11 bytes. The 7 bytes written for z.bin are
  // left out.
  EXPECT_EQ(last_line(), "R Laptop: Received 2 files (11 B, took _), 1 failed");
  EXPECT_FALSE(app->incoming.receive);
  EXPECT_EQ(app->run.printer.status(), std::nullopt);
}

// The loop follows the uploads itself: the oldest one's outcome is one of
// its events, and an upload that ends while an older one still runs is
// settled on the next tick; the file is named before its outcome is handled.
TEST_F(Receiving, TheLoopFollowsEachUploadToItsEnd) {
  // The sending ends stay in this scope so that both channels remain open while the loop's sources
  // wait on them. The fixture's own event receiver moves into the sources, and the test reads
  // events through `next_event` from here on.
  auto [requests_tx, requests_rx] = async::channel<server::ServerEvent>(4);
  auto [discovery_tx, discovery_rx] = async::channel<DiscoveryEvent>(4);
  LoopSources sources = loop_sources(std::move(events_rx), std::move(requests_rx), std::move(discovery_rx), std::nullopt);
  auto next_event = [&] {
    // The coroutine reaches its captures through the lambda object, so that object is kept in a
    // local until block_on returns. Calling a temporary lambda would leave the coroutine with
    // dangling references.
    auto next = [&]() -> asio::awaitable<AppEvent> { co_return co_await select_app_event(sources, app->uploads); };
    return runtime.block_on(next());
  };
  Reply reply = request("Laptop", files_of({file("a", "a.bin", 1), file("b", "b.bin", 2)}));
  EXPECT_FALSE(press(U'y'));
  auto a = upload("a");
  auto b = upload("b");
  ASSERT_TRUE(a && b);
  (void)write_and_finish(*b, "bb");  // the later upload ends first
  // Waiting for b is bounded to eight ticks. While a still runs, no outcome event may come,
  // because only the oldest upload gives one; b can be settled by nothing but the handling of a
  // tick.
  for (int tick = 0; tick < 8 && app->incoming.receive->done == 0; ++tick) {
    AppEvent event = next_event();
    ASSERT_TRUE(std::holds_alternative<AppEvent::Tick>(event.value)) << "b is settled on a tick";
    (void)handle(std::move(event));
  }
  ASSERT_EQ(app->incoming.receive->done, 1u);
  EXPECT_EQ(names().count("b.bin"), 1u);
  EXPECT_EQ(app->uploads.empty(), false);  // a is still followed

  (void)write_and_finish(*a, "a");
  AppEvent event = next_event();
  // Ticks may arrive before the outcome does. They are handled as the loop would and skipped,
  // again at most eight of them.
  for (int tick = 0; tick < 8 && std::holds_alternative<AppEvent::Tick>(event.value); ++tick) {
    (void)handle(std::move(event));
    event = next_event();
  }
  const auto* outcome = std::get_if<AppEvent::FileOutcome>(&event.value);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->file_id, "a");
  EXPECT_FALSE(outcome->error);
  // Checked before the event is handled: a.bin already has its final name when the outcome reaches
  // the app.
  EXPECT_EQ(names(), (std::set<std::string>{"a.bin", "b.bin"}));
  (void)handle(std::move(event));
  EXPECT_TRUE(app->uploads.empty());
  session_ended(false);
  EXPECT_EQ(last_line(), "R Laptop: Received 2 files (3 B, took _)");
}

// When the loop ends, the uploads it still follows go to tasks that end
// them the same way: a file that then arrives whole keeps it, its outcome
// posted.
TEST_F(Receiving, UploadsStillFollowedWhenTheLoopEndsAreFinishedByTasks) {
  Reply reply = request("Laptop", files_of({file("a", "a.bin", 1), file("b", "b.bin", 1)}));
  EXPECT_FALSE(press(U'y'));
  auto a = upload("a");
  auto b = upload("b");
  ASSERT_TRUE(a && b);
  // From here on nothing is left for handle_outcome to follow. The two uploads end in tasks of
  // their own, and their results arrive as events on the fixture's channel.
  hand_over_uploads(app->uploads, app->run.tasks);
  EXPECT_TRUE(app->uploads.empty());
  (void)write_and_finish(*a, "a");
  (void)write_and_finish(*b, "bb", "Expected 1 bytes, received 2");
  // A set, because the two tasks run on their own and may post in either order.
  std::set<std::string> posted;
  for (int i = 0; i < 2; ++i) {
    auto next = [this]() -> asio::awaitable<std::optional<AppEvent>> { co_return co_await events_rx.receive(); };
    auto got = runtime.block_on(async::race(next(), async::Deadline::after(5s)));
    ASSERT_EQ(got.winner, async::RaceWinner::Operation) << "no outcome was posted";
    // The outer value is missing if the race had no result, the inner one if the channel was
    // closed without an event. Both must be there before the event is read.
    ASSERT_TRUE(got.value && *got.value);
    const auto* outcome = std::get_if<AppEvent::FileOutcome>(&(**got.value).value);
    ASSERT_NE(outcome, nullptr);
    posted.insert(outcome->file_id + (outcome->error ? " failed" : " received"));
  }
  EXPECT_EQ(posted, (std::set<std::string>{"a received", "b failed"}));
  EXPECT_EQ(names(), std::set<std::string>{"a.bin"});
}

TEST_F(Receiving, AFileTakesAFreeNameOnlyOnceItIsWhole) {
  Reply reply = request("Laptop", files_of({file("x", "docs/x.bin", 4), file("s", "short.bin", 5)}));
  EXPECT_FALSE(press(U'y'));
  auto x = upload("x");
  ASSERT_TRUE(x);
  // Writes without reporting an outcome, which leaves the upload in flight so that the folder can
  // be looked at in between.
  const fs::path written = write(*x, "good");
  // While the bytes arrive only the temporary file is there.
  EXPECT_EQ(names(), std::set<std::string>{written.filename().string()});
  // The temporary name starts with the wanted name, without the offered folder "docs", and goes on
  // with a part of its own.
  EXPECT_TRUE(written.filename().string().starts_with("x.bin.")) << written;
  // The name was taken meanwhile: the next free one, and the other file stays.
  testing::write_file(destination() / "x.bin", "someone else's");
  // The free name is looked for at this point and not when the upload began, so a file that
  // appeared in between is left as it is and the received one becomes "x (1).bin".
  finish(*x);
  handle_outcome();
  EXPECT_EQ(testing::read_file(destination() / "x.bin"), "someone else's");
  EXPECT_EQ(testing::read_file(destination() / "x (1).bin"), "good");

  // The server reported success, but the file holds fewer bytes than offered.
  auto s = upload("s");
  ASSERT_TRUE(s);
  (void)write_and_finish(*s, "shor");
  // No error was reported, yet only 4 of the 5 offered bytes are on disk. The app compares the
  // written size itself, so the file fails and does not take its name.
  handle_outcome();
  EXPECT_EQ(last_line(), "R Laptop: Failed to receive short.bin: Expected 5 bytes, the written file holds 4");
  EXPECT_EQ(names(), (std::set<std::string>{"x.bin", "x (1).bin"}));
}

TEST_F(Receiving, ARetryAfterAChecksumMismatchWritesAFileOfItsOwnAndALateOutcomeCountsForNothing) {
  Reply reply = request("Laptop", files_of({file("x", "x.bin", 4)}));
  EXPECT_FALSE(press(U'y'));
  auto first = upload("x");
  ASSERT_TRUE(first);
  // The first attempt's watcher is slow: the retry starts before its outcome
  // is known, as the server allows once it has recorded the mismatch.
  auto second = upload("x");
  ASSERT_TRUE(second);
  const auto& first_file = std::get<server::UploadTarget::File>(first->kind);
  const auto& second_file = std::get<server::UploadTarget::File>(second->kind);
  EXPECT_NE(first_file.path, second_file.path);
  const fs::path path = second_file.path;
  (void)std::get<server::UploadTarget::File>(first->kind).done.send(
      UploadFailure{.kind = UploadFailure::Kind::ChecksumMismatch, .text = "Checksum mismatch"});
  // Settles the first attempt, since the oldest upload always comes first. Its mismatch removes
  // its own file and prints no failure, because a newer attempt for the same file is running.
  handle_outcome();
  EXPECT_FALSE(fs::exists(first_file.path));
  EXPECT_TRUE(fs::exists(path));  // the retry's file is not the first attempt's to remove
  // The session's end comes while one upload is in flight, so the receive stays open until that
  // upload has its outcome. Closing it at once would lose the retry's file from the result.
  session_ended(false);           // the server ends the session once the retry is in
  EXPECT_TRUE(app->incoming.receive);
  EXPECT_EQ(app->incoming.receive->in_flight.size(), 1u);
  (void)write_and_finish(*second, "good");
  handle_outcome();
  // The result line has no "failed" part: the first attempt was replaced by the second and is
  // counted neither as received nor as failed.
  EXPECT_EQ(last_line(), "R Laptop: Received 1 file (4 B, took _)");
  EXPECT_EQ(testing::read_file(destination() / "x.bin"), "good");
  EXPECT_EQ(names(), std::set<std::string>{"x.bin"});
}

TEST_F(Receiving, AFileFailingItsLastChecksumLeavesNothing) {
  Reply reply = request("Laptop", files_of({file("x", "x.bin", 4)}));
  EXPECT_FALSE(press(U'y'));
  // Each round is a whole attempt with the right size and a wrong checksum, and after each one the
  // folder must be empty again. The number of rounds is the app's own limit, so the test follows a
  // change of it.
  for (std::uint32_t attempt = 1; attempt <= kMaxUploadAttempts; ++attempt) {
    auto target = upload("x");
    ASSERT_TRUE(target);
    (void)write_and_finish(*target, "bad!", "Checksum mismatch", UploadFailure::Kind::ChecksumMismatch);
    handle_outcome();
    EXPECT_EQ(names(), std::set<std::string>{}) << attempt;
  }
  // The attempts before the last one end quietly. One "Failed" line is printed in all, and the
  // result counts one failed file rather than one for each attempt.
  auto shown = lines();
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const std::string& l) { return l.find("Failed") != l.npos; }),
            1);
  EXPECT_EQ(last_line(), "R Laptop: Failed to receive x.bin: Checksum mismatch");
  session_ended(false);
  EXPECT_EQ(last_line(), "R Laptop: Received 0 files (0 B, took _), 1 failed");
}

TEST_F(Receiving, ADroppedOutcomeIsAnAbortedUploadAndOtherSessionsAreRefused) {
  Reply reply = request("Laptop", files_of({file("x", "x.bin", 4)}));
  EXPECT_FALSE(press(U'y'));
  EXPECT_FALSE(upload("x", "other-session"));  // the reply is dropped: the server refuses it
  {
    // The target goes out of scope at the end of this block, and with it the sending end of the
    // outcome. The app sees the upload end without a result, reports it as aborted and removes the
    // two bytes written.
    auto target = upload("x");
    ASSERT_TRUE(target);
    testing::write_file(std::get<server::UploadTarget::File>(target->kind).path, "pa");
  }  // the server's side goes without an outcome
  handle_outcome();
  EXPECT_EQ(last_line(), "R Laptop: Failed to receive x.bin: Upload aborted");
  EXPECT_EQ(names(), std::set<std::string>{});
}

TEST_F(Receiving, TheSendersCancelIsReportedOnceTheFileInFlightHasItsOutcome) {
  Reply reply = request("Laptop", files_of({file("a", "a.bin", 1), file("b", "b.bin", 2), file("c", "c.bin", 3)}));
  EXPECT_FALSE(press(U'y'));
  auto a = upload("a");
  ASSERT_TRUE(a);
  (void)write_and_finish(*a, "a");
  handle_outcome();
  auto b = upload("b");
  ASSERT_TRUE(b);
  // The cancel arrives while b is still being written. Nothing may be printed yet, because the
  // number of received files is not settled; the last line is still the one from accepting.
  session_ended(true);
  EXPECT_EQ(last_line(), "R Laptop: You accepted");
  (void)write_and_finish(*b, "b", "Upload aborted");
  handle_outcome();
  // The result names the cancel and counts one of three files. The aborted b and the never started
  // c get no failure lines of their own after it.
  EXPECT_EQ(last_line(), "R Laptop: Cancelled by sender (1 of 3 files received)");
  EXPECT_EQ(names(), std::set<std::string>{"a.bin"});
}

TEST_F(Receiving, AMissingFolderIsMadeOnAccept) {
  ASSERT_FALSE(fs::exists(destination()));
  Reply reply = request("Laptop", files_of({file("a", "a.bin", 1)}));
  EXPECT_FALSE(press(U'y'));
  // The folder is there as soon as the request is accepted, before the first upload asks for a
  // path in it.
  EXPECT_TRUE(fs::is_directory(destination()));
  auto a = upload("a");
  ASSERT_TRUE(a);
  (void)write_and_finish(*a, "a");
  handle_outcome();
  session_ended(false);
  EXPECT_EQ(last_line(), "R Laptop: Received 1 file (1 B, took _)");
}

// Makes a folder immutable while it lives: no file can be made in it, not
// even by root (the tests' user, whom permissions do not stop).
class ImmutableFolder {
 public:
  // The open descriptor is kept for the object's lifetime because both setting and restoring the
  // flags go through it. If opening or reading the flags fails, `set_` stays false and the test
  // can skip its case.
  explicit ImmutableFolder(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
    // Adds the one flag to those the folder already has, and `flags_` keeps the original value for
    // the destructor to put back.
    int immutable = flags_ | FS_IMMUTABLE_FL;
    // This may fail for lack of privilege or because the file system has no such flag, so the
    // result is recorded instead of assumed.
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &immutable) == 0;
  }
  // The flags are put back only if they were changed, and before the descriptor is closed. A
  // folder left immutable could not be emptied or removed by the next case or by the temporary
  // folder's cleanup.
  ~ImmutableFolder() {
    if (set_) (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and restore the flags while the other object
  // still relies on them.
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  int flags_ = 0;
  bool set_ = false;
};

// A destination folder that cannot be made, or that takes no file: said
// once, naming the folder and what to do, and the receive's end counts every
// file as failed here, though the sender cancelled after its failed upload.
TEST_F(Receiving, AFolderThatCannotBeMadeOrWrittenIsSaidOnceAndTheFilesFailHere) {
  struct Case {
    const char* name;
    std::string failure;  // after the folder's path
  };
  // The first case puts a regular file where the folder should be, so making the folder fails. The
  // second has a proper folder that takes no new file, so the failure shows only when writing is
  // tried.
  for (const Case& c : {Case{"made", "Could not create {}: Not a directory (os error 20)"},
                        Case{"written", "Could not write to {}: Operation not permitted (os error 1)"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(destination());
    fs::create_directories(destination().parent_path());
    // Declared inside the loop so that the flag is taken back at the end of each round, also on
    // `continue` or a failed assertion, before anything tries to remove the folder.
    std::optional<ImmutableFolder> immutable;
    if (std::string_view(c.name) == "made") {
      testing::write_file(destination(), "a file stands in the folder's place");
    } else {
      fs::create_directories(destination());
      immutable.emplace(destination());
      if (!immutable->set()) {
        std::cout << "[  SKIPPED ] " << c.name << ": this file system cannot make a folder immutable\n";
        continue;
      }
    }
    out.str("");
    Reply reply = request("Laptop", files_of({file("a", "a.bin", 1), file("b", "b.bin", 2), file("c", "c.bin", 3)}));
    EXPECT_FALSE(press(U'y'));
    // Two uploads are refused in a row, so the line about the folder would appear twice if the app
    // did not remember having said it.
    EXPECT_FALSE(upload("a"));  // the dropped reply refuses it
    EXPECT_FALSE(upload("b"));
    session_ended(true);
    const std::string said = "R " + fmt::format(fmt::runtime(c.failure), destination().string()) +
                             "; choose another folder with --destination or fix its permissions";
    const std::vector<std::string> shown = lines();
    ASSERT_GE(shown.size(), 3u);
    // Comparing the last three lines shows that the folder is mentioned once, between the
    // acceptance and the result. The result counts 3 failed, including c, which was never tried,
    // and does not speak of a cancel by the sender.
    EXPECT_EQ(std::vector<std::string>(shown.end() - 3, shown.end()),
              (std::vector<std::string>{"R Laptop: You accepted", said,
                                        "R Laptop: Received 0 files (0 B, took _), 3 failed"}));
    EXPECT_FALSE(app->incoming.receive);
  }
}

// The same key does three things in turn, depending on what is there: decline a pending request,
// cancel an active receive, and quit. Only the last returns true, so one press never both cancels
// a transfer and ends the program.
TEST_F(Receiving, CtrlCDeclinesThenCancelsTheReceiveAndQuitsOnlyWhenNothingIsLeft) {
  Reply reply = request("Laptop", files_of({file("a", "a.bin", 1), file("b", "b.bin", 2)}));
  EXPECT_FALSE(handle(AppEvent::Key{kCtrlC}));
  EXPECT_EQ(reply.try_receive().value(), std::nullopt);
  EXPECT_EQ(last_line(), "R Laptop: You declined");

  Reply accepted = request("Laptop", files_of({file("a", "a.bin", 1), file("b", "b.bin", 2)}), true, "s2");
  EXPECT_FALSE(press(U'y'));
  auto a = upload("a", "s2");
  ASSERT_TRUE(a);
  (void)write_and_finish(*a, "a");
  handle_outcome();
  auto b = upload("b", "s2");
  ASSERT_TRUE(b);
  EXPECT_FALSE(handle(AppEvent::Key{kCtrlC}));
  EXPECT_EQ(last_line(), "R Laptop: cancelled (1 of 2 files received)");
  EXPECT_FALSE(app->incoming.receive);
  EXPECT_EQ(app->run.printer.status(), std::nullopt);
  // The file in flight still ends; its outcome belongs to no receive.
  (void)write_and_finish(*b, "b", "Upload aborted");
  // The cancelled receive is gone but its upload is still followed, so the late outcome is taken
  // up here. It has to remove b's file without printing a line or touching any count.
  handle_outcome();
  EXPECT_EQ(names(), std::set<std::string>{"a.bin"});
  EXPECT_EQ(last_line(), "R Laptop: cancelled (1 of 2 files received)");
  EXPECT_TRUE(handle(AppEvent::Key{kCtrlC}));
}

// However a receive ends, the temporaries a killed run left unwritten for
// long go; another run's live one stays.
TEST_F(Receiving, AReceivesEndRemovesOnlyStaleTemporaries) {
  struct Case {
    const char* end;
    bool cancel_here;  // Ctrl+C here, else the sender's session ends
  };
  for (const Case& c : {Case{"the sender's end", false}, Case{"a cancel here", true}}) {
    SCOPED_TRACE(c.end);
    fs::create_directories(destination());
    testing::write_file(destination() / "old.0000000a.incomplete", "left by a killed run");
    testing::write_file(destination() / "live.0000000b.incomplete", "being written");
    // The age is read from the last write: one file is set back by 11 minutes, the other was
    // written a moment ago and counts as in use. Their names differ only in their own parts, so
    // the name does not decide which one goes.
    fs::last_write_time(destination() / "old.0000000a.incomplete",
                        fs::file_time_type::clock::now() - std::chrono::minutes(11));
    Reply reply = request("Laptop", files_of({file("a", "a.bin", 1)}));
    EXPECT_FALSE(press(U'y'));
    EXPECT_EQ(names().count("old.0000000a.incomplete"), 1u);  // nothing is scanned before the end
    if (c.cancel_here) {
      EXPECT_FALSE(handle(AppEvent::Key{kCtrlC}));
    } else {
      // No file was uploaded in either case, so the clean-up can't depend on a file having
      // arrived.
      session_ended(false);
    }
    EXPECT_FALSE(app->incoming.receive);
    EXPECT_EQ(names(), std::set<std::string>{"live.0000000b.incomplete"});
    // Clears the live file too, so that the second case starts from the same folder contents as
    // the first.
    fs::remove_all(destination());
  }
}

// Its rate stays 0 (no sample before the meter's start, an hour ahead).
ActiveSend active_send(std::string target, std::uint64_t sent, std::uint64_t total) {
  return testing::running_send({.target = std::move(target),
                                .host = "198.18.0.13",
                                .session_id = "out",
                                .sent = sent,
                                .total = total,
                                .rate = RateMeter(std::chrono::steady_clock::now() + std::chrono::hours(1))});
}

TEST_F(Receiving, TheStatusLineShowsTheReceiveThenTheSendSideBySide) {
  // Running counts are followed for files of 1 MiB and more.
  Reply reply = request("Laptop", files_of({file("a", "a.bin", 2'000'000), file("b", "b.bin", 3'000'000)}));
  EXPECT_FALSE(press(U'y'));
  auto a = upload("a");
  ASSERT_TRUE(a);
  (void)write_and_finish(*a, std::string(2'000'000, 'a'));
  handle_outcome();
  auto b = upload("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(std::get<server::UploadTarget::File>(b->kind).progress);
  // A running count for b. Together with the finished a it makes 2000000 + 500000 = 2500000 bytes
  // of 5000000.
  ASSERT_EQ(std::get<server::UploadTarget::File>(b->kind).progress->try_send(500'000), async::SendStatus::sent);
  // The forwarder stores the count on its own task.
  for (int i = 0; i < 200 && app->incoming.receive->received_bytes() != 2'500'000; ++i) ::usleep(5000);
  // The loop above waits up to a second, 200 times 5 ms, for the count to arrive. This check
  // reports it clearly if it never did.
  ASSERT_EQ(app->incoming.receive->received_bytes(), 2'500'000u);
  // The rates stay 0 however slowly this runs: the meters take no sample
  // within 100 ms of their start.
  app->incoming.receive->rate = RateMeter(std::chrono::steady_clock::now() + std::chrono::hours(1));

  EXPECT_FALSE(handle(AppEvent::Tick{}));
  ASSERT_TRUE(app->run.printer.status());
  // With one transfer the line may use 119 of the 120 columns, since the last one stays free.
  EXPECT_EQ(*app->run.printer.status(), render_progress_line(LineTag::R, "Laptop", 2'500'000, 5'000'000, 0, 119));

  app->run.send = active_send("Desk", 250, 1000);
  EXPECT_FALSE(handle(AppEvent::Tick{}));
  // (120 - 6) / 2 = 57 columns each.
  EXPECT_EQ(*app->run.printer.status(), render_progress_line(LineTag::R, "Laptop", 2'500'000, 5'000'000, 0, 57) + "  |  " +
                                        render_progress_line(LineTag::S, "Desk", 250, 1000, 0, 57));
  const std::string shown = testing::without_escapes(*app->run.printer.status());
  EXPECT_TRUE(shown.starts_with("R Laptop [")) << shown;
  EXPECT_NE(shown.find(" 2.5 MB / 5.0 MB [0 B/s] [ETA: --]  |  S Desk ["), std::string::npos) << shown;

  // The end of the send redraws the status by itself: the receive has the full width back without
  // another tick.
  EXPECT_FALSE(handle(AppEvent::SendFinished{true}));
  EXPECT_EQ(*app->run.printer.status(), render_progress_line(LineTag::R, "Laptop", 2'500'000, 5'000'000, 0, 119));
  (void)write_and_finish(*b, std::string(3'000'000, 'b'));
  handle_outcome();
  session_ended(false);
  EXPECT_EQ(app->run.printer.status(), std::nullopt);
  EXPECT_EQ(last_line(), "R Laptop: Received 2 files (5.0 MB, took _)");
}

TEST_F(Receiving, SmallFilesAreCountedWhenDoneOnly) {
  Reply reply = request("Laptop", files_of({file("a", "a.bin", 1000)}));
  EXPECT_FALSE(press(U'y'));
  auto a = upload("a");
  ASSERT_TRUE(a);
  // A file this small gets no progress channel, so its bytes show up in one step: the count is 0
  // until the outcome is handled and 1000 afterwards.
  EXPECT_FALSE(std::get<server::UploadTarget::File>(a->kind).progress);
  EXPECT_EQ(app->incoming.receive->received_bytes(), 0u);
  (void)write_and_finish(*a, std::string(1000, 'a'));
  handle_outcome();
  EXPECT_EQ(app->incoming.receive->received_bytes(), 1000u);
}

TEST_F(Receiving, APeersCancelStopsOnlyTheSendItNames) {
  app->run.send = active_send("Desk", 0, 10);
  struct Case {
    std::string session;
    std::uint8_t from;
    bool stops;
  };
  // Session and address must both match. The case that stops the send comes last, because a
  // cancelled send stays cancelled and would spoil the check of the others.
  for (const Case& c : {Case{"other", 13, false}, Case{"out", 14, false}, Case{"out", 13, true}}) {
    server_event(server::ServerEvent(server::ServerEvent::RemoteCancel{c.session, peer_at(c.from)}));
    // The octet is converted for printing, since a std::uint8_t would be written as a character.
    EXPECT_EQ(app->run.send->cancel.is_cancelled(), c.stops) << c.session << " from " << int(c.from);
    EXPECT_EQ(app->run.send->cancelled_by_receiver->load(), c.stops);
  }
  server_event(server::ServerEvent(server::ServerEvent::ServerStopped{"listener failed"}));
  EXPECT_EQ(last_line(), "R Server stopped, no longer receiving: listener failed");
}

TEST_F(Receiving, AFinishedReceiveIsHandedBackWithHowItEnded) {
  struct Case {
    const char* name;
    bool cancelled_by_sender;
    std::string line;
  };
  for (const Case& c : {Case{"whole", false, "R Laptop: Received 1 file (1 B, took _)"},
                        Case{"cancelled", true, "R Laptop: Cancelled by sender (1 of 2 files received)"}}) {
    // Two files are offered in both cases and only a arrives. After an ordinary end the line says
    // nothing of the missing b; after a cancel it shows 1 of 2.
    Reply reply = request("Laptop", files_of({file("a", "a.bin", 1), file("b", "b.bin", 1)}));
    answer_incoming_request(*app, AnswerChoice::Accept);
    auto a = upload("a");
    ASSERT_TRUE(a) << c.name;
    (void)write_and_finish(*a, "a");
    handle_outcome();
    // Called directly, as it returns the receive it has just removed from the app. That copy is
    // the only place left to read the counts from.
    std::optional<FinishedReceive> finished = handle_server_event(
        *app, server::ServerEvent(server::ServerEvent::SessionEnded{"s1", c.cancelled_by_sender}));
    ASSERT_TRUE(finished) << c.name;
    EXPECT_EQ(finished->receive.done, 1u) << c.name;
    EXPECT_EQ(finished->cancelled_by_sender, c.cancelled_by_sender) << c.name;
    EXPECT_FALSE(app->incoming.receive) << c.name;
    EXPECT_EQ(last_line(), c.line) << c.name;
    fs::remove_all(destination());
  }
}

// A sender that went silent: the server ended its session, and the files
// that never came count as failed, after a line that says why; the mode
// gets the receive back as any receive with failed files.
TEST_F(Receiving, ASilentSendersEndFailsTheFilesNotReceived) {
  Reply reply = request("Laptop", files_of({file("a", "a.bin", 1), file("b", "b.bin", 2), file("c", "c.bin", 3)}));
  answer_incoming_request(*app, AnswerChoice::Accept);
  auto a = upload("a");
  ASSERT_TRUE(a);
  (void)write_and_finish(*a, "a");
  handle_outcome();
  // Neither a cancel nor an ordinary end: with `timed_out` set, the same missing files that an
  // ordinary end passes over are counted as failed.
  std::optional<FinishedReceive> finished = handle_server_event(
      *app, server::ServerEvent(
                server::ServerEvent::SessionEnded{.session_id = "s1", .cancelled_by_sender = false, .timed_out = true}));
  ASSERT_TRUE(finished);
  EXPECT_FALSE(finished->cancelled_by_sender);
  const auto shown = lines();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2], "R Laptop: Sender went silent; receive ended");
  EXPECT_EQ(shown.back(), "R Laptop: Received 1 file (1 B, took _), 2 failed");
  EXPECT_EQ(finished->receive.done, 1u);
  // b and c never started, so 3 offered less 1 received gives 2 failed, the same number as in the
  // line above.
  EXPECT_EQ(finished->receive.failed, 2u);
  EXPECT_FALSE(app->incoming.receive);
}

// The limits the program's tests shorten: a whole number of milliseconds
// from 1 to a day replaces the default, anything else leaves it.
TEST(TransferLimitsFromTheEnvironment, OnlyAWholeNumberOfMillisecondsReplacesTheDefault) {
  struct Case {
    std::string value;
    std::optional<std::chrono::milliseconds> taken;
  };
  // The bounds are tested on both sides: 1 is taken and 0 is not, 86400000 (24 * 60 * 60 * 1000,
  // one day) is taken and one more is not. A sign, a unit, a leading space or an empty value also
  // leaves the default, rather than being read in part.
  const std::vector<Case> cases{{"1500", 1500ms}, {"1", 1ms},          {"86400000", 86400000ms},
                                {"0", {}},        {"-5", {}},          {"86400001", {}},
                                {"", {}},         {"2s", {}},          {" 100", {}}};
  const TransferLimits defaults;
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    // The first list names variables to remove and the second gives those to set. All three get
    // the same value, so one case covers the three limits.
    testing::ScopedEnv env({}, {{"TALLOWMERE_IDLE_TIMEOUT_MS", c.value},
                               {"TALLOWMERE_STALL_TIMEOUT_MS", c.value},
                               {"TALLOWMERE_ANSWER_TIMEOUT_MS", c.value}});
    const TransferLimits limits = transfer_limits();
    EXPECT_EQ(limits.idle_session, c.taken.value_or(defaults.idle_session));
    EXPECT_EQ(limits.stall, c.taken.value_or(defaults.stall));
    EXPECT_EQ(limits.answer, c.taken.value_or(defaults.answer));
    // The limits must also reach the places that use them: the server's settings for receiving and
    // the limits for uploads. A value read correctly but not passed on would fail here.
    const auto settings = receive_settings({});
    EXPECT_EQ(settings.idle_session_timeout, limits.idle_session);
    EXPECT_EQ(settings.upload_stall_timeout, limits.stall);
    EXPECT_EQ(upload_limits().stall, limits.stall);
    EXPECT_EQ(upload_limits().answer, limits.answer);
  }
  // With none of the variables present the defaults are checked as plain numbers, since the
  // comparisons above would still hold if a default itself changed.
  testing::ScopedEnv unset({"TALLOWMERE_IDLE_TIMEOUT_MS", "TALLOWMERE_STALL_TIMEOUT_MS", "TALLOWMERE_ANSWER_TIMEOUT_MS"},
                           {});
  EXPECT_EQ(transfer_limits().idle_session, std::chrono::milliseconds(30000));
  EXPECT_EQ(transfer_limits().stall, std::chrono::milliseconds(60000));
  EXPECT_EQ(transfer_limits().answer, std::chrono::milliseconds(60000));
}

}  // namespace
}  // namespace tallowmere_cli::app
