// `tallowmere-cli send --to` as a script runs it: the program on one test
// host (network namespace), the receiving device on another, and what the
// program prints and exits with. The receiver is the core's server with the
// receive test application; every received byte is checked by SHA-256.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <quillvane/crypto/hash.hpp>
#include <quillvane/json/json.hpp>
#include <quillvane/util/filename.hpp>

#include "storage/identity.hpp"
#include "support/announcer.hpp"
#include "support/interactive_instance.hpp"
#include "support/netns.hpp"
#include "support/other_user.hpp"
#include "support/test_bytes.hpp"
#include "support/subprocess.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"
#include "support/test_receiver.hpp"
#include "support/tmux.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
namespace hs = quillvane::http::server;
using namespace std::chrono_literals;
using quillvane::receive_testing::Selection;
using quillvane::testing::NetnsHosts;
using testing::TestReceiver;

constexpr int kReceiverHost = 1;
constexpr int kSenderHost = 2;
constexpr int kOtherHost = 3;
const std::string kReceiverIp = NetnsHosts::ipv4(kReceiverHost);
const std::string kSenderIp = NetnsHosts::ipv4(kSenderHost);
constexpr std::uint16_t kPort = 53317;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A receiver on the port every device listens on.
TestReceiver::Options on_port(std::string alias, std::optional<std::string> pin = std::nullopt) {
  TestReceiver::Options options;
  options.alias = std::move(alias);
  options.port = kPort;
  options.pin = std::move(pin);
  return options;
}

using testing::sha256_text;

// What one run of the program gave: its exit status, the lines its terminal
// kept ("took {}" shown as "took _"), and its standard error.
struct CliRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
};

std::ostream& operator<<(std::ostream& os, const CliRun& run) {
  os << "status " << run.status << "\n";
  for (const auto& line : run.lines) os << "  | " << line << "\n";
  return os << "  stderr: " << run.err;
}

// A client identity for curl, as any other device presents one.
struct CurlPeer {
  explicit CurlPeer(const fs::path& folder) : cert(folder / "curl-cert.pem"), key(folder / "curl-key.pem") {
    auto made = storage::generate_device_identity("Intruder", kPort);
    if (!made) throw std::runtime_error(made.error().text());
    fingerprint = made->fingerprint;
    testing::write_file(cert, made->cert_pem);
    testing::write_file(key, made->key_pem);
    quillvane::http::PrepareUploadRequestDtoV2 offer{
        .info = quillvane::http::RegisterDtoV2{.alias = "Intruder",
                                               .version = "2.2",
                                               .device_model = std::string("curl"),
                                               .device_type = quillvane::model::DeviceType::Headless,
                                               .fingerprint = fingerprint,
                                               .port = kPort,
                                               .protocol = quillvane::model::ProtocolType::Https,
                                               .download = false},
        .files = {}};
    offer.files.emplace("x", quillvane::model::FileDto{.id = "x", .file_name = "x.txt", .size = 1,
                                                       .file_type = "text/plain"});
    body = folder / "offer.json";
    testing::write_file(body, quillvane::json::write_record(offer));
  }
  // The curl command that offers one file to `ip`; prints the HTTP status.
  std::string prepare_upload(const std::string& ip, const std::string& query = "") const {
    return fmt::format(
        "curl -sk --max-time 20 --cert {} --key {} -o /dev/null -w '%{{http_code}}' -X POST --data-binary @{} "
        "'https://{}:{}/api/quillvane/v2/prepare-upload{}'",
        cert.string(), key.string(), body.string(), ip, kPort, query);
  }
  fs::path cert, key, body;
  std::string fingerprint;
};

class SendTo : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_NAMESPACES();
    ASSERT_TRUE(hosts.ok()) << hosts.error();
  }

  fs::path make(const std::string& relative, std::size_t size, char seed = 'a') {
    const fs::path path = files.path() / relative;
    fs::create_directories(path.parent_path());
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + (i * 31 + i / 4096) % 26);
    testing::write_file(path, content);
    return path;
  }

  fs::path config_folder() const { return home.path() / "config" / "tallowmere-cli"; }

  // The shell command of the program on the sender host with `arguments`
  // after "send" and `environment` ("NAME=value ...") added to its own.
  // `user`, when given, runs it as that user id instead of root. `pid_file`,
  // when given, receives the program's process id. `bounded`: ended after
  // 90 s (timeout then runs it outside the terminal's foreground group, so
  // a Ctrl+C typed there does not reach it).
  std::string cli_command(const std::vector<std::string>& arguments, const std::string& environment = "",
                          std::optional<int> user = std::nullopt,
                          const std::optional<fs::path>& pid_file = std::nullopt, bool bounded = true) const {
    std::string command = bounded ? "timeout 90 " : "";
    // The shell that writes its id becomes the program: each command after it execs the next.
    if (pid_file) command += fmt::format("sh -c 'echo $$ > \"{}\"; exec \"$@\"' with-pid ", pid_file->string());
    command += fmt::format("ip netns exec {} ", hosts.host(kSenderHost));
    if (user) command += fmt::format("setpriv --reuid={0} --regid={0} --clear-groups ", *user);
    command += fmt::format("env -i HOME={} XDG_CONFIG_HOME={} PATH=/usr/bin:/bin {} {} --alias Sender send",
                           quoted(home.path().string()), quoted((home.path() / "config").string()), environment,
                           TALLOWMERE_CLI_BINARY);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    return command;
  }

  // The program, its standard output a pipe; `input` is a shell command
  // whose output becomes its standard input.
  std::future<CliRun> start_cli(std::vector<std::string> arguments, std::string input = "",
                                std::optional<int> user = std::nullopt,
                                std::optional<fs::path> pid_file = std::nullopt) {
    std::string command = input.empty() ? std::string() : input + " | ";
    command += cli_command(arguments, "", user, pid_file);

    return std::async(std::launch::async, [command] {
      testing::ProcessResult ran = testing::run_process("/bin/sh", {"-c", command}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
      CliRun run{ran.status, testing::plain_lines(ran.out), ran.err};
      static const std::regex took(R"(, took [0-9hms ]+\)$)");
      for (std::string& line : run.lines) line = std::regex_replace(line, took, ", took _)");
      return run;
    });
  }
  CliRun run_cli(std::vector<std::string> arguments, std::string input = "") {
    return start_cli(std::move(arguments), std::move(input)).get();
  }
  // A send whose receiver stops in the middle of its first file of 1 MiB or more.
  CliRun run_until_the_receiver_vanishes(TestReceiver& receiver, std::vector<std::string> arguments) {
    receiver.stall_uploads_after(1 << 20);
    auto running = start_cli(std::move(arguments));
    EXPECT_TRUE(receiver.wait_stalled());
    receiver.vanish();
    return running.get();
  }

  // Every file the receiver's last offer named arrived with the bytes of
  // its source, found by its transfer name in `sources`.
  static void expect_received(TestReceiver& receiver, const std::map<std::string, fs::path>& sources) {
    const auto offer = receiver.app().last_prepare_copy();
    ASSERT_TRUE(offer);
    std::set<std::string> offered, expected;
    for (const auto& [id, file] : *offer->files) offered.insert(file.file_name);
    for (const auto& [name, source] : sources) expected.insert(name);
    EXPECT_EQ(offered, expected);
    for (const auto& [name, source] : sources) {
      const fs::path received =
          receiver.dir() / quillvane::util::last_path_component(name, quillvane::util::target_name_rules());
      EXPECT_EQ(sha256_text(testing::read_file(received)), sha256_text(testing::read_file(source))) << name;
    }
  }

  NetnsHosts hosts{3};
  testing::TempFolder home;
  testing::TempFolder files;
};

const std::string kDiscoveringReceiver = "Discovering destination IP address " + kReceiverIp + "...";
const std::string kReceiverFound = "D Receiver (" + kReceiverIp + ")";

TEST_F(SendTo, AnAddressGetsOneFileThenFilesAndFoldersWholeButNotAnEmptyFolder) {
  TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
  ASSERT_TRUE(receiver.ok()) << receiver.error();

  const fs::path single = make("one.txt", 5);
  CliRun run = run_cli({"--to", kReceiverIp, single.string()});
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.lines, (std::vector<std::string>{kDiscoveringReceiver, kReceiverFound,
                                                 "S Receiver: Sent 1 file (5 B, took _)"}))
      << run;
  EXPECT_EQ(run.err, "");
  expect_received(receiver, {{"one.txt", single}});

  const std::map<std::string, fs::path> sources{
      {"one.txt", single},
      {"tree/top.txt", make("tree/top.txt", 1000, 'k')},
      {"tree/sub/deep.bin", make("tree/sub/deep.bin", 2'000'000, 'p')},
      {"spare.dat", make("spare.dat", 70'000, 'c')},
  };
  fs::create_directories(files.path() / "tree/empty");
  fs::create_symlink(files.path() / "tree/top.txt", files.path() / "tree/link.txt");
  fs::create_directory_symlink(files.path() / "tree/sub", files.path() / "tree/linked-sub");
  run = run_cli({"--to", kReceiverIp, single.string(), (files.path() / "tree").string(),
                 (files.path() / "spare.dat").string()});
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.lines, (std::vector<std::string>{kDiscoveringReceiver, kReceiverFound,
                                                 "S Receiver: Sent 4 files (2.1 MB, took _)"}))
      << run;
  expect_received(receiver, sources);

  // A folder with nothing to send in it.
  run = run_cli({"--to", kReceiverIp, (files.path() / "tree/empty").string()});
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.lines, (std::vector<std::string>{kDiscoveringReceiver, kReceiverFound})) << run;
  EXPECT_EQ(run.err, "Error: No files selected\n");
}

TEST_F(SendTo, AnAliasIsFoundByTheScanAndTwoDevicesUnderOneAliasAreAmbiguous) {
  {
    TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
    ASSERT_TRUE(receiver.ok()) << receiver.error();
    const fs::path file = make("photo.jpg", 3000);
    const CliRun run = run_cli({"--to", "Receiver", file.string()});
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.lines, (std::vector<std::string>{"Discovering destination alias Receiver...", kReceiverFound,
                                                   "S Receiver: Sent 1 file (3.0 KB, took _)"}))
        << run;
    expect_received(receiver, {{"photo.jpg", file}});
    const auto offer = receiver.app().last_prepare_copy();
    ASSERT_TRUE(offer && !offer->files->empty());
    EXPECT_EQ(offer->files->begin()->second.file_type, "image/jpeg");
  }

  {
    TestReceiver first(hosts, kReceiverHost, on_port("Twin"));
    TestReceiver second(hosts, kOtherHost, on_port("Twin"));
    ASSERT_TRUE(first.ok() && second.ok()) << first.error() << second.error();
    const CliRun run = run_cli({"--to", "Twin", make("x.txt", 1).string()});
    EXPECT_EQ(run.status, 1) << run;
    ASSERT_EQ(run.lines.size(), 3u) << run;
    EXPECT_EQ(run.lines[0], "Discovering destination alias Twin...");
    EXPECT_EQ(std::set<std::string>(run.lines.begin() + 1, run.lines.end()),
              (std::set<std::string>{"D Twin (" + kReceiverIp + ")", "D Twin (" + NetnsHosts::ipv4(kOtherHost) + ")"}));
    EXPECT_EQ(run.err, "Error: Destination alias Twin is ambiguous (2 devices matched); use an IP address\n");
    EXPECT_EQ(first.app().count_prefix("PrepareUpload"), 0u);
    EXPECT_EQ(second.app().count_prefix("PrepareUpload"), 0u);
  }

  {
    // A second "Twin" that announces itself but cannot be reached is not
    // listed, so the alias names the one device that answers.
    TestReceiver twin(hosts, kReceiverHost, on_port("Twin"));
    ASSERT_TRUE(twin.ok()) << twin.error();
    const std::string ghost =
        R"({"alias":"Twin","version":"2.2","deviceModel":"x","deviceType":"headless",)"
        R"("fingerprint":"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF","port":9,)"
        R"("protocol":"https","download":false,"announce":true})";
    const fs::path stop = files.path() / "stop-announcing";
    auto announcing = std::async(std::launch::async, [&] {
      return hosts.exec(kOtherHost,
                        testing::announce_command(files.path(), ghost, 150, NetnsHosts::ipv4(kOtherHost), stop));
    });
    const fs::path file = make("z.txt", 4);
    const CliRun run = run_cli({"--to", "Twin", file.string()});
    testing::write_file(stop, "");
    EXPECT_EQ(announcing.get(), 0);
    EXPECT_EQ(run.status, 0) << run;
    const std::string unreachable = "D Twin (" + NetnsHosts::ipv4(kOtherHost) + "): Announced itself, but could not";
    EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(),
                            [&](const std::string& line) { return line.starts_with(unreachable); }))
        << run;
    EXPECT_EQ(run.lines.back(), "S Twin: Sent 1 file (4 B, took _)") << run;
    expect_received(twin, {{"z.txt", file}});
  }

  const CliRun nobody = run_cli({"--to", "198.18.0.99", make("y.txt", 1).string()});
  EXPECT_EQ(nobody.status, 1) << nobody;
  EXPECT_EQ(nobody.lines, (std::vector<std::string>{"Discovering destination IP address 198.18.0.99..."})) << nobody;
  EXPECT_EQ(nobody.err, "Error: Destination IP address 198.18.0.99 was not discovered\n");
}

// The program shows a link-local peer as fe80::…%N: typed back, with its
// zone as a number or an interface's name, the address is probed on that
// interface. The receiver here has no IPv4 address and announces nothing,
// so only that probe can find it.
TEST_F(SendTo, ALinkLocalAddressWithItsZoneIsProbedAndDelivered) {
  TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  std::string out;
  ASSERT_EQ(hosts.exec(kReceiverHost, "ip -4 addr flush dev eth0", &out), 0) << out;
  ASSERT_EQ(hosts.exec(kReceiverHost, "ip -6 -o addr show dev eth0 scope link", &out), 0) << out;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match, std::regex("inet6 (fe80:[0-9a-f:]+)/64"))) << out;
  const std::string address = match[1];
  std::string index;
  ASSERT_EQ(hosts.exec(kSenderHost, "cat /sys/class/net/eth0/ifindex", &index), 0) << index;
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  const std::string zoned = address + "%" + index;

  struct Case {
    std::string to;
    int status;
    std::vector<std::string> lines;
    std::string err;
  };
  const std::vector<std::string> delivered{"Discovering destination IP address " + zoned + "...",
                                           "D Receiver (" + zoned + ")", "S Receiver: Message sent"};
  const std::vector<Case> cases{
      {zoned, 0, delivered, ""},
      {address + "%eth0", 0, delivered, ""},
      // Without a zone the system cannot tell which link the address is on.
      {address, 1, {"Discovering destination IP address " + address + "..."},
       "Error: Destination IP address " + address + " was not discovered\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const CliRun run = run_cli({"--to", c.to, "--text", "Hi"});
    EXPECT_EQ(run.status, c.status) << run;
    EXPECT_EQ(run.lines, c.lines) << run;
    EXPECT_EQ(run.err, c.err) << run;
  }

  // A failure on that channel names the address with its zone.
  const CliRun run =
      run_until_the_receiver_vanishes(receiver, {"--to", address + "%eth0", make("big.bin", 4 << 20).string()});
  EXPECT_EQ(run.status, 1) << run;
  ASSERT_EQ(run.lines.size(), 3u) << run;
  EXPECT_TRUE(run.lines[2].starts_with("S Receiver: Failed to upload big.bin: ")) << run;
  EXPECT_NE(run.lines[2].find("https://[" + zoned + "]:53317/"), std::string::npos) << run;
}

TEST_F(SendTo, TextsGivenInlineOrPipedAreMessagesUpToTheirLimit) {
  TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  const std::vector<std::string> sent{kDiscoveringReceiver, kReceiverFound, "S Receiver: Message sent"};
  struct TextCase {
    std::vector<std::string> arguments;
    std::string input;
    std::string text;
  };
  const std::string at_limit(16384, 'm');
  for (const TextCase& c : {
           TextCase{{"--text", "Hello there\n"}, "", "Hello there\n"},
           TextCase{{"--text", "-"}, "printf 'line one\\nline two\\r\\n'", "line one\nline two"},
           TextCase{{"--text", "-"}, "head -c 16384 /dev/zero | tr '\\0' m", at_limit},
       }) {
    std::vector<std::string> arguments{"--to", kReceiverIp};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CliRun run = run_cli(arguments, c.input);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.lines, sent) << run;
    const auto offer = receiver.app().last_prepare_copy();
    ASSERT_TRUE(offer && offer->files->size() == 1);
    const auto& [id, file] = *offer->files->begin();
    EXPECT_EQ(file.preview, c.text);
    EXPECT_EQ(file.size, c.text.size());
    EXPECT_EQ(file.file_type, "text/plain");
    EXPECT_EQ(file.file_name, id + ".txt");
    // This receiver takes the message's file too.
    EXPECT_EQ(testing::read_file(receiver.dir() / file.file_name), c.text);
  }

  const CliRun longer = run_cli({"--to", kReceiverIp, "--text", "-"}, "head -c 16385 /dev/zero | tr '\\0' m");
  EXPECT_EQ(longer.status, 0) << longer;
  EXPECT_EQ(longer.lines, (std::vector<std::string>{kDiscoveringReceiver, kReceiverFound,
                                                    "S Text too long for a message, sending it as a file",
                                                    "S Receiver: Sent 1 file (16.4 KB, took _)"}))
      << longer;
  const auto offer = receiver.app().last_prepare_copy();
  ASSERT_TRUE(offer && offer->files->size() == 1);
  const auto& [id, file] = *offer->files->begin();
  EXPECT_FALSE(file.preview);
  EXPECT_TRUE(std::regex_match(file.file_name, std::regex("[0-9a-f-]{36}\\.txt"))) << file.file_name;
  EXPECT_EQ(testing::read_file(receiver.dir() / file.file_name), std::string(16385, 'm'));
}

TEST_F(SendTo, WhatTheReceiverAcceptsOrRefusesDecidesTheStatus) {
  CurlPeer curl(files.path());
  const fs::path one = make("one.txt", 10);
  const fs::path two = make("two.txt", 20);
  const fs::path three = make("three.txt", 30);
  const std::vector<std::string> arguments{"--to", kReceiverIp, one.string(), two.string(), three.string()};
  auto failed = [](const std::string& line) {
    return std::vector<std::string>{kDiscoveringReceiver, kReceiverFound, "S Receiver: " + line};
  };
  {
    TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
    ASSERT_TRUE(receiver.ok()) << receiver.error();
    receiver.app().set_decision([](const hs::ServerEvent::PrepareUpload& request) {
      std::set<std::string> chosen;
      for (const auto& [id, file] : *request.files)
        if (file.file_name != "two.txt") chosen.insert(id);
      return Selection(chosen);
    });
    CliRun run = run_cli(arguments);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_EQ(run.lines, (std::vector<std::string>{kDiscoveringReceiver, kReceiverFound,
                                                   "S Receiver: receiver accepted 2 of 3 files",
                                                   "S Receiver: Sent 2 files (40 B, took _)"}))
        << run;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(testing::read_file(receiver.dir() / "three.txt"), testing::read_file(three));
    EXPECT_FALSE(fs::exists(receiver.dir() / "two.txt"));

    receiver.app().set_decision([](const auto&) { return Selection(std::set<std::string>{}); });
    run = run_cli(arguments);
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(run.lines, failed("all files were declined")) << run;
    EXPECT_EQ(run.err, "Error: Transfer failed\n");

    receiver.app().set_decision([](const auto&) { return Selection(); });
    run = run_cli(arguments);
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(run.lines, failed("Declined")) << run;
    EXPECT_EQ(run.err, "Error: Transfer failed\n");

    // Another device's request holds the receiver's only session.
    receiver.app().set_hold_prepare(true);
    std::string held_status;
    std::thread other([&] { (void)hosts.exec(kOtherHost, curl.prepare_upload(kReceiverIp), &held_status); });
    ASSERT_TRUE(receiver.app().wait_for_prefix("PrepareUpload "));
    run = run_cli(arguments);
    ASSERT_TRUE(receiver.app().drop_held());
    other.join();
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(run.lines, failed("Blocked by another session")) << run;
    EXPECT_EQ(run.err, "Error: Transfer failed\n");
  }
  {
    TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver", "4321"));
    ASSERT_TRUE(receiver.ok()) << receiver.error();
    CliRun run = run_cli(arguments);
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(run.lines, failed("PIN required (not supported by the CLI)")) << run;
    EXPECT_EQ(run.err, "Error: Transfer failed\n");

    // Wrong PINs from the sender's own address use up its attempts.
    for (int i = 0; i < 3; ++i) {
      std::string status;
      (void)hosts.exec(kSenderHost, curl.prepare_upload(kReceiverIp, "?pin=0000"), &status);
      EXPECT_EQ(status, "401");
    }
    run = run_cli(arguments);
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(run.lines, failed("Too many requests")) << run;
    EXPECT_EQ(run.err, "Error: Transfer failed\n");
  }
}

TEST_F(SendTo, AReceiverThatCancelsMidFileEndsTheSendAndRequestsMeanwhileAreDeclined) {
  TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  receiver.stall_uploads_after(1 << 20);
  CurlPeer curl(files.path());
  auto running = start_cli({"--to", kReceiverIp, make("a-small.txt", 10).string(), make("b-big.bin", 64 << 20).string()});
  const std::optional<std::string> session = receiver.wait_stalled();
  ASSERT_TRUE(session);

  std::string declined;
  (void)hosts.exec(kOtherHost, curl.prepare_upload(kSenderIp), &declined);
  EXPECT_EQ(declined, "403");
  EXPECT_TRUE(receiver.cancel_to(kSenderIp, kPort, *session));

  const CliRun run = running.get();
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.lines, (std::vector<std::string>{kDiscoveringReceiver, kReceiverFound,
                                                 "R Intruder: Declined the incoming request (busy sending)",
                                                 "S Receiver: Cancelled by receiver (1 file(s) sent)"}))
      << run;
  EXPECT_EQ(run.err, "Error: Transfer failed\n");
  // The sender asked for no cancel of its own.
  EXPECT_EQ(receiver.app().count_prefix("RemoteCancel"), 0u);
  EXPECT_EQ(receiver.app().count_prefix("SessionEnded"), 0u);
}

struct StopSignal {
  const char* name;
  int number;
  friend std::ostream& operator<<(std::ostream& os, const StopSignal& c) { return os << c.name; }
};

class SendToStopped : public SendTo, public ::testing::WithParamInterface<StopSignal> {};

// As Ctrl+C in the interactive mode: the send asks its receiver to cancel,
// says so, and the run ends with status 1 soon after the signal.
TEST_P(SendToStopped, CancelsTheSendAndTheReceiverHearsOfIt) {
  TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  receiver.stall_uploads_after(1 << 20);
  const fs::path pid_file = files.path() / "sender.pid";
  auto running = start_cli({"--to", kReceiverIp, make("a-small.txt", 10).string(), make("b-big.bin", 64 << 20).string()},
                           "", std::nullopt, pid_file);
  const std::optional<std::string> session = receiver.wait_stalled();
  ASSERT_TRUE(session);
  const std::string pid = testing::read_file(pid_file);
  ASSERT_FALSE(pid.empty());

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(std::stoi(pid), GetParam().number), 0);
  const CliRun run = running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 6s);
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.lines, (std::vector<std::string>{kDiscoveringReceiver, kReceiverFound,
                                                 "S Receiver: Cancelled (1 file(s) sent)"}))
      << run;
  EXPECT_EQ(run.err, "Error: Transfer failed\n");
  // The receiver is told before the upload stops, so its session ends as
  // cancelled by the sender, not as a failed last file.
  const std::optional<std::string> ended = receiver.app().wait_for_prefix("SessionEnded " + *session);
  ASSERT_TRUE(ended) << ::testing::PrintToString(receiver.app().lines());
  EXPECT_EQ(*ended, "SessionEnded " + *session + " true") << ::testing::PrintToString(receiver.app().lines());
}

INSTANTIATE_TEST_SUITE_P(Signals, SendToStopped,
                         ::testing::Values(StopSignal{"SIGINT", SIGINT}, StopSignal{"SIGTERM", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that no longer answers holds the cancel request for its 5 s;
// a second signal ends the program without waiting for it.
TEST_F(SendTo, ASecondSignalEndsTheSendAtOnceWhenTheReceiverIsGone) {
  TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  receiver.stall_uploads_after(1 << 20);
  const fs::path pid_file = files.path() / "sender.pid";
  auto running = start_cli({"--to", kReceiverIp, make("big.bin", 64 << 20).string()}, "", std::nullopt, pid_file);
  ASSERT_TRUE(receiver.wait_stalled());
  const std::string pid = testing::read_file(pid_file);
  ASSERT_FALSE(pid.empty());
  // Nothing the receiver sends reaches the sender any more.
  ASSERT_EQ(hosts.exec(kReceiverHost, "ip route add blackhole " + kSenderIp + "/32"), 0);

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(std::stoi(pid), SIGINT), 0);
  ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
  const CliRun run = running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.err, "Error: Interrupted again: stopped without waiting for the receiver\n") << run;
}


// What the program writes while a receiver holds its send mid-file (status
// lines would be drawn meanwhile), until the receiver cancels.
const std::string kCancelledByReceiver = "S Receiver: Cancelled by receiver (0 file(s) sent)";

TEST_F(SendTo, OutputToAFileHoldsThePlainLinesAlone) {
  TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  receiver.stall_uploads_after(1 << 20);
  const fs::path log = home.path() / "send.log";
  const std::string command = cli_command({"--to", kReceiverIp, make("big.bin", 16 << 20).string()}) + " > " +
                              quoted(log.string());
  auto running = std::async(std::launch::async, [&] {
    return testing::run_process("/bin/sh", {"-c", command}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  });
  const std::optional<std::string> session = receiver.wait_stalled();
  ASSERT_TRUE(session);
  EXPECT_TRUE(receiver.cancel_to(kSenderIp, kPort, *session));
  const testing::ProcessResult ran = running.get();
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(ran.err, "Error: Transfer failed\n");
  const std::string written = testing::read_file(log);
  EXPECT_EQ(written, kDiscoveringReceiver + "\n" + kReceiverFound + "\n" + kCancelledByReceiver + "\n");
  EXPECT_EQ(written.find('\x1b'), std::string::npos);
  EXPECT_EQ(written.find('\r'), std::string::npos);
}

// The send ends by the receiver's cancel, or by Ctrl+C typed on the
// terminal, which echoes "^C" after the status line: either way the status
// line is gone and the lines stay.
TEST_F(SendTo, ATerminalShowsTheStatusLineWithColoursUnlessNoColorIsSet) {
  if (!testing::Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    std::string environment;
    bool colours;
    bool ctrl_c;
  };
  const fs::path big = make("big.bin", 16 << 20);
  for (const Case& c : {Case{"", true, false}, Case{"NO_COLOR=1", false, false}, Case{"", true, true}}) {
    SCOPED_TRACE(c.environment + (c.ctrl_c ? " Ctrl+C" : ""));
    TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
    ASSERT_TRUE(receiver.ok()) << receiver.error();
    receiver.stall_uploads_after(1 << 20);
    // The pane's shell keeps it open after the program, so its last screen
    // stays; it outlives a Ctrl+C meant for the program.
    const fs::path status = home.path() / "status";
    fs::remove(status);
    const fs::path script = home.path() / "run.sh";
    testing::write_file(
        script, fmt::format("trap true INT\n{}\necho $? > {}.tmp && mv {}.tmp {}\nread -r held\n",
                            cli_command({"--to", kReceiverIp, big.string()}, c.environment, std::nullopt,
                                        std::nullopt, /*bounded=*/!c.ctrl_c),
                            status.string(), status.string(), status.string()));
    testing::Tmux tmux;
    ASSERT_EQ(tmux.run(fmt::format("new-session -d -x 120 -y 40 -s sender 'sh {}'", script.string())), 0);
    const std::optional<std::string> session = receiver.wait_stalled();
    ASSERT_TRUE(session);
    // The status line, below the lines so far.
    const std::string progress = "S Receiver [";
    EXPECT_TRUE(testing::wait_until(30s, [&] { return tmux.screen("sender").find(progress) != std::string::npos; }))
        << tmux.screen("sender");
    std::string styled;
    (void)tmux.run("capture-pane -p -e -t sender", &styled);
    if (c.colours) {
      EXPECT_NE(styled.find("\x1b[35mS"), std::string::npos) << styled;
    } else {
      EXPECT_EQ(styled.find('\x1b'), std::string::npos) << styled;
    }

    if (c.ctrl_c) {
      ASSERT_EQ(tmux.run("send-keys -t sender C-c"), 0);
    } else {
      EXPECT_TRUE(receiver.cancel_to(kSenderIp, kPort, *session));
    }
    ASSERT_TRUE(testing::wait_until(30s, [&] { return fs::exists(status); })) << tmux.screen("sender");
    EXPECT_EQ(testing::trim_right(testing::read_file(status)), "1");
    std::vector<std::string> shown;
    for (const std::string& line : testing::lines_of(tmux.screen("sender")))
      if (!line.empty()) shown.push_back(line);
    EXPECT_EQ(shown, (std::vector<std::string>{kDiscoveringReceiver, kReceiverFound,
                                               c.ctrl_c ? "S Receiver: Cancelled (0 file(s) sent)"
                                                        : kCancelledByReceiver,
                                               "Error: Transfer failed"}));
  }
}

TEST_F(SendTo, AReceiverThatVanishesMidFileIsNeverReportedAsSent) {
  TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  const CliRun run = run_until_the_receiver_vanishes(
      receiver, {"--to", kReceiverIp, make("a-small.txt", 10).string(), make("b-big.bin", 64 << 20).string()});
  EXPECT_EQ(run.status, 1) << run;
  ASSERT_EQ(run.lines.size(), 3u) << run;
  EXPECT_TRUE(run.lines[2].starts_with("S Receiver: Failed to upload b-big.bin: ")) << run;
  EXPECT_EQ(run.err, "Error: Transfer failed\n");
}

TEST_F(SendTo, UnreadableFilesAndFoldersAreSkippedWithTheirLines) {
  // As another user than root, for whom every file is readable.
  SKIP_UNLESS_NOBODY_CAN_RUN_THE_PROGRAM();
  using testing::kNobody;
  TestReceiver receiver(hosts, kReceiverHost, on_port("Receiver"));
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  const fs::path open = make("box/open.txt", 7);
  const fs::path locked = make("box/locked.txt", 7);
  make("box/closed/inside.txt", 7);
  fs::permissions(files.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(locked, fs::perms::none);
  fs::permissions(files.path() / "box/closed", fs::perms::none);
  ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);

  auto running = start_cli({"--to", kReceiverIp, (files.path() / "box").string()}, "", kNobody);
  const CliRun run = running.get();
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{
                kDiscoveringReceiver, kReceiverFound,
                "S Skipping unreadable path: " + (files.path() / "box/closed").string() +
                    " (Permission denied (os error 13))",
                "S Skipping unreadable file: " + locked.string(), "S Receiver: Sent 1 file (7 B, took _)"}))
      << run;
  expect_received(receiver, {{"box/open.txt", open}});
}

struct BadInput {
  std::string name;
  std::vector<std::string> arguments;  // after "send"
  std::string input;                   // a shell command for standard input
  int status;
  std::string err;  // empty: not compared
  friend std::ostream& operator<<(std::ostream& os, const BadInput& c) { return os << c.name; }
};

class SendToBadInput : public SendTo, public ::testing::WithParamInterface<BadInput> {};

TEST_P(SendToBadInput, IsRefusedBeforeAnythingStarts) {
  const CliRun run = run_cli(GetParam().arguments, GetParam().input);
  EXPECT_EQ(run.status, GetParam().status) << run;
  EXPECT_TRUE(run.lines.empty()) << run;
  if (!GetParam().err.empty()) {
    EXPECT_EQ(run.err, GetParam().err);
  }
  // Refused before the settings are read: nothing was created.
  EXPECT_FALSE(fs::exists(config_folder()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendToBadInput,
    ::testing::Values(
        BadInput{"EmptyText", {"--to", "198.18.0.11", "--text", ""}, "", 1, "Error: Nothing to send: the text is empty\n"},
        BadInput{"EmptyInput", {"--to", "198.18.0.11", "--text", "-"}, "printf '\\n'", 1,
                 "Error: Nothing to send: the text is empty\n"},
        BadInput{"LongInput", {"--to", "198.18.0.11", "--text", "-"}, "head -c 16000001 /dev/zero | tr '\\0' a", 1,
                 "Error: Input is longer than 16 MB; save it to a file and send the file instead\n"},
        BadInput{"BinaryInput", {"--to", "198.18.0.11", "--text", "-"}, "printf 'caf\\351'", 1,
                 "Error: Input is not UTF-8 text; save it to a file and send the file instead\n"},
        BadInput{"MissingPath", {"--to", "198.18.0.11", "/nonexistent/file.txt"}, "", 1,
                 "Error: Not a file or directory: /nonexistent/file.txt\n"},
        BadInput{"EmptyDestination", {"--to", "  ", "/etc/hostname"}, "", 1, "Error: Destination cannot be empty\n"},
        BadInput{"ZoneNamingNoInterface", {"--to", "fe80::1%wlan0", "--text", "hi"}, "", 1,
                 "Error: Destination fe80::1%wlan0: no network interface here is named wlan0 (`ip link` lists them)\n"},
        BadInput{"TextWithoutDestination", {"--text", "hello"}, "", 2, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tallowmere_cli
