// The interactive mode as a person runs it: the program under tmux, each
// instance on its own test host (network namespace), driven by key presses
// and read back from the screen. What it receives comes from the program's
// own `send --to` on another host, or from curl presenting a device
// certificate where a sender must misbehave on purpose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include <quillvane/crypto/hash.hpp>
#include <quillvane/http/dto_v2.hpp>
#include <quillvane/json/json.hpp>

#include "storage/identity.hpp"
#include "support/netns.hpp"
#include "support/test_bytes.hpp"
#include "support/subprocess.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"
#include "support/interactive_instance.hpp"
#include "support/tmux.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillvane::testing::NetnsHosts;
using quillvane::testing::run_command;
using testing::Tmux;

using testing::child_of;
using testing::Instance;
using testing::lines_of;
using testing::read_file;
using testing::trim_right;
using testing::wait_until;

// The lines without the numbered line of each device found, which comes
// whenever discovery reports the peer.
std::vector<std::string> without_device_lines(std::vector<std::string> lines) {
  static const std::regex found(R"(D \[.\] .*)");
  std::erase_if(lines, [](const std::string& line) { return std::regex_match(line, found); });
  return lines;
}

std::vector<std::string> expected_banner(const Instance& instance, const std::string& alias, int host) {
  return {
      " ▄▀ ▀ ▀▄",
      "▄ ▄███▄ ▄  Tallowmere CLI",
      "▀ ▀███▀ ▀  v1.19.0",
      " ▀▄ ▄ ▄▀",
      "",
      "Alias: " + alias,
      "Port: 53317",
      "Destination: " + (instance.home() / "Downloads").string(),
      "Config: " + instance.config_folder().string(),
      "Listening on:",
      " - https://" + NetnsHosts::ipv4(host) + ":53317",
      " - https://[" + NetnsHosts::ipv6(host) + "]:53317",
      "",
      "Ready to accept requests.",
  };
}

// Shell-safe terminal checks of `stty -a` output.
bool cooked(const std::string& mode) {
  return mode.find(" icanon") != std::string::npos && mode.find(" echo ") != std::string::npos &&
         mode.find("-icanon") == std::string::npos;
}

class Interactive : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_NAMESPACES();
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(hosts.ok()) << hosts.error();
  }

  // A client certificate for curl, as any peer presents one.
  void write_client_certificate(const fs::path& cert, const fs::path& key) {
    auto identity = storage::generate_device_identity("curl", 53317);
    ASSERT_TRUE(identity);
    std::ofstream(cert) << identity->cert_pem;
    std::ofstream(key) << identity->key_pem;
  }

  NetnsHosts hosts{2};
  Tmux tmux;  // destroyed before the hosts: its panes end first
};

TEST_F(Interactive, TwoInstancesShowTheirBannerAnswerInfoAndEndOnCtrlC) {
  Instance alpha(tmux, hosts, 1, "Alpha");
  Instance beta(tmux, hosts, 2, "Beta");
  ASSERT_TRUE(alpha.started() && beta.started());

  ASSERT_TRUE(alpha.wait_for_screen("Ready to accept requests.")) << alpha.screen();
  ASSERT_TRUE(beta.wait_for_screen("Ready to accept requests.")) << beta.screen();
  for (auto [instance, alias, host] : {std::tuple{&alpha, "Alpha", 1}, std::tuple{&beta, "Beta", 2}}) {
    const std::vector<std::string> banner = expected_banner(*instance, alias, host);
    std::vector<std::string> shown = lines_of(instance->screen());
    shown.resize(banner.size());
    EXPECT_EQ(shown, banner) << instance->screen();
  }

  testing::TempFolder certs;
  write_client_certificate(certs.path() / "cert.pem", certs.path() / "key.pem");
  const std::string curl = fmt::format("curl -sk --max-time 10 --cert {} --key {}", (certs.path() / "cert.pem").string(),
                                       (certs.path() / "key.pem").string());
  for (auto [from, to, instance, alias] :
       {std::tuple{1, 2, &beta, "Beta"}, std::tuple{2, 1, &alpha, "Alpha"}}) {
    std::string info;
    EXPECT_EQ(hosts.exec(from, fmt::format("{} https://{}:53317/api/quillvane/v2/info", curl, NetnsHosts::ipv4(to)),
                         &info),
              0)
        << info;
    EXPECT_EQ(info, fmt::format(R"({{"alias":"{}","version":"2.2","deviceModel":"CLI","deviceType":"headless",)"
                                R"("fingerprint":"{}","download":false}})",
                                alias, instance->fingerprint()));
  }

  ASSERT_EQ(tmux.run(fmt::format("send-keys -t {} C-c", alpha.session())), 0);
  ASSERT_EQ(tmux.run(fmt::format("send-keys -t {} C-c", beta.session())), 0);
  // Shutdown waits at most 1 s for the server and 1 s for multicast.
  for (const Instance* instance : {&alpha, &beta}) {
    EXPECT_EQ(instance->wait_for_status(3s), "0");
    const std::string mode = instance->terminal_mode_after();
    EXPECT_TRUE(cooked(mode)) << mode;
  }
}

TEST_F(Interactive, TerminalModeIsRestoredWhenASignalEndsTheProgram) {
  Instance alpha(tmux, hosts, 1, "Alpha");
  ASSERT_TRUE(alpha.started());
  ASSERT_TRUE(alpha.wait_for_screen("Ready to accept requests.")) << alpha.screen();
  const std::string pid = alpha.pid();
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(run_command("kill -TERM " + pid), 0);
  EXPECT_EQ(alpha.wait_for_status(3s), "143");  // 128 + SIGTERM
  const std::string mode = alpha.terminal_mode_after();
  EXPECT_TRUE(cooked(mode)) << mode;
}

// ---- receiving ----

constexpr int kReceiverHost = 1;
constexpr int kSenderHost = 2;
const std::string kReceiverIp = NetnsHosts::ipv4(kReceiverHost);

using testing::sha256_text;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `size` bytes that differ from file to file.
std::string content(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 1000) % 23);
  return bytes;
}

// What one `send --to` run gave: exit status, the lines its terminal kept
// ("took {}" as "took _"), standard error.
struct SendRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
};

std::ostream& operator<<(std::ostream& os, const SendRun& run) {
  os << "status " << run.status << "\n";
  for (const auto& line : run.lines) os << "  | " << line << "\n";
  return os << "  stderr: " << run.err;
}

// The program's one-shot send on the sender host, with a home of its own.
class SendingDevice {
 public:
  explicit SendingDevice(const NetnsHosts& hosts) : hosts_(hosts) {}

  std::future<SendRun> start(const std::vector<std::string>& arguments) const {
    std::string command = fmt::format("timeout 90 ip netns exec {} env -i HOME={} XDG_CONFIG_HOME={} PATH=/usr/bin:/bin "
                                      "{} --alias Sender send --to {}",
                                      hosts_.host(kSenderHost), quoted(home_.path().string()),
                                      quoted((home_.path() / "config").string()), TALLOWMERE_CLI_BINARY, kReceiverIp);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    return std::async(std::launch::async, [command] {
      testing::ProcessResult ran =
          testing::run_process("/bin/sh", {"-c", command}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
      SendRun run{ran.status, testing::plain_lines(ran.out), ran.err};
      static const std::regex took(R"(, took [0-9hms ]+\)$)");
      for (std::string& line : run.lines) line = std::regex_replace(line, took, ", took _)");
      return run;
    });
  }
  // A file of the sender's own, under `relative`.
  fs::path make(const std::string& relative, const std::string& bytes) const {
    const fs::path path = home_.path() / "files" / relative;
    fs::create_directories(path.parent_path());
    testing::write_file(path, bytes);
    return path;
  }
  std::string fingerprint() const {
    auto identity = storage::parse_identity_pem(read_file(home_.path() / "config/tallowmere-cli/identity.pem"), "Sender",
                                                53317);
    return identity ? identity->fingerprint : std::string();
  }

 private:
  const NetnsHosts& hosts_;
  testing::TempFolder home_;
};

const std::vector<std::string> kSenderFound{"Discovering destination IP address " + kReceiverIp + "...",
                                            "D Receiver (" + kReceiverIp + ")"};
std::vector<std::string> sender_lines(const std::string& result) {
  std::vector<std::string> lines = kSenderFound;
  lines.push_back("S Receiver: " + result);
  return lines;
}

// A peer that behaves as the test needs: curl on the sender host with a
// device certificate of its own, speaking the upload API by hand.
class CurlDevice {
 public:
  CurlDevice(const NetnsHosts& hosts, std::string alias) : hosts_(hosts), alias_(std::move(alias)) {
    auto made = storage::generate_device_identity(alias_, 53317);
    if (!made) throw std::runtime_error(made.error().text());
    fingerprint_ = made->fingerprint;
    testing::write_file(folder_.path() / "cert.pem", made->cert_pem);
    testing::write_file(folder_.path() / "key.pem", made->key_pem);
  }

  // The JSON of a prepare-upload request offering `files` under `alias`.
  std::string offer(const std::vector<quillvane::model::FileDto>& files, const std::string& alias) const {
    quillvane::http::PrepareUploadRequestDtoV2 request{
        .info = quillvane::http::RegisterDtoV2{.alias = alias,
                                               .version = "2.2",
                                               .device_model = std::string("curl"),
                                               .device_type = quillvane::model::DeviceType::Headless,
                                               .fingerprint = fingerprint_,
                                               .port = 53317,
                                               .protocol = quillvane::model::ProtocolType::Https,
                                               .download = false},
        .files = {}};
    for (const auto& file : files) request.files.emplace(file.id, file);
    return quillvane::json::write_record(request);
  }
  std::string offer(const std::vector<quillvane::model::FileDto>& files) const { return offer(files, alias_); }

  struct Answer {
    std::string status;
    std::string body;
  };
  // POSTs the body to prepare-upload; waits for the receiver's answer.
  std::future<Answer> prepare(const std::string& body) {
    const fs::path path = folder_.path() / fmt::format("offer-{}.json", offers_++);
    testing::write_file(path, body);
    const std::string command =
        fmt::format("{} -o {}.answer -w '%{{http_code}}' -X POST --data-binary @{} "
                    "'https://{}:53317/api/quillvane/v2/prepare-upload'",
                    curl(), path.string(), path.string(), kReceiverIp);
    return std::async(std::launch::async, [this, command, path] {
      Answer answer;
      (void)hosts_.exec(kSenderHost, command, &answer.status);
      answer.body = read_file(path.string() + ".answer");
      return answer;
    });
  }
  // Uploads `bytes` as the file; the HTTP status.
  std::string upload(const quillvane::http::PrepareUploadResponseDtoV2& session, const std::string& file_id,
                     const std::string& bytes, const std::string& limit = "") const {
    const fs::path path = folder_.path() / ("upload-" + file_id);
    testing::write_file(path, bytes);
    std::string status;
    (void)hosts_.exec(kSenderHost, upload_command(session, file_id, path, limit), &status);
    return status;
  }
  std::string upload_command(const quillvane::http::PrepareUploadResponseDtoV2& session, const std::string& file_id,
                             const fs::path& path, const std::string& limit) const {
    return fmt::format(
        "{} {} -o /dev/null -w '%{{http_code}}' -X POST --data-binary @{} "
        "'https://{}:53317/api/quillvane/v2/upload?sessionId={}&fileId={}&token={}'",
        curl(), limit.empty() ? std::string() : "--limit-rate " + limit, path.string(), kReceiverIp,
        session.session_id, file_id, session.files.at(file_id));
  }
  std::string cancel(const std::string& session_id) const {
    std::string status;
    (void)hosts_.exec(kSenderHost,
                      fmt::format("{} -o /dev/null -w '%{{http_code}}' -X POST "
                                  "'https://{}:53317/api/quillvane/v2/cancel?sessionId={}'",
                                  curl(), kReceiverIp, session_id),
                      &status);
    return status;
  }
  const fs::path& folder() const { return folder_.path(); }

 private:
  std::string curl() const {
    return fmt::format("curl -sk --max-time 60 --cert {} --key {}", (folder_.path() / "cert.pem").string(),
                       (folder_.path() / "key.pem").string());
  }
  const NetnsHosts& hosts_;
  std::string alias_;
  testing::TempFolder folder_;
  std::string fingerprint_;
  int offers_ = 0;
};

std::optional<quillvane::http::PrepareUploadResponseDtoV2> accepted_session(const CurlDevice::Answer& answer) {
  auto parsed = quillvane::json::parse(answer.body);
  if (!parsed) return std::nullopt;
  auto record = quillvane::json::read_record<quillvane::http::PrepareUploadResponseDtoV2>(*parsed);
  if (!record) return std::nullopt;
  return *record;
}

quillvane::model::FileDto offered(std::string id, std::string name, std::uint64_t size,
                                  std::optional<std::string> sha256 = std::nullopt) {
  return quillvane::model::FileDto{
      .id = id, .file_name = name, .size = size, .file_type = "application/octet-stream", .sha256 = sha256};
}

const std::string kProven = "  Accept? Y/N/P (P = accept and pair)";

TEST_F(Interactive, ASendIsPromptedThenDeclinedAcceptedOrPairedAndAPairedSenderIsNotAskedAgain) {
  Instance receiver(tmux, hosts, kReceiverHost, "Receiver");
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(receiver.wait_for_screen("Ready to accept requests.")) << receiver.screen();
  SendingDevice sender(hosts);

  std::map<std::string, std::string> album;  // name below the folder -> bytes
  for (int i = 1; i <= 25; ++i) {
    const std::string name = fmt::format("p{:02}.bin", i);
    album[name] = content(i * 1000, static_cast<char>('a' + i % 20));
    (void)sender.make("album/" + name, album[name]);
  }
  const std::string album_path = (sender.make("album/p01.bin", album["p01.bin"]).parent_path()).string();

  // N: declined.
  auto run = sender.start({album_path});
  ASSERT_TRUE(receiver.wait_for_line(kProven)) << ::testing::PrintToString(receiver.lines());
  std::vector<std::string> prompt{"R Sender", "", "  Files (25, 325.0 KB):"};
  for (int i = 25; i >= 6; --i) prompt.push_back(fmt::format("    album/p{:02}.bin ({}.0 KB)", i, i));
  prompt.insert(prompt.end(), {"    ... and 5 more", "", kProven});
  EXPECT_EQ(without_device_lines(receiver.lines()), prompt);
  receiver.press("n");
  SendRun sent = run.get();
  EXPECT_EQ(sent.status, 1) << sent;
  EXPECT_EQ(sent.lines, sender_lines("Declined")) << sent;
  EXPECT_EQ(receiver.lines().back(), "R Sender: You declined");
  EXPECT_FALSE(fs::exists(receiver.downloads()));

  // Y: every file arrives whole, into a destination folder made for it.
  run = sender.start({album_path});
  ASSERT_TRUE(receiver.wait_for_line(kProven, 2));
  receiver.press("y");
  sent = run.get();
  EXPECT_EQ(sent.status, 0) << sent;
  EXPECT_EQ(sent.lines, sender_lines("Sent 25 files (325.0 KB, took _)")) << sent;
  ASSERT_TRUE(receiver.wait_for_line("R Sender: Received 25 files (325.0 KB, took _)"))
      << ::testing::PrintToString(receiver.lines());
  EXPECT_EQ(receiver.lines_from("R Sender", 2).back(), "R Sender: Received 25 files (325.0 KB, took _)");
  EXPECT_EQ(receiver.count("R Sender: You accepted"), 1u);
  for (const auto& [name, bytes] : album) EXPECT_EQ(sha256_text(read_file(receiver.downloads() / name)), sha256_text(bytes)) << name;

  // P: accepted and paired.
  const fs::path solo = sender.make("solo.txt", "one file");
  run = sender.start({solo.string()});
  ASSERT_TRUE(receiver.wait_for_line(kProven, 3));
  receiver.press("P");
  sent = run.get();
  EXPECT_EQ(sent.status, 0) << sent;
  ASSERT_TRUE(receiver.wait_for_line("R Sender: Received 1 file (8 B, took _)"));
  EXPECT_EQ(receiver.lines_from("R Sender", 3),
            (std::vector<std::string>{"R Sender", "", "  Files (1, 8 B):", "    solo.txt (8 B)", "", kProven,
                                      "R Sender: You accepted", "R Sender: Paired. Future requests are auto-accepted.",
                                      "R Sender: Received 1 file (8 B, took _)"}));
  EXPECT_NE(read_file(receiver.config_folder() / "paired-v2.json").find(sender.fingerprint()), std::string::npos);

  // Paired and proven by its certificate: no prompt. Nothing in the
  // destination is replaced, and two files of one name both arrive.
  testing::write_file(receiver.downloads() / "a.txt", "kept a");
  testing::write_file(receiver.downloads() / "a (1).txt", "kept a1");
  (void)sender.make("pair/x/a.txt", "from x");
  const fs::path pair = sender.make("pair/y/a.txt", "from y").parent_path().parent_path();
  sent = sender.start({pair.string(), solo.string()}).get();
  EXPECT_EQ(sent.status, 0) << sent;
  EXPECT_EQ(sent.lines, sender_lines("Sent 3 files (20 B, took _)")) << sent;
  ASSERT_TRUE(receiver.wait_for_line("R Sender: Received 3 files (20 B, took _)"));
  EXPECT_EQ(receiver.count(kProven), 3u);
  EXPECT_EQ(read_file(receiver.downloads() / "a.txt"), "kept a");
  EXPECT_EQ(read_file(receiver.downloads() / "a (1).txt"), "kept a1");
  EXPECT_EQ((std::set<std::string>{read_file(receiver.downloads() / "a (2).txt"),
                                   read_file(receiver.downloads() / "a (3).txt")}),
            (std::set<std::string>{"from x", "from y"}));
  EXPECT_EQ(read_file(receiver.downloads() / "solo.txt"), "one file");
  EXPECT_EQ(read_file(receiver.downloads() / "solo (1).txt"), "one file");

  // A text message is shown at once, however it is paired.
  sent = sender.start({"--text", "first line\r\nsecond\rthird"}).get();
  EXPECT_EQ(sent.status, 0) << sent;
  EXPECT_EQ(sent.lines, sender_lines("Message sent")) << sent;
  ASSERT_TRUE(receiver.wait_for_line("R Sender: Message received"));
  EXPECT_EQ(receiver.lines_from("R Sender: Message received"),
            (std::vector<std::string>{"R Sender: Message received", "  first line", "  second", "  third"}));
  EXPECT_EQ(receiver.count(kProven), 3u);

  receiver.press("C-c");
  EXPECT_EQ(receiver.wait_for_status(5s), "0");
}

TEST_F(Interactive, AChecksumMismatchIsRetriedAndAFileThatKeepsFailingIsRemoved) {
  Instance receiver(tmux, hosts, kReceiverHost, "Receiver");
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(receiver.wait_for_screen("Ready to accept requests.")) << receiver.screen();
  CurlDevice peer(hosts, "Peer");
  const std::string good = content(5000, 'g');
  const std::string bad = content(3000, 'b');
  std::string corrupted_good = good;
  corrupted_good[100] ^= 1;
  std::string corrupted_bad = bad;
  corrupted_bad[0] ^= 1;

  auto answer = peer.prepare(peer.offer({offered("g", "good.bin", good.size(), sha256_text(good)),
                                         offered("b", "bad.bin", bad.size(), sha256_text(bad))}));
  ASSERT_TRUE(receiver.wait_for_line(kProven));
  receiver.press("y");
  const CurlDevice::Answer got = answer.get();
  ASSERT_EQ(got.status, "200") << got.body;
  const auto session = accepted_session(got);
  ASSERT_TRUE(session) << got.body;

  EXPECT_EQ(peer.upload(*session, "g", corrupted_good), "422");
  EXPECT_EQ(peer.upload(*session, "g", good), "200");
  for (int attempt = 1; attempt <= 3; ++attempt) EXPECT_EQ(peer.upload(*session, "b", corrupted_bad), "422") << attempt;
  ASSERT_TRUE(receiver.wait_for_line("R Peer: Received 1 file (5.0 KB, took _), 1 failed"))
      << ::testing::PrintToString(receiver.lines());
  EXPECT_EQ(receiver.lines_from("R Peer: You accepted"),
            (std::vector<std::string>{"R Peer: You accepted", "R Peer: Failed to receive bad.bin: Checksum mismatch",
                                      "R Peer: Received 1 file (5.0 KB, took _), 1 failed"}));
  EXPECT_EQ(read_file(receiver.downloads() / "good.bin"), good);
  EXPECT_FALSE(fs::exists(receiver.downloads() / "bad.bin"));
  EXPECT_EQ(std::distance(fs::directory_iterator(receiver.downloads()), fs::directory_iterator()), 1);
}

TEST_F(Interactive, PeerTextsReachTheTerminalOnlyCleaned) {
  Instance receiver(tmux, hosts, kReceiverHost, "Receiver");
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(receiver.wait_for_screen("Ready to accept requests.")) << receiver.screen();
  CurlDevice peer(hosts, "Peer");
  // An escape sequence leaves visible text behind once its ESC is gone; had
  // it reached the terminal raw, that text would not show. A backspace would
  // eat the character before it, a bell ring, U+009B start a sequence.
  const std::string alias = "Evil\x1b[31mRed\r\nNext\x07" "Bell\x08X\xc2\x9b" "2J";
  auto answer = peer.prepare(peer.offer({offered("a", "doc\x1b]0;pwned\x07\n.txt", 3), offered("b", "a\rb\x7f.bin", 2)},
                                        alias));
  ASSERT_TRUE(receiver.wait_for_line("  Accept? Y/N/P (P = accept and pair)")) << ::testing::PrintToString(receiver.lines());
  EXPECT_EQ(without_device_lines(receiver.lines()), (std::vector<std::string>{"R Evil[31mRed  NextBellX2J", "", "  Files (2, 5 B):",
                                                        "    doc]0;pwned .txt (3 B)", "    a b.bin (2 B)", "", kProven}));
  receiver.press("n");
  EXPECT_EQ(answer.get().status, "403");

  const std::string message = "line\x1b[2J\r\nnext\rlast\x1b]2;title\x07\x08!.";
  quillvane::model::FileDto text{.id = "m", .file_name = "m.txt", .size = message.size(), .file_type = "text/plain",
                                 .preview = message};
  EXPECT_EQ(peer.prepare(peer.offer({text}, alias)).get().status, "204");
  ASSERT_TRUE(receiver.wait_for_line("R Evil[31mRed  NextBellX2J: Message received"));
  EXPECT_EQ(receiver.lines_from("R Evil[31mRed  NextBellX2J: Message received"),
            (std::vector<std::string>{"R Evil[31mRed  NextBellX2J: Message received", "  line[2J", "  next",
                                      "  last]2;title!."}));

  // Text that is not UTF-8 does not get past the server's JSON reader.
  std::string broken = peer.offer({offered("c", "c.bin", 1)}, "Bad");
  broken.replace(broken.find("Bad"), 3, "B\xff\xfe");
  EXPECT_EQ(peer.prepare(broken).get().status, "400");
  // The screen holds no escape from a peer: only the program's own colours.
  std::string coloured;
  (void)tmux.run(fmt::format("capture-pane -p -e -S - -t {}", receiver.session()), &coloured);
  EXPECT_EQ(coloured.find("\x1b[31m"), std::string::npos);
  EXPECT_EQ(coloured.find("pwned\x07"), std::string::npos);
  EXPECT_EQ(receiver.lines().back(), "  last]2;title!.");
}

TEST_F(Interactive, TheStatusLineFollowsAReceiveAndTheReceiversCancelReachesTheSender) {
  Instance receiver(tmux, hosts, kReceiverHost, "Receiver");
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(receiver.wait_for_screen("Ready to accept requests.")) << receiver.screen();
  SendingDevice sender(hosts);
  // 16 Mbit/s out of the sender: 8 MB take about four seconds.
  ASSERT_EQ(hosts.exec(kSenderHost, "tc qdisc add dev eth0 root tbf rate 16mbit burst 32kb latency 400ms"), 0);
  const std::string big = content(8'000'000, 'k');
  // The status line while bytes arrive: "R Sender [##--] 1.2 MB / 8.0 MB [2.0 MB/s] [ETA: 3s]".
  const std::string kBigProgress = R"(R Sender \[#*-+\] [0-9.]+ [KM]B / 8\.0 MB \[[0-9.]+ [KM]?B/s\] \[ETA: .*\])";
  const fs::path path = sender.make("big.bin", big);

  auto run = sender.start({path.string()});
  ASSERT_TRUE(receiver.wait_for_line(kProven));
  receiver.press("y");
  EXPECT_TRUE(receiver.wait_for_line_like(kBigProgress)) << receiver.screen();
  SendRun sent = run.get();
  EXPECT_EQ(sent.status, 0) << sent;
  ASSERT_TRUE(receiver.wait_for_line("R Sender: Received 1 file (8.0 MB, took _)"));
  EXPECT_EQ(sha256_text(read_file(receiver.downloads() / "big.bin")), sha256_text(big));
  // Once the receive is over the status line is gone.
  EXPECT_EQ(receiver.lines().back(), "R Sender: Received 1 file (8.0 MB, took _)");

  run = sender.start({path.string()});
  ASSERT_TRUE(receiver.wait_for_line(kProven, 2));
  receiver.press("y");
  ASSERT_TRUE(receiver.wait_for_line_like(kBigProgress)) << receiver.screen();
  receiver.press("C-c");
  sent = run.get();
  EXPECT_EQ(sent.status, 1) << sent;
  EXPECT_EQ(sent.lines, sender_lines("Cancelled by receiver (0 file(s) sent)")) << sent;
  EXPECT_EQ(sent.err, "Error: Transfer failed\n");
  EXPECT_EQ(receiver.lines().back(), "R Sender: cancelled (0 of 1 files received)");
  // The partial file goes once its upload has ended.
  EXPECT_TRUE(wait_until(10s, [&] { return !fs::exists(receiver.downloads() / "big (1).bin"); }));
  EXPECT_EQ(receiver.lines().back(), "R Sender: cancelled (0 of 1 files received)");

  receiver.press("C-c");
  EXPECT_EQ(receiver.wait_for_status(5s), "0");
}

TEST_F(Interactive, ASenderThatCancelsMidFileIsReportedOnceTheFileHasEnded) {
  Instance receiver(tmux, hosts, kReceiverHost, "Receiver");
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(receiver.wait_for_screen("Ready to accept requests.")) << receiver.screen();
  CurlDevice peer(hosts, "Peer");
  const std::string small = "tiny";
  const std::string big = content(4'000'000, 'q');
  auto answer = peer.prepare(peer.offer({offered("s", "small.txt", small.size()), offered("b", "big.bin", big.size())}));
  ASSERT_TRUE(receiver.wait_for_line(kProven));
  receiver.press("y");
  const CurlDevice::Answer got = answer.get();
  const auto session = accepted_session(got);
  ASSERT_TRUE(session) << got.body;
  EXPECT_EQ(peer.upload(*session, "s", small), "200");

  // The big file crawls; the sender gives up in its middle and says so.
  const fs::path big_path = peer.folder() / "big.bin";
  testing::write_file(big_path, big);
  const fs::path pid_file = peer.folder() / "upload.pid";
  const fs::path script = peer.folder() / "upload.sh";
  testing::write_file(script, fmt::format("echo $$ > {}\nexec {}\n", pid_file.string(),
                                          peer.upload_command(*session, "b", big_path, "200k")));
  std::jthread uploading([&] { (void)hosts.exec(kSenderHost, "sh " + script.string()); });
  // Bytes of the big file have arrived (the small one alone is 4 B).
  EXPECT_TRUE(receiver.wait_for_line_like(R"(R Peer \[#*-*\] [0-9.]+ [KM]B / 4\.0 MB \[.*)")) << receiver.screen();
  EXPECT_EQ(peer.cancel(session->session_id), "200");
  ASSERT_TRUE(wait_until(5s, [&] { return !read_file(pid_file).empty(); }));
  // The end of the session alone says nothing while the file is in flight.
  EXPECT_EQ(receiver.count("R Peer: Cancelled by sender (1 of 2 files received)"), 0u);
  ASSERT_EQ(run_command("kill " + trim_right(read_file(pid_file))), 0);
  uploading.join();
  ASSERT_TRUE(receiver.wait_for_line("R Peer: Cancelled by sender (1 of 2 files received)"))
      << ::testing::PrintToString(receiver.lines());
  EXPECT_EQ(read_file(receiver.downloads() / "small.txt"), small);
  EXPECT_TRUE(wait_until(5s, [&] { return !fs::exists(receiver.downloads() / "big.bin"); }));
}

}  // namespace
}  // namespace tallowmere_cli
