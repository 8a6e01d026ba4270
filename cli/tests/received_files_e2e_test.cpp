// A receiver ended by a signal in the middle of a file, in the interactive
// mode (under tmux) and in the desktop bridge, each on a test host (network
// namespace) with curl sending from another: no file under a final name is
// shorter than offered, and a signal the program can catch leaves no
// temporary file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/curl_device.hpp"
#include "support/interactive_instance.hpp"
#include "support/netns.hpp"
#include "support/temp_folder.hpp"
#include "support/test_bytes.hpp"
#include "support/tmux.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillvane::testing::NetnsHosts;
using testing::Instance;
using testing::Tmux;
using testing::wait_until;

constexpr int kReceiverHost = 1;
constexpr int kSenderHost = 2;
const std::string kReceiverIp = NetnsHosts::ipv4(kReceiverHost);

// The desktop bridge on a test host: commands go to its standard input
// through a pipe, its events into a file that the test reads.
class Bridge {
 public:
  Bridge(const NetnsHosts& hosts, int host, const fs::path& destination) {
    const std::string command = fmt::format(
        "exec ip netns exec {} env -i HOME={} XDG_CONFIG_HOME={} PATH=/usr/bin:/bin {} --alias Receiver "
        "--destination {} --desktop-json",
        hosts.host(host), testing::shell_quoted(home_.path().string()),
        testing::shell_quoted((home_.path() / "config").string()), TALLOWMERE_CLI_BINARY,
        testing::shell_quoted(destination.string()));
    const std::string out = events_path().string();
    const std::string err = (home_.path() / "stderr").string();
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only what is safe between fork and exec in a process with threads.
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(input[0], 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::close_range(3, ~0U, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    input_ = input[1];
  }
  ~Bridge() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      (void)::waitpid(pid_, &status, 0);
    }
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool send(const std::string& line) const {
    const std::string whole = line + "\n";
    return ::write(input_, whole.data(), whole.size()) == static_cast<ssize_t>(whole.size());
  }

  // The first event of `type` written so far.
  std::optional<nlohmann::json> event(const std::string& type) const {
    std::istringstream lines(testing::read_file(events_path()));
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.value("type", "") == type) return parsed;
    }
    return std::nullopt;
  }
  std::optional<nlohmann::json> wait_for_event(const std::string& type, std::chrono::milliseconds limit = 30s) const {
    std::optional<nlohmann::json> found;
    (void)wait_until(limit, [&] { return (found = event(type)).has_value(); });
    return found;
  }

  // The wait status once the bridge has ended within `limit`.
  std::optional<int> wait_for_end(std::chrono::milliseconds limit) {
    (void)wait_until(limit, [&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      return status_.has_value();
    });
    return status_;
  }

  std::string events() const { return testing::read_file(events_path()); }

 private:
  fs::path events_path() const { return home_.path() / "events"; }

  testing::TempFolder home_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
};

enum class Mode { Interactive, Bridge };

struct KillCase {
  std::string name;
  Mode mode;
  int signal;
  friend std::ostream& operator<<(std::ostream& os, const KillCase& c) { return os << c.name; }
};

class KilledMidFile : public ::testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_NAMESPACES();
    if (GetParam().mode == Mode::Interactive && !Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(hosts.ok()) << hosts.error();
  }

  NetnsHosts hosts{2};
  Tmux tmux;  // destroyed before the hosts: its panes end first
};

TEST_P(KilledMidFile, LeavesOnlyWholeFilesUnderFinalNames) {
  const KillCase& c = GetParam();
  testing::TempFolder bridge_folder;
  std::optional<Instance> interactive;
  std::optional<Bridge> bridge;
  fs::path downloads;
  if (c.mode == Mode::Interactive) {
    interactive.emplace(tmux, hosts, kReceiverHost, "Receiver", std::vector<std::string>{}, true);
    ASSERT_TRUE(interactive->started());
    ASSERT_TRUE(interactive->wait_for_screen("Ready to accept requests.")) << interactive->screen();
    downloads = interactive->downloads();
  } else {
    downloads = bridge_folder.path() / "in";
    bridge.emplace(hosts, kReceiverHost, downloads);
    ASSERT_TRUE(bridge->started());
    ASSERT_TRUE(bridge->wait_for_event("ready")) << bridge->events();
  }

  testing::CurlDevice peer(hosts, kSenderHost, kReceiverIp, "Peer");
  const std::string done = testing::random_bytes(3000, 1);
  const std::string big = testing::random_bytes(12 << 20, 2);
  auto answer = peer.prepare(peer.offer({testing::offered("d", "done.bin", done.size(), testing::sha256_text(done)),
                                         testing::offered("b", "big.bin", big.size(), testing::sha256_text(big))}));
  if (interactive) {
    ASSERT_TRUE(interactive->wait_for_line("  Accept? Y/N/P (P = accept and pair)"))
        << ::testing::PrintToString(interactive->lines());
    interactive->press("y");
  } else {
    const std::optional<nlohmann::json> incoming = bridge->wait_for_event("incoming");
    ASSERT_TRUE(incoming && incoming->contains("id")) << bridge->events();
    ASSERT_TRUE(bridge->send(nlohmann::json{{"type", "accept"}, {"id", (*incoming)["id"]}}.dump()));
  }
  const testing::CurlDevice::Answer got = answer.get();
  const auto session = testing::accepted_session(got);
  ASSERT_TRUE(session) << got.status << " " << got.body;
  ASSERT_EQ(peer.upload(*session, "d", done), "200");
  // The receiver names the file just after its answer.
  ASSERT_TRUE(wait_until(10s, [&] { return fs::exists(downloads / "done.bin"); }))
      << ::testing::PrintToString(testing::names_in(downloads));

  // The big file crawls in at 1 MB/s; the receiver is ended once part of it is on disk.
  const fs::path big_path = peer.folder() / "big.bin";
  testing::write_file(big_path, big);
  std::jthread uploading(
      [&] { (void)hosts.exec(kSenderHost, peer.upload_command(*session, "b", big_path, "1M")); });
  auto partly_written = [&] {
    for (const std::string& name : testing::names_in(downloads)) {
      std::error_code ec;
      if (name.ends_with(".incomplete") && fs::file_size(downloads / name, ec) > 0 && !ec) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(30s, partly_written)) << ::testing::PrintToString(testing::names_in(downloads));

  if (interactive) {
    const std::string pid = interactive->pid();
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(quillvane::testing::run_command(fmt::format("kill -{} {}", c.signal, pid)), 0);
    EXPECT_EQ(interactive->wait_for_status(10s), std::to_string(128 + c.signal));
  } else {
    ASSERT_EQ(::kill(bridge->pid(), c.signal), 0);
    const std::optional<int> status = bridge->wait_for_end(10s);
    ASSERT_TRUE(status) << "the bridge did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
  }
  uploading.join();  // the connection went with the receiver

  // Every file under a final name is whole; only a signal that cannot be
  // caught leaves the temporary file.
  std::set<std::string> final_names;
  std::size_t temporaries = 0;
  for (const std::string& name : testing::names_in(downloads)) {
    if (name.ends_with(".incomplete")) {
      ++temporaries;
    } else {
      final_names.insert(name);
    }
  }
  EXPECT_EQ(final_names, std::set<std::string>{"done.bin"});
  EXPECT_EQ(testing::sha256_text(testing::read_file(downloads / "done.bin")), testing::sha256_text(done));
  EXPECT_EQ(temporaries, c.signal == SIGKILL ? 1u : 0u) << ::testing::PrintToString(testing::names_in(downloads));

  // What the kill left goes at a later start, once nobody has written to it
  // for long; the whole file stays.
  if (c.signal != SIGKILL || !bridge) return;
  for (const std::string& name : testing::names_in(downloads)) {
    if (name.ends_with(".incomplete"))
      fs::last_write_time(downloads / name, fs::file_time_type::clock::now() - std::chrono::minutes(11));
  }
  bridge.reset();
  Bridge again(hosts, kReceiverHost, downloads);
  ASSERT_TRUE(again.started());
  ASSERT_TRUE(again.wait_for_event("ready")) << again.events();
  EXPECT_EQ(testing::names_in(downloads), std::set<std::string>{"done.bin"});
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledMidFile,
                         ::testing::Values(KillCase{"InteractiveKill", Mode::Interactive, SIGKILL},
                                           KillCase{"InteractiveTerm", Mode::Interactive, SIGTERM},
                                           KillCase{"InteractiveHangUp", Mode::Interactive, SIGHUP},
                                           KillCase{"BridgeKill", Mode::Bridge, SIGKILL},
                                           KillCase{"BridgeTerm", Mode::Bridge, SIGTERM},
                                           KillCase{"BridgeInterrupt", Mode::Bridge, SIGINT}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tallowmere_cli
