#pragma once
// The interactive mode as a person runs it: one instance of the program on
// one test host (network namespace), in a tmux pane of its own, driven by
// key presses and read back from the screen.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "storage/identity.hpp"
#include "support/netns.hpp"
#include "support/temp_folder.hpp"
#include "support/tmux.hpp"

namespace tallowmere_cli::testing {

inline std::string trim_right(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(trim_right(line));
  return lines;
}

// Polls `ready` until it holds or `limit` has passed.
inline bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Text as one shell word.
inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The pid of a process whose parent is `parent`, from /proc.
inline std::string child_of(const std::string& parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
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
// `arguments` follow the alias (`send` and paths, say). The home folder is
// its own and outlives restarts: `start` again runs the same device. The
// program runs in `work` (where the file picker opens), else in its home.
class Instance {
 public:
  // With `with_identity`, the device identity is made before the start.
  // With `hold_pane`, the pane stays open after the program has ended (its
  // shell waits for a line), so the terminal's state can still be read.
  // `environment` ("NAME=value") is added to the program's own.
  Instance(const Tmux& tmux, const quillvane::testing::NetnsHosts& hosts, int host, std::string alias,
           std::vector<std::string> arguments = {}, bool with_identity = false, std::filesystem::path work = {},
           bool hold_pane = false, std::vector<std::string> environment = {})
      : tmux_(tmux),
        hosts_(hosts),
        host_(host),
        work_(work.empty() ? home_.path() : std::move(work)),
        session_(fmt::format("host{}", host)),
        alias_(std::move(alias)),
        hold_pane_(hold_pane),
        environment_(std::move(environment)) {
    started_ = (!with_identity || make_identity()) && start(std::move(arguments));
  }

  // Starts the program (again, once it has ended) with `arguments`.
  bool start(std::vector<std::string> arguments = {}) {
    std::filesystem::remove(status_path());
    std::filesystem::remove(home_.path() / "stty");
    std::string command = fmt::format("ip netns exec {} env -i HOME={} XDG_CONFIG_HOME={} PATH=/usr/bin:/bin",
                                      hosts_.host(host_), shell_quoted(home_.path().string()),
                                      shell_quoted(config_home().string()));
    for (const std::string& variable : environment_) command += " " + shell_quoted(variable);
    command += fmt::format(" {} --alias {}", TALLOWMERE_CLI_BINARY, shell_quoted(alias_));
    for (const std::string& argument : arguments) command += " " + shell_quoted(argument);
    const std::filesystem::path script = home_.path() / "run.sh";
    std::ofstream(script) << fmt::format(
        "cd {} || exit 1\n"
        "{}\n"
        "echo $? > {}.tmp && mv {}.tmp {}\n"
        "stty -a > {}\n"
        "{}",
        shell_quoted(work_.string()), command, status_path().string(), status_path().string(),
        status_path().string(), (home_.path() / "stty").string(), hold_pane_ ? "read -r held\n" : "");
    (void)tmux_.run(fmt::format("kill-session -t {}", session_));
    started_at_ = std::chrono::steady_clock::now();
    return tmux_.run(fmt::format("new-session -d -x 120 -y 40 -s {} 'sh {}'", session_, script.string())) == 0;
  }

  bool started() const { return started_; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  const std::string& session() const { return session_; }
  const std::string& alias() const { return alias_; }
  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path config_home() const { return home_.path() / "config"; }
  std::filesystem::path config_folder() const { return config_home() / "tallowmere-cli"; }
  std::filesystem::path status_path() const { return home_.path() / "status"; }

  // A device identity made before the first start, so that a start does
  // not spend its time generating a key.
  bool make_identity() const {
    auto identity = storage::generate_device_identity(alias_, 53317);
    if (!identity) return false;
    std::filesystem::create_directories(config_folder());
    return storage::write_identity_pem(*identity, config_folder() / "identity.pem").has_value();
  }

  std::string screen() const { return tmux_.screen(session_); }
  // The screen with its colours and attributes as escape sequences.
  std::string styled_screen() const {
    std::string out;
    (void)tmux_.run(fmt::format("capture-pane -p -e -t {}", session_), &out);
    return out;
  }
  bool wait_for_screen(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_until(limit, [&] { return screen().find(text) != std::string::npos; });
  }
  bool wait_for_screen_without(const std::string& text,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_until(limit, [&] { return screen().find(text) == std::string::npos; });
  }
  // Every line the pane has shown since the banner's last line, wrapped
  // lines joined, trailing blanks cut.
  std::vector<std::string> lines() const {
    std::string out;
    (void)tmux_.run(fmt::format("capture-pane -p -J -S - -t {}", session_), &out);
    std::vector<std::string> all = lines_of(out);
    const auto ready = std::find(all.begin(), all.end(), "Ready to accept requests.");
    if (ready != all.end()) all.erase(all.begin(), ready + 1);
    while (!all.empty() && all.front().empty()) all.erase(all.begin());
    while (!all.empty() && all.back().empty()) all.pop_back();
    static const std::regex took(R"(, took [0-9hms ]+\))");
    for (std::string& line : all) line = std::regex_replace(line, took, ", took _)");
    return all;
  }
  std::size_t count(const std::string& line) const {
    const auto shown = lines();
    return static_cast<std::size_t>(std::count(shown.begin(), shown.end(), line));
  }
  std::size_t count_like(const std::string& pattern) const {
    const std::regex wanted(pattern);
    const auto shown = lines();
    return static_cast<std::size_t>(
        std::count_if(shown.begin(), shown.end(), [&](const std::string& line) { return std::regex_match(line, wanted); }));
  }
  // Waits until `line` has been shown `times` times in all.
  bool wait_for_line(const std::string& line, std::size_t times = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return wait_until(limit, [&] { return count(line) >= times; });
  }
  // Waits until some line matches `pattern` whole.
  bool wait_for_line_like(const std::string& pattern, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return wait_until(limit, [&] { return count_like(pattern) > 0; });
  }
  // The lines from the `nth` (1-based) that equals `first` to the end.
  std::vector<std::string> lines_from(const std::string& first, std::size_t nth = 1) const {
    std::vector<std::string> shown = lines();
    for (auto it = shown.begin(); it != shown.end(); ++it) {
      if (*it == first && --nth == 0) return std::vector<std::string>(it, shown.end());
    }
    return {};
  }
  void press(const std::string& key) const { (void)tmux_.run(fmt::format("send-keys -t {} {}", session_, key)); }
  std::filesystem::path downloads() const { return home_.path() / "Downloads"; }
  // The exit status, once the program has ended within `limit`.
  std::optional<std::string> wait_for_status(std::chrono::milliseconds limit) const {
    if (!wait_until(limit, [&] { return std::filesystem::exists(status_path()); })) return std::nullopt;
    return trim_right(read_file(status_path()));
  }
  std::string terminal_mode_after() const {
    std::string mode;
    (void)wait_until(std::chrono::seconds(5), [&] {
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
  // A value of tmux's about the pane ("alternate_on", "cursor_flag", ...).
  std::string pane_flag(const std::string& name) const {
    std::string out;
    (void)tmux_.run(fmt::format("display-message -p -t {} '#{{{}}}'", session_, name), &out);
    return trim_right(out);
  }
  std::string fingerprint() const {
    auto identity = storage::parse_identity_pem(read_file(config_folder() / "identity.pem"), alias_, 53317);
    return identity ? identity->fingerprint : std::string();
  }

 private:
  const Tmux& tmux_;
  const quillvane::testing::NetnsHosts& hosts_;
  int host_;
  TempFolder home_;
  std::filesystem::path work_;
  std::string session_;
  std::string alias_;
  bool hold_pane_ = false;
  std::vector<std::string> environment_;
  bool started_ = false;
  std::chrono::steady_clock::time_point started_at_;
};

}  // namespace tallowmere_cli::testing
