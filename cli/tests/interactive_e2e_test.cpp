// The interactive mode as a person runs it: the program under tmux, each
// instance on its own test host (network namespace), driven by key presses
// and read back from the screen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "storage/identity.hpp"
#include "support/netns.hpp"
#include "support/temp_folder.hpp"
#include "support/tmux.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillvane::testing::NetnsHosts;
using quillvane::testing::run_command;
using testing::Tmux;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trim_right(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(trim_right(line));
  return lines;
}

// Polls `ready` until it holds or `limit` has passed.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The pid of a process whose parent is `parent`, from /proc.
std::string child_of(const std::string& parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the command may hold spaces, so read after its ")".
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == parent) return name;
  }
  return {};
}

// One instance of the program on one test host, started from a shell in a
// tmux pane that records its exit status and the terminal's mode afterwards.
class Instance {
 public:
  Instance(const Tmux& tmux, const NetnsHosts& hosts, int host, std::string alias)
      : tmux_(tmux), session_(fmt::format("host{}", host)), alias_(std::move(alias)) {
    const fs::path script = home_.path() / "run.sh";
    std::ofstream(script) << fmt::format(
        "ip netns exec {} env -i HOME={} XDG_CONFIG_HOME={} PATH=/usr/bin:/bin {} --alias {}\n"
        "echo $? > {}.tmp && mv {}.tmp {}\n"
        "stty -a > {}\n",
        hosts.host(host), home_.path().string(), config_home().string(), TALLOWMERE_CLI_BINARY, alias_,
        status_path().string(), status_path().string(), status_path().string(), (home_.path() / "stty").string());
    started_ = tmux_.run(fmt::format("new-session -d -x 120 -y 40 -s {} 'sh {}'", session_, script.string())) == 0;
  }

  bool started() const { return started_; }
  const std::string& session() const { return session_; }
  fs::path home() const { return home_.path(); }
  fs::path config_home() const { return home_.path() / "config"; }
  fs::path config_folder() const { return config_home() / "tallowmere-cli"; }
  fs::path status_path() const { return home_.path() / "status"; }

  std::string screen() const { return tmux_.screen(session_); }
  bool wait_for_screen(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return wait_until(limit, [&] { return screen().find(text) != std::string::npos; });
  }
  // The exit status, once the program has ended within `limit`.
  std::optional<std::string> wait_for_status(std::chrono::milliseconds limit) const {
    if (!wait_until(limit, [&] { return fs::exists(status_path()); })) return std::nullopt;
    return trim_right(read_file(status_path()));
  }
  std::string terminal_mode_after() const {
    std::string mode;
    (void)wait_until(2s, [&] {
      mode = read_file(home_.path() / "stty");
      return mode.find("icanon") != std::string::npos;
    });
    return mode;
  }
  // The program's process: the only child of the pane's shell.
  std::string pid() const {
    std::string pane_pid;
    (void)tmux_.run(fmt::format("display-message -p -t {} '#{{pane_pid}}'", session_), &pane_pid);
    return child_of(trim_right(pane_pid));
  }
  std::string fingerprint() const {
    auto identity = storage::parse_identity_pem(read_file(config_folder() / "identity.pem"), alias_, 53317);
    return identity ? identity->fingerprint : std::string();
  }

 private:
  const Tmux& tmux_;
  testing::TempFolder home_;
  std::string session_;
  std::string alias_;
  bool started_ = false;
};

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

}  // namespace
}  // namespace tallowmere_cli
