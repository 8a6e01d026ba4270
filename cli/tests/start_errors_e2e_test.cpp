// First-run failures as a new user meets them, each saying what to do: the
// program as a subprocess, on a test host (network namespace) wherever it
// could start its services; the parser's own refusals need no host. Every
// case ends with its exit status and exactly what the program printed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <quillvane/model/discovery.hpp>

#include "support/netns.hpp"
#include "support/other_user.hpp"
#include "support/subprocess.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"
#include "support/test_receiver.hpp"
#include "support/tmux.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillvane::testing::NetnsHosts;
using testing::TestReceiver;

constexpr int kProgramHost = 1;
constexpr int kPeerHost = 2;
const std::string kPeerIp = NetnsHosts::ipv4(kPeerHost);
constexpr std::uint16_t kPort = 53317;
using testing::kNobody;
const std::string kUsageHint = "Run with --help for more information.\n";

// What a case needs around the program.
enum Need : unsigned {
  kHost = 1u << 0,           // runs on a test host: it may start the services
  kPortHeld = 1u << 1,       // another program listens on TCP 53317 there
  kMulticastHeld = 1u << 2,  // another program holds UDP 53317 there, sharing it with none
  kAsNobody = 1u << 3,       // runs as an ordinary user, not root
  kPeer = 1u << 4,           // a receiving device on the peer host, which also hears the announcements
  kFailingTls = 1u << 5,     // no TLS session of the program's client can be made
  kTerminal = 1u << 6,       // runs at a terminal (tmux) and is ended by Ctrl+C once ready
  kOfferHeld = 1u << 7,      // the receiving device holds its answer to the offer until `during` gives it
  kInteractiveRunning = 1u << 8,  // the interactive mode runs there at a terminal (tmux), with the same settings
};

struct Ended {
  int status = -1;
  std::vector<std::string> lines;  // standard output as a terminal keeps it, or the screen
  std::string err;
};

std::ostream& operator<<(std::ostream& os, const Ended& run) {
  os << "status " << run.status << "\n";
  for (const auto& line : run.lines) os << "  | " << line << "\n";
  return os << "  stderr: " << run.err;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string trim_right(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The announcements heard on a test host, as a peer receives them.
class Announcements {
 public:
  Announcements(const NetnsHosts& hosts, int host)
      : thread_(hosts.spawn_in(host, [this, ip = NetnsHosts::ipv4(host)] { listen(ip); })) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return ready_; });
  }
  ~Announcements() { stop_ = true; }
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  bool ready() const {
    std::lock_guard lock(mutex_);
    return ready_ && error_.empty();
  }
  const std::string& error() const { return error_; }

  // The port announced by `alias`, once one of its announcements has come.
  std::optional<std::uint16_t> port_of(const std::string& alias, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<std::uint16_t> port;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& datagram : datagrams_) {
        auto message = quillvane::model::deserialize_multicast_message(datagram);
        if (message && message->alias == alias) port = message->port;
      }
      return port.has_value();
    });
    return port;
  }

 private:
  void listen(const std::string& ip) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    ip_mreq join{};
    ::inet_pton(AF_INET, "224.0.0.167", &join.imr_multiaddr);
    ::inet_pton(AF_INET, ip.c_str(), &join.imr_interface);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
                       ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    {
      std::lock_guard lock(mutex_);
      if (!bound) error_ = "could not join the multicast group";
      ready_ = true;
    }
    changed_.notify_all();
    while (bound && !stop_) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      {
        std::lock_guard lock(mutex_);
        datagrams_.emplace_back(buffer, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
    ::close(fd);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string error_;
  std::vector<std::string> datagrams_;
  std::atomic<bool> stop_{false};
  std::jthread thread_;  // last: it ends before the rest goes
};

class StartErrors;

struct Case {
  std::string name{};
  unsigned needs = 0;
  std::vector<std::string> arguments{};
  std::map<std::string, std::string> env{};
  int status = 0;
  std::vector<std::string> lines{};  // not compared for a terminal run
  std::string err{};
  // While the program runs (after the surroundings are up).
  std::function<void(StartErrors&)> during{};
  // After it has ended.
  std::function<void(StartErrors&, const Ended&)> check{};
  friend std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }
};

class StartErrors : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const unsigned needs = GetParam().needs;
    if ((needs & kHost) == 0) return;
    SKIP_UNLESS_NAMESPACES();
    if ((needs & (kTerminal | kInteractiveRunning)) != 0) {
      if (!testing::Tmux::available()) GTEST_SKIP() << "tmux is not installed";
      tmux.emplace();
    }
    hosts.emplace(2);
    ASSERT_TRUE(hosts->ok()) << hosts->error();
    if ((needs & kInteractiveRunning) != 0) start_interactive_instance();
    if ((needs & kPortHeld) != 0) hold(SOCK_STREAM);
    if ((needs & kMulticastHeld) != 0) hold(SOCK_DGRAM);
    if ((needs & kAsNobody) != 0) {
      SKIP_UNLESS_NOBODY_CAN_RUN_THE_PROGRAM();
      ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
    }
    if ((needs & kPeer) != 0) {
      TestReceiver::Options options;
      options.alias = "Receiver";
      options.port = kPort;
      receiver.emplace(*hosts, kPeerHost, options);
      ASSERT_TRUE(receiver->ok()) << receiver->error();
      if ((needs & kOfferHeld) != 0) receiver->app().set_hold_prepare(true);
    }
    if ((needs & (kPeer | kTerminal)) != 0) {
      announcements.emplace(*hosts, kPeerHost);
      ASSERT_TRUE(announcements->ready()) << announcements->error();
    }
  }

  void TearDown() override {
    for (int fd : held) ::close(fd);
  }

  // Port 53317 taken on the program's host by another program that allows
  // no sharing (IPv4 and IPv6, as one socket).
  void hold(int type) {
    hosts->run_in(kProgramHost, [&] {
      const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
      const int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_port = htons(kPort);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
      if (type == SOCK_STREAM) {
        ASSERT_EQ(::listen(fd, 4), 0);
      }
      held.push_back(fd);
    });
  }


 public:
  fs::path config_home() const { return home.path() / "config"; }

 protected:
  // The interactive mode on the program's host, on port 53317 with the
  // settings the case's run uses, until the test ends.
  void start_interactive_instance() {
    const fs::path script = home.path() / "interactive.sh";
    testing::write_file(script, fmt::format("ip netns exec {} {}\n", hosts->host(kProgramHost),
                                            program_command({"--alias", "Interactive"})));
    ASSERT_EQ(tmux->run(fmt::format("new-session -d -x 120 -y 40 -s interactive 'sh {}'", script.string())), 0);
    const bool ready = wait_until(20s, [&] {
      return tmux->screen("interactive").find("Ready to accept requests.") != std::string::npos;
    });
    ASSERT_TRUE(ready) << tmux->screen("interactive");
  }

  // The environment and program of a run, as a shell command line.
  std::string program_command() const { return program_command(GetParam().arguments); }
  std::string program_command(const std::vector<std::string>& arguments) const {
    const Case& c = GetParam();
    std::string command = fmt::format("env -i HOME={} XDG_CONFIG_HOME={} PATH=/usr/bin:/bin", quoted(home.path().string()),
                                      quoted(config_home().string()));
    if ((c.needs & kFailingTls) != 0) {
      // A sanitized build checks that its runtime is loaded first.
      command += fmt::format(" LD_PRELOAD={} ASAN_OPTIONS=verify_asan_link_order=0", FAILING_TLS_SESSION_LIBRARY);
    }
    for (const auto& [key, value] : c.env) command += fmt::format(" {}={}", key, quoted(value));
    command += " " + std::string(TALLOWMERE_CLI_BINARY);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    return command;
  }

  // Without a terminal: a session of its own, standard input empty.
  Ended run_detached() {
    const Case& c = GetParam();
    std::string command = "setsid -w timeout 60 ";
    if ((c.needs & kHost) != 0) command += fmt::format("ip netns exec {} ", hosts->host(kProgramHost));
    if ((c.needs & kAsNobody) != 0) command += fmt::format("setpriv --reuid={0} --regid={0} --clear-groups ", kNobody);
    command += program_command();
    std::optional<std::jthread> alongside;
    if (c.during) alongside.emplace([&] { c.during(*this); });
    const auto ran = testing::run_process("/bin/sh", {"-c", command}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    alongside.reset();
    return Ended{ran.status, testing::plain_lines(ran.out), ran.err};
  }

  // At a terminal: under tmux until the banner is up, then Ctrl+C.
  Ended run_at_terminal() {
    const Case& c = GetParam();
    const fs::path status = home.path() / "status";
    const fs::path script = home.path() / "run.sh";
    testing::write_file(script, fmt::format("ip netns exec {} {}\necho $? > {}.tmp && mv {}.tmp {}\n",
                                            hosts->host(kProgramHost), program_command(), status.string(),
                                            status.string(), status.string()));
    EXPECT_EQ(tmux->run(fmt::format("new-session -d -x 120 -y 40 -s program 'sh {}'", script.string())), 0);
    const bool ready = wait_until(20s, [&] { return screen().find("Ready to accept requests.") != std::string::npos; });
    EXPECT_TRUE(ready) << screen();
    Ended run;
    std::istringstream shown(screen());
    for (std::string line; std::getline(shown, line);) run.lines.push_back(trim_right(line));
    if (c.during) c.during(*this);
    EXPECT_EQ(tmux->run("send-keys -t program C-c"), 0);
    if (wait_until(5s, [&] { return fs::exists(status); })) run.status = std::stoi(testing::read_file(status));
    return run;
  }

  std::string screen() const { return tmux->screen("program"); }

 public:
  std::optional<NetnsHosts> hosts;
  testing::TempFolder home;
  std::vector<int> held;
  std::optional<TestReceiver> receiver;
  std::optional<Announcements> announcements;
  std::optional<testing::Tmux> tmux;  // destroyed before the hosts: its pane ends first
};

TEST_P(StartErrors, EndWithTheirStatusAndText) {
  const Case& c = GetParam();
  const Ended run = (c.needs & kTerminal) != 0 ? run_at_terminal() : run_detached();
  EXPECT_EQ(run.status, c.status) << run;
  if ((c.needs & kTerminal) == 0) {
    EXPECT_EQ(run.lines, c.lines) << run;
    EXPECT_EQ(run.err, c.err) << run;
  }
  if (c.check) c.check(*this, run);
}

const std::string kDiscovering = "Discovering destination IP address " + kPeerIp + "...";
const std::string kPortInUse =
    "Error: Could not listen on port 53317: Address already in use (os error 98); another program uses it, perhaps "
    "another tallowmere-cli (the interactive mode, say) — quit it, or let the system choose a port: tallowmere-cli "
    "--port 0 send …\n";
const std::vector<std::string> kMessageSent{kDiscovering, "D Receiver (" + kPeerIp + ")", "S Receiver: Message sent"};
const std::vector<std::string> kSendText{"send", "--to", kPeerIp, "--text", "Hi"};

std::vector<std::string> with(std::vector<std::string> front, const std::vector<std::string>& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// The one-shot send on a port the system chose: while the receiver holds
// the offer, the program's own server answers on the announced port.
void info_answers_on_the_announced_port(StartErrors& test);

INSTANTIATE_TEST_SUITE_P(
    Cases, StartErrors,
    ::testing::Values(
        // Had it started the server first, the port held would be its error.
        Case{.name = "InteractiveModeWithoutATerminalStartsNothing",
             .needs = kHost | kPortHeld,
             .arguments = {"--alias", "Alpha"},
             .status = 1,
             .err = "Error: The interactive mode needs a terminal; for scripts use send --to <device>\n\nCaused by:\n"
                    "    No such device or address (os error 6)\n",
             .check =
                 [](StartErrors& test, const Ended&) {
                   // The settings come first, as for every mode.
                   EXPECT_TRUE(fs::exists(test.config_home() / "tallowmere-cli" / "identity.pem"));
                 }},
        Case{.name = "PortInUse",
             .needs = kHost | kPortHeld,
             .arguments = kSendText,
             .status = 1,
             .err = kPortInUse},
        // Two instances on one machine: the second one's error names the
        // first and a command line that works ...
        Case{.name = "SendWhileTheInteractiveModeRuns",
             .needs = kHost | kInteractiveRunning,
             .arguments = kSendText,
             .status = 1,
             .err = kPortInUse},
        // ... which delivers beside it.
        Case{.name = "TheCommandLineThePortErrorNamesSendsBesideTheInteractiveMode",
             .needs = kHost | kInteractiveRunning | kPeer,
             .arguments = with({"--port", "0"}, kSendText),
             .status = 0,
             .lines = kMessageSent,
             .err = "",
             .check =
                 [](StartErrors& test, const Ended&) {
                   const auto offer = test.receiver->app().last_prepare_copy();
                   ASSERT_TRUE(offer);
                   ASSERT_EQ(offer->files->size(), 1u);
                   EXPECT_EQ(offer->files->begin()->second.preview, "Hi");
                 }},
        // The option that changes the port goes before the subcommand.
        Case{.name = "PortAfterSendIsToldWhereItGoes",
             .arguments = {"send", "--port", "0", "--to", "Laptop", "--text", "Hi"},
             .status = 2,
             .err = "The option --port goes before send: tallowmere-cli --port <PORT> send …\n" + kUsageHint},
        Case{.name = "AliasAfterSendIsToldWhereItGoes",
             .arguments = {"send", "--to", "Laptop", "--alias=Me", "a.txt"},
             .status = 2,
             .err = "The option --alias goes before send: tallowmere-cli --alias <ALIAS> send …\n" + kUsageHint},
        Case{.name = "PortTheUserMayNotBind",
             .needs = kHost | kAsNobody,
             .arguments = with({"--port", "80"}, kSendText),
             .status = 1,
             .err = "Error: Could not listen on port 80: Permission denied (os error 13); ports below 1024 need "
                    "administrator rights — choose another, or let the system choose: tallowmere-cli --port 0 send "
                    "…\n"},
        Case{.name = "MulticastPortHeldGivesItsCauseAndTheSendGoesOn",
             .needs = kHost | kMulticastHeld | kPeer,
             .arguments = kSendText,
             .status = 0,
             .lines = kMessageSent,
             .err = "Multicast unavailable: Could not bind UDP port 53317 for multicast: Address already in use (os "
                    "error 98)\n"},
        Case{.name = "SystemChosenPortIsAnnouncedRegisteredAndOffered",
             .needs = kHost | kPeer | kOfferHeld,
             .arguments = with({"--alias", "Alpha", "--port", "0"}, kSendText),
             .status = 0,
             .lines = kMessageSent,
             .err = "",
             .during = info_answers_on_the_announced_port,
             .check =
                 [](StartErrors& test, const Ended&) {
                   const auto port = test.announcements->port_of("Alpha");
                   ASSERT_TRUE(port);
                   EXPECT_NE(*port, 0);
                   const auto registered = test.receiver->app().last_register_copy();
                   ASSERT_TRUE(registered);
                   EXPECT_EQ(registered->info.port, *port);
                   const auto offer = test.receiver->app().last_prepare_copy();
                   ASSERT_TRUE(offer);
                   EXPECT_EQ(offer->info.port, *port);
                 }},
        Case{.name = "SystemChosenPortIsShownInTheBanner",
             .needs = kHost | kTerminal,
             .arguments = {"--port", "0", "--alias", "Alpha"},
             .status = 0,
             // Its first announcement goes out a little after the banner.
             .during = [](StartErrors& test) { EXPECT_TRUE(test.announcements->port_of("Alpha")); },
             .check =
                 [](StartErrors& test, const Ended& run) {
                   const auto port = test.announcements->port_of("Alpha");
                   ASSERT_TRUE(port);
                   EXPECT_NE(*port, 0);
                   const std::string shown = fmt::format(":{}", *port);
                   EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), fmt::format("Port: {}", *port)),
                             run.lines.end())
                       << run;
                   const auto listening = std::find(run.lines.begin(), run.lines.end(), "Listening on:");
                   ASSERT_NE(listening, run.lines.end()) << run;
                   ASSERT_NE(listening + 1, run.lines.end()) << run;
                   EXPECT_EQ(listening[1], fmt::format(" - https://{}:{}", NetnsHosts::ipv4(kProgramHost), *port))
                       << run;
                 }},
        // Every probe throws; without a found device the send ends.
        Case{.name = "ProbesThatThrowStillEndTheStartUpPass",
             .needs = kHost | kFailingTls,
             .arguments = kSendText,
             .status = 1,
             .lines = {kDiscovering},
             .err = "Error: Destination IP address " + kPeerIp + " was not discovered\n"},
        Case{.name = "RepeatedOption",
             .arguments = {"--lang", "es", "--lang", "en"},
             .status = 2,
             .err = "The option --lang may be given only once\n" + kUsageHint},
        Case{.name = "RepeatedOptionOfSend",
             .arguments = {"send", "--to", "A", "--to", "B", "a.txt"},
             .status = 2,
             .err = "The option --to may be given only once\n" + kUsageHint},
        Case{.name = "MissingValue",
             .arguments = {"--port"},
             .status = 2,
             .err = "The option --port needs a value: --port <PORT>\n" + kUsageHint},
        Case{.name = "MissingValueOfSend",
             .arguments = {"send", "a.txt", "--to"},
             .status = 2,
             .err = "The option --to needs a value: --to <TARGET>\n" + kUsageHint},
        Case{.name = "BadPortVariable",
             .env = {{"QUILLVANE_PORT", "x"}},
             .status = 2,
             .err = "The environment variable QUILLVANE_PORT holds 'x', which is not a port number; set it to a whole "
                    "number from 0 to 65535 or unset it\n" +
                    kUsageHint},
        Case{.name = "BadPortOptionIsToldApartFromTheVariable",
             .arguments = {"--port", "70000"},
             .env = {{"QUILLVANE_PORT", "1"}},
             .status = 2,
             .err = "--port: invalid value '70000' (a whole number from 0 to 65535)\n" + kUsageHint}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

void info_answers_on_the_announced_port(StartErrors& test) {
  auto& app = test.receiver->app();
  ASSERT_TRUE(app.wait_for_prefix("PrepareUpload ", 30s));
  const auto port = test.announcements->port_of("Alpha");
  if (port) {
    const fs::path cert = test.home.path() / "peer-cert.pem";
    const fs::path key = test.home.path() / "peer-key.pem";
    testing::write_file(cert, test.receiver->identity().cert_pem);
    testing::write_file(key, test.receiver->identity().private_key_pem);
    std::string info;
    EXPECT_EQ(test.hosts->exec(kPeerHost,
                               fmt::format("curl -sk --max-time 10 --cert {} --key {} https://{}:{}/api/quillvane/v2/info",
                                           cert.string(), key.string(), NetnsHosts::ipv4(kProgramHost), *port),
                               &info),
              0)
        << info;
    EXPECT_NE(info.find(R"("alias":"Alpha")"), std::string::npos) << info;
  }
  const auto offer = app.last_prepare_copy();
  quillvane::receive_testing::Selection all;
  all.emplace();
  if (offer) {
    for (const auto& [id, file] : *offer->files) all->insert(id);
  }
  EXPECT_TRUE(app.answer_held(all));
}

}  // namespace
}  // namespace tallowmere_cli
