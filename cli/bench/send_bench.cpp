// Sending speed and memory of `tallowmere-cli send --to` between test hosts
// (network namespaces joined by veth): the program on one host sends to a
// receiving device on another (the core's HTTPS server with the receive test
// application, files written to disk). Measured in the same run as
// references: curl uploading the same file to the same receiver, a raw TLS
// pipe between the same two hosts (socat to /dev/null: no HTTP, no disk),
// and `openssl speed` for SHA-256 and AES-128-GCM on 16 KiB blocks. The same
// sends also go to the program itself, in its interactive mode on a third
// host (on a terminal of its own, the sender paired so that it accepts
// without asking). Prints figures; asserts nothing. Needs root (it makes the
// hosts).
//
//   cli_send_bench [MiB=1024] [files=10000] [folder=$TMPDIR] [rounds=3]
//   SEND_BENCH_PROGRAM=path: measure that build of the program instead
//   SEND_BENCH_ONLY=files: each round sends only the folder of small files
//     into the interactive receiver, and prints each side's CPU per file;
//     then as many rounds of the small-file floor (bench/small_file_floor.cpp:
//     plain TLS, one record each way, the receiver's file calls) between the
//     same two hosts, the least CPU per file any program spends here
//   SEND_BENCH_SENDER_WRAP / SEND_BENCH_RECEIVER_WRAP="cmd args": run the
//     sending / the interactive receiving program under that command (a
//     profiler: `perf record -o FILE --`, `valgrind --tool=callgrind ...`);
//     the CPU figures of a wrapped process then include the wrapper's
//
// Rows: (a) one large file, its upload rate as a share of the raw pipe;
// (b) many 1 KiB files in one folder, end to end, and where the time goes;
// (c) the sending process's peak resident memory for the large file;
// (d) the interactive receiver beside the core's for (a) and (b), and its
// peak resident memory; (e) scp and rsync over ssh between the same hosts
// (sshd on the receiver's host, its keys made for the run), and the
// program's ratios to them.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/pem.hpp>
#include <quillvane/json/json.hpp>

#include "app/sending.hpp"
#include "storage/identity.hpp"
#include "storage/paired.hpp"
#include "support/netns.hpp"
#include "support/receive_support.hpp"
#include "support/test_receiver.hpp"
#include "support/tls_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quillvane::testing::NetnsHosts;
using tallowmere_cli::testing::TestReceiver;

constexpr int kReceiverHost = 1;
constexpr int kSenderHost = 2;
constexpr int kInteractiveHost = 3;
constexpr std::uint16_t kPort = 53317;
constexpr std::uint16_t kPipePort = 53400;
constexpr std::uint16_t kFloorPort = 53401;
constexpr std::uint16_t kSshPort = 53422;

// The program measured: this build's, or another one's from
// SEND_BENCH_PROGRAM (the same benchmark for a before/after comparison).
std::string program() {
  const char* other = std::getenv("SEND_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : TALLOWMERE_CLI_BINARY;
}

// The words of a wrapper command from the environment, split at spaces.
std::vector<std::string> wrapper(const char* name) {
  std::vector<std::string> words;
  const char* text = std::getenv(name);
  std::istringstream in(text != nullptr ? text : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The command line of the program inside a test host: `prefix` (the host
// and the environment), the wrapper named by `wrap_env`, the program, `args`.
std::vector<std::string> program_command(std::vector<std::string> prefix, const char* wrap_env,
                                         std::initializer_list<std::string> args) {
  for (auto& word : wrapper(wrap_env)) prefix.push_back(std::move(word));
  prefix.push_back(program());
  prefix.insert(prefix.end(), args);
  return prefix;
}

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
std::string rate(double bytes_per_second) { return fmt::format("{:.1f} MB/s", bytes_per_second / 1e6); }

// The CPU time of this process (the receiver's server runs in it).
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// One child run: its wall and CPU time, its own peak resident memory
// (sampled from /proc while it runs), its exit status and output.
struct Sampled {
  Clock::time_point started;
  double seconds = 0;
  double cpu_seconds = 0;
  long peak_rss_kib = 0;
  int status = -1;
  std::string out;
};

long peak_rss_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Runs `argv` (looked up on PATH); every command here execs in place
// (`ip netns exec`, `env`), so the sampled process is the measured program.
// Spawned, not forked: a forked child would show this process's memory until
// it runs its program. It keeps only the standard streams: the receiver's
// listening sockets must not live on in it.
Sampled run_sampled(const std::vector<std::string>& args) {
  Sampled run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  run.started = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  ::close(fds[1]);
  char buffer[65536];
  for (;;) {
    run.peak_rss_kib = std::max(run.peak_rss_kib, peak_rss_of(pid));
    pollfd ready{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 10) == 0) continue;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      run.out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = seconds_between(run.started, Clock::now());
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  run.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Writes `bytes` of noise, no two 1 MiB blocks alike.
void generate_file(const fs::path& path, std::uint64_t bytes) {
  auto block = quillvane::receive_testing::noise(1 << 20, 11);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint32_t round = 0;
  for (std::uint64_t left = bytes; left > 0;) {
    block[0] = static_cast<std::uint8_t>(round++);
    block[1] = static_cast<std::uint8_t>(round >> 8);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The last number of `openssl speed`'s result line, in bytes per second.
std::optional<double> openssl_speed(const std::string& algorithm) {
  auto ran = quillvane::test::run_tls_command(
      {"openssl", "speed", "-elapsed", "-seconds", "2", "-bytes", "16384", "-evp", algorithm}, {},
      std::chrono::seconds(60));
  std::optional<double> result;
  std::size_t at = 0;
  while (at < ran.output.size()) {
    auto end = ran.output.find('\n', at);
    if (end == std::string::npos) end = ran.output.size();
    const std::string line = ran.output.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(algorithm.substr(0, 3)) && !line.starts_with("AES") && !line.starts_with("aes")) continue;
    const auto k = line.rfind('k');
    const auto space = line.rfind(' ', k);
    if (k == std::string::npos || space == std::string::npos) continue;
    try {
      result = std::stod(line.substr(space + 1, k - space - 1)) * 1000.0;
    } catch (...) {
    }
  }
  return result;
}

// Bytes per second of `file` through socat over TLS from the sender host to
// /dev/null on the receiver host, timed from the end of the handshake to the
// end of the data (as the uploads are timed from their first request).
std::optional<double> raw_tls_pipe(const NetnsHosts& hosts, const fs::path& file, std::uint64_t size,
                                   const std::string& cert, const std::string& key) {
  const std::string receiver_ip = NetnsHosts::ipv4(kReceiverHost);
  auto listener = quillvane::test::TlsProcess::start(
      {"ip", "netns", "exec", hosts.host(kReceiverHost), "socat", "-d", "-d", "-u", "-b", "131072",
       fmt::format("OPENSSL-LISTEN:{},bind={},reuseaddr,cert={},key={},verify=0", kPipePort, receiver_ip, cert, key),
       "OPEN:/dev/null,wronly"});
  if (!listener.wait_for_line("listening on", std::chrono::seconds(10))) return std::nullopt;
  Sampled piped;
  std::thread sender([&] {
    piped = run_sampled({"ip", "netns", "exec", hosts.host(kSenderHost), "socat", "-u", "-b", "131072",
                         "OPEN:" + file.string() + ",rdonly",
                         fmt::format("OPENSSL:{}:{},verify=0", receiver_ip, kPipePort)});
  });
  const bool streaming = listener.wait_for_line("starting data transfer loop", std::chrono::seconds(30)).has_value();
  const auto streaming_from = Clock::now();
  const int status = listener.wait(std::chrono::minutes(2));
  const double seconds = seconds_between(streaming_from, Clock::now());
  sender.join();
  if (!streaming || piped.status != 0 || status != 0) {
    fmt::print(stderr, "raw TLS pipe failed: {}\n", listener.output());
    return std::nullopt;
  }
  return static_cast<double>(size) / seconds;
}

// sshd on the receiver host, for scp and rsync over ssh from the sender host:
// what a user would pick instead. Its host key and the client's key are made
// afresh for each run and live in `dir`; it reads no file of the machine's
// own ssh set-up and listens only on the test host.
class SshReference {
 public:
  SshReference(const NetnsHosts& hosts, const fs::path& dir) : hosts_(hosts), dir_(dir) {
    fs::create_directories(dir_);
    fs::create_directories("/run/sshd");  // its privilege separation folder
    for (const char* key : {"host_key", "client_key"}) {
      auto made = quillvane::test::run_tls_command(
          {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).string()});
      if (made.status != 0) {
        error_ = "ssh-keygen failed: " + made.output;
        return;
      }
    }
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys", fs::copy_options::overwrite_existing);
    const std::string ip = NetnsHosts::ipv4(kReceiverHost);
    std::ofstream(dir_ / "sshd_config") << fmt::format(
        "Port {}\nListenAddress {}\nHostKey {}\nAuthorizedKeysFile {}\nPidFile none\nUsePAM no\nStrictModes no\n"
        "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "Subsystem sftp internal-sftp\nLogLevel INFO\n",
        kSshPort, ip, (dir_ / "host_key").string(), (dir_ / "authorized_keys").string());
    server_.emplace(quillvane::test::TlsProcess::start({"ip", "netns", "exec", hosts_.host(kReceiverHost),
                                                        "/usr/sbin/sshd", "-D", "-e", "-f",
                                                        (dir_ / "sshd_config").string()}));
    if (!server_->wait_for_line("Server listening", std::chrono::seconds(10))) {
      server_->wait(std::chrono::seconds(1));
      error_ = "sshd did not start: " + server_->output();
      server_.reset();
    }
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The ssh options of every client command: this run's key, no known-hosts
  // file, no configuration of the machine's.
  std::vector<std::string> ssh_options(const char* port_flag) const {
    return {"-F", "/dev/null", "-i", (dir_ / "client_key").string(), "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
            port_flag, std::to_string(kSshPort)};
  }
  // `scp [-r] source root@receiver:destination/`, on the sender host.
  Sampled scp(const fs::path& source, const fs::path& destination) const {
    std::vector<std::string> args{"ip", "netns", "exec", hosts_.host(kSenderHost), "scp", "-q"};
    if (fs::is_directory(source)) args.push_back("-r");
    for (auto& option : ssh_options("-P")) args.push_back(std::move(option));
    args.push_back(source.string());
    args.push_back(remote(destination));
    return run_sampled(args);
  }
  // `rsync -a -e ssh source root@receiver:destination/`, on the sender host.
  Sampled rsync(const fs::path& source, const fs::path& destination) const {
    std::string shell = "ssh";
    for (const auto& option : ssh_options("-p")) shell += " " + option;
    return run_sampled({"ip", "netns", "exec", hosts_.host(kSenderHost), "rsync", "-a", "-e", shell, source.string(),
                        remote(destination)});
  }

 private:
  static std::string remote(const fs::path& destination) {
    return "root@" + NetnsHosts::ipv4(kReceiverHost) + ":" + destination.string() + "/";
  }

  const NetnsHosts& hosts_;
  fs::path dir_;
  std::string error_;
  std::optional<quillvane::test::TlsProcess> server_;
};

// One upload as the receiver saw it: from its first upload request to the
// end of the session (the whole body received and written).
struct Upload {
  Sampled sender;
  double upload_seconds = 0;
  bool ok = false;
};

Upload finish(TestReceiver& receiver, Sampled sender, bool sender_ok) {
  Upload upload{std::move(sender), 0, false};
  // The session's end arrives just after the sender's own answer.
  for (int i = 0; i < 500 && !receiver.timeline().session_ended; ++i) ::usleep(10000);
  const auto timeline = receiver.timeline();
  upload.ok = sender_ok && timeline.first_upload && timeline.session_ended;
  if (upload.ok) upload.upload_seconds = seconds_between(*timeline.first_upload, *timeline.session_ended);
  return upload;
}

// The program in its interactive mode on a test host, on a pseudo-terminal
// of its own whose output a thread drains (and keeps, with the time each
// piece arrived), with an inotify watch on its destination folder for the
// moment the first received file is created.
class InteractiveReceiver {
 public:
  InteractiveReceiver(const NetnsHosts& hosts, const fs::path& home, const fs::path& destination)
      : destination_(destination) {
    fs::create_directories(destination_);
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ >= 0) (void)::inotify_add_watch(inotify_, destination_.c_str(), IN_CREATE);
    const std::vector<std::string> args = program_command(
        {"ip", "netns", "exec", hosts.host(kInteractiveHost), "env", "-i", "HOME=" + home.string(),
         "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin", "TERM=xterm"},
        "SEND_BENCH_RECEIVER_WRAP", {"--alias", "BenchReceiver", "--destination", destination_.string()});
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      // Only the standard streams go with it: the benchmark's own sockets stay here.
      ::closefrom(3);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid_ > 0) reader_ = std::thread([this] { drain(); });
  }
  ~InteractiveReceiver() {
    if (pid_ > 0) {
      (void)::write(master_, "\x03", 1);  // Ctrl+C: nothing is running, so it quits
      int status = 0;
      for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
    if (inotify_ >= 0) ::close(inotify_);
  }
  InteractiveReceiver(const InteractiveReceiver&) = delete;
  InteractiveReceiver& operator=(const InteractiveReceiver&) = delete;

  pid_t pid() const { return pid_; }

  // When `text` appeared in the output after byte `from`, within `limit`.
  std::optional<Clock::time_point> wait_for(const std::string& text, std::size_t from,
                                            std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> seen;
    arrived_.wait_for(lock, limit, [&] {
      const std::size_t at = output_.find(text, std::min(from, output_.size()));
      if (at == std::string::npos) return ended_;
      for (const auto& [end, when] : pieces_) {
        if (end >= at + text.size()) {
          seen = when;
          break;
        }
      }
      return true;
    });
    return seen;
  }
  std::size_t output_size() {
    std::lock_guard lock(mutex_);
    return output_.size();
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // Forgets earlier creations and the peak resident memory so far.
  void reset() {
    char buffer[4096];
    while (inotify_ >= 0 && ::read(inotify_, buffer, sizeof buffer) > 0) {
    }
    std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
  }
  // When the first file was created in the destination since `reset`.
  std::optional<Clock::time_point> first_created(std::chrono::seconds limit = std::chrono::seconds(120)) {
    pollfd ready{.fd = inotify_, .events = POLLIN, .revents = 0};
    if (inotify_ < 0 || ::poll(&ready, 1, static_cast<int>(limit.count() * 1000)) <= 0) return std::nullopt;
    return Clock::now();
  }
  long peak_rss_kib() const { return peak_rss_of(pid_); }
  // Its CPU time so far (user and system), from /proc.
  double cpu_seconds() const { return cpu_seconds_from(14); }
  // Its system time alone.
  double system_seconds() const { return cpu_seconds_from(15); }
  void clear_destination() {
    for (const auto& entry : fs::directory_iterator(destination_)) fs::remove_all(entry.path());
  }

 private:
  // The sum of the fields of /proc/PID/stat from `first` to stime (15).
  double cpu_seconds_from(int first) const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= first) ticks += std::strtod(field.c_str(), nullptr);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  void drain() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        arrived_.notify_all();
        return;
      }
      output_.append(buffer, static_cast<std::size_t>(n));
      pieces_.emplace_back(output_.size(), Clock::now());
      arrived_.notify_all();
    }
  }

  fs::path destination_;
  int master_ = -1;
  int inotify_ = -1;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string output_;
  std::vector<std::pair<std::size_t, Clock::time_point>> pieces_;  // (end offset, when read)
  bool ended_ = false;
};

// This process's resident memory now, and the peak since `reset_own_peak`:
// the core's receiver runs here, so the peak over the resident memory before
// a send is what receiving it took.
long own_rss_kib(const char* field = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}
void reset_own_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One send into the interactive receiver: the sender's run, the time from
// the first file created to the result line, the receiver's peak memory.
struct InteractiveUpload {
  Sampled sender;
  double upload_seconds = 0;
  long receiver_peak_kib = 0;
  double receiver_cpu_seconds = 0;
  double receiver_system_seconds = 0;
  bool ok = false;
};

// One run of the small-file floor between the two hosts the small files go
// between: its receiver on the interactive receiver's host, writing into
// `destination` (made afresh, empty), its sender on the sender host. Each
// side's CPU is its own from its first request to its last.
struct FloorRun {
  double sender_cpu = 0;
  double receiver_cpu = 0;
  double receiver_system = 0;
  double upload_seconds = 0;
  std::size_t whole = 0;       // files received whole (1 KiB, their final names)
  std::size_t incomplete = 0;  // temporary files left
  std::string error;           // empty when both sides ran through
};

// The figures of a side's line, "floor SIDE: N files, user U s, system S s, ...".
bool floor_figures(const std::string& output, const std::string& side, double& user, double& system) {
  const auto at = output.find("floor " + side + ": ");
  std::size_t files = 0;
  return at != std::string::npos &&
         std::sscanf(output.c_str() + at + side.size() + 8, "%zu files, user %lf s, system %lf s", &files, &user,
                     &system) == 3;
}

FloorRun run_floor(const NetnsHosts& hosts, std::size_t files, const fs::path& destination, const std::string& cert,
                   const std::string& key) {
  FloorRun run;
  fs::remove_all(destination);
  fs::create_directories(destination);
  ::sync();
  auto server = quillvane::test::TlsProcess::start({"ip", "netns", "exec", hosts.host(kInteractiveHost),
                                                    SMALL_FILE_FLOOR_BINARY, "serve", std::to_string(kFloorPort),
                                                    destination.string(), cert, key});
  if (!server.wait_for_line("listening", std::chrono::seconds(10))) {
    server.wait(std::chrono::seconds(1));
    run.error = "its receiver did not start: " + server.output();
    return run;
  }
  const Sampled sent = run_sampled({"ip", "netns", "exec", hosts.host(kSenderHost), SMALL_FILE_FLOOR_BINARY, "send",
                                    NetnsHosts::ipv4(kInteractiveHost), std::to_string(kFloorPort),
                                    std::to_string(files), "1024"});
  // A sender that failed may have left the receiver waiting for it.
  const int status = server.wait(sent.status == 0 ? std::chrono::seconds(60) : std::chrono::seconds(1));
  double sender_user = 0, sender_system = 0, receiver_user = 0;
  const auto uploads = sent.out.find(", uploads ");
  if (sent.status != 0 || status != 0 || uploads == std::string::npos ||
      !floor_figures(sent.out, "sender", sender_user, sender_system) ||
      !floor_figures(server.output(), "receiver", receiver_user, run.receiver_system)) {
    run.error = fmt::format("sender ({}): {}; receiver ({}): {}", sent.status, sent.out, status, server.output());
    return run;
  }
  run.sender_cpu = sender_user + sender_system;
  run.receiver_cpu = receiver_user + run.receiver_system;
  run.upload_seconds = std::strtod(sent.out.c_str() + uploads + 10, nullptr);
  for (const auto& entry : fs::directory_iterator(destination)) {
    if (entry.path().extension() == ".incomplete") {
      ++run.incomplete;
    } else if (entry.is_regular_file() && entry.file_size() == 1024) {
      ++run.whole;
    }
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t many = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const unsigned rounds = argc > 4 ? static_cast<unsigned>(std::max(1ul, std::strtoul(argv[4], nullptr, 10))) : 3;
  const std::uint64_t size = mib * 1024 * 1024;

  if (!quillvane::testing::namespaces_available()) {
    fmt::print(stderr, "network namespaces cannot be made here (run as root)\n");
    return 2;
  }
  NetnsHosts hosts(3);
  if (!hosts.ok()) {
    fmt::print(stderr, "{}\n", hosts.error());
    return 1;
  }
  const std::string receiver_ip = NetnsHosts::ipv4(kReceiverHost);

  const fs::path work = folder / fmt::format("send-bench-{}", ::getpid());
  const fs::path home = work / "home";
  fs::create_directories(home);
  const char* only = std::getenv("SEND_BENCH_ONLY");
  const bool files_only = only != nullptr && std::string_view(only) == "files";
  const fs::path large = work / "large.bin";
  if (files_only) {
    fmt::print("generating {} files of 1 KiB in {} ...\n", many, work.string());
  } else {
    fmt::print("generating {} MiB and {} files of 1 KiB in {} ...\n", mib, many, work.string());
    generate_file(large, size);
  }
  const fs::path many_folder = work / "many";
  fs::create_directories(many_folder);
  {
    const auto block = quillvane::receive_testing::noise(1024, 5);
    for (std::size_t i = 0; i < many; ++i) {
      std::ofstream out(many_folder / fmt::format("f{:05}.bin", i), std::ios::binary);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
  }
  ::sync();  // their write-back would otherwise slow the receiver's own writes

  TestReceiver receiver(hosts, kReceiverHost, [] {
    TestReceiver::Options options;
    options.alias = "Bench";
    options.port = kPort;
    return options;
  }());
  if (!receiver.ok()) {
    fmt::print(stderr, "receiver: {}\n", receiver.error());
    return 1;
  }

  std::optional<SshReference> ssh;
  if (!files_only) {
    ssh.emplace(hosts, work / "ssh");
    if (!ssh->ok()) {
      fmt::print(stderr, "{}\n", ssh->error());
      return 1;
    }
  }
  const fs::path ssh_received = work / "ssh-received";
  auto clear_ssh_received = [&] {
    fs::remove_all(ssh_received);
    fs::create_directories(ssh_received);
  };

  auto send_to_ip = [&](const fs::path& path, const std::string& ip) {
    return program_command({"ip", "netns", "exec", hosts.host(kSenderHost), "env", "-i", "HOME=" + home.string(),
                            "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin"},
                           "SEND_BENCH_SENDER_WRAP", {"--alias", "BenchSender", "send", "--to", ip, path.string()});
  };
  auto send_to = [&](const fs::path& path) { return send_to_ip(path, receiver_ip); };
  auto clear_received = [&] {
    for (const auto& entry : fs::directory_iterator(receiver.dir())) fs::remove_all(entry.path());
  };
  // Before a transfer that the two receivers are compared by: no received
  // file left whose write-back would slow the next one's writing.
  auto settle = [&] {
    clear_received();
    ::sync();
  };

  // The identity of the sender is made on its first run.
  {
    const fs::path warm = work / "warm.txt";
    std::ofstream(warm) << "warm";
    const Sampled first = run_sampled(send_to(warm));
    if (first.status != 0) {
      fmt::print(stderr, "the first send failed:\n{}\n", first.out);
      return 1;
    }
  }

  // The interactive receiver, with the sender paired so that it accepts
  // without asking.
  const fs::path receiver_home = work / "receiver-home";
  const fs::path receiver_config = receiver_home / "config" / "tallowmere-cli";
  fs::create_directories(receiver_config);
  {
    std::ifstream in(home / "config" / "tallowmere-cli" / "identity.pem");
    const std::string pem((std::istreambuf_iterator<char>(in)), {});
    auto sender_identity = tallowmere_cli::storage::parse_identity_pem(pem, "BenchSender", kPort);
    auto paired = tallowmere_cli::storage::load_paired_store(receiver_config);
    if (!sender_identity || !paired || !paired->insert(sender_identity->fingerprint, "BenchSender", {})) {
      fmt::print(stderr, "could not pair the sender with the interactive receiver\n");
      return 1;
    }
  }
  const std::string interactive_ip = NetnsHosts::ipv4(kInteractiveHost);
  const fs::path interactive_received = work / "interactive-received";
  // Each send goes to a receiver started afresh, so that its peak memory is
  // that send's alone.
  auto send_interactive = [&](const fs::path& path, const std::string& result) {
    InteractiveUpload upload;
    InteractiveReceiver interactive(hosts, receiver_home, interactive_received);
    if (interactive.pid() <= 0 || !interactive.wait_for("Ready to accept requests.", 0, std::chrono::seconds(30))) {
      upload.sender.out = "the interactive receiver did not start:\n" + interactive.output();
      return upload;
    }
    interactive.clear_destination();
    interactive.reset();
    const std::size_t from = interactive.output_size();
    std::optional<Clock::time_point> first;
    std::thread watching([&] { first = interactive.first_created(); });
    const double cpu_before = interactive.cpu_seconds();
    const double system_before = interactive.system_seconds();
    upload.sender = run_sampled(send_to_ip(path, interactive_ip));
    watching.join();
    const auto received = interactive.wait_for("BenchSender: Received " + result, from);
    upload.receiver_cpu_seconds = interactive.cpu_seconds() - cpu_before;
    upload.receiver_system_seconds = interactive.system_seconds() - system_before;
    upload.receiver_peak_kib = interactive.peak_rss_kib();
    upload.ok = upload.sender.status == 0 && first && received;
    if (upload.ok) upload.upload_seconds = seconds_between(*first, *received);
    if (!received) upload.sender.out += "\nreceiver:\n" + interactive.output().substr(0, 4000);
    interactive.clear_destination();
    return upload;
  };
  // Server identity of the raw pipe, and of the small-file floor.
  quillvane::test::TlsTempDir certs;
  auto pipe_identity = quillvane::crypto::generate_identity();
  if (!pipe_identity) return 1;
  const std::string pipe_cert = certs.write("pipe-cert.pem", pipe_identity->cert_pem);
  const std::string pipe_key = certs.write("pipe-key.pem", pipe_identity->private_key_pem);

  if (files_only) {
    // Each side's CPU per file: the whole run's over the files, and the
    // run's over a send of one file (start-up, discovery pass, offer and
    // the session's own work), divided among the other files.
    const fs::path one = work / "one.txt";
    std::ofstream(one) << "one";
    std::vector<double> walls, uploads, sender_cpu, receiver_cpu, sender_extra, receiver_extra, receiver_system;
    long sender_peak = 0, receiver_peak = 0;
    bool ok = true;
    const double n = static_cast<double>(many);
    for (unsigned round = 1; round <= rounds; ++round) {
      settle();
      const InteractiveUpload single = send_interactive(one, "1 file (");
      settle();
      const InteractiveUpload folder_into = send_interactive(many_folder, fmt::format("{} files (", many));
      if (!single.ok || !folder_into.ok) {
        ok = false;
        fmt::print("round {}: FAILED: {}{}\n", round, single.sender.out.substr(0, 2000),
                   folder_into.sender.out.substr(0, 2000));
        continue;
      }
      walls.push_back(folder_into.sender.seconds);
      uploads.push_back(folder_into.upload_seconds);
      sender_cpu.push_back(folder_into.sender.cpu_seconds);
      receiver_cpu.push_back(folder_into.receiver_cpu_seconds);
      receiver_system.push_back(folder_into.receiver_system_seconds);
      sender_extra.push_back((folder_into.sender.cpu_seconds - single.sender.cpu_seconds) / (n - 1));
      receiver_extra.push_back((folder_into.receiver_cpu_seconds - single.receiver_cpu_seconds) / (n - 1));
      sender_peak = std::max(sender_peak, folder_into.sender.peak_rss_kib);
      receiver_peak = std::max(receiver_peak, folder_into.receiver_peak_kib);
      fmt::print("round {}: {} files {:.2f} s end to end, uploads {:.2f} s; CPU sender {:.2f} s ({:.0f} us per file, "
                 "{:.0f} over one file's run), receiver {:.2f} s ({:.0f} us, {:.0f}; system {:.0f} us); one file: sender "
                 "{:.2f} s, receiver {:.3f} s\n",
                 round, many, walls.back(), uploads.back(), sender_cpu.back(), sender_cpu.back() * 1e6 / n,
                 sender_extra.back() * 1e6, receiver_cpu.back(), receiver_cpu.back() * 1e6 / n,
                 receiver_extra.back() * 1e6, receiver_system.back() * 1e6 / n, single.sender.cpu_seconds,
                 single.receiver_cpu_seconds);
      std::fflush(stdout);
    }
    // The floor, as many rounds, into a folder beside the interactive
    // receiver's (the same file system).
    std::vector<double> floor_sender, floor_receiver, floor_system, floor_uploads;
    for (unsigned round = 1; round <= rounds; ++round) {
      settle();
      const FloorRun floor = run_floor(hosts, many, work / "floor-received", pipe_cert, pipe_key);
      if (!floor.error.empty() || floor.whole != many || floor.incomplete != 0) {
        ok = false;
        fmt::print("floor round {}: FAILED ({} whole files, {} left incomplete): {}\n", round, floor.whole,
                   floor.incomplete, floor.error.substr(0, 2000));
        continue;
      }
      floor_sender.push_back(floor.sender_cpu);
      floor_receiver.push_back(floor.receiver_cpu);
      floor_system.push_back(floor.receiver_system);
      floor_uploads.push_back(floor.upload_seconds);
      fmt::print("floor round {}: uploads {:.2f} s; CPU sender {:.2f} s ({:.0f} us per file), receiver {:.2f} s ({:.0f} "
                 "us; system {:.0f} us); {} whole files, none left incomplete\n",
                 round, floor.upload_seconds, floor.sender_cpu, floor.sender_cpu * 1e6 / n, floor.receiver_cpu,
                 floor.receiver_cpu * 1e6 / n, floor.receiver_system * 1e6 / n, floor.whole);
      std::fflush(stdout);
    }
    fs::remove_all(work / "floor-received");
    fmt::print("\n{} files of 1 KiB into the interactive receiver, {} round(s), medians:\n", many, rounds);
    fmt::print("  end to end {:.2f} s; uploads {:.2f} s, {:.3f} ms per file\n", median(walls), median(uploads),
               median(uploads) * 1e3 / n);
    fmt::print("  CPU per file, whole run / over one file's run: sender {:.0f} / {:.0f} us, receiver {:.0f} / {:.0f} us\n",
               median(sender_cpu) * 1e6 / n, median(sender_extra) * 1e6, median(receiver_cpu) * 1e6 / n,
               median(receiver_extra) * 1e6);
    fmt::print("  the receiver's system time per file: {:.0f} us\n", median(receiver_system) * 1e6 / n);
    fmt::print("  the least per file here (plain TLS, one record each way, the receiver's file calls): sender {:.0f} us, "
               "receiver {:.0f} us ({:.0f} us system); uploads {:.2f} s\n",
               median(floor_sender) * 1e6 / n, median(floor_receiver) * 1e6 / n, median(floor_system) * 1e6 / n,
               median(floor_uploads));
    fmt::print("  peak RSS: sender {:.1f} MiB, receiver {:.1f} MiB\n", sender_peak / 1024.0, receiver_peak / 1024.0);
    fs::remove_all(work);
    return ok ? 0 : 1;
  }

  std::vector<double> interactive_rates, interactive_many_walls, interactive_many_uploads, interactive_many_cpu;
  std::vector<double> interactive_large_walls;
  // scp and rsync over ssh in each round, and the program's figure over
  // theirs in the same round: the large file's rate (into the interactive
  // receiver), the files' end-to-end time.
  std::vector<double> scp_large_walls, scp_large_cpu, rsync_large_walls, rsync_large_cpu;
  std::vector<double> scp_many_walls, scp_many_cpu, rsync_many_walls, rsync_many_cpu;
  long scp_large_peak = 0, rsync_large_peak = 0, scp_many_peak = 0, rsync_many_peak = 0;
  std::vector<double> large_scp_ratios, large_rsync_ratios, many_scp_ratios, many_rsync_ratios;
  std::vector<double> core_rates_beside;  // the core receiver's rate in the rounds where both ran
  // Interactive over core in the same round: the machine's speed varies more
  // between rounds than between two runs of one round.
  std::vector<double> large_ratios, many_wall_ratios, many_upload_ratios;
  long interactive_large_peak = 0, interactive_many_peak = 0;
  long interactive_large_sender_peak = 0, interactive_many_sender_peak = 0;
  long core_large_growth = 0, core_many_growth = 0;  // the core receiver's peak over its resident memory before

  // curl's client identity and an offer of the large file for it.
  auto curl_identity = tallowmere_cli::storage::generate_device_identity("curl", kPort);
  if (!curl_identity) return 1;
  const std::string curl_cert = certs.write("curl-cert.pem", curl_identity->cert_pem);
  const std::string curl_key = certs.write("curl-key.pem", curl_identity->key_pem);
  quillvane::http::PrepareUploadRequestDtoV2 offer{
      .info = quillvane::http::RegisterDtoV2{.alias = "curl",
                                             .version = "2.2",
                                             .device_model = std::nullopt,
                                             .device_type = quillvane::model::DeviceType::Headless,
                                             .fingerprint = curl_identity->fingerprint,
                                             .port = kPort,
                                             .protocol = quillvane::model::ProtocolType::Https,
                                             .download = false},
      .files = {}};
  offer.files.emplace("f", quillvane::model::FileDto{.id = "f", .file_name = "curl.bin", .size = size,
                                                     .file_type = "application/octet-stream"});
  const std::string offer_path = certs.write("offer.json", quillvane::json::write_record(offer));
  const std::vector<std::string> curl_base{"ip", "netns", "exec", hosts.host(kSenderHost), "curl", "-sS", "-k",
                                           "--cert", curl_cert, "--key", curl_key};

  std::vector<double> cli_rates, cli_discard_rates, curl_rates, pipe_rates;
  std::vector<double> cli_walls, cli_cpu, curl_cpu;
  long cli_peak = 0, cli_discard_peak = 0, curl_peak = 0;
  std::vector<double> many_walls, many_prepare, many_uploads, many_discovery;
  std::vector<double> many_sender_cpu, many_receiver_cpu;
  long many_peak = 0;
  bool all_ok = true;

  for (unsigned round = 1; round <= rounds; ++round) {
    std::string line = fmt::format("round {}:", round);
    std::optional<double> round_large_into;  // the large file's upload rate into the interactive receiver

    // (a), (c): the large file through send --to, written to disk.
    settle();
    receiver.app().set_upload_answer(quillvane::receive_testing::UploadAnswer::File);
    receiver.reset_timeline();
    reset_own_peak();
    long before = own_rss_kib();
    Sampled sent = run_sampled(send_to(large));
    core_large_growth = std::max(core_large_growth, own_rss_kib("VmHWM:") - before);
    Upload cli = finish(receiver, sent, sent.status == 0);
    all_ok = all_ok && cli.ok;
    if (cli.ok) {
      cli_rates.push_back(static_cast<double>(size) / cli.upload_seconds);
      cli_walls.push_back(cli.sender.seconds);
      cli_cpu.push_back(cli.sender.cpu_seconds);
      cli_peak = std::max(cli_peak, cli.sender.peak_rss_kib);
      line += fmt::format(" send --to {} (whole run {:.2f} s),", rate(cli_rates.back()), cli.sender.seconds);
    } else {
      line += fmt::format(" send --to FAILED: {}", sent.out);
    }

    // The same file into the interactive receiver.
    settle();
    {
      const InteractiveUpload into = send_interactive(large, "1 file (");
      all_ok = all_ok && into.ok;
      if (into.ok && cli.ok) {
        interactive_rates.push_back(static_cast<double>(size) / into.upload_seconds);
        core_rates_beside.push_back(cli_rates.back());
        large_ratios.push_back(interactive_rates.back() / cli_rates.back());
        interactive_large_peak = std::max(interactive_large_peak, into.receiver_peak_kib);
        interactive_large_walls.push_back(into.sender.seconds);
        interactive_large_sender_peak = std::max(interactive_large_sender_peak, into.sender.peak_rss_kib);
        round_large_into = interactive_rates.back();
        line += fmt::format(" into the interactive receiver {},", rate(interactive_rates.back()));
      } else {
        line += fmt::format(" into the interactive receiver FAILED: {}", into.sender.out);
      }
    }

    // The same with a receiver that only counts the bytes: the disk's share.
    clear_received();
    receiver.app().set_upload_answer(quillvane::receive_testing::UploadAnswer::StreamDiscard);
    receiver.reset_timeline();
    sent = run_sampled(send_to(large));
    Upload discarded = finish(receiver, sent, sent.status == 0);
    all_ok = all_ok && discarded.ok;
    if (discarded.ok) {
      cli_discard_rates.push_back(static_cast<double>(size) / discarded.upload_seconds);
      cli_discard_peak = std::max(cli_discard_peak, discarded.sender.peak_rss_kib);
      line += fmt::format(" to a discarding receiver {},", rate(cli_discard_rates.back()));
    }
    receiver.app().set_upload_answer(quillvane::receive_testing::UploadAnswer::File);

    // curl: its own offer, then the upload of the same file.
    clear_received();
    receiver.reset_timeline();
    auto prepare_args = curl_base;
    prepare_args.insert(prepare_args.end(), {"-X", "POST", "--data-binary", "@" + offer_path,
                                             fmt::format("https://{}:{}/api/quillvane/v2/prepare-upload",
                                                         receiver_ip, kPort)});
    const Sampled prepared = run_sampled(prepare_args);
    auto reply_json = quillvane::json::parse(prepared.out);
    auto reply = reply_json ? quillvane::json::read_record<quillvane::http::PrepareUploadResponseDtoV2>(*reply_json)
                            : quillvane::Result<quillvane::http::PrepareUploadResponseDtoV2>(
                                  std::unexpected(reply_json.error()));
    if (reply && reply->files.contains("f")) {
      auto upload_args = curl_base;
      upload_args.insert(upload_args.end(),
                         {"-X", "POST", "-T", large.string(), "-o", "/dev/null", "-w", "%{http_code}",
                          fmt::format("https://{}:{}/api/quillvane/v2/upload?sessionId={}&fileId=f&token={}",
                                      receiver_ip, kPort, reply->session_id, reply->files.at("f"))});
      const Sampled uploaded = run_sampled(upload_args);
      Upload by_curl = finish(receiver, uploaded, uploaded.status == 0 && uploaded.out == "200");
      all_ok = all_ok && by_curl.ok;
      if (by_curl.ok) {
        curl_rates.push_back(static_cast<double>(size) / by_curl.upload_seconds);
        curl_cpu.push_back(by_curl.sender.cpu_seconds);
        curl_peak = std::max(curl_peak, by_curl.sender.peak_rss_kib);
        line += fmt::format(" curl {},", rate(curl_rates.back()));
      } else {
        line += fmt::format(" curl FAILED ({}),", uploaded.out);
      }
    } else {
      all_ok = false;
      line += fmt::format(" curl prepare-upload FAILED ({}),", prepared.out);
    }
    clear_received();

    // The raw TLS pipe between the same two hosts: the better of two runs,
    // as its speed varies most on a busy machine.
    std::optional<double> best_pipe;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (auto piped = raw_tls_pipe(hosts, large, size, pipe_cert, pipe_key)) {
        best_pipe = std::max(best_pipe.value_or(0), *piped);
      }
    }
    if (best_pipe) {
      pipe_rates.push_back(*best_pipe);
      line += fmt::format(" raw TLS pipe {};", rate(*best_pipe));
    } else {
      all_ok = false;
      line += " raw TLS pipe FAILED;";
    }

    // (e): scp and rsync over ssh between the same hosts, the large file
    // and then the folder, each timed as a whole command.
    std::optional<double> round_scp_large, round_rsync_large, round_scp_many, round_rsync_many;
    auto reference = [&](const char* what, const Sampled& run, std::optional<double>& into,
                         std::vector<double>& seconds, std::vector<double>& cpu, long& peak) {
      if (run.status != 0) {
        all_ok = false;
        line += fmt::format(" {} FAILED: {};", what, run.out.substr(0, 500));
        return;
      }
      into = run.seconds;
      seconds.push_back(run.seconds);
      cpu.push_back(run.cpu_seconds);
      peak = std::max(peak, run.peak_rss_kib);
      line += fmt::format(" {} {:.2f} s,", what, run.seconds);
    };
    settle();
    clear_ssh_received();
    ::sync();
    reference("scp", ssh->scp(large, ssh_received), round_scp_large, scp_large_walls, scp_large_cpu, scp_large_peak);
    clear_ssh_received();
    ::sync();
    reference("rsync", ssh->rsync(large, ssh_received), round_rsync_large, rsync_large_walls, rsync_large_cpu,
              rsync_large_peak);
    clear_ssh_received();
    ::sync();
    reference("scp -r", ssh->scp(many_folder, ssh_received), round_scp_many, scp_many_walls, scp_many_cpu,
              scp_many_peak);
    clear_ssh_received();
    ::sync();
    reference("rsync", ssh->rsync(many_folder, ssh_received), round_rsync_many, rsync_many_walls, rsync_many_cpu,
              rsync_many_peak);
    clear_ssh_received();
    if (round_large_into && round_scp_large) large_scp_ratios.push_back(*round_large_into / (size / *round_scp_large));
    if (round_large_into && round_rsync_large)
      large_rsync_ratios.push_back(*round_large_into / (size / *round_rsync_large));

    // (b): the folder of many small files, end to end.
    settle();
    receiver.reset_timeline();
    const double receiver_cpu_before = own_cpu_seconds();
    reset_own_peak();
    before = own_rss_kib();
    const Sampled folder_sent = run_sampled(send_to(many_folder));
    core_many_growth = std::max(core_many_growth, own_rss_kib("VmHWM:") - before);
    const double receiver_cpu = own_cpu_seconds() - receiver_cpu_before;
    const auto timeline = receiver.timeline();
    const bool many_ok = folder_sent.status == 0 && timeline.first_prepare && timeline.first_upload &&
                         timeline.session_ended;
    all_ok = all_ok && many_ok;
    if (many_ok) {
      many_walls.push_back(folder_sent.seconds);
      many_discovery.push_back(seconds_between(folder_sent.started, *timeline.first_prepare));
      many_prepare.push_back(seconds_between(*timeline.first_prepare, *timeline.first_upload));
      many_uploads.push_back(seconds_between(*timeline.first_upload, *timeline.session_ended));
      many_peak = std::max(many_peak, folder_sent.peak_rss_kib);
      many_sender_cpu.push_back(folder_sent.cpu_seconds);
      many_receiver_cpu.push_back(receiver_cpu);
      line += fmt::format(" {} files {:.2f} s", many, folder_sent.seconds);
    } else {
      line += fmt::format(" {} files FAILED: {}", many, folder_sent.out.substr(0, 2000));
    }
    clear_received();

    // The same folder into the interactive receiver.
    settle();
    {
      const InteractiveUpload into = send_interactive(many_folder, fmt::format("{} files (", many));
      all_ok = all_ok && into.ok;
      if (into.ok) {
        interactive_many_walls.push_back(into.sender.seconds);
        interactive_many_uploads.push_back(into.upload_seconds);
        interactive_many_cpu.push_back(into.receiver_cpu_seconds);
        interactive_many_peak = std::max(interactive_many_peak, into.receiver_peak_kib);
        interactive_many_sender_peak = std::max(interactive_many_sender_peak, into.sender.peak_rss_kib);
        if (many_ok) {
          many_wall_ratios.push_back(into.sender.seconds / many_walls.back());
          many_upload_ratios.push_back(into.upload_seconds / many_uploads.back());
        }
        line += fmt::format(", into the interactive receiver {:.2f} s", into.sender.seconds);
        if (round_scp_many) many_scp_ratios.push_back(into.sender.seconds / *round_scp_many);
        if (round_rsync_many) many_rsync_ratios.push_back(into.sender.seconds / *round_rsync_many);
      } else {
        line += fmt::format(", into the interactive receiver FAILED: {}", into.sender.out.substr(0, 2000));
      }
    }
    fmt::print("{}\n", line);
  }

  // What the sender does before its request, measured in this process.
  tallowmere_cli::TerminalPrinter quiet = tallowmere_cli::TerminalPrinter::new_quiet_printer();
  const auto offer_started = Clock::now();
  tallowmere_cli::app::FileOffer many_offer = tallowmere_cli::app::build_file_offer(quiet, {many_folder});
  const double offer_seconds = seconds_between(offer_started, Clock::now());
  const auto encode_started = Clock::now();
  quillvane::http::PrepareUploadRequestDtoV2 many_request{
      tallowmere_cli::storage::register_info(tallowmere_cli::storage::DeviceIdentity{"x", "", "", "F", kPort}),
      many_offer.files};
  const std::string many_json = quillvane::json::write_record(many_request);
  const double encode_seconds = seconds_between(encode_started, Clock::now());

  const auto sha = openssl_speed("sha256");
  const auto aes = openssl_speed("aes-128-gcm");
  fs::remove_all(work);

  const double pipe_rate = median(pipe_rates);
  fmt::print("\n{} MiB file, {} files of 1 KiB, {} round(s), between two namespace hosts over veth; medians:\n", mib,
             many, rounds);
  fmt::print("(a) upload of the large file (receiver's first upload request to the session's end):\n");
  fmt::print("  {:<34} {:>12} {:>15} {:>13} {:>16}\n", "sender", "rate", "/ raw TLS pipe", "sender CPU",
             "sender peak RSS");
  fmt::print("  {:<34} {:>12} {:>15.2f} {:>12.2f}s {:>12.1f} MiB\n", "send --to, written to disk",
             rate(median(cli_rates)), median(cli_rates) / pipe_rate, median(cli_cpu), cli_peak / 1024.0);
  fmt::print("  {:<34} {:>12} {:>15.2f} {:>13} {:>12.1f} MiB\n", "send --to, receiver discards",
             rate(median(cli_discard_rates)), median(cli_discard_rates) / pipe_rate, "", cli_discard_peak / 1024.0);
  fmt::print("  {:<34} {:>12} {:>15.2f} {:>12.2f}s {:>12.1f} MiB\n", "curl, written to disk", rate(median(curl_rates)),
             median(curl_rates) / pipe_rate, median(curl_cpu), curl_peak / 1024.0);
  fmt::print("  raw TLS pipe (socat -b 131072 to /dev/null, from its handshake's end; better of 2 per round): {}\n",
             rate(pipe_rate));
  fmt::print("  send --to / curl: {:.2f}; whole send --to run (discovery pass included): {:.2f} s\n",
             median(cli_rates) / median(curl_rates), median(cli_walls));
  if (sha) {
    fmt::print("  openssl speed -evp sha256, 16 KiB: {} (send --to is {:.2f} of it)\n", rate(*sha),
               median(cli_rates) / *sha);
  }
  if (aes) fmt::print("  openssl speed -evp aes-128-gcm, 16 KiB: {}\n", rate(*aes));
  fmt::print("(b) {} files of 1 KiB in one folder: {:.2f} s end to end\n", many, median(many_walls));
  fmt::print("  start to the receiver's prepare-upload event (start-up, discovery pass, offer, request): {:.2f} s\n",
             median(many_discovery));
  fmt::print("    of which building the offer {:.3f} s and writing its {:.1f} KB request {:.3f} s (in this process)\n",
             offer_seconds, static_cast<double>(many_json.size()) / 1e3, encode_seconds);
  fmt::print("  prepare-upload event to the first upload (answer, tokens, ordering): {:.3f} s\n", median(many_prepare));
  fmt::print("  uploads: {:.2f} s, {:.3f} ms per file\n", median(many_uploads),
             median(many_uploads) * 1e3 / static_cast<double>(many));
  fmt::print("  CPU: sending process {:.2f} s, receiving process {:.2f} s; sender peak RSS {:.1f} MiB\n",
             median(many_sender_cpu), median(many_receiver_cpu), many_peak / 1024.0);
  fmt::print("(c) sender peak RSS for the large file: {:.1f} MiB\n", cli_peak / 1024.0);
  fmt::print("(d) the interactive receiver (its first file created to its result line) beside the core's receiver\n");
  fmt::print("    (first upload request to the session's end), the same send --to in the same rounds:\n");
  fmt::print("  {} MiB: interactive {}, core {} in the same rounds: {:.2f} of the core's\n", mib,
             rate(median(interactive_rates)), rate(median(core_rates_beside)),
             median(interactive_rates) / median(core_rates_beside));
  fmt::print("  {} files of 1 KiB end to end: interactive {:.2f} s (uploads {:.2f} s, {:.3f} ms per file), core {:.2f} s\n",
             many, median(interactive_many_walls), median(interactive_many_uploads),
             median(interactive_many_uploads) * 1e3 / static_cast<double>(many), median(many_walls));
  auto ratios = [](const std::vector<double>& values) {
    std::string text;
    for (double v : values) text += fmt::format("{}{:.2f}", text.empty() ? "" : ", ", v);
    return text;
  };
  fmt::print("  interactive / core in each round: {} MiB rate {} (median {:.2f}); {} files end to end {} (median {:.2f}),"
             " their uploads {} (median {:.2f})\n",
             mib, ratios(large_ratios), median(large_ratios), many, ratios(many_wall_ratios), median(many_wall_ratios),
             ratios(many_upload_ratios), median(many_upload_ratios));
  fmt::print("  receiving CPU for the {} files: interactive receiver {:.2f} s, core receiver's process {:.2f} s\n", many,
             median(interactive_many_cpu), median(many_receiver_cpu));
  fmt::print("  interactive receiver peak RSS: {:.1f} MiB for the large file, {:.1f} MiB for the {} files\n",
             interactive_large_peak / 1024.0, interactive_many_peak / 1024.0, many);
  fmt::print("  sender peak RSS into the interactive receiver: {:.1f} MiB for the large file, {:.1f} MiB for the {} files\n",
             interactive_large_sender_peak / 1024.0, interactive_many_sender_peak / 1024.0, many);
  fmt::print("  the core receiver (in this process) took at most {:.1f} MiB more for the large file, {:.1f} MiB for the "
             "{} files\n",
             core_large_growth / 1024.0, core_many_growth / 1024.0, many);
  fmt::print("(e) what a user would pick instead, between the same two hosts (whole commands, ssh's own defaults;\n"
             "    the program's figures are those of the interactive receiver in (d)):\n");
  fmt::print("  {:<34} {:>10} {:>12} {:>12} {:>16}\n", "command", "time", "rate", "sender CPU", "sender peak RSS");
  auto reference_row = [&](const std::string& what, const std::vector<double>& walls, const std::vector<double>& cpu,
                           long peak, std::uint64_t bytes) {
    fmt::print("  {:<34} {:>9.2f}s {:>12} {:>11.2f}s {:>12.1f} MiB\n", what, median(walls),
               rate(static_cast<double>(bytes) / median(walls)), median(cpu), peak / 1024.0);
  };
  reference_row(fmt::format("scp, {} MiB", mib), scp_large_walls, scp_large_cpu, scp_large_peak, size);
  reference_row(fmt::format("rsync -a over ssh, {} MiB", mib), rsync_large_walls, rsync_large_cpu, rsync_large_peak,
                size);
  reference_row(fmt::format("scp -r, {} files", many), scp_many_walls, scp_many_cpu, scp_many_peak, many * 1024);
  reference_row(fmt::format("rsync -a over ssh, {} files", many), rsync_many_walls, rsync_many_cpu, rsync_many_peak,
                many * 1024);
  fmt::print("  {} MiB, send --to's upload rate over the whole command's rate: {} of scp's (median {:.2f}), {} of "
             "rsync's (median {:.2f}); whole send --to run {:.2f} s\n",
             mib, ratios(large_scp_ratios), median(large_scp_ratios), ratios(large_rsync_ratios),
             median(large_rsync_ratios), median(interactive_large_walls));
  fmt::print("  {} files, send --to's time end to end over the command's: {} of scp's (median {:.2f}), {} of "
             "rsync's (median {:.2f})\n",
             many, ratios(many_scp_ratios), median(many_scp_ratios), ratios(many_rsync_ratios),
             median(many_rsync_ratios));
  if (!all_ok) fmt::print("some runs FAILED (see the rounds)\n");
  return all_ok ? 0 : 1;
}
