/*
 * Tests the interactive loop in pieces: handle_app_event is given hand-made events on an App
 * without services, and select_loop_event is run on channels the test fills itself. In the first
 * kind, handle returns the handler's quit flag, printed text collects in a string, and the App's
 * own state is read directly. Overlays are drawn on a recording screen, which holds what a
 * terminal would have received. The last tests call the path check directly and run the built
 * program as a subprocess for command lines it must refuse.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/devices.hpp"
#include "app/discovery.hpp"
#include "app/interactive.hpp"
#include "app/mod.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/runtime.hpp>
#include "support/subprocess.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"

namespace tallowmere_cli::app {
namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::KeyEventKind;
using terminal::KeyKind;
using terminal::KeyModifiers;

const KeyEvent kCtrlC{KeyCode::of_char(U'c'), KeyModifiers{false, true, false}, KeyEventKind::Press};
const KeyEvent kLetterQ{KeyCode::of_char(U'q'), {}, KeyEventKind::Press};

// An App with no services behind it, printing into a string.
class AppFixture : public ::testing::Test {
 protected:
  // The paths are mere names and nothing is loaded from them here. The width is fixed at 80
  // columns, so the printed lines do not depend on the terminal the tests run in.
  AppFixture()
      : runtime{2},
        app{build_app(AppSetup{.settings = storage::Settings{"/c", "/d", storage::PairedStore("/c/paired-v2.json", {}),
                                                             std::make_shared<storage::DeviceIdentity>()},
                               .printer = TerminalPrinter(out, [] { return std::uint16_t{80}; }),
                               .executor = runtime.executor()})} {}

  // Waits until the handler is through, so its effects on the App and on the output can be checked
  // right after. True means that the run is to end.
  bool handle(AppEvent event) { return runtime.block_on(handle_app_event(app, std::move(event))); }

  async::Runtime runtime;  // before the app, which takes its executor
  // Also before the app, whose printer writes into it: members are destroyed in reverse order, so
  // the stream outlives the printer.
  std::ostringstream out;
  App app;
};

TEST_F(AppFixture, CtrlCWithNothingActiveQuits) { EXPECT_TRUE(handle(AppEvent::Key{kCtrlC})); }

TEST_F(AppFixture, OtherKeysDoNotQuit) { EXPECT_FALSE(handle(AppEvent::Key{kLetterQ})); }

// The tag is set in cyan (36) and the colour is put back to the default (39) before the text.
// Lines end in "\r\n" because a terminal in raw mode does not return to the first column on a line
// feed alone. A line without a tag gets no prefix at all.
TEST_F(AppFixture, LogLinesArePrintedWithTheirTag) {
  EXPECT_FALSE(handle(AppEvent::Log{"Discovery failed: boom", LineTag::D}));
  EXPECT_FALSE(handle(AppEvent::Log{"plain", std::nullopt}));
  EXPECT_EQ(out.str(), "\x1b[36mD\x1b[39m Discovery failed: boom\r\nplain\r\n");
}

struct FinishCase {
  bool preselected;
  bool success;
  bool quits;
  // The text exit_error must hold, or nullopt when it must stay unset.
  std::optional<std::string> error;
  friend std::ostream& operator<<(std::ostream& os, const FinishCase& c) {
    return os << (c.preselected ? "preselected" : "no paths") << (c.success ? " success" : " failure");
  }
};

class SendFinished : public AppFixture, public ::testing::WithParamInterface<FinishCase> {};

// With paths given up front the run exists for that one send, so it ends on success and failure
// alike, and only the failure leaves an error. Without them the outcome changes nothing and the
// loop goes on.
TEST_P(SendFinished, EndsOnlyARunWithPreselectedPaths) {
  const FinishCase& c = GetParam();
  if (c.preselected) app.interactive.preselected_paths = {"/tmp/a.txt"};
  EXPECT_EQ(handle(AppEvent::SendFinished{c.success}), c.quits);
  if (c.error) {
    ASSERT_TRUE(app.interactive.exit_error);
    EXPECT_EQ(app.interactive.exit_error->text(), *c.error);
  } else {
    EXPECT_FALSE(app.interactive.exit_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SendFinished,
                         ::testing::Values(FinishCase{false, true, false, std::nullopt},
                                           FinishCase{false, false, false, std::nullopt},
                                           FinishCase{true, true, true, std::nullopt},
                                           FinishCase{true, false, true, "Transfer failed"}));

// A run with preselected paths whose send finishes while a request it got
// waits for its answer, or while a receive it accepted runs: it ends only
// once that is over, not cutting off the receive's file or the request.
class SendFinishedWhileBusy : public AppFixture {
 public:  // the cases' steps use them
  // The folder member is declared last but is already built when this body runs, so its path can
  // be used. A receive accepted in a test gets it as its destination.
  SendFinishedWhileBusy() {
    app.interactive.preselected_paths = {"/tmp/a.txt"};
    app.run.settings.destination = folder.path();
  }

  // A file offer from a peer that presented no certificate: it is asked about.
  async::OneshotReceiver<std::optional<std::set<std::string>>> request() {
    namespace server = quillvane::http::server;
    // The sending end travels with the request and the receiving end goes back to the caller, who
    // keeps it so that the answer still has somewhere to go.
    auto [reply_tx, reply_rx] = async::oneshot<std::optional<std::set<std::string>>>();
    server::FileMap files;
    files.emplace("f", quillvane::model::FileDto{.id = "f", .file_name = "a.bin", .size = 3,
                                                 .file_type = "application/octet-stream"});
    server::ServerEvent::PrepareUpload offered{
        .session_id = "s1",
        .sender = server::PeerAddress{quillvane::util::Ipv4Address{{198, 18, 0, 9}}, std::nullopt},
        .info = quillvane::http::RegisterDtoV2{.alias = "Peer", .fingerprint = "PEER"},
        .fingerprint = std::nullopt,
        .files = std::make_shared<const server::FileMap>(std::move(files)),
        .reply = std::move(reply_tx),
    };
    // An incoming request by itself must not end the run, so each use of this helper checks that
    // too.
    EXPECT_FALSE(handle(AppEvent::Server{server::ServerEvent(std::move(offered))}));
    return std::move(reply_rx);
  }
  bool press(char32_t c) { return handle(AppEvent::Key{KeyEvent{KeyCode::of_char(c), {}, KeyEventKind::Press}}); }
  // Wraps any one kind of server event, so that the case table can name just the kind and its
  // values.
  template <class Kind>
  bool server_event(Kind kind) {
    return handle(AppEvent::Server{quillvane::http::server::ServerEvent(std::move(kind))});
  }

  testing::TempFolder folder;
};

// Each case brings in a request, accepts it or leaves it open, lets the send finish, and then
// applies the one event that removes what the run waits for.
TEST_F(SendFinishedWhileBusy, EndsTheRunOnlyOnceNoRequestWaitsAndNoReceiveRuns) {
  namespace server = quillvane::http::server;
  struct Case {
    const char* name;
    bool accept;                                       // Y on the request before the send finishes
    std::function<bool(SendFinishedWhileBusy&)> then;  // what ends the wait; its quit flag
  };
  const Case cases[] = {
      {"the request is declined", false, [](SendFinishedWhileBusy& t) { return t.press(U'n'); }},
      {"the sender withdraws the request", false,
       [](SendFinishedWhileBusy& t) { return t.server_event(server::ServerEvent::PendingAborted{"s1"}); }},
      {"the receive ends", true,
       [](SendFinishedWhileBusy& t) { return t.server_event(server::ServerEvent::SessionEnded{"s1", false}); }},
      {"the sender cancels the receive", true,
       [](SendFinishedWhileBusy& t) { return t.server_event(server::ServerEvent::SessionEnded{"s1", true}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one App, so what the last one left is cleared first. An exit_error still set
    // from before would satisfy the checks at the end of the loop, and a leftover send_finished
    // would make the run look finished too early.
    app.incoming.pending.reset();
    app.incoming.receive.reset();
    app.interactive.send_finished = false;
    app.interactive.exit_error.reset();
    auto reply = request();
    ASSERT_TRUE(app.incoming.pending);
    if (c.accept) {
      EXPECT_FALSE(press(U'y'));
      // The answer has started the receive by the time the handler returns, so the send below
      // finishes while it runs.
      ASSERT_TRUE(app.incoming.receive);
    }
    // The send fails, so that its error has to come through the wait as well as the quit.
    EXPECT_FALSE(handle(AppEvent::SendFinished{false}));
    EXPECT_FALSE(handle(AppEvent::Tick{}));  // still waiting
    // The quit flag comes from the very event that ends the wait; no further tick is needed to
    // notice it.
    EXPECT_TRUE(c.then(*this));
    ASSERT_TRUE(app.interactive.exit_error);
    EXPECT_EQ(app.interactive.exit_error->text(), "Transfer failed");
  }
}

// No send is running and no session is known, so each of these events finds nothing to act on. The
// empty output also shows that a tick draws no status line when there is no transfer.
TEST_F(AppFixture, EventsWithoutStateToChangeAreDropped) {
  EXPECT_FALSE(handle(AppEvent::SendAccepted{"session", 10}));
  EXPECT_FALSE(handle(AppEvent::StartupDiscoveryDone{}));
  EXPECT_FALSE(handle(AppEvent::Tick{}));
  EXPECT_FALSE(handle(AppEvent::FileOutcome{"session", "file", std::nullopt}));
  EXPECT_EQ(out.str(), "");
}

TEST_F(AppFixture, BrowserDownloadPageOpeningIsAccepted) {
  auto [reply_tx, reply_rx] = async::oneshot<bool>();
  quillvane::http::server::WebShareEvent::PrepareDownload request{
      .session_id = "s", .user_agent = std::nullopt, .reply = std::move(reply_tx), .client = {}};
  EXPECT_FALSE(handle(AppEvent::WebShare{quillvane::http::server::WebShareEvent(std::move(request))}));
  // Does not wait, so the answer must have been sent before the handler returned.
  auto answer = reply_rx.try_receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(*answer);
}

// ---- devices ----

quillvane::discovery::DiscoveredDevice found_device(std::string fingerprint, std::string alias, std::string host) {
  // The host is the only part of the channel that shows in the printed lines. An empty one gives a
  // device without a known address.
  return quillvane::discovery::DiscoveredDevice{
      .alias = std::move(alias),
      .version = "2.2",
      .device_model = std::nullopt,
      .device_type = std::nullopt,
      .fingerprint = std::move(fingerprint),
      .channel = quillvane::discovery::DeviceChannel::Http({std::move(host), 53317, quillvane::model::ProtocolType::Https}),
      .download = false};
}

AppEvent discovery_event(DiscoveryEvent::Discovered found) { return AppEvent::Discovery{DiscoveryEvent{std::move(found)}}; }

TEST_F(AppFixture, FoundDevicesAreNumberedInOrderAndTheTenthHasNoDigit) {
  for (int i = 1; i <= 10; ++i) {
    // The alias holds a raw escape byte, which must not reach the terminal: "Dev", escape, "1" is
    // expected as "Dev1". The second device gets an empty host.
    EXPECT_FALSE(handle(discovery_event({found_device(fmt::format("F{}", i), fmt::format("Dev\x1b{}", i),
                                                     i == 2 ? "" : fmt::format("10.0.0.{}", i))})));
  }
  const std::vector<std::string> lines = testing::terminal_lines(out.str());
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "D [1] Dev1 (10.0.0.1)");
  EXPECT_EQ(lines[1], "D [2] Dev2 (unknown address)");
  EXPECT_EQ(lines[8], "D [9] Dev9 (10.0.0.9)");
  EXPECT_EQ(lines[9], "D [-] Dev10 (10.0.0.10)");
  // The numbers lead to fingerprints, not to aliases. A number is typed as one digit key, 1 to 9,
  // so the tenth device is listed with a dash.
  EXPECT_EQ(device_by_number(app.device_numbers, 9), "F9");
}

TEST_F(AppFixture, AnUnreachableAnnouncerIsReportedOncePerAddressAndMulticastsEndIsSaid) {
  // Ten equal reports must give a single line. The report after the loop has the same fingerprint
  // but another address and so gets a line of its own.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(handle(AppEvent::Discovery{DiscoveryEvent{
        DiscoveryEvent::Unreachable{found_device("G", "Ghost\r\n", "10.0.0.7"), "refused\nnow"}}}));
  }
  EXPECT_FALSE(handle(AppEvent::Discovery{
      DiscoveryEvent{DiscoveryEvent::Unreachable{found_device("G", "Ghost", "fd00::7"), "refused"}}}));
  EXPECT_FALSE(handle(AppEvent::Discovery{DiscoveryEvent{DiscoveryEvent::MulticastStopped{}}}));
  // Each control character of a line break becomes one space: "Ghost\r\n" gives two, and with the
  // one before the bracket that makes three. The break inside the error text turns into a space
  // likewise, so a peer's text cannot start a new line.
  EXPECT_EQ(testing::terminal_lines(out.str()),
            (std::vector<std::string>{"D Ghost   (10.0.0.7): Announced itself, but could not be reached: refused now",
                                      "D Ghost (fd00::7): Announced itself, but could not be reached: refused",
                                      "D Multicast stopped, no longer hearing announcements"}));
}

TEST(ShortenErrorText, CutsPast300CharactersAndMakesOneLine) {
  const std::string exact(300, 'e');
  EXPECT_EQ(shorten_error_text(exact), exact);
  EXPECT_EQ(shorten_error_text(exact + "x"), exact + "…");
  // The limit counts characters, not bytes: é takes two bytes in UTF-8, so 301 of them are 602
  // bytes, of which 600 are kept before the ellipsis. A cut by bytes would keep only 150
  // characters.
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "é";
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "é";
  EXPECT_EQ(shorten_error_text(wide), cut + "…");
  // Carriage return and line feed turn into a space each, while the escape byte is removed without
  // one. What followed it stays as harmless plain text.
  EXPECT_EQ(shorten_error_text("a\r\nb\x1b[2J"), "a  b[2J");
}

TEST_F(AppFixture, ADigitWithoutADeviceSaysSo) {
  EXPECT_FALSE(handle(AppEvent::Key{KeyEvent{KeyCode::of_char(U'3'), {}, KeyEventKind::Press}}));
  EXPECT_EQ(testing::terminal_lines(out.str()), std::vector<std::string>{"S No device on [3]"});
}

// The device list open on a screen of the test's.
class OpenList : public AppFixture {
 protected:
  void open() {
    auto recording = std::make_unique<terminal::RecordingScreen>(terminal::Size{60, 12});
    // Taken before the screen moves into the overlays, which own it from then on. left() still
    // reads it after the list has closed, so it relies on the overlays keeping the screen; each
    // open() sets the pointer anew.
    screen = recording.get();
    app.overlays = app::Overlays(std::move(recording));
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(app.overlays.show_device_list(build_device_rows(app), app.run.printer));
  }
  // How often the screen was given back to the main screen.
  int left() const {
    int count = 0;
    // Looks for the sequence that leaves the alternate screen. The ++at moves one past the last
    // match, since the search would otherwise find the same one for ever.
    for (std::size_t at = 0; (at = screen->written().find("\x1b[?1049l", at)) != std::string::npos; ++at) ++count;
    return count;
  }
  terminal::RecordingScreen* screen = nullptr;
  int times_left = 0;
};

TEST_F(OpenList, EscDOrCtrlCCloseItAndEndOnlyARunWithPreselectedPaths) {
  const KeyEvent esc{KeyCode::of(KeyKind::Esc), {}, KeyEventKind::Press};
  const KeyEvent d{KeyCode::of_char(U'd'), {}, KeyEventKind::Press};
  for (bool preselected : {false, true}) {
    app.interactive.preselected_paths = preselected ? std::vector<fs::path>{"/f"} : std::vector<fs::path>{};
    for (const KeyEvent& key : {esc, d, kCtrlC}) {
      open();
      // All three keys close the list in both kinds of run. Whether the run ends as well depends
      // only on the preselected paths.
      EXPECT_EQ(handle(AppEvent::Key{key}), preselected) << key;
      EXPECT_FALSE(app.overlays.open()) << key;
      EXPECT_FALSE(app.run.printer.suspended());
      times_left += left();
    }
  }
  // Two kinds of run with three keys each, and every close leaves the alternate screen once: 2 × 3
  // = 6.
  EXPECT_EQ(times_left, 6);
}

// While the list is open the printer is suspended and keeps its lines back, since printing them
// would spoil the screen. They come out once the list is closed.
TEST_F(OpenList, KeysGoToTheListAndLinesPrintedMeanwhileFollowItsClose) {
  open();
  EXPECT_NE(testing::without_escapes(screen->written()).find("Discovered"), std::string::npos);
  // Y, digits and the W chord do nothing while the list is open.
  for (char32_t c : {U'y', U'3', U'w', U's'}) EXPECT_FALSE(handle(AppEvent::Key{KeyEvent{KeyCode::of_char(c), {}, KeyEventKind::Press}}));
  EXPECT_FALSE(handle(AppEvent::Log{"held back", LineTag::D}));
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(app.overlays.device_list(), nullptr);
  EXPECT_FALSE(handle(AppEvent::Key{KeyEvent{KeyCode::of(KeyKind::Esc), {}, KeyEventKind::Press}}));
  // The held line is also the only one. Had the 3 reached the main keys, a "No device on [3]"
  // would stand here with it.
  EXPECT_EQ(testing::terminal_lines(out.str()), std::vector<std::string>{"D held back"});
}

// The file picker open for a device on a screen of the test's, on a
// folder of two files.
class OpenPicker : public AppFixture {
 protected:
  terminal::RecordingScreen* open() {
    testing::write_file(folder.path() / "a.txt", "a");
    testing::write_file(folder.path() / "b.txt", "b");
    auto explorer = FileExplorer::open(folder.path());
    EXPECT_TRUE(explorer);
    auto recording = std::make_unique<terminal::RecordingScreen>(terminal::Size{60, 12});
    // Ownership moves to the overlays with the next line; this pointer stays for reading what was
    // drawn.
    terminal::RecordingScreen* drawn = recording.get();
    app.overlays = app::Overlays(std::move(recording));
    // The target is a device the App has never discovered, which the confirming test below depends
    // on.
    EXPECT_TRUE(app.overlays.show_picker(build_file_picker(PickerTarget{"GONE", "Gone"}, std::move(*explorer)),
                                         app.run.printer));
    return drawn;
  }
  testing::TempFolder folder;
};

// Differs from the device list, where the same key ends a run with preselected paths: here it only
// takes back the choice of files.
TEST_F(OpenPicker, CtrlCClosesItWithoutEndingEvenARunWithPreselectedPaths) {
  for (bool preselected : {false, true}) {
    app.interactive.preselected_paths = preselected ? std::vector<fs::path>{"/f"} : std::vector<fs::path>{};
    open();
    EXPECT_FALSE(handle(AppEvent::Key{kCtrlC}));
    EXPECT_FALSE(app.overlays.open());
    EXPECT_FALSE(app.run.printer.suspended());
  }
}

TEST_F(OpenPicker, KeysGoToItTheTickRedrawsItAndConfirmingForAVanishedDeviceSendsNothing) {
  terminal::RecordingScreen* screen = open();
  // Letters are the filter, not Y, D or the W chord.
  for (char32_t c : {U'y', U'd', U'w', U'b'}) EXPECT_FALSE(handle(AppEvent::Key{KeyEvent{KeyCode::of_char(c), {}, KeyEventKind::Press}}));
  ASSERT_NE(app.overlays.picker(), nullptr);
  // All four letters landed in the filter in the order typed, so none was taken for an answer, the
  // device list or the chord.
  EXPECT_EQ(app.overlays.picker()->filter, "ydwb");
  (void)screen->take();
  // The screen's record was emptied just before, so whatever it holds after this event was drawn
  // by the tick.
  EXPECT_FALSE(handle(AppEvent::Tick{}));
  EXPECT_FALSE(screen->take().empty());
  EXPECT_EQ(out.str(), "");  // no status line over the picker
  // Esc clears the filter (the highlight back on the parent folder's
  // entry), Enter confirms the file below it for a device discovery no
  // longer knows: the picker closes and no send starts.
  for (KeyKind kind : {KeyKind::Esc, KeyKind::Down})
    EXPECT_FALSE(handle(AppEvent::Key{KeyEvent{KeyCode::of(kind), {}, KeyEventKind::Press}}));
  EXPECT_FALSE(handle(AppEvent::Key{KeyEvent{KeyCode::of(KeyKind::Enter), {}, KeyEventKind::Press}}));
  EXPECT_FALSE(app.overlays.open());
  // The confirmation is dropped without a send and, as the next check shows, without a printed
  // line.
  EXPECT_FALSE(app.run.send.has_value());
  EXPECT_EQ(out.str(), "");
}

// ---- the sources of the loop ----

struct Channels {
  // Structured bindings can only declare new names, so each channel is made as a local pair first.
  // Its sending end then moves to the test's side and its receiving end into the loop's sources.
  Channels() {
    auto [e_tx, e_rx] = async::channel<AppEvent>(kAppEventCapacity);
    auto [r_tx, r_rx] = async::channel<ServerEvent>(kServerEventCapacity);
    auto [w_tx, w_rx] = async::channel<WebShareEvent>(kWebShareEventCapacity);
    auto [d_tx, d_rx] = async::channel<DiscoveryEvent>(kDiscoveryEventCapacity);
    events = std::move(e_tx);
    requests = std::move(r_tx);
    web_share = std::move(w_tx);
    discovery = std::move(d_tx);
    sources.events = std::move(e_rx);
    sources.requests = std::move(r_rx);
    sources.web_share = std::move(w_rx);
    sources.discovery = std::move(d_rx);
  }
  // Held as members so that the channels stay open as long as this object lives, unless a test
  // closes one on purpose.
  async::Sender<AppEvent> events;
  async::Sender<ServerEvent> requests;
  async::Sender<WebShareEvent> web_share;
  async::Sender<DiscoveryEvent> discovery;
  LoopSources sources;
};

// Waits for one event and gives the position of its kind among the alternatives of the event's
// variant.
std::size_t next_index(async::Runtime& runtime, LoopSources& sources) {
  return runtime.block_on(select_loop_event(sources)).value.index();
}

// These follow the order in which the alternatives are declared, so a kind added or moved there
// shifts them. Position 0, used as a bare number further down, is the key event.
constexpr std::size_t kTickIndex = 4;
constexpr std::size_t kDiscoveryIndex = 3;
constexpr std::size_t kServerIndex = 1;
constexpr std::size_t kLogIndex = 10;

// Both times are measured from the same start. The first tick must come well before one period of
// 250 ms has passed, and the second not before 240 ms, which leaves 10 ms for timer inaccuracy.
TEST(SelectInteractiveEvent, FirstTickIsDueAtOnceThenEvery250Ms) {
  async::Runtime runtime{2};
  Channels channels;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(next_index(runtime, channels.sources), kTickIndex);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(next_index(runtime, channels.sources), kTickIndex);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 240ms);
}

TEST(SelectInteractiveEvent, EverySourceBecomesItsEvent) {
  async::Runtime runtime{2};
  Channels channels;
  (void)next_index(runtime, channels.sources);  // the first tick
  // With the first tick used up the next is about 250 ms away, so the three events queued here are
  // expected ahead of it.
  ASSERT_EQ(channels.events.try_send(AppEvent(AppEvent::Log{"x", std::nullopt})), async::SendStatus::sent);
  ASSERT_EQ(channels.requests.try_send(ServerEvent(quillvane::http::server::ServerEvent::PendingAborted{"s"})),
            async::SendStatus::sent);
  ASSERT_EQ(channels.discovery.try_send(DiscoveryEvent{DiscoveryEvent::MulticastStopped{}}), async::SendStatus::sent);
  // The order in which ready sources are picked is left open, but the multiset still counts, so an
  // event delivered twice in place of another would fail.
  std::multiset<std::size_t> seen;
  for (int i = 0; i < 3; ++i) seen.insert(next_index(runtime, channels.sources));
  EXPECT_EQ(seen, (std::multiset<std::size_t>{kServerIndex, kDiscoveryIndex, kLogIndex}));
}

// Losing discovery must not end the loop or keep the other sources from getting their turn.
TEST(SelectInteractiveEvent, ClosedDiscoveryChannelDoesNotStopTheLoop) {
  async::Runtime runtime{2};
  Channels channels;
  channels.discovery.close();
  EXPECT_EQ(next_index(runtime, channels.sources), kTickIndex);
  ASSERT_EQ(channels.events.try_send(AppEvent(AppEvent::Key{kLetterQ})), async::SendStatus::sent);
  // Whatever the closed channel does, the key and then ticks still arrive.
  EXPECT_EQ(next_index(runtime, channels.sources), 0U);
  EXPECT_EQ(next_index(runtime, channels.sources), kTickIndex);
}

// ---- dispatch checks that run before anything starts ----

TEST(CheckSendPaths, FilesAndFoldersPassTheFirstOtherPathFails) {
  testing::TempFolder folder;
  const fs::path file = folder.path() / "a.txt";
  { std::ofstream(file) << "x"; }
  fs::create_symlink(file, folder.path() / "link");
  fs::create_symlink(folder.path() / "gone", folder.path() / "dangling");
  // A link counts as what it points to, so one to a file passes. The dangling link fails further
  // down because its target does not exist.
  EXPECT_TRUE(check_send_paths({file, folder.path(), folder.path() / "link"}));
  // Two of the three paths are bad, and the error names the one that comes first in the list.
  const auto missing = check_send_paths({file, folder.path() / "missing", folder.path() / "dangling"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Not a file or directory: " + (folder.path() / "missing").string());
  const auto dangling = check_send_paths({folder.path() / "dangling"});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text(), "Not a file or directory: " + (folder.path() / "dangling").string());
  // Exists, but is neither a regular file nor a directory, so existence alone is not enough.
  EXPECT_FALSE(check_send_paths({"/dev/null"}));
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> arguments;  // "{}" is replaced by the temporary folder
  std::string error;
  friend std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }
};

class RefusedBeforeSettings : public ::testing::TestWithParam<RefusalCase> {};

// These runs end before any service starts, so they may run anywhere.
TEST_P(RefusedBeforeSettings, ExitsWithTheErrorAndCreatesNoConfigFolder) {
  // The program gets this folder as its home and a folder below it for its configuration. The run
  // thus stays away from the user's own settings, and the test can see whether a config folder was
  // made.
  testing::TempFolder home;
  std::vector<std::string> arguments;
  std::string error = GetParam().error;
  for (std::string argument : GetParam().arguments) {
    // Replaces the first "{}" only, so an argument or error text may hold one at most.
    if (auto at = argument.find("{}"); at != std::string::npos) argument.replace(at, 2, home.path().string());
    arguments.push_back(argument);
  }
  if (auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, home.path().string());
  const fs::path config = home.path() / "config";
  const auto result = testing::run_process(
      TALLOWMERE_CLI_BINARY, arguments, {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", config.string()}});
  EXPECT_EQ(result.status, 1);
  // Compares the whole of standard error, so an additional warning would fail the test too.
  EXPECT_EQ(result.err, "Error: " + error + "\n");
  EXPECT_FALSE(fs::exists(config));
}

// The first row passes a path that exists, so only the combination of options can be at fault. The
// second has two missing paths and expects the first of them. The third shows that paths are
// checked before the device "x" is looked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBeforeSettings,
    ::testing::Values(RefusalCase{"desktop_with_send", {"--desktop-json", "send", "--to", "x", "{}"},
                                  "Desktop mode has no CLI subcommand"},
                      RefusalCase{"missing_path_without_to", {"send", "{}", "{}/missing", "{}/other"},
                                  "Not a file or directory: {}/missing"},
                      RefusalCase{"missing_path_with_to", {"send", "--to", "x", "{}/missing"},
                                  "Not a file or directory: {}/missing"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallowmere_cli::app
