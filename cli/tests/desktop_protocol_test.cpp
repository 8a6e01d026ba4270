// The desktop bridge's wire format: command lines to commands, events to
// lines, the device and file objects, probe addresses, and the texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <quillvane/async/runtime.hpp>

#include "app/desktop/bridge.hpp"
#include "app/desktop/command.hpp"
#include "app/desktop/events.hpp"
#include "app/desktop/probe_address.hpp"
#include "app/desktop/texts.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli::desktop {
namespace {

namespace discovery = quillvane::discovery;
using quillvane::model::DeviceType;
using quillvane::model::ProtocolType;
using C = Command;

// One row of the command table. The line doubles as the row's name when a check fails.
struct CommandCase {
  std::string line;
  std::optional<Command> expected;  // none: invalid
};

// googletest finds this by argument-dependent lookup, so a failed row prints its input line. It
// has to stay in the namespace of CommandCase.
std::ostream& operator<<(std::ostream& os, const CommandCase& c) { return os << c.line; }

TEST(DesktopCommands, EachLineIsOneCommandOrInvalid) {
  const std::string fp(64, 'A');
  const std::vector<CommandCase> cases{
      {R"({"type":"refresh"})", C::Refresh{}},
      {R"({"type":"refresh","extra":1,"more":[{}]})", C::Refresh{}},
      {R"(  {"type":"shutdown"}  )", C::Shutdown{}},
      {R"({"type":"shutdown","address":7})", C::Shutdown{}},
      {R"(["refresh"])", C::Refresh{}},
      {R"(["shutdown",1,2])", C::Shutdown{}},
      {R"({"type":"probe","address":"10.0.0.7:8080"})", C::Probe{"10.0.0.7:8080"}},
      {R"({"address":"x","type":"probe"})", C::Probe{"x"}},
      {R"(["probe","192.168.1.20"])", C::Probe{"192.168.1.20"}},
      {R"({"type":"send","device":")" + fp + R"(","paths":["/a","/b é"]})", C::Send{fp, {"/a", "/b é"}}},
      {R"({"type":"send","device":"d","paths":[]})", C::Send{"d", {}}},
      {R"(["send","d",["/x"]])", C::Send{"d", {"/x"}}},
      {R"({"type":"accept","id":"s-1"})", C::Accept{"s-1"}},
      {R"(["reject","s-1"])", C::Reject{"s-1"}},
      {R"({"type":"probe","address":"\u00e9"})", C::Probe{"é"}},
      // invalid
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"type":"refresh"} {"type":"refresh"})", std::nullopt},
      {R"({"type":"refresh"}x)", std::nullopt},
      {R"({"type":"Refresh"})", std::nullopt},
      {R"({"type":"PROBE","address":"x"})", std::nullopt},
      {R"({"Type":"refresh"})", std::nullopt},
      {R"({"type":"refresh","type":"refresh"})", std::nullopt},
      {R"({"type":"unknown"})", std::nullopt},
      {R"({"type":7})", std::nullopt},
      {R"({"address":"x"})", std::nullopt},
      {R"({"type":"probe"})", std::nullopt},
      {R"({"type":"probe","address":"x","extra":1})", std::nullopt},
      {R"({"type":"probe","Address":"x"})", std::nullopt},
      {R"({"type":"probe","address":"x","address":"y"})", std::nullopt},
      {R"({"type":"probe","address":5})", std::nullopt},
      {R"({"type":"probe","address":null})", std::nullopt},
      {R"({"type":"send","device":"d","paths":"/a"})", std::nullopt},
      {R"({"type":"send","device":"d","paths":["/a",3]})", std::nullopt},
      {R"({"type":"send","paths":[]})", std::nullopt},
      {R"({"type":"accept","id":["s"]})", std::nullopt},
      {R"({"type":"reject"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["probe"])", std::nullopt},
      {R"(["probe","a","b"])", std::nullopt},
      {R"([7,"a"])", std::nullopt},
      {R"(["send","d"])", std::nullopt},
      {R"("refresh")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"type":"probe","address":"\ud800"})", std::nullopt},
      {R"({"type":"refresh")", std::nullopt},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide those after it. Comparing whole
  // optionals checks both whether the line is valid and what it carries.
  for (const CommandCase& c : cases) EXPECT_EQ(deserialize_command(c.line), c.expected) << c;
}

// The two inputs lie on either side of the tree limit: few long texts pass, very many tiny ones do
// not. Counting only the bytes of the line would not tell them apart.
TEST(DesktopCommands, ALineWhoseTreeWouldPassTheLimitIsInvalid) {
  // 256 paths of the longest length a path may have: a valid command.
  std::vector<std::string> paths;
  std::string line = R"({"type":"send","device":"d","paths":[)";
  for (int i = 0; i < 256; ++i) {
    // One slash and 4094 letters make 4095 bytes. The letter changes with each path and starts
    // over after 26, so neighbouring paths differ and a swap of two neighbours would fail the
    // comparison.
    paths.push_back("/" + std::string(4094, static_cast<char>('a' + i % 26)));
    // Only the first path goes without a leading comma. Slashes and letters need no JSON escaping,
    // so the path can be appended as it is.
    line += (i ? ",\"" : "\"") + paths.back() + "\"";
  }
  line += "]}";
  EXPECT_EQ(deserialize_command(line), std::optional<Command>(C::Send{"d", paths}));
  // Half a million empty texts: about 1 MB of line, but a tree many times the limit.
  std::string empties = R"(["send","d",[)";
  // The first text adds 2 bytes and each later one 3, so with its head and its closing brackets
  // the line comes to 1,500,014 bytes.
  for (int i = 0; i < 500'000; ++i) empties += i ? R"(,"")" : R"("")";
  empties += "]]";
  // Keeps the test honest: the line is within the length limit, so the refusal below has to come
  // from the size of its tree.
  ASSERT_LT(empties.size(), kMaxCommandLine);
  EXPECT_EQ(deserialize_command(empties), std::nullopt);
}

// How the bytes arrive, the limit, and the lines expected (none: a line past
// the limit), with the end of the input after the last piece.
struct SplitCase {
  std::vector<std::string> pieces;
  std::vector<std::optional<std::string>> lines;
};

// Brackets show where one piece ends and the next begins: "ab" and "c\nd" print as [ab][c, a line
// break, d].
std::ostream& operator<<(std::ostream& os, const SplitCase& c) {
  for (const std::string& piece : c.pieces) os << "[" << piece << "]";
  return os;
}

// The limit counts a line without its newline: 8 digits pass, 9 give a single empty optional
// however many pieces they came in. An empty line is an empty text, which differs from that empty
// optional. Input that ends in a newline adds no further line.
TEST(DesktopInput, LinesAreCutAsTheyArriveAndALinePastTheLimitIsDroppedToItsEnd) {
  constexpr std::size_t kLimit = 8;
  const std::vector<SplitCase> cases{
      {{"a\nbc\n"}, {"a", "bc"}},
      {{"ab", "c\nd"}, {"abc", "d"}},
      {{"\n\n"}, {"", ""}},
      {{"", "x"}, {"x"}},
      {{}, {}},
      {{"12345678\n"}, {"12345678"}},
      {{"1234", "5678\n"}, {"12345678"}},
      {{"123456789\nok\n"}, {std::nullopt, "ok"}},
      {{"12345", "6789", "0123", "\nok"}, {std::nullopt, "ok"}},
      {{"1234567", "89\n", "12345678\n"}, {std::nullopt, "12345678"}},
      {{"123456789"}, {std::nullopt}},
      {{"12345678"}, {"12345678"}},
      {{"a\r\n"}, {"a\r"}},  // the reader, not the splitter, drops a "\r"
  };
  for (const SplitCase& c : cases) {
    // A new splitter for each row, since it carries an unfinished line from one piece to the next.
    LineSplitter splitter(kLimit);
    std::vector<std::optional<std::string>> lines;
    // The view is copied into a string because the collected lines are compared after the call
    // that lent it has returned. Returning true asks for the next line.
    auto take = [&](std::optional<std::string_view> line) {
      lines.push_back(line ? std::optional<std::string>(*line) : std::nullopt);
      return true;
    };
    for (const std::string& piece : c.pieces) {
      EXPECT_TRUE(splitter.feed(piece, take));
      // Checked after every piece, as this is the bound on memory. The pieces "12345", "6789" and
      // "0123" bring 13 bytes without a newline, yet at most 8 may be held.
      EXPECT_LE(splitter.held(), kLimit) << c;
    }
    // The end of the input hands over a last line that has no newline: after "ab" and "c\nd",
    // feeding gives "abc" and only this call gives "d".
    EXPECT_TRUE(splitter.finish(take));
    EXPECT_EQ(lines, c.lines) << c;
  }

  // A false from the line's taker stops the splitting at once.
  LineSplitter splitter(kLimit);
  std::vector<std::string> taken;
  auto stop_at_b = [&](std::optional<std::string_view> line) {
    // A dropped line would be recorded as "-", so it could not pass for an empty one.
    taken.emplace_back(line.value_or("-"));
    return taken.back() != "b";
  };
  // All three lines are in the same piece, so "c" is already at hand when the taker refuses to go
  // on after "b", and it must still not be delivered.
  EXPECT_FALSE(splitter.feed("a\nb\nc\n", stop_at_b));
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
}

TEST(DesktopInput, TheReaderReportsAnOverlongLineOnceAndReadsOn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Declared before the input, so it is destroyed after it.
  quillvane::async::Runtime runtime;
  quillvane::Result<CommandInput> commands = start_command_input(fds[0]);
  // This fatal check has to come before the writer thread starts. A failed ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the whole process. For the same
  // reason only EXPECT is used until the join.
  ASSERT_TRUE(commands) << quillvane::error_chain_text(commands.error());
  // Past the limit by much, in the writes of a pipe; then a valid command
  // whose 256 paths arrive in many reads.
  std::thread writer([fd = fds[1]] {
    const std::string junk(1u << 20, 'x');
    std::string input;
    // Adds whole mebibytes until three times the limit is reached. No newline comes before the
    // next statement, so all of it is one line and must give one "invalid".
    for (std::size_t written = 0; written < 3 * kMaxCommandLine; written += junk.size()) input += junk;
    input += "\n";
    input += R"({"type":"send","device":"d","paths":[)";
    // One slash and 4000 letters: the 4001 bytes named in the expected text.
    for (int i = 0; i < 256; ++i) input += (i ? ",\"/" : "\"/") + std::string(4000, 'p') + "\"";
    // The refresh after the shutdown is bait: were it read, the result would end in "other".
    input += "]}\n[\"shutdown\"]\n{\"type\":\"refresh\"}\n";
    // A write to a pipe may take only part of the data, so the loop goes on from where the last
    // one ended. The input is far larger than a pipe holds, which is why it is written from a
    // thread of its own while this one receives.
    for (std::size_t at = 0; at < input.size();) {
      const ssize_t n = ::write(fd, input.data() + at, input.size() - at);
      // Once the read end is closed the write fails, and the thread leaves instead of trying
      // again.
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::vector<std::string> got;
  for (;;) {
    // There are two levels of absence: an empty outer optional means that no more commands will
    // come, an empty inner one that a line was invalid.
    std::optional<CommandSlot> slot = runtime.block_on(commands->commands.receive());
    if (!slot) break;
    if (!*slot) {
      got.push_back("invalid");
    } else if (auto* send = std::get_if<Command::Send>(&(*slot)->value)) {
      // The last path stands for the rest, being the one that arrives latest.
      got.push_back(fmt::format("send {} paths of {} bytes", send->paths.size(), send->paths.back().size()));
    } else {
      got.push_back(std::holds_alternative<Command::Shutdown>((*slot)->value) ? "shutdown" : "other");
    }
  }
  // The reader is stopped before its descriptor is closed, because the system may give a closed
  // number to another file.
  commands->reader.stop();
  // A reader that stopped early must not leave the writer blocked.
  std::signal(SIGPIPE, SIG_IGN);
  ::close(fds[0]);
  // Joining comes last: a writer blocked on a full pipe wakes only when the read end is closed,
  // and the ignored signal turns that into a failed write.
  writer.join();
  // Nothing is read after the shutdown.
  EXPECT_EQ(got, (std::vector<std::string>{"invalid", "send 256 paths of 4001 bytes", "shutdown"}));
}

// Each line is a key, a tab and the text. A file that can't be opened gives an empty map, which
// the size check of the caller catches.
std::map<std::string, std::string> golden_texts() {
  std::ifstream in(std::string(CLI_TEST_SOURCE_DIR) + "/golden/desktop-texts-pt-BR.txt", std::ios::binary);
  std::map<std::string, std::string> texts;
  for (std::string line; std::getline(in, line);) {
    // Only the first tab separates, so a text may contain tabs. Without a tab the position is
    // npos, and npos + 1 wraps to 0, so the whole line becomes both key and text.
    const std::size_t tab = line.find('\t');
    texts[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return texts;
}

TEST(DesktopTexts, EveryTextIsTheGoldenOneByteForByte) {
  const std::map<std::string, std::string_view> ours{
      {"send.pending", texts::kSendPending},
      {"send.active", texts::kSendActive},
      {"send.completed", texts::kSendCompleted},
      {"send.other_device", texts::kOtherDevice},
      {"send.failed", texts::kSendFailed},
      {"receive.active", texts::kReceiveActive},
      {"receive.completed", texts::kReceiveCompleted},
      {"receive.failed", texts::kReceiveFailed},
      {"receive.request_ended", texts::kRequestEnded},
      {"receive.request_withdrawn", texts::kRequestWithdrawn},
      {"receive.declined", texts::kReceiveDeclined},
      {"error.startup_network", texts::kStartupNetwork},
      {"error.startup_folder", texts::kStartupFolder},
      {"error.command", texts::kInvalidCommand},
      {"error.probe_running", texts::kProbeRunning},
      {"error.probe_address", texts::kProbeAddress},
      {"error.probe_not_found", texts::kProbeNotFound},
      {"error.send_busy", texts::kSendBusy},
      {"error.send_files", texts::kSendFiles},
      {"error.send_device", texts::kSendDevice},
      {"error.send_start", texts::kSendStart},
      {"error.answer_changed", texts::kRequestChanged},
      {"error.receive_stopped", texts::kReceiveStopped},
  };
  const std::map<std::string, std::string> golden = golden_texts();
  // Equal sizes, together with the lookup of each of our keys below, prove that both sides have
  // the same keys. A new text therefore needs a row here and a line in the golden file.
  ASSERT_EQ(golden.size(), ours.size());
  for (const auto& [key, text] : ours) {
    // Fatal, since at() would throw for a missing key.
    ASSERT_TRUE(golden.contains(key)) << key;
    EXPECT_EQ(golden.at(key), text) << key;
  }
}

// Events written through the real output into a pipe.
class EventLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, so that reading an emptied pipe fails at once instead of waiting. The flag
    // applies to both ends, so a write to a full pipe fails too.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    event_output().set_fd(fds[1]);
  }
  void TearDown() override {
    // The output goes back to standard output before the pipe is closed, so it is not left with a
    // closed descriptor.
    event_output().set_fd(STDOUT_FILENO);
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Takes what has been written so far and empties the pipe, so call it after the events. It ends
  // when a read gives no bytes, be it for an empty pipe or a closed one.
  std::string written() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  // -1 means nothing to close. TearDown also runs after a failed SetUp and must not close
  // descriptor 0 by mistake.
  int fds[2] = {-1, -1};
};

TEST_F(EventLines, AreCompactSortedUtf8AndReplaceBadBytes) {
  ASSERT_TRUE(emit_transfer(Direction::Send, TransferState::Pending, texts::kSendPending, 0, 42));
  ASSERT_TRUE(emit_error(Operation::Command, texts::kInvalidCommand));
  ASSERT_TRUE(emit_transfer(Direction::Receive, TransferState::Declined, texts::kReceiveDeclined,
                            std::numeric_limits<std::uint64_t>::max(), 0));
  // The NUL is added as a character of its own, because a string built from a literal would end at
  // it.
  ASSERT_TRUE(emit_error(Operation::Probe, std::string("tab\tquote\"back\\nul") + '\0' + "bell\x07é€😀"));
  // Two kinds of bad bytes: \xff and \xfe occur nowhere in UTF-8, while \xc3 starts a two-byte
  // character that the text ends without finishing.
  ASSERT_TRUE(emit_error(Operation::Answer, "bad \xff\xfe bytes \xc3"));
  // All five events are compared as one text, so their order and their line ends count as well.
  EXPECT_EQ(written(), testing::read_file(std::string(CLI_TEST_SOURCE_DIR) + "/golden/desktop-events.txt"));
}

TEST_F(EventLines, AClosedOutputIsAnErrorNotASignal) {
  // With the default action, writing to a pipe without a reader would kill the test process before
  // any error could be returned.
  std::signal(SIGPIPE, SIG_IGN);
  ::close(fds[0]);
  // Marks the end as closed, so that TearDown does not close the same number a second time.
  fds[0] = -1;
  const quillvane::Result<void> written = emit_error(Operation::Command, texts::kInvalidCommand);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), std::errc::broken_pipe);
}

// Builds a device that is listed by default: mobile, verified and reached over HTTPS. A row then
// changes just what it is about.
discovery::DeviceEntry entry(std::string alias, std::string host, std::uint16_t port,
                             std::optional<DeviceType> type = DeviceType::Mobile, bool verified = true,
                             ProtocolType protocol = ProtocolType::Https, std::string fingerprint = "FP") {
  discovery::DeviceEntry e;
  e.device.alias = std::move(alias);
  e.device.fingerprint = std::move(fingerprint);
  e.device.device_type = type;
  // The same channel is the device's current one and the key of its only known channel, so the two
  // agree.
  const auto channel = discovery::DeviceChannel::Http(discovery::HttpChannel{std::move(host), port, protocol});
  e.device.channel = channel;
  e.channels.emplace(channel, discovery::ChannelState{});
  e.visible = true;
  e.verified = verified;
  return e;
}

// Port 53317 is left out of the address and any other is appended, with brackets around an IPv6
// address only then: fe80::1 stays bare, but port 8080 makes it [fe80::1]:8080. Headless is shown
// as desktop, and no type as unknown.
TEST(DesktopDevices, AddressKindAndWhichDevicesAreListed) {
  struct Case {
    discovery::DeviceEntry device;
    std::optional<std::string> line;  // none: not listed
  };
  // In an alias, tab, line feed and carriage return become spaces, while escape and the
  // bidirectional controls U+202E and U+2066 vanish, as they could make a name read differently.
  // The last two rows are left out: one device is unverified, the other uses plain HTTP.
  const std::vector<Case> cases{
      {entry("A", "192.168.1.7", 53317), R"({"address":"192.168.1.7","alias":"A","id":"FP","kind":"mobile"})"},
      {entry("A", "192.168.1.7", 8080), R"({"address":"192.168.1.7:8080","alias":"A","id":"FP","kind":"mobile"})"},
      {entry("A", "fe80::1", 8080), R"({"address":"[fe80::1]:8080","alias":"A","id":"FP","kind":"mobile"})"},
      {entry("A", "fe80::1", 53317), R"({"address":"fe80::1","alias":"A","id":"FP","kind":"mobile"})"},
      {entry("A", "fe80::1%3", 1), R"({"address":"[fe80::1%3]:1","alias":"A","id":"FP","kind":"mobile"})"},
      {entry("H", "10.0.0.1", 53317, DeviceType::Headless), R"({"address":"10.0.0.1","alias":"H","id":"FP","kind":"desktop"})"},
      {entry("D", "10.0.0.1", 53317, DeviceType::Desktop), R"({"address":"10.0.0.1","alias":"D","id":"FP","kind":"desktop"})"},
      {entry("W", "10.0.0.1", 53317, DeviceType::Web), R"({"address":"10.0.0.1","alias":"W","id":"FP","kind":"web"})"},
      {entry("S", "10.0.0.1", 53317, DeviceType::Server), R"({"address":"10.0.0.1","alias":"S","id":"FP","kind":"server"})"},
      {entry("U", "10.0.0.1", 53317, std::nullopt), R"({"address":"10.0.0.1","alias":"U","id":"FP","kind":"unknown"})"},
      {entry("Tab\tLF\nCR\rEsc\x1b.", "10.0.0.1", 53317),
       R"({"address":"10.0.0.1","alias":"Tab LF CR Esc.","id":"FP","kind":"mobile"})"},
      {entry("invoice\u202Efdp.exe\u2066", "10.0.0.1", 53317),
       R"({"address":"10.0.0.1","alias":"invoicefdp.exe","id":"FP","kind":"mobile"})"},
      {entry("N", "10.0.0.1", 53317, DeviceType::Mobile, false), std::nullopt},
      {entry("P", "10.0.0.1", 53317, DeviceType::Mobile, true, ProtocolType::Http), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<EventObject> object = device_json(c.device);
    // Fatal, because the lines below read the expected text whenever there is an object.
    ASSERT_EQ(object.has_value(), c.line.has_value()) << c.device.device.alias;
    if (object) {
      EXPECT_EQ(encode_event(*object), *c.line);
    }
  }
}

// Bytewise, "B" (0x42) comes before "a" (0x61), so both Bobs precede alice. They keep their order
// in the store, F2 before F4, and the unverified F3 is dropped.
TEST(DesktopDevices, AreSortedByAliasBytewiseAndStably) {
  const std::vector<discovery::DeviceEntry> store{
      entry("alice", "10.0.0.1", 53317, DeviceType::Mobile, true, ProtocolType::Https, "F1"),
      entry("Bob", "10.0.0.2", 53317, DeviceType::Mobile, true, ProtocolType::Https, "F2"),
      entry("hidden", "10.0.0.3", 53317, DeviceType::Mobile, false, ProtocolType::Https, "F3"),
      entry("Bob", "10.0.0.4", 53317, DeviceType::Mobile, true, ProtocolType::Https, "F4"),
  };
  const EventObject event = devices_event(store);
  std::vector<std::string> ids;
  // The ids are compared because two of the aliases are equal and would not show a swap.
  for (const EventObject& device : event.at("devices")) ids.push_back(device.at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"F2", "F4", "F1"}));
  // Without devices the list is still sent, as an empty array.
  EXPECT_EQ(encode_event(devices_event({})), R"({"devices":[],"type":"devices"})");
}

// The order follows the bytes of the names, "B" before "a" before "b", and not the ids 1, 2, 3,
// which the event leaves out. The largest 64-bit size must come out digit for digit, which a
// floating-point number could not hold.
TEST(DesktopIncoming, ListsTheFilesByTheirOfferedNamesShownCleaned) {
  app::PendingRequest request;
  request.session_id = "0d9f-session";
  request.sender_name = "Phone";
  request.files = std::make_shared<const app::FileMap>(app::FileMap{
      {"1", quillvane::model::FileDto{.id = "1", .file_name = "b\tfile", .size = 3}},
      {"2", quillvane::model::FileDto{.id = "2", .file_name = "B.txt", .size = 18446744073709551615u}},
      {"3", quillvane::model::FileDto{.id = "3", .file_name = "a\x01.txt", .size = 0}},
  });
  EXPECT_EQ(encode_event(incoming_event(request)),
            R"({"alias":"Phone","files":[{"name":"B.txt","size":18446744073709551615},{"name":"a.txt","size":0},)"
            R"({"name":"b file","size":3}],"id":"0d9f-session","type":"incoming"})");
}

// A port can follow an IPv6 address only in brackets, and brackets require one, so [::1] is
// refused. A link-local scope must be a number, and scope 0 is dropped. Outer blanks are trimmed
// and hex letters lowered. Host names are refused, as are IPv4 addresses mapped into IPv6, even
// private ones.
TEST(DesktopProbe, TakesLocalAddressesWithAnOptionalPort) {
  const std::vector<std::pair<std::string, std::optional<ProbeTarget>>> cases{
      {"192.168.1.20", ProbeTarget{"192.168.1.20", 53317}},
      {"  10.0.0.7:8080 \t", ProbeTarget{"10.0.0.7", 8080}},
      {"[fe80::1%7]:53317", ProbeTarget{"fe80::1%7", 53317}},
      {"[fe80::1%0]:80", ProbeTarget{"fe80::1", 80}},
      {"[FD18::11]:53317", ProbeTarget{"fd18::11", 53317}},
      {"fd18::11", ProbeTarget{"fd18::11", 53317}},
      {"::1", ProbeTarget{"::1", 53317}},
      {"127.0.0.1:1", ProbeTarget{"127.0.0.1", 1}},
      {"172.31.255.255", ProbeTarget{"172.31.255.255", 53317}},
      {"172.16.0.1:65535", ProbeTarget{"172.16.0.1", 65535}},
      {"169.254.3.4", ProbeTarget{"169.254.3.4", 53317}},
      {"fe80::1%7", std::nullopt},
      {"8.8.8.8", std::nullopt},
      {"100.64.0.1", std::nullopt},
      {"172.32.0.1", std::nullopt},
      {"198.18.0.11", std::nullopt},
      {"198.18.0.11:53317", std::nullopt},
      {"192.168.1.20:0", std::nullopt},
      {"192.168.1.20:65536", std::nullopt},
      {"192.168.1.20:", std::nullopt},
      {"192.168.1.20:+80", std::nullopt},
      {"localhost", std::nullopt},
      {"printer.local:53317", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"::ffff:192.168.1.1", std::nullopt},
      {"[::ffff:10.0.0.1]:80", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      // The system's reader would stop at a NUL and take the address before it.
      {std::string("192.168.1.20\0junk", 17), std::nullopt},
      {std::string("[fe80::1\0]:80", 13), std::nullopt},
      {"", std::nullopt},
  };
  // The rows with a NUL give their length explicitly, 17 for 12 + 1 + 4 characters, because
  // otherwise the string would end at the NUL and the row would test a plain valid address.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_probe_address(text), expected) << text;
}

}  // namespace
}  // namespace tallowmere_cli::desktop
